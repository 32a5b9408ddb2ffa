// Standard output, all of it: the writes to descriptor 1, the kernel's
// copy into it, the cut-back, the close, and what it is for an early end.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>
#include <sys/uio.h>

// The kernel's copy of a body from the input file into the output, which
// spares the program a read and a write: sendfile into a pipe, a socket or
// a device. Driven by the output's writes, which keep where the archive
// stands.

enum class KernelCopy {
	none,	  // the caller reads and writes
	sendfile, // into a pipe, a socket or a device
};

// Has the kernel move up to length bytes from standard input to standard
// output, how chosen for the output: the bytes moved, 0 at the input's
// end, -1 where it moved none and errno says why. Where the system has no
// such call errno is ENOSYS: the caller then reads instead.
ssize_t copy_in_kernel(KernelCopy how, std::size_t length);

// Standard output: the writes to descriptor 1, gathered and positioned,
// through one write loop that goes on through short writes, signals and a
// non-blocking descriptor; the cut-back and the close; and where the
// archive stands in it. The kernel's copy into it is kernel_copy's,
// driven from here.

#ifdef IOV_MAX
inline constexpr std::size_t max_parts = IOV_MAX;
#else
inline constexpr std::size_t max_parts = _XOPEN_IOV_MAX;
#endif

// What the output is when the run ends early.
struct OutputEnd {
	std::uint64_t position;	  // the bytes of the archive written to it
	std::uint64_t bytes_past; // the bytes it holds past them, that were there
				  // before: of a longer file or a device
	bool takes_more;	  // no write to it has failed
	bool cuts_back;		  // a file whose end is the archive's, which may
				  // be cut shorter
	bool rewrites;		  // a file or device written at offsets, where a
				  // head written before may be written again
	bool keeps;		  // a file or device: a reader later meets what
				  // the run leaves there
	std::size_t refused;	  // the fewest bytes of a write it refused whole
				  // where it stands; all_taken where none
};

inline constexpr std::size_t all_taken = SIZE_MAX;

// Parts of the output for one gathered write, each with the message that
// ends the run when writing it fails.
struct OutputParts {
	std::array<struct iovec, max_parts> bytes;
	std::array<const char *, max_parts> messages;
	std::size_t count;
};

// How standard output is written, as the run's plan settles it.
struct WritePlan {
	bool regular;	     // a regular file
	bool at_offsets;     // a regular file that does not append, or a block
			     // device: a head may be written again in place
	std::uint64_t start; // where the archive begins in a file or device
	std::uint64_t end;   // where a block device ends
	KernelCopy copy;     // how the kernel moves a body into it
	bool sync_at_close;  // a file whose file system may report a write
			     // that failed late: synced before the close
};

// Called once, before the first write.
void plan_stdout_writes(const WritePlan &plan);

// Adds bytes as the next part, unless they are none; there must be room.
void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message);

// Writes every part in order where the output stands, and empties parts. A
// failure ends the run with the message of the part it came in.
void write_stdout(OutputParts &parts);

// The same at position of the archive, where a head went out before: for
// a regular file written at offsets.
void write_stdout_at(OutputParts &parts, std::uint64_t position);

// The same for the last words of a run that ends early, where the output
// stands or at position: false where a write fails, which is left unsaid
// but for what stdout_end says from then on.
bool write_stdout_if_possible(OutputParts &parts);
bool write_stdout_at_if_possible(OutputParts &parts, std::uint64_t position);

// Has the kernel move up to length bytes from standard input to standard
// output where that is the fastest. Returns the bytes
// moved; fewer when the kernel refuses, fails or meets the end of the
// input, and none into most files or where the system has no such call,
// which the caller then reads instead.
std::size_t copy_stdin_to_stdout(std::size_t length);

// The kernel's copy is what moves bodies from a file into the output.
bool stdout_takes_kernel_copies();

// How many bytes the program has written at the output's offset: where the
// archive stands.
std::uint64_t stdout_position();

// Where the archive stands in an output file: its offset in the file.
std::uint64_t stdout_file_offset();

// What the output is for an early end.
OutputEnd stdout_end();

// The output holds bytes past where the archive stands that were there
// before it: of a longer file, or a device.
bool stdout_holds_old_bytes();

// Cuts the output back to where the archive stood at position, as
// stdout_end says it may be: false where the file refuses, which
// stdout_end says from then on.
bool cut_stdout_back(std::uint64_t position);

// Closes standard output, synced first where the plan says its file system
// may report a write that failed late. Where the sync or the close fails,
// the output is kept open elsewhere for the early end, and the run ends
// with message.
void close_stdout(const char *message);
