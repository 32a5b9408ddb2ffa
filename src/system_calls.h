// System calls on standard input and output: the only place that reads
// descriptor 0, writes descriptor 1, copies from one to the other in the
// kernel or waits for either, each call with its one retry loop, and the
// only place that counts the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

// The Linux calls used where the system has them: reads that do not wait
// (RWF_NOWAIT), faulting pages in ahead (MADV_POPULATE_WRITE) and copies in
// the kernel (copy_file_range, sendfile). Built with PSB_WITHOUT_LINUX_CALLS
// the program does without them, as on other systems, so that those paths
// are built and tested here too.
#if defined(__linux__) && !defined(PSB_WITHOUT_LINUX_CALLS)
#define PSB_LINUX_CALLS 1
#else
#define PSB_LINUX_CALLS 0
#endif

// What fstat, fcntl and lseek tell of one end, looked at once before
// anything is read or written.
struct EndFacts {
	bool regular; // a regular file
	bool appends; // opened with O_APPEND
	dev_t device;
	ino_t inode;
	off_t offset; // where the descriptor stands; -1 if it cannot say
};

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// A read that must not wait found nothing to read yet.
inline constexpr std::size_t not_ready = SIZE_MAX;

EndFacts look_at_end(int fd);

// Reads of standard input: the byte count, 0 at its end, nothing on an
// error. read_stdin waits for bytes; read_stdin_if_ready gives not_ready
// rather than wait.
std::optional<std::size_t> read_stdin(std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into);

// Has read_stdin_if_ready ask poll before it reads, for an input that
// RWF_NOWAIT would call not ready while it has bytes (a regular file whose
// pages are not cached).
void poll_before_ready_reads();

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool input_ready_before_output();

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);

std::optional<FilePosition> stdin_position();

// Where standard output stands; -1 if it cannot say.
off_t stdout_offset();

// Cuts standard output back to at and leaves it there.
void cut_stdout_back(off_t at);

// Writes every byte to standard output, at its offset or at the offset at,
// through short writes, signals and a non-blocking descriptor; ends the run
// with message when a write fails.
void write_stdout(std::span<const unsigned char> bytes, const char *message);
void write_stdout_at(std::span<const unsigned char> bytes, off_t at, const char *message);

// Has the kernel move up to length bytes from standard input to standard
// output: copy_file_range when the output is a regular file that does not
// append, sendfile otherwise. Returns the bytes moved; fewer when the
// kernel refuses, fails or meets the end of the input, which the caller
// then finds out by reading.
std::size_t copy_stdin_to_stdout(std::size_t length, bool output_is_file);
