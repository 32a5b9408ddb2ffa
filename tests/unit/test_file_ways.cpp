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

EndFacts regular_file(ino_t inode)
{
	return {.regular = true, .appends = false, .device = 1, .inode = inode, .offset = 0};
}

EndFacts pipe_end()
{
	return {.regular = false, .appends = false, .device = 2, .inode = 9, .offset = -1};
}

TEST(ChooseEnds, HeadersGoAheadOnlyIntoAFileThatTakesThemBack)
{
	EndFacts appending = regular_file(2);
	appending.appends = true;
	EndFacts without_offset = regular_file(2);
	without_offset.offset = -1;
	const std::vector<std::tuple<EndFacts, EndFacts, bool, bool>> cases = {
	    // input, output, input_is_file, output_is_file
	    {pipe_end(), pipe_end(), false, false},
	    {regular_file(1), pipe_end(), true, false},
	    {pipe_end(), regular_file(2), false, true},
	    {regular_file(1), regular_file(2), true, true},
	    {regular_file(1), appending, true, false},
	    {pipe_end(), without_offset, false, false},
	};

	for (std::size_t i = 0; i < cases.size(); i++) {
		const auto &[input, output, input_is_file, output_is_file] = cases[i];
		const Ends ends = choose_ends(input, output);

		EXPECT_EQ(ends.input_is_file, input_is_file) << "case " << i;
		EXPECT_EQ(ends.output_is_file, output_is_file) << "case " << i;
	}
}

TEST(SameFile, OnlyOneRegularFileAtBothEnds)
{
	EXPECT_TRUE(same_file(regular_file(1), regular_file(1)));
	EXPECT_FALSE(same_file(regular_file(1), regular_file(2)));
	EndFacts other_device = regular_file(1);
	other_device.device = 3;
	EXPECT_FALSE(same_file(regular_file(1), other_device));
	// A socket read and written by the program is one descriptor, not a
	// file that reads back what is written.
	EXPECT_FALSE(same_file(pipe_end(), pipe_end()));
}

} // namespace
