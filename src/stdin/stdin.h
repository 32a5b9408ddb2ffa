// Standard input, all of it: the reads of descriptor 0 as the plan says,
// the spare buffer's carry, and standard input as a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/types.h>

// The rest of a packet, or of a run of whole blocks, that a read took into
// the spare buffer and the chunk it was read for could not hold: the next
// chunk takes it first. Pure: nothing here reads.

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

// Standard input as a regular file: where it stands, how long it says it
// is, whether a byte reads back, and the one rule for a file that shrinks,
// whatever the way and the chunk size.

// The size the file was described with, the first it is seen to have.
void watch_stdin_size(off_t size);

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// Where the input file stands and its size; a failure ends the run, and so
// does a file found shorter than it was once seen to be.
FilePosition stdin_position();

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);

// A regular file has ended before the bytes that it was seen to hold:
// ends the run.
[[noreturn]] void fail_on_early_end();

// Standard input: the reads of descriptor 0, as the plan says it must be
// read: straight into the room given, or a whole packet or run of blocks
// at a time into a spare buffer, whose rest the next read takes.

// What a read of the input must take at a time.
enum class InputUnit {
	byte_stream,	   // any read size will do
	pipe,		   // a packet is at most a page
	packet_socket,	   // a packet is at most 64 KiB; an empty one ends
	sequenced_packets, // the same, but only the peer's shutdown ends
	whole_blocks,	   // whole blocks at aligned offsets
	whole_sectors,	   // the same, of a disk
};

// Where a read that must not wait (RWF_NOWAIT) is taken: Linux takes it of
// the pipes that pipe(2) makes and of sockets, on kernels that know it, but
// refuses it of a named FIFO and of a terminal.
struct NowaitReads {
	bool pipes;	   // of pipe(2)'s, which lie on pipe_device
	dev_t pipe_device;
	bool sockets;
};

// Asks a pipe and a socket of the program's own.
NowaitReads nowait_reads_offered();

// How the input is read, as the run's plan settles it.
struct ReadPlan {
	InputUnit unit;
	bool poll_first;		  // a read that must not wait asks poll,
					  // not RWF_NOWAIT
	std::size_t smallest_direct_read; // a smaller read takes a packet into
					  // the spare buffer
	std::size_t spare_read;		  // what a read into the spare buffer
					  // asks: of a disk, whole sectors
	bool regular;			  // a regular file, whose end is its size's
	off_t size;			  // of a regular file, as described
};

// Called once, before the first read.
void plan_stdin_reads(const ReadPlan &plan);

// A read that must not wait found nothing to read yet.
inline constexpr std::size_t not_ready = SIZE_MAX;

// Reads of standard input: the byte count, 0 at its end, nothing on an
// error, with errno from the failing call. read_stdin waits for bytes;
// read_stdin_if_ready gives not_ready rather than wait. The end of a
// regular file that has shrunk ends the run.
std::optional<std::size_t> read_stdin(std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into);

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool stdin_ready_before_stdout();

// Room for any packet, and a whole number of blocks or sectors of any
// device.
inline constexpr std::size_t spare_size = 64 * 1024;
inline constexpr std::size_t spare_alignment = 4096;
