#include "descriptors.h"
#include "stdin_reads.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

// A regular file of size bytes, its descriptor at offset.
Descriptor regular_file(ino_t inode, off_t offset = 0, off_t size = 0)
{
	return {.regular = true, .appends = false, .unit = InputUnit::byte_stream,
	    .device = 1, .inode = inode, .offset = offset, .size = size};
}

Descriptor stream(InputUnit unit = InputUnit::byte_stream)
{
	return {.regular = false, .appends = false, .unit = unit, .device = 2, .inode = 9,
	    .offset = 0, .size = 0};
}

TEST(ChooseWays, EachWayOnlyWhereTheDescriptorsAllowIt)
{
	constexpr std::size_t large = 1000000;
	constexpr std::size_t small = batch_limit_file_to_pipe - 1;
	Descriptor appending = regular_file(2, 5000, 5000);
	appending.appends = true;
	Descriptor direct = regular_file(1, 0, 4096);
	direct.unit = InputUnit::direct_file;
	const std::vector<std::tuple<Descriptor, Descriptor, std::size_t, Ways>> cases = {
	    // input, output, chunk size, then from_file, in_batches,
	    // head_ahead, copy_into_file
	    {stream(), stream(), large, {false, false, false, false}},
	    {regular_file(1), stream(), large, {true, false, false, false}},
	    {stream(), regular_file(2), large, {false, false, true, true}},
	    {regular_file(1), regular_file(2), large, {true, false, true, true}},
	    {regular_file(1), appending, large, {true, false, false, false}},
	    // at the end of what it holds, as the shell leaves >f, or seeked there
	    {stream(), regular_file(2, 1000, 1000), large, {false, false, true, true}},
	    // opened read-write over a longer file (1<>f): written as a pipe is
	    {stream(), regular_file(2, 0, 20000000), large, {false, false, false, true}},
	    {regular_file(1), regular_file(2, 999, 1000), large, {true, false, false, true}},
	    // a file that must be read in whole blocks is read as a stream
	    {direct, stream(), large, {false, false, false, false}},
	    {stream(InputUnit::pipe), regular_file(2), large, {false, false, true, true}},
	    // small chunks go in batches, whatever the descriptors, up to
	    // where the kernel's copy or the overlap of a chunk's reads and
	    // writes is the faster
	    {stream(), stream(), small, {false, true, false, false}},
	    {regular_file(1), regular_file(2), small, {false, true, false, true}},
	    {stream(), regular_file(2), 1, {false, true, false, true}},
	    {regular_file(1), stream(), batch_limit_file_to_pipe, {true, false, false, false}},
	    {regular_file(1), regular_file(2), batch_limit_file_to_file - 1,
		{false, true, false, true}},
	    {regular_file(1), regular_file(2), batch_limit_file_to_file,
		{true, false, true, true}},
	    {stream(), stream(), batch_limit - 1, {false, true, false, false}},
	    {stream(), regular_file(2), batch_limit, {false, false, true, true}},
	    {direct, regular_file(2), batch_limit_file_to_file - 1, {false, false, true, true}},
	};

	for (std::size_t i = 0; i < cases.size(); i++) {
		const auto &[input, output, chunk_size, expected] = cases[i];
		const Ways ways = choose_ways(input, output, chunk_size);

		EXPECT_EQ(ways.from_file, expected.from_file) << "case " << i;
		EXPECT_EQ(ways.in_batches, expected.in_batches) << "case " << i;
		EXPECT_EQ(ways.head_ahead, expected.head_ahead) << "case " << i;
		EXPECT_EQ(ways.copy_into_file, expected.copy_into_file) << "case " << i;
	}
}

// A block device at rdev, its node at inode: two nodes of one device are
// one device.
Descriptor block_device(dev_t rdev, ino_t inode)
{
	Descriptor end = stream();

	end.block_device = true;
	end.rdev = rdev;
	end.inode = inode;
	return end;
}

TEST(SameFile, OnlyOneRegularFileOrBlockDeviceAtBothEnds)
{
	EXPECT_TRUE(same_file(regular_file(1), regular_file(1)));
	EXPECT_FALSE(same_file(regular_file(1), regular_file(2)));
	Descriptor other_device = regular_file(1);
	other_device.device = 3;
	EXPECT_FALSE(same_file(regular_file(1), other_device));
	// A socket read and written by the program is one descriptor, not a
	// file that reads back what is written.
	EXPECT_FALSE(same_file(stream(), stream()));
	EXPECT_TRUE(same_file(block_device(0x700, 5), block_device(0x700, 5)));
	EXPECT_TRUE(same_file(block_device(0x700, 5), block_device(0x700, 6)));
	EXPECT_FALSE(same_file(block_device(0x700, 5), block_device(0x701, 5)));
	EXPECT_FALSE(same_file(block_device(0x700, 9), stream()));
}

TEST(Refusal, EndsThatNoArchiveMayStartWith)
{
	Descriptor terminal = stream();
	terminal.terminal = true;
	Descriptor direct_file = regular_file(2);
	direct_file.direct = true;
	Descriptor direct_device = block_device(0x700, 5);
	direct_device.direct = true;
	// The writing end of a pipe in packet mode shows O_DIRECT; it takes
	// writes of any size.
	Descriptor packet_pipe = stream(InputUnit::pipe);
	packet_pipe.direct = true;
	const std::vector<std::tuple<Descriptor, Descriptor, const char *>> cases = {
	    {stream(), stream(), nullptr},
	    {terminal, stream(), nullptr},
	    {stream(), terminal, "refusing to write the archive to a terminal."},
	    {stream(), direct_file,
		"refusing to write the archive to stdout opened with O_DIRECT."},
	    {stream(), direct_device,
		"refusing to write the archive to stdout opened with O_DIRECT."},
	    {stream(), packet_pipe, nullptr},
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
	const std::vector<std::pair<Descriptor, bool>> cases = {
	    {stream(), false},
	    {regular_file(1), true},
	    {stream(InputUnit::pipe), false},
	    {stream(InputUnit::direct_file), true},
	    {stream(InputUnit::packet_socket), true},
	    {stream(InputUnit::sequenced_packets), true},
	};

	for (const auto &[input, poll_first] : cases) {
		const StdinReads reads = plan_stdin_reads(input);

		EXPECT_EQ(reads.poll_first, poll_first);
		EXPECT_EQ(reads.unit, input.unit);
		EXPECT_FALSE(carrying(reads.carry));
	}
}

} // namespace
