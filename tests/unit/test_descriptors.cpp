#include "descriptors.h"
#include "platform.h"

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

struct RefusalCase {
	std::string name;
	Descriptor input, output;
	const char *why;
	bool producer = false;
	Descriptor errors = {.type = S_IFCHR, .device = 4, .inode = 3, .rdev = 0x8800};
};

TEST(Refusal, EndsThatNoArchiveMayStartWith)
{
	Descriptor terminal = stream(S_IFCHR);
	terminal.terminal = true;
	Descriptor direct_file = regular_file(2);
	direct_file.direct = true;
	Descriptor direct_device = device(S_IFBLK, 0x700, 5);
	direct_device.direct = true;
	// The writing end of a pipe in packet mode shows O_DIRECT; it takes
	// writes of any size.
	Descriptor packet_pipe = stream(S_IFIFO);
	packet_pipe.direct = true;
	Descriptor disk = device(S_IFCHR, 0x105, 5);
	disk.sector = 512;
	// Only where O_DIRECT asks for whole aligned blocks.
	const char *direct = direct_io_takes_whole_blocks ?
	    "refusing to write the archive to stdout opened with O_DIRECT." : nullptr;
	const std::vector<RefusalCase> cases = {
	    {"two sockets", stream(), stream(), nullptr},
	    {"a terminal at stdin", terminal, stream(), nullptr},
	    {"a terminal at stdout", stream(), terminal,
		"refusing to write the archive to a terminal."},
	    {"a file opened with O_DIRECT", stream(), direct_file, direct},
	    {"a device opened with O_DIRECT", stream(), direct_device, direct},
	    {"a disk that takes only whole sectors", stream(), disk,
		"refusing to write the archive to a disk, which takes only whole sectors."},
	    {"a character device that takes any write", stream(), device(S_IFCHR, 0x103, 5),
		nullptr},
	    {"a pipe in packet mode", stream(), packet_pipe, nullptr},
	    {"one file", regular_file(1), regular_file(1), "stdin and stdout are the same file."},
	    {"one block device", device(S_IFBLK, 0x700, 5), device(S_IFBLK, 0x700, 5),
		"stdin and stdout are the same file."},
	    {"two files", regular_file(1), regular_file(2), nullptr},
	    {"/dev/null at both ends", device(S_IFCHR, 0x103, 5), device(S_IFCHR, 0x103, 5),
		nullptr},
	    // In the producer form standard input is the producer's, never
	    // read by the program.
	    {"the producer's stdin the output file", regular_file(1), regular_file(1), nullptr,
		true},
	    {"stderr the output pipe, a producer", stream(), stream(S_IFIFO),
		"refusing to run %s with stderr into the archive: stderr is stdout.", true,
		stream(S_IFIFO)},
	    {"stderr the output file, a producer", stream(), regular_file(1),
		"refusing to run %s with stderr into the archive: stderr is stdout.", true,
		regular_file(1)},
	    {"stderr the output pipe, no producer", stream(), stream(S_IFIFO), nullptr, false,
		stream(S_IFIFO)},
	    {"a terminal at stdout before stderr", stream(), terminal,
		"refusing to write the archive to a terminal.", true, terminal},
	};

	for (const RefusalCase &c : cases)
		EXPECT_STREQ(refusal(c.input, c.output, c.errors, c.producer), c.why) << c.name;
}

} // namespace
