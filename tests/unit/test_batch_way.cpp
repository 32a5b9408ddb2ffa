#include "batch_way.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

TEST(WholeChunks, TheRoomOfABatchNeverPastIt)
{
	const std::vector<std::pair<std::size_t, std::size_t>> cases = {
	    // chunk size, room
	    {1, batch_size},
	    {512, batch_size},
	    {4096, batch_size},
	    {1000, 524000},
	    {65535, 524280},
	    {262143, 524286},
	};

	for (const auto &[chunk_size, room] : cases) {
		EXPECT_EQ(whole_chunks(batch_size, chunk_size), room) << chunk_size;
		EXPECT_EQ(whole_chunks(batch_size, chunk_size) % chunk_size, 0u) << chunk_size;
	}
}

TEST(WholeChunks, OfWhatWasReadOnlyWhatEndsOnAChunkBoundary)
{
	const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cases = {
	    // filled, chunk size, complete
	    {0, 4096, 0},
	    {4095, 4096, 0},
	    {4096, 4096, 4096},
	    {4097, 4096, 4096},
	    {65536, 4096, 65536},
	    {65537, 1000, 65000},
	    {7, 1, 7},
	};

	for (const auto &[filled, chunk_size, complete] : cases)
		EXPECT_EQ(whole_chunks(filled, chunk_size), complete) << filled << " " << chunk_size;
}

} // namespace
