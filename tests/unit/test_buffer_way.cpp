#include "ways/ways.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace {

struct PieceCase {
	std::string name;
	std::size_t filled, written, length;
	bool input_ended;
	std::size_t piece;
};

// A body of length bytes going out of a 1 MiB buffer, written bytes of it
// out and the next chunk filled up to filled.
TEST(NextPiece, KeepsReadsAndWritesInStep)
{
	const std::vector<PieceCase> cases = {
	    {"first piece of a long body", 0, 0, 1000000, false, piece_size},
	    {"first piece of a short body", 0, 0, 1000, false, 1000},
	    {"reads kept up", piece_size, piece_size, 1000000, false, piece_size},
	    {"reads took part of the last piece", 1000, piece_size, 1000000, false, 1000},
	    {"reads took all but a byte", piece_size - 1, piece_size, 1000000, false,
		piece_size - 1},
	    {"a whole piece behind", 0, piece_size, 1000000, false, catch_up_piece},
	    {"far behind", 10, 3 * piece_size, 1000000, false, catch_up_piece},
	    {"input ended: nothing to wait for", 0, piece_size, 1000000, true, piece_size},
	    {"never past the body's end", 999990, 999990, 1000000, false, 10},
	    {"behind near the body's end", 0, 999000, 1000000, false, 1000},
	    {"last byte after the input ended", 5, 999999, 1000000, true, 1},
	};
	static std::array<unsigned char, 1 << 20> bytes;

	for (const PieceCase &c : cases) {
		const ChunkBuffer chunk{bytes, c.filled, c.input_ended, 0};

		EXPECT_EQ(next_piece(chunk, c.written, c.length), c.piece) << c.name;
	}
}

struct RoomCase {
	std::string name;
	std::size_t filled, written;
};

// A read between pieces must stay inside the part of the body already out,
// however much the input has ready: past it lies the body still to go.
TEST(RoomBehindBody, NeverReachesThePartNotYetWritten)
{
	static std::array<unsigned char, 300000> bytes;
	const std::vector<RoomCase> cases = {
	    {"nothing read yet", 0, piece_size},
	    {"some read", 100, piece_size},
	    {"caught up", piece_size, piece_size},
	    {"all but the last byte out", 0, 299999},
	    {"one byte of room", 299999, 300000},
	};

	for (const RoomCase &c : cases) {
		const ChunkBuffer chunk{bytes, c.filled, false, 0};
		const std::span<unsigned char> room = room_behind_body(chunk, c.written);

		EXPECT_EQ(room.data(), bytes.data() + c.filled) << c.name;
		EXPECT_EQ(room.size(), c.written - c.filled) << c.name;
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
