#include "platform.h"
#include "stdin_reads.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

struct UnitCase {
	std::string name;
	Descriptor input;
	InputUnit unit;
};

TEST(InputUnit, WhatEachKindOfInputMustBeReadIn)
{
	// Only where O_DIRECT asks for whole aligned blocks (Linux); FreeBSD
	// takes it as a hint to the cache.
	const InputUnit direct = direct_io_takes_whole_blocks ? InputUnit::whole_blocks :
	    InputUnit::byte_stream;
	const std::vector<UnitCase> cases = {
	    // a pipe's reading end does not show its writer's packet mode
	    {"pipe", {.type = S_IFIFO}, InputUnit::pipe},
	    {"pipe showing O_DIRECT", {.type = S_IFIFO, .direct = true}, InputUnit::pipe},
	    {"stream socket", {.type = S_IFSOCK, .socket_type = SOCK_STREAM},
		InputUnit::byte_stream},
	    {"sequenced-packet socket", {.type = S_IFSOCK, .socket_type = SOCK_SEQPACKET},
		InputUnit::sequenced_packets},
	    {"datagram socket", {.type = S_IFSOCK, .socket_type = SOCK_DGRAM},
		InputUnit::packet_socket},
	    {"raw socket", {.type = S_IFSOCK, .socket_type = SOCK_RAW}, InputUnit::packet_socket},
	    {"reliable datagram socket", {.type = S_IFSOCK, .socket_type = SOCK_RDM},
		InputUnit::packet_socket},
	    {"regular file", {.type = S_IFREG}, InputUnit::byte_stream},
	    {"regular file opened with O_DIRECT", {.type = S_IFREG, .direct = true}, direct},
	    {"character device", {.type = S_IFCHR}, InputUnit::byte_stream},
	    {"block device", {.type = S_IFBLK}, InputUnit::byte_stream},
	    {"block device opened with O_DIRECT", {.type = S_IFBLK, .direct = true}, direct},
	    // FreeBSD's disks: character devices that DIOCGSECTORSIZE answers
	    {"a disk of 512-byte sectors", {.type = S_IFCHR, .sector = 512},
		InputUnit::whole_sectors},
	    {"a disk of 4096-byte sectors, opened with O_DIRECT",
		{.type = S_IFCHR, .direct = true, .sector = 4096}, InputUnit::whole_sectors},
	    {"a device of one-byte sectors takes any read", {.type = S_IFCHR, .sector = 1},
		InputUnit::byte_stream},
	};

	for (const UnitCase &c : cases)
		EXPECT_EQ(input_unit(c.input), c.unit) << c.name;
}

struct PlanCase {
	std::string name;
	Descriptor input;
	bool poll_first;
	std::size_t smallest_direct_read;
};

TEST(PlanReads, PollFirstWhereRwfNowaitWouldMislead)
{
	const std::vector<PlanCase> cases = {
	    {"stream socket", {.type = S_IFSOCK, .socket_type = SOCK_STREAM}, false, 0},
	    {"character device", {.type = S_IFCHR}, false, 0},
	    // its bytes are always ready, though RWF_NOWAIT says otherwise
	    // while they are not cached
	    {"regular file", {.type = S_IFREG}, true, 0},
	    {"pipe", {.type = S_IFIFO}, false, 4096},
	    {"file read in whole blocks", {.type = S_IFREG, .direct = true}, true,
		direct_io_takes_whole_blocks ? SIZE_MAX : 0},
	    {"device read in whole blocks", {.type = S_IFBLK, .direct = true},
		direct_io_takes_whole_blocks, direct_io_takes_whole_blocks ? SIZE_MAX : 0},
	    {"datagram socket", {.type = S_IFSOCK, .socket_type = SOCK_DGRAM}, true, SIZE_MAX},
	    {"sequenced-packet socket", {.type = S_IFSOCK, .socket_type = SOCK_SEQPACKET}, true,
		SIZE_MAX},
	    {"a FreeBSD disk", {.type = S_IFCHR, .sector = 512}, true, SIZE_MAX},
	};

	for (const PlanCase &c : cases) {
		const ReadPlan plan = plan_reads(c.input, 4096);

		EXPECT_EQ(plan.poll_first, c.poll_first) << c.name;
		EXPECT_EQ(plan.smallest_direct_read, c.smallest_direct_read) << c.name;
	}
}

TEST(SmallestDirectRead, NoReadAsksAPacketForLessThanItHolds)
{
	EXPECT_EQ(smallest_direct_read(InputUnit::byte_stream, 4096), 0u);
	EXPECT_EQ(smallest_direct_read(InputUnit::pipe, 4096), 4096u);
	EXPECT_EQ(smallest_direct_read(InputUnit::pipe, 65536), 65536u);
	EXPECT_EQ(smallest_direct_read(InputUnit::packet_socket, 4096), SIZE_MAX);
	EXPECT_EQ(smallest_direct_read(InputUnit::sequenced_packets, 4096), SIZE_MAX);
	EXPECT_EQ(smallest_direct_read(InputUnit::whole_blocks, 4096), SIZE_MAX);
	EXPECT_EQ(smallest_direct_read(InputUnit::whole_sectors, 4096), SIZE_MAX);
	// any pipe packet, and any device's block or disk's sector, fits the
	// spare buffer whole, and every read of it is a whole number of them
	EXPECT_GE(spare_size, 65536u);
	EXPECT_EQ(spare_size % spare_alignment, 0u);
}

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
