#include "ways/ways.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct WantedCase {
	std::string name;
	std::size_t filled, asked, size, wanted;
};

TEST(PrefaultWanted, AStepAheadAndNeverPastTheBuffer)
{
	const std::vector<WantedCase> cases = {
	    {"the first ask", 0, 0, 64 * MiB, 8 * MiB},
	    {"still far enough ahead", MiB, 8 * MiB, 64 * MiB, 8 * MiB},
	    {"a step further", 2 * MiB, 8 * MiB, 64 * MiB, 10 * MiB},
	    {"within the step", 3 * MiB, 10 * MiB, 64 * MiB, 10 * MiB},
	    {"the next step", 4 * MiB, 10 * MiB, 64 * MiB, 12 * MiB},
	    {"a buffer smaller than the lead", 0, 0, MiB, MiB},
	    {"a buffer not a whole number of steps", 0, 0, 5 * MiB + 3, 5 * MiB + 3},
	    {"the buffer's end", 56 * MiB, 62 * MiB, 63 * MiB, 63 * MiB},
	    {"all asked already", 63 * MiB, 63 * MiB, 63 * MiB, 63 * MiB},
	    {"a tail past whole pages", 60 * MiB + 1, 64 * MiB, 64 * MiB + 4095,
		64 * MiB + 4095},
	};

	for (const WantedCase &c : cases) {
		EXPECT_EQ(prefault_wanted(c.filled, c.asked, c.size), c.wanted) << c.name;
		EXPECT_LE(prefault_wanted(c.filled, c.asked, c.size), c.size) << c.name;
	}
	for (std::size_t filled = 0; filled <= 40 * MiB; filled += 4096 * 17)
		EXPECT_LE(prefault_wanted(filled, 0, 40 * MiB + 100), 40 * MiB + 100) << filled;
}

} // namespace
