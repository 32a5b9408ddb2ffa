// Reads of standard input: every read, positioned read and read that must
// not wait on descriptor 0, each with its one retry loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

#include "descriptors.h"
#include "packet_reads.h"

// How standard input is read, settled once from what it is.
struct StdinReads {
	InputUnit unit;
	bool poll_first;		  // read_stdin_if_ready asks poll, not RWF_NOWAIT
	std::size_t smallest_direct_read; // a smaller read takes a packet into carry
	Carry carry;
};

// A read that must not wait found nothing to read yet.
inline constexpr std::size_t not_ready = SIZE_MAX;

StdinReads plan_stdin_reads(const Descriptor &input);

// Reads of standard input: the byte count, 0 at its end, nothing on an
// error, with errno from the failing call. read_stdin waits for bytes;
// read_stdin_if_ready gives not_ready rather than wait.
std::optional<std::size_t> read_stdin(StdinReads &reads, std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(StdinReads &reads, std::span<unsigned char> into);

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool input_ready_before_output(const StdinReads &reads);

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);
