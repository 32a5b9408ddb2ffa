#include "buffer_way.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <vector>

namespace {

struct PieceCase {
	std::size_t filled, written, length;
	bool input_ended;
	std::size_t piece;
};

// A body of length bytes going out of a 1 MiB buffer, written bytes of it
// out and the next chunk filled up to filled.
TEST(NextPiece, KeepsReadsAndWritesInStep)
{
	const std::vector<PieceCase> cases = {
	    // the first piece of a body: nothing out yet to read behind
	    {0, 0, 1000000, false, piece_size},
	    {0, 0, 1000, false, 1000},
	    // the reads kept up: a whole piece again
	    {piece_size, piece_size, 1000000, false, piece_size},
	    // the reads took part of the last piece: as much as they took
	    {1000, piece_size, 1000000, false, 1000},
	    {piece_size - 1, piece_size, 1000000, false, piece_size - 1},
	    // a whole piece behind: small pieces until they catch up
	    {0, piece_size, 1000000, false, catch_up_piece},
	    {10, 3 * piece_size, 1000000, false, catch_up_piece},
	    // the input has ended: nothing to wait for, whole pieces
	    {0, piece_size, 1000000, true, piece_size},
	    // never past the end of the body
	    {999990, 999990, 1000000, false, 10},
	    {0, 999000, 1000000, false, 1000},
	    {5, 999999, 1000000, true, 1},
	};
	static std::array<unsigned char, 1 << 20> bytes;

	for (const PieceCase &c : cases) {
		const ChunkBuffer chunk{bytes, c.filled, c.input_ended, 0};

		EXPECT_EQ(next_piece(chunk, c.written, c.length), c.piece)
		    << "filled " << c.filled << ", written " << c.written << ", length "
		    << c.length << (c.input_ended ? ", ended" : "");
	}
}

// A read between pieces must stay inside the part of the body already out,
// however much the input has ready: past it lies the body still to go.
TEST(RoomBehindBody, NeverReachesThePartNotYetWritten)
{
	static std::array<unsigned char, 300000> bytes;
	const std::vector<std::array<std::size_t, 2>> cases = {
	    // filled, written
	    {0, piece_size},
	    {100, piece_size},
	    {piece_size, piece_size},
	    {0, 299999},
	    {299999, 300000},
	};

	for (const auto &[filled, written] : cases) {
		const ChunkBuffer chunk{bytes, filled, false, 0};
		const std::span<unsigned char> room = room_behind_body(chunk, written);

		EXPECT_EQ(room.data(), bytes.data() + filled) << filled << ", " << written;
		EXPECT_EQ(room.size(), written - filled) << filled << ", " << written;
	}
}

TEST(MayReadAhead, OnlyWhileThereIsRoomAndInput)
{
	static std::array<unsigned char, 1000> bytes;

	EXPECT_TRUE(may_read_ahead({bytes, 0, false, 0}, 1));
	EXPECT_FALSE(may_read_ahead({bytes, 0, false, 0}, 0));
	EXPECT_FALSE(may_read_ahead({bytes, 500, false, 0}, 500));
	EXPECT_FALSE(may_read_ahead({bytes, 0, true, 0}, 500));
	EXPECT_FALSE(may_read_ahead({bytes, 0, true, EIO}, 500));
}

} // namespace
