#include "packet_reads.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

TEST(InputUnit, WhatEachKindOfInputMustBeReadIn)
{
	const std::vector<std::tuple<unsigned, int, bool, InputUnit>> cases = {
	    // file type, SO_TYPE, O_DIRECT, unit
	    // a pipe's reading end does not show its writer's packet mode
	    {S_IFIFO, 0, false, InputUnit::pipe},
	    {S_IFIFO, 0, true, InputUnit::pipe},
	    {S_IFSOCK, SOCK_STREAM, false, InputUnit::byte_stream},
	    {S_IFSOCK, SOCK_SEQPACKET, false, InputUnit::sequenced_packets},
	    {S_IFSOCK, SOCK_DGRAM, false, InputUnit::packet_socket},
	    {S_IFSOCK, SOCK_RAW, false, InputUnit::packet_socket},
	    {S_IFSOCK, SOCK_RDM, false, InputUnit::packet_socket},
	    {S_IFREG, 0, false, InputUnit::byte_stream},
	    {S_IFREG, 0, true, InputUnit::direct_file},
	    {S_IFCHR, 0, false, InputUnit::byte_stream},
	    {S_IFBLK, 0, true, InputUnit::byte_stream},
	};

	for (const auto &[file_type, socket_type, direct, unit] : cases)
		EXPECT_EQ(input_unit(file_type, socket_type, direct), unit)
		    << std::oct << file_type << std::dec << " " << socket_type << " " << direct;
}

TEST(SmallestDirectRead, NoReadAsksAPacketForLessThanItHolds)
{
	EXPECT_EQ(smallest_direct_read(InputUnit::byte_stream, 4096), 0u);
	EXPECT_EQ(smallest_direct_read(InputUnit::pipe, 4096), 4096u);
	EXPECT_EQ(smallest_direct_read(InputUnit::pipe, 65536), 65536u);
	EXPECT_EQ(smallest_direct_read(InputUnit::packet_socket, 4096), SIZE_MAX);
	EXPECT_EQ(smallest_direct_read(InputUnit::sequenced_packets, 4096), SIZE_MAX);
	EXPECT_EQ(smallest_direct_read(InputUnit::direct_file, 4096), SIZE_MAX);
	// any pipe packet, and any device's block, fits the spare buffer whole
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
