/*
 * Checks how whole_chunks rounds a byte count down to a multiple of the chunk size, first for the
 * room of a full batch, then for bytes already read.
 */
#include "plan/plan.h"
#include "ways/ways.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RoomCase {
	std::string name;
	std::size_t chunk_size, room;
};

TEST(WholeChunks, TheRoomOfABatchNeverPastIt)
{
	// 524 chunks of 1000 fill 524000 bytes, since a 525th would cross batch_size; eight of 65535
	// give 524280.
	const std::vector<RoomCase> cases = {
	    {"one-byte chunks", 1, batch_size},
	    {"a block", 512, batch_size},
	    {"a page", 4096, batch_size},
	    {"a thousand", 1000, 524000},
	    {"just under 64 KiB", 65535, 524280},
	    {"the largest file-to-file chunk in batches", batch_limit_file_to_file - 1, 524256},
	};

	for (const RoomCase &c : cases) {
		EXPECT_EQ(whole_chunks(batch_size, c.chunk_size), c.room) << c.name;
		// Tested apart from the table's value, so a mistyped room cannot pass.
		EXPECT_EQ(whole_chunks(batch_size, c.chunk_size) % c.chunk_size, 0u) << c.name;
	}
}

struct CompleteCase {
	std::string name;
	std::size_t filled, chunk_size, complete;
};

TEST(WholeChunks, OfWhatWasReadOnlyWhatEndsOnAChunkBoundary)
{
	// 65537 bytes in chunks of 1000 give 65000; the other 537 are left out.
	const std::vector<CompleteCase> cases = {
	    {"nothing read", 0, 4096, 0},
	    {"a byte short of a chunk", 4095, 4096, 0},
	    {"one chunk", 4096, 4096, 4096},
	    {"a byte past one chunk", 4097, 4096, 4096},
	    {"sixteen chunks", 65536, 4096, 65536},
	    {"65 chunks and a bit", 65537, 1000, 65000},
	    {"one-byte chunks", 7, 1, 7},
	};

	for (const CompleteCase &c : cases)
		EXPECT_EQ(whole_chunks(c.filled, c.chunk_size), c.complete) << c.name;
}

} // namespace
