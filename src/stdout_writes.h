// Writes to standard output: every write, gathered write, positioned write,
// kernel copy and close of descriptor 1, through one write loop that goes on
// through short writes, signals and a non-blocking descriptor.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <span>

#include <sys/types.h>
#include <sys/uio.h>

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

// Adds bytes as the next part, unless they are none; there must be room.
void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message);

// Writes every part in order, at the output's offset, or at the offset at
// when it is not -1; empties parts.
void write_stdout(OutputParts &parts, off_t at = -1);

// Closes standard output, where a file system may report a write that
// failed late (NFS does); ends the run with message when the close fails.
void close_stdout(const char *message);

// Has the kernel move up to length bytes from standard input to standard
// output: copy_file_range when the output is a regular file that does not
// append, sendfile otherwise. Returns the bytes moved; fewer when the
// kernel refuses, fails or meets the end of the input, which the caller
// then finds out by reading.
std::size_t copy_stdin_to_stdout(std::size_t length, bool output_is_file);
