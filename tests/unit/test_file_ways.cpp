#include "file_ways.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AheadCase {
	std::string name;
	off_t size, offset;
	std::size_t chunk_size, bytes;
};

TEST(ChunkBytesAhead, WhatTheFileHoldsOfTheNextChunk)
{
	constexpr std::size_t largest = INT32_MAX;
	const std::vector<AheadCase> cases = {
	    {"a whole chunk at the start", 3000, 0, 1000, 1000},
	    {"the last whole chunk", 3000, 2000, 1000, 1000},
	    {"a short last chunk", 3000, 2001, 1000, 999},
	    {"one byte left", 3000, 2999, 1000, 1},
	    {"at the end", 3000, 3000, 1000, 0},
	    {"the file shrank below where it is read", 3000, 3500, 1000, 0},
	    {"an empty file", 0, 0, 5, 0},
	    {"one byte, one-byte chunks", 1, 0, 1, 1},
	    {"the second byte", 2, 1, 1, 1},
	    {"the largest chunk of a huge file", off_t{1} << 40, 0, largest, largest},
	    {"the tail of a huge file", (off_t{1} << 40) + 7, off_t{1} << 40, largest, 7},
	};

	for (const AheadCase &c : cases)
		EXPECT_EQ(chunk_bytes_ahead(c.size, c.offset, c.chunk_size), c.bytes) << c.name;
}

} // namespace
