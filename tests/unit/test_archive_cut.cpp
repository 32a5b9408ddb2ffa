/*
 * Pins what plan_unfinished_end decides for a run that stops at a given output position. Each case
 * pairs the entries placed so far and the start of the end marker with that position, and the loop
 * compares the plan field by field, naming the case on failure.
 */
#include "archive_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CutCase {
	std::string name;
	std::vector<EntryPlace> places;
	std::uint64_t end_marker, position;
	UnfinishedEnd end;
};

// Entries of 1000 bytes take 512 + 1000 + 24; one of 512 has no fill.
constexpr EntryPlace first = {0, 512, 1000};
// Its body runs from 2048 to 3048 and its fill ends at 3072, which is where the cases put the end
// marker.
constexpr EntryPlace second = {1536, 512, 1000};

TEST(PlanUnfinishedEnd, AlwaysInsideABody)
{
	// The expected plans list entry, head_left, fill_left, promise and cut_to. A cut lands one
	// byte short of a body's end: 0 + 512 + 1000 - 1 = 1511, or 3047 for the second entry. At 1600
	// the second head, which ends at 2048, has 448 bytes left.
	const std::vector<CutCase> cases = {
	    {"nothing written yet", {}, nowhere, 0, {0, 0, 0, true, nowhere}},
	    {"the first head not begun", {first}, nowhere, 0, {0, 0, 0, true, nowhere}},
	    {"inside the first head: finish it; nothing lies before it to cut into",
		{first}, nowhere, 100, {0, 412, 0, false, nowhere}},
	    {"the head out, none of its body", {first}, nowhere, 512, {0, 0, 0, false, nowhere}},
	    {"inside a body", {first}, nowhere, 1000, {0, 0, 0, false, nowhere}},
	    {"the whole body out, none of its fill", {first}, nowhere, 1512,
		{0, 0, 24, true, 1511}},
	    {"inside a fill", {first}, nowhere, 1530, {0, 0, 6, true, 1511}},
	    {"at the end of an entry", {first}, nowhere, 1536, {0, 0, 0, true, 1511}},
	    {"before an entry of the call", {first, second}, nowhere, 1536,
		{0, 0, 0, true, 1511}},
	    {"inside the head after an entry: cut into that one", {first, second}, nowhere, 1600,
		{1, 448, 0, false, 1511}},
	    {"at the end marker, not begun", {first, second}, 3072, 3072,
		{1, 0, 0, true, 3047}},
	    {"inside the end marker: only a cut helps", {first, second}, 3072, 3500,
		{1, 0, 0, false, 3047}},
	    {"a body of whole blocks, no fill", {{0, 512, 512}}, nowhere, 1024,
		{0, 0, 0, true, 1023}},
	    {"a one-byte body, cut to none of it", {{0, 512, 1}}, nowhere, 1024,
		{0, 0, 0, true, 512}},
	    {"inside a pax head ahead of a long name", {{0, 1536, 1}}, nowhere, 1000,
		{0, 536, 0, false, nowhere}},
	};

	for (const CutCase &c : cases) {
		const UnfinishedEnd end = plan_unfinished_end({c.places, c.end_marker}, c.position);

		EXPECT_EQ(end.entry, c.end.entry) << c.name;
		EXPECT_EQ(end.head_left, c.end.head_left) << c.name;
		EXPECT_EQ(end.fill_left, c.end.fill_left) << c.name;
		EXPECT_EQ(end.promise, c.end.promise) << c.name;
		EXPECT_EQ(end.cut_to, c.end.cut_to) << c.name;
	}
}

} // namespace
