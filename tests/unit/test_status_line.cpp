#include "status/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace {

std::string line_of(const char *program, std::uint64_t bytes, std::uint64_t entries,
    double seconds)
{
	std::array<char, 512> line;
	const std::size_t length = format_status_line(line, program, bytes, entries, seconds);

	return {line.data(), std::min(length, line.size() - 1)};
}

TEST(FormatStatusLine, CountsTimeAndRate)
{
	EXPECT_EQ(line_of("pipe_slice_bundler", 6442450944, 12, 40.0),
	    "pipe_slice_bundler: 6442450944 bytes (6.4 GB, 6.0 GiB) read, 12 entries written, "
	    "40.0 s, 161.1 MB/s\n");
	EXPECT_EQ(line_of("slicer", 0, 0, 0.0),
	    "slicer: 0 bytes read, 0 entries written, 0.0 s, 0.0 MB/s\n");
	EXPECT_EQ(line_of("slicer", 1, 1, 2.0),
	    "slicer: 1 byte read, 1 entry written, 2.0 s, 0.0 MB/s\n");
	// The longest name a program can be invoked under, with the largest
	// counts, still fits the line's buffer whole.
	const std::string longest = line_of(std::string(255, 'n').c_str(), UINT64_MAX,
	    UINT64_MAX, 1e9);
	EXPECT_LT(longest.size(), 512u);
	EXPECT_EQ(longest.substr(255, 60),
	    ": 18446744073709551615 bytes (18 EB, 16 EiB) read, 184467440");
	EXPECT_EQ(longest.back(), '\n');
}

} // namespace
