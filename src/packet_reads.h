// Inputs that keep nothing a read does not take. A pipe whose writer has it
// in packet mode (O_DIRECT, which its reading end does not show) and every
// socket but a stream socket drop the rest of a packet that a read asks too
// little of; a regular file opened with O_DIRECT takes only aligned reads
// of whole blocks. A read that asks such an input for less
// than it may is made into a spare buffer large enough for any packet, and
// what the chunk cannot take is carried into the next read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

enum class InputUnit {
	byte_stream,	   // any read size will do
	pipe,		   // a packet is at most a page
	packet_socket,	   // a packet is at most 64 KiB; an empty one ends
	sequenced_packets, // the same, but only the peer's shutdown ends
	direct_file,	   // whole blocks at aligned offsets
};

// Room for any packet, and a whole number of blocks of any device.
inline constexpr std::size_t spare_size = 64 * 1024;
inline constexpr std::size_t spare_alignment = 4096;

// Bytes read into the spare buffer that no chunk has taken yet:
// [begin, end) of spare.
struct Carry {
	std::span<unsigned char> spare;
	std::size_t begin;
	std::size_t end;
};

// What unit an input of this file type (st_mode & S_IFMT) must be read in:
// socket_type is its SO_TYPE, 0 for what is not a socket; direct tells
// whether it was opened with O_DIRECT.
InputUnit input_unit(unsigned file_type, int socket_type, bool direct);

// The one spare buffer, spare_size bytes aligned to spare_alignment. It
// lives outside the stack, which may be small.
std::span<unsigned char> spare_buffer();

// A read that asks for fewer bytes goes through the spare buffer.
std::size_t smallest_direct_read(InputUnit unit, std::size_t page_size);

// Moves into into as much of the carry as fits; the count moved.
std::size_t take_carried(Carry &carry, std::span<unsigned char> into);

bool carrying(const Carry &carry);

// One whole packet from a socket at standard input into into, through
// recvmsg: the byte count, 0 at the end of the input, nothing on an error.
// A packet larger than into ends the run.
std::optional<std::size_t> receive_packet(std::span<unsigned char> into, InputUnit unit);
