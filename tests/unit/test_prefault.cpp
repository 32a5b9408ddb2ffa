#include "prefault.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

constexpr std::size_t MiB = 1024 * 1024;

TEST(PrefaultWanted, AStepAheadAndNeverPastTheBuffer)
{
	const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> cases = {
	    // filled, asked, buffer size, then wanted
	    {0, 0, 64 * MiB, 8 * MiB},
	    {MiB, 8 * MiB, 64 * MiB, 8 * MiB},
	    {2 * MiB, 8 * MiB, 64 * MiB, 10 * MiB},
	    {3 * MiB, 10 * MiB, 64 * MiB, 10 * MiB},
	    {4 * MiB, 10 * MiB, 64 * MiB, 12 * MiB},
	    // a buffer smaller than the lead, or not a whole number of steps
	    {0, 0, MiB, MiB},
	    {0, 0, 5 * MiB + 3, 5 * MiB + 3},
	    {56 * MiB, 62 * MiB, 63 * MiB, 63 * MiB},
	    {63 * MiB, 63 * MiB, 63 * MiB, 63 * MiB},
	    {60 * MiB + 1, 64 * MiB, 64 * MiB + 4095, 64 * MiB + 4095},
	};

	for (const auto &[filled, asked, size, wanted] : cases) {
		EXPECT_EQ(prefault_wanted(filled, asked, size), wanted)
		    << filled << " " << asked << " " << size;
		EXPECT_LE(prefault_wanted(filled, asked, size), size);
	}
	for (std::size_t filled = 0; filled <= 40 * MiB; filled += 4096 * 17)
		EXPECT_LE(prefault_wanted(filled, 0, 40 * MiB + 100), 40 * MiB + 100) << filled;
}

} // namespace
