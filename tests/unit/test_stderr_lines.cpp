#include "status/status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The bytes that one writev of parts puts out.
template <std::size_t count>
std::string joined(const std::array<struct iovec, count> &parts)
{
	std::string bytes;

	for (const struct iovec &part : parts)
		bytes.append(static_cast<const char *>(part.iov_base), part.iov_len);
	return bytes;
}

struct RoomCase {
	std::size_t room;  // the line's buffer, its terminating NUL included
	std::string text;  // what snprintf was asked to form, its newline last
	std::string line;  // what goes out
};

// As print_note and the status line form a line: snprintf into the room,
// which cuts a longer one short of its newline.
TEST(FitToRoom, ALineCutShortKeepsItsNewline)
{
	const std::vector<RoomCase> cases = {
	    {16, "short\n", "short\n"},
	    {16, "fourteen bytes\n", "fourteen bytes\n"},
	    {16, "fifteen bytes..\n", "fifteen bytes.\n"},
	    {16, "a note much longer than its room\n", "a note much lo\n"},
	    {3, "ab\n", "a\n"},
	};

	for (const RoomCase &c : cases) {
		std::vector<char> line(c.room);
		const int formed = std::snprintf(line.data(), line.size(), "%s", c.text.c_str());
		const std::size_t length = fit_to_room(line, static_cast<std::size_t>(formed));

		EXPECT_EQ(std::string(line.data(), length), c.line) << c.text;
	}
}

struct PartsCase {
	std::string name;
	std::string line;  // handed over, or in place without its newline
	std::size_t open;  // the line in place that stands unended
	std::string bytes; // written
};

// A line handed over (a status line asked for, the totals, the newline
// that ends a line in place after a failure) over a line in place.
TEST(PartsOfHandedLine, ALineInPlaceClearedOnlyForAnotherLine)
{
	const std::vector<PartsCase> cases = {
	    {"no line in place", "status\n", 0, "status\n"},
	    {"over a longer line", "st\n", 5, "\r     \rst\n"},
	    {"over a shorter line", "status line\n", 2, "\r  \rstatus line\n"},
	    {"the newline that ends a line keeps it", "\n", 7, "\n"},
	    {"a newline with no line to end", "\n", 0, ""},
	};

	for (const PartsCase &c : cases)
		EXPECT_EQ(joined(parts_of_handed_line(c.line, c.open)), c.bytes) << c.name;
}

// A line of --progress on a terminal, over the last one.
TEST(PartsOfLineInPlace, WhatIsLeftOfALongerLineBlanked)
{
	const std::vector<PartsCase> cases = {
	    {"the first", "1 MiB read", 0, "\r1 MiB read"},
	    {"over a longer one", "9 MiB", 10, "\r9 MiB     "},
	    {"over one as long", "2 MiB read", 10, "\r2 MiB read"},
	    {"over a shorter one", "10 MiB read", 10, "\r10 MiB read"},
	};

	for (const PartsCase &c : cases)
		EXPECT_EQ(joined(parts_of_line_in_place(c.line, c.open)), c.bytes) << c.name;
}

} // namespace
