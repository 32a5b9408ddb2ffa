#include "stdin/stdin.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

// A packet of 10 bytes taken by reads of 4, then 3, then 100 bytes: every
// byte once, in order, and nothing after the packet.
TEST(TakeCarried, APacketTakenInPiecesAcrossChunkBoundaries)
{
	std::array<unsigned char, 16> spare;
	std::iota(spare.begin(), spare.end(), 0);
	Carry carry = {spare, 0, 10};
	std::array<unsigned char, 100> into = {};

	EXPECT_EQ(take_carried(carry, std::span(into).first(4)), 4u);
	EXPECT_EQ(std::vector(into.begin(), into.begin() + 4), (std::vector<unsigned char>{0, 1, 2, 3}));
	EXPECT_TRUE(carrying(carry));
	EXPECT_EQ(take_carried(carry, std::span(into).first(3)), 3u);
	EXPECT_EQ(std::vector(into.begin(), into.begin() + 3), (std::vector<unsigned char>{4, 5, 6}));
	EXPECT_EQ(take_carried(carry, into), 3u);
	EXPECT_EQ(std::vector(into.begin(), into.begin() + 3), (std::vector<unsigned char>{7, 8, 9}));
	EXPECT_FALSE(carrying(carry));
	EXPECT_EQ(take_carried(carry, into), 0u);
}

} // namespace
