#include "file_ways.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

TEST(ChunkBytesAhead, WhatTheFileHoldsOfTheNextChunk)
{
	constexpr std::size_t largest = INT32_MAX;
	const std::vector<std::tuple<off_t, off_t, std::size_t, std::size_t>> cases = {
	    // size, offset, chunk size, bytes
	    {3000, 0, 1000, 1000},
	    {3000, 2000, 1000, 1000},
	    {3000, 2001, 1000, 999},
	    {3000, 2999, 1000, 1},
	    {3000, 3000, 1000, 0},
	    // the file shrank below where it is read
	    {3000, 3500, 1000, 0},
	    {0, 0, 5, 0},
	    {1, 0, 1, 1},
	    {2, 1, 1, 1},
	    {off_t{1} << 40, 0, largest, largest},
	    {(off_t{1} << 40) + 7, off_t{1} << 40, largest, 7},
	};

	for (const auto &[size, offset, chunk_size, bytes] : cases)
		EXPECT_EQ(chunk_bytes_ahead(size, offset, chunk_size), bytes)
		    << "size " << size << ", offset " << offset << ", chunk " << chunk_size;
}

} // namespace
