#include "stdin/stdin.h"

#include <algorithm>

std::size_t take_carried(Carry &carry, std::span<unsigned char> into)
{
	const std::size_t count = std::min(into.size(), carry.end - carry.begin);

	std::copy_n(carry.spare.begin() + static_cast<std::ptrdiff_t>(carry.begin), count,
	    into.begin());
	carry.begin += count;
	return count;
}

bool carrying(const Carry &carry)
{
	return carry.begin < carry.end;
}
