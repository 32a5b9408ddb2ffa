#include "ends.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

// A regular file of size bytes, its descriptor at offset.
EndFacts regular_file(ino_t inode, off_t offset = 0, off_t size = 0)
{
	return {.regular = true, .appends = false, .unit = InputUnit::byte_stream,
	    .device = 1, .inode = inode, .offset = offset, .size = size};
}

EndFacts stream_end(InputUnit unit = InputUnit::byte_stream)
{
	return {.regular = false, .appends = false, .unit = unit, .device = 2, .inode = 9,
	    .offset = 0, .size = 0};
}

TEST(ChooseEnds, EachWayOnlyWhereTheEndsAllowIt)
{
	EndFacts appending = regular_file(2, 5000, 5000);
	appending.appends = true;
	EndFacts direct = regular_file(1, 0, 4096);
	direct.unit = InputUnit::direct_file;
	const std::vector<std::tuple<EndFacts, EndFacts, Ends>> cases = {
	    // input, output, then input_is_file, output_is_file,
	    // output_takes_header_back
	    {stream_end(), stream_end(), {false, false, false}},
	    {regular_file(1), stream_end(), {true, false, false}},
	    {stream_end(), regular_file(2), {false, true, true}},
	    {regular_file(1), regular_file(2), {true, true, true}},
	    {regular_file(1), appending, {true, false, false}},
	    // at the end of what it holds, as the shell leaves >f, or seeked there
	    {stream_end(), regular_file(2, 1000, 1000), {false, true, true}},
	    // opened read-write over a longer file (1<>f): written as a pipe is
	    {stream_end(), regular_file(2, 0, 20000000), {false, true, false}},
	    {regular_file(1), regular_file(2, 999, 1000), {true, true, false}},
	    // a file that must be read in whole blocks is read as a stream
	    {direct, stream_end(), {false, false, false}},
	    {stream_end(InputUnit::pipe), regular_file(2), {false, true, true}},
	};

	for (std::size_t i = 0; i < cases.size(); i++) {
		const auto &[input, output, expected] = cases[i];
		const Ends ends = choose_ends(input, output);

		EXPECT_EQ(ends.input_is_file, expected.input_is_file) << "case " << i;
		EXPECT_EQ(ends.output_is_file, expected.output_is_file) << "case " << i;
		EXPECT_EQ(ends.output_takes_header_back, expected.output_takes_header_back)
		    << "case " << i;
	}
}

TEST(SameFile, OnlyOneRegularFileAtBothEnds)
{
	EXPECT_TRUE(same_file(regular_file(1), regular_file(1)));
	EXPECT_FALSE(same_file(regular_file(1), regular_file(2)));
	EndFacts other_device = regular_file(1);
	other_device.device = 3;
	EXPECT_FALSE(same_file(regular_file(1), other_device));
	// A socket read and written by the program is one descriptor, not a
	// file that reads back what is written.
	EXPECT_FALSE(same_file(stream_end(), stream_end()));
}

TEST(PlanStdinReads, PollFirstWhereRwfNowaitWouldMislead)
{
	std::array<unsigned char, 16> spare;
	const std::vector<std::pair<EndFacts, bool>> cases = {
	    {stream_end(), false},
	    {regular_file(1), true},
	    {stream_end(InputUnit::pipe), false},
	    {stream_end(InputUnit::direct_file), true},
	    {stream_end(InputUnit::packet_socket), true},
	};

	for (const auto &[input, poll_first] : cases) {
		const StdinReads reads = plan_stdin_reads(input, spare);

		EXPECT_EQ(reads.poll_first, poll_first);
		EXPECT_EQ(reads.unit, input.unit);
		EXPECT_FALSE(carrying(reads.carry));
	}
}

} // namespace
