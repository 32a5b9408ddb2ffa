// The rest of a packet, or of a run of whole blocks, that a read took into
// the spare buffer and the chunk it was read for could not hold: the next
// chunk takes it first. Pure: nothing here reads.
#pragma once

#include <cstddef>
#include <span>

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
