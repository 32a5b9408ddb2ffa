#include "plan/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

Descriptor regular_file(ino_t inode)
{
	return {.type = S_IFREG, .device = 1, .inode = inode};
}

// A device at rdev, its node at inode: two nodes of one device are one
// device.
Descriptor device(unsigned type, dev_t rdev, ino_t inode)
{
	return {.type = type, .device = 4, .inode = inode, .rdev = rdev};
}

Descriptor stream(unsigned type = S_IFSOCK)
{
	return {.type = type, .device = 2, .inode = 9};
}

// An end of a FreeBSD pipe, as fstat and F_KINFO describe it.
Descriptor freebsd_pipe_end(ino_t inode, std::uint64_t object, std::uint64_t peer)
{
	return {.type = S_IFIFO, .device = 3, .inode = inode, .object = object, .peer = peer};
}

// A FreeBSD inet socket: inode 0, named only by F_KINFO's protocol block.
Descriptor freebsd_inet_socket(std::uint64_t object)
{
	return {.type = S_IFSOCK, .device = 0, .inode = 0, .object = object};
}

// A FreeBSD disk: a character device that takes whole sectors.
Descriptor disk(ino_t inode)
{
	return {.type = S_IFCHR, .device = 4, .inode = inode, .rdev = 0x105, .sector = 512};
}

struct EndsCase {
	std::string name;
	Descriptor input, output;
	bool same;
};

TEST(SameFile, OnlyOneRegularFileOrBlockDeviceAtBothEnds)
{
	Descriptor other_device = regular_file(1);
	other_device.device = 3;
	const std::vector<EndsCase> cases = {
	    {"one file", regular_file(1), regular_file(1), true},
	    {"two files", regular_file(1), regular_file(2), false},
	    {"one inode on two devices", regular_file(1), other_device, false},
	    // a socket read and written by the program is one descriptor, not
	    // a file that reads back what is written
	    {"one socket", stream(), stream(), false},
	    {"one block device", device(S_IFBLK, 0x700, 5), device(S_IFBLK, 0x700, 5), true},
	    {"two nodes of one block device", device(S_IFBLK, 0x700, 5),
		device(S_IFBLK, 0x700, 6), true},
	    {"two block devices", device(S_IFBLK, 0x700, 5), device(S_IFBLK, 0x701, 5), false},
	    {"a block device and a socket", device(S_IFBLK, 0x700, 9), stream(), false},
	    // FreeBSD's disks read back what is written; /dev/null and a
	    // terminal, as cron and systemd jobs have them, do not
	    {"two nodes of one disk", disk(5), disk(6), true},
	    {"two disks", disk(5), {.type = S_IFCHR, .device = 4, .inode = 6, .rdev = 0x103,
		.sector = 512}, false},
	    {"/dev/null at both ends", device(S_IFCHR, 0x103, 5), device(S_IFCHR, 0x103, 5),
		false},
	    {"two nodes of /dev/zero", device(S_IFCHR, 0x105, 5), device(S_IFCHR, 0x105, 6),
		false},
	    {"a block and a character device of one number", device(S_IFBLK, 0x105, 5),
		device(S_IFCHR, 0x105, 5), false},
	    // <>fifo >&0, or the two ends of one pipe
	    {"one pipe", stream(S_IFIFO), stream(S_IFIFO), true},
	    {"two pipes", {.type = S_IFIFO, .device = 2, .inode = 9},
		{.type = S_IFIFO, .device = 2, .inode = 10}, false},
	    // FreeBSD: each end has an inode of its own, both can be read and
	    // written, and a write lands at the end's peer (sys/kern/sys_pipe.c)
	    {"the two ends of one FreeBSD pipe", freebsd_pipe_end(7, 0xa0, 0xb0),
		freebsd_pipe_end(8, 0xb0, 0xa0), true},
	    {"one end of a FreeBSD pipe at both", freebsd_pipe_end(7, 0xa0, 0xb0),
		freebsd_pipe_end(7, 0xa0, 0xb0), false},
	    {"two FreeBSD pipes", freebsd_pipe_end(7, 0xa0, 0xb0),
		freebsd_pipe_end(9, 0xc0, 0xd0), false},
	};

	for (const EndsCase &c : cases)
		EXPECT_EQ(same_file(c.input, c.output), c.same) << c.name;
}

struct StreamCase {
	std::string name;
	Descriptor one, other;
	bool same;
};

TEST(SameStream, WritesToBothLandInOneStream)
{
	const std::vector<StreamCase> cases = {
	    {"one file", regular_file(1), regular_file(1), true},
	    {"two files", regular_file(1), regular_file(2), false},
	    {"one pipe", stream(S_IFIFO), stream(S_IFIFO), true},
	    {"one socket", stream(), stream(), true},
	    {"two sockets", stream(), {.type = S_IFSOCK, .device = 2, .inode = 10}, false},
	    {"a pipe and a socket of one number", stream(S_IFIFO), stream(), false},
	    {"one block device through two nodes", device(S_IFBLK, 0x700, 5),
		device(S_IFBLK, 0x700, 6), true},
	    {"/dev/null at both", device(S_IFCHR, 0x103, 5), device(S_IFCHR, 0x103, 5), false},
	    {"two FreeBSD inet sockets, both of inode 0", freebsd_inet_socket(0x10),
		freebsd_inet_socket(0x20), false},
	    {"one FreeBSD inet socket", freebsd_inet_socket(0x10), freebsd_inet_socket(0x10),
		true},
	    {"two inet sockets of inode 0, not named", {.type = S_IFSOCK},
		{.type = S_IFSOCK}, false},
	    {"one end of a FreeBSD pipe", freebsd_pipe_end(7, 0xa0, 0xb0),
		freebsd_pipe_end(7, 0xa0, 0xb0), true},
	    {"the two ends of a FreeBSD pipe", freebsd_pipe_end(7, 0xa0, 0xb0),
		freebsd_pipe_end(8, 0xb0, 0xa0), false},
	};

	for (const StreamCase &c : cases)
		EXPECT_EQ(same_stream(c.one, c.other), c.same) << c.name;
}

} // namespace
