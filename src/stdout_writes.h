// Standard output: every call on descriptor 1 (the writes, gathered and
// positioned, its offset, the cut-back and the close; the kernel's copy
// into it is kernel_copy's, driven from here), through one write loop that
// goes on through short writes, signals and a non-blocking descriptor; and
// where the archive stands in it.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>
#include <sys/uio.h>

#include "descriptors.h"

#ifdef IOV_MAX
inline constexpr std::size_t max_parts = IOV_MAX;
#else
inline constexpr std::size_t max_parts = _XOPEN_IOV_MAX;
#endif

// Parts of the output for one gathered write, each with the message that
// ends the run when writing it fails.
struct OutputParts {
	std::array<struct iovec, max_parts> bytes;
	std::array<const char *, max_parts> messages;
	std::size_t count;
};

// Settles how standard output is written; called once, before the first
// write.
void plan_stdout_writes(const Descriptor &output);

// Adds bytes as the next part, unless they are none; there must be room.
void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message);

// Writes every part in order, at the output's offset, or at the offset at
// when it is not -1; empties parts. A failure ends the run with the message
// of the part it came in.
void write_stdout(OutputParts &parts, off_t at = -1);

// The same for the last words of a run that ends early: false where a
// write fails, which is left unsaid.
bool write_stdout_if_possible(OutputParts &parts);

// Has the kernel move up to length bytes from standard input to standard
// output where that is the fastest (kernel_copy.h). Returns the bytes
// moved; fewer when the kernel refuses, fails or meets the end of the
// input, and none into most files or where the system has no such call,
// which the caller then reads instead.
std::size_t copy_stdin_to_stdout(std::size_t length);

// Where the output file stands; a failure ends the run.
off_t stdout_offset();

// How many bytes the program has written at the output's offset: where the
// archive stands.
std::uint64_t stdout_position();

// A write or the close of the output failed: nothing more can be written.
bool stdout_failed();

// The bytes an output file holds past where the archive stands: those of a
// longer file it was opened over.
std::uint64_t stdout_bytes_past();

// Cuts the output back to where the archive stood at position, where it
// may be: a regular file written at offsets that held nothing past where it
// stood. False where it may not, or the cut fails.
bool cut_stdout_back(std::uint64_t position);

// Closes standard output, where a file system may report a write that
// failed late (NFS does); ends the run with message when the close fails.
void close_stdout(const char *message);
