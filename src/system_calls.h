// System calls on standard input and output: the only place that reads
// descriptor 0, writes descriptor 1, copies from one to the other in the
// kernel or waits for either, each call with its one retry loop, and the
// only place that counts the bytes read. What the ends are and where they
// stand is asked in ends.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

#include "packet_reads.h"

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

// How standard input is read, settled once from what it is.
struct StdinReads {
	InputUnit unit;
	bool poll_first;		  // read_stdin_if_ready asks poll, not RWF_NOWAIT
	std::size_t smallest_direct_read; // a smaller read takes a packet into carry
	Carry carry;
};

// A read that must not wait found nothing to read yet.
inline constexpr std::size_t not_ready = SIZE_MAX;

// Reads of standard input: the byte count, 0 at its end, nothing on an
// error. read_stdin waits for bytes; read_stdin_if_ready gives not_ready
// rather than wait.
std::optional<std::size_t> read_stdin(StdinReads &reads, std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(StdinReads &reads, std::span<unsigned char> into);

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool input_ready_before_output(const StdinReads &reads);

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);

// Writes every byte to standard output, at its offset or at the offset at,
// through short writes, signals and a non-blocking descriptor; ends the run
// with message when a write fails.
void write_stdout(std::span<const unsigned char> bytes, const char *message);
void write_stdout_at(std::span<const unsigned char> bytes, off_t at, const char *message);

// Closes standard output, where a file system may report a write that
// failed late (NFS does); ends the run with message when the close fails.
void close_stdout(const char *message);

// Has the kernel move up to length bytes from standard input to standard
// output: copy_file_range when the output is a regular file that does not
// append, sendfile otherwise. Returns the bytes moved; fewer when the
// kernel refuses, fails or meets the end of the input, which the caller
// then finds out by reading.
std::size_t copy_stdin_to_stdout(std::size_t length, bool output_is_file);
