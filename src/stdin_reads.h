// Standard input: every call that reads descriptor 0, waits for it or asks
// where it stands, each with its one retry loop; and how it must be read,
// settled once from what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

#include "descriptors.h"

// Settles how standard input is read; called once, before the first read.
void plan_stdin_reads(const Descriptor &input);

// A read that must not wait found nothing to read yet.
inline constexpr std::size_t not_ready = SIZE_MAX;

// Reads of standard input: the byte count, 0 at its end, nothing on an
// error, with errno from the failing call. read_stdin waits for bytes;
// read_stdin_if_ready gives not_ready rather than wait.
std::optional<std::size_t> read_stdin(std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into);

// The input has ended: ends the run unless that was the end of all it was
// to give, as it is unless a producer named after -- did not exit with 0.
void confirm_end_of_input();

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool stdin_ready_before_stdout();

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// Where the input file stands and its size; a failure ends the run, and so
// does a file found shorter than it was once seen to be.
FilePosition stdin_position();

// A regular file has ended before the bytes that it was seen to hold:
// ends the run.
[[noreturn]] void fail_on_early_end();

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);

// The pure decisions of this unit, pinned by its unit tests.

// What a read of the input must take at a time. A pipe whose writer has
// it in packet mode (O_DIRECT, which its reading end does not show) and
// every socket but a stream socket drop the rest of a packet that a read
// asks too little of; a file or block device opened with O_DIRECT on
// Linux, and a disk on FreeBSD, take only aligned reads of whole blocks.
enum class InputUnit {
	byte_stream,	   // any read size will do
	pipe,		   // a packet is at most a page
	packet_socket,	   // a packet is at most 64 KiB; an empty one ends
	sequenced_packets, // the same, but only the peer's shutdown ends
	whole_blocks,	   // whole blocks at aligned offsets
	whole_sectors,	   // the same, of a disk
};

// How an input is read, settled from what it is.
struct ReadPlan {
	InputUnit unit;
	bool poll_first;		  // a read that must not wait asks poll,
					  // not RWF_NOWAIT
	std::size_t smallest_direct_read; // a smaller read takes a packet into
					  // the spare buffer
};

ReadPlan plan_reads(const Descriptor &input, std::size_t page_size);

// What unit an input must be read in.
InputUnit input_unit(const Descriptor &input);

// A read that asks for fewer bytes goes through the spare buffer.
std::size_t smallest_direct_read(InputUnit unit, std::size_t page_size);

// Room for any packet, and a whole number of blocks or sectors of any
// device.
inline constexpr std::size_t spare_size = 64 * 1024;
inline constexpr std::size_t spare_alignment = 4096;

// Bytes read into the spare buffer that no chunk has taken yet:
// [begin, end) of spare.
struct Carry {
	std::span<unsigned char> spare;
	std::size_t begin;
	std::size_t end;
};

// Moves into into as much of the carry as fits; the count moved.
std::size_t take_carried(Carry &carry, std::span<unsigned char> into);

bool carrying(const Carry &carry);
