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

// A block device at rdev, its node at inode: two nodes of one device are
// one device.
EndFacts block_device(dev_t rdev, ino_t inode)
{
	EndFacts end = stream_end();

	end.block_device = true;
	end.rdev = rdev;
	end.inode = inode;
	return end;
}

TEST(SameFile, OnlyOneRegularFileOrBlockDeviceAtBothEnds)
{
	EXPECT_TRUE(same_file(regular_file(1), regular_file(1)));
	EXPECT_FALSE(same_file(regular_file(1), regular_file(2)));
	EndFacts other_device = regular_file(1);
	other_device.device = 3;
	EXPECT_FALSE(same_file(regular_file(1), other_device));
	// A socket read and written by the program is one descriptor, not a
	// file that reads back what is written.
	EXPECT_FALSE(same_file(stream_end(), stream_end()));
	EXPECT_TRUE(same_file(block_device(0x700, 5), block_device(0x700, 5)));
	EXPECT_TRUE(same_file(block_device(0x700, 5), block_device(0x700, 6)));
	EXPECT_FALSE(same_file(block_device(0x700, 5), block_device(0x701, 5)));
	EXPECT_FALSE(same_file(block_device(0x700, 9), stream_end()));
}

TEST(Refusal, EndsThatNoArchiveMayStartWith)
{
	EndFacts terminal = stream_end();
	terminal.terminal = true;
	EndFacts direct_file = regular_file(2);
	direct_file.direct = true;
	EndFacts direct_device = block_device(0x700, 5);
	direct_device.direct = true;
	// The writing end of a pipe in packet mode shows O_DIRECT; it takes
	// writes of any size.
	EndFacts packet_pipe = stream_end(InputUnit::pipe);
	packet_pipe.direct = true;
	const std::vector<std::tuple<EndFacts, EndFacts, const char *>> cases = {
	    {stream_end(), stream_end(), nullptr},
	    {terminal, stream_end(), nullptr},
	    {stream_end(), terminal, "refusing to write the archive to a terminal."},
	    {stream_end(), direct_file,
		"refusing to write the archive to stdout opened with O_DIRECT."},
	    {stream_end(), direct_device,
		"refusing to write the archive to stdout opened with O_DIRECT."},
	    {stream_end(), packet_pipe, nullptr},
	    {regular_file(1), regular_file(1), "stdin and stdout are the same file."},
	    {block_device(0x700, 5), block_device(0x700, 5), "stdin and stdout are the same file."},
	    {regular_file(1), regular_file(2), nullptr},
	};

	for (std::size_t i = 0; i < cases.size(); i++) {
		const auto &[input, output, expected] = cases[i];
		const char *why = refusal(input, output);

		EXPECT_STREQ(why, expected) << "case " << i;
	}
}

TEST(PlanStdinReads, PollFirstWhereRwfNowaitWouldMislead)
{
	const std::vector<std::pair<EndFacts, bool>> cases = {
	    {stream_end(), false},
	    {regular_file(1), true},
	    {stream_end(InputUnit::pipe), false},
	    {stream_end(InputUnit::direct_file), true},
	    {stream_end(InputUnit::packet_socket), true},
	    {stream_end(InputUnit::sequenced_packets), true},
	};

	for (const auto &[input, poll_first] : cases) {
		const StdinReads reads = plan_stdin_reads(input);

		EXPECT_EQ(reads.poll_first, poll_first);
		EXPECT_EQ(reads.unit, input.unit);
		EXPECT_FALSE(carrying(reads.carry));
	}
}

} // namespace
