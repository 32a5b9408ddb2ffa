#include "ways/ways.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AheadCase {
	std::string name;
	off_t size, offset;
	std::uint64_t bytes;
};

TEST(FileBytesAhead, WhatTheFileHoldsPastWhereItStands)
{
	const std::vector<AheadCase> cases = {
	    {"at the start", 3000, 0, 3000},
	    {"one byte left", 3000, 2999, 1},
	    {"at the end", 3000, 3000, 0},
	    {"the file shrank below where it is read", 3000, 3500, 0},
	    {"an empty file", 0, 0, 0},
	    {"the tail of a huge file", (off_t{1} << 40) + 7, off_t{1} << 40, 7},
	};

	for (const AheadCase &c : cases)
		EXPECT_EQ(file_bytes_ahead(c.size, c.offset), c.bytes) << c.name;
}

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1 << 30;

struct WindowCase {
	std::string name;
	std::uint64_t offset;
	OpenEntry open;
	std::size_t chunk_size;
	std::uint64_t ahead;
	std::size_t bytes;
};

// An entry of 300000 bytes takes 512 + 300000 + 32 = 300544 bytes of the output.
TEST(WindowBytes, EachWriteEndsOnAMegabyteOfTheOutputWhereItCan)
{
	const std::vector<WindowCase> cases = {
	    {"the first head and its body up to the first megabyte", 0, {}, 64 * MiB, 2 * GiB,
		MiB - 512},
	    {"a megabyte inside a body", MiB, {64 * MiB, MiB - 512}, 64 * MiB, 2 * GiB, MiB},
	    {"up to the end of a body that ends short of it", MiB, {64 * MiB, 64 * MiB - 100},
		64 * MiB, 100, 100},
	    {"three whole entries and the start of a fourth", 0, {}, 300000, 2 * GiB,
		3 * 300000 + MiB - 3 * 300544 - 512},
	    {"the input ends inside it", 0, {}, 64 * MiB, 1000, 1000},
	    {"the last chunk shorter", 0, {}, 300000, 400000, 400000},
	    {"a body that ends on it", 0, {}, MiB - 512, 2 * GiB, MiB - 512},
	    {"to the end of a body where the next head would end on it", MiB - 612,
		{MiB - 1024, MiB - 1124}, MiB - 1024, 2 * GiB, 100},
	    {"past a head that ends on it, to the megabyte after", MiB - 512,
		{MiB - 1024, MiB - 1024}, MiB - 1024, 2 * GiB, MiB - 512},
	    {"an output that stood off its blocks", 1000, {}, 64 * MiB, 2 * GiB, MiB - 1512},
	    {"ten bytes short of it inside a body", 5 * MiB - 10, {64 * MiB, 1000}, 64 * MiB,
		2 * GiB, 10},
	    {"a body with its fill ending on it", 0, {}, MiB - 600, 2 * GiB, MiB - 600},
	    {"the largest chunk", 0, {}, SIZE_MAX, 2 * GiB, MiB - 512},
	};

	for (const WindowCase &c : cases)
		EXPECT_EQ(window_bytes(c.offset, c.open, c.chunk_size, c.ahead), c.bytes) << c.name;
}

} // namespace
