// The three ends as descriptors: what they are, looked at once before
// anything is read or written, the facts that the plan of the run compares
// them by, and the widening of a pipe at either end. The units that read
// and write them ask what they need later (doc/design.md says who calls on
// each descriptor).
#pragma once

#include <cstdint>

#include <sys/types.h>

// What fstat, fcntl, getsockopt, isatty and lseek tell of one descriptor,
// and on FreeBSD fcntl(F_KINFO), which tells pipes and sockets apart where
// fstat cannot: each end of a pipe has an inode of its own there, and
// every inet socket has inode 0.
struct Descriptor {
	unsigned type = 0;     // st_mode & S_IFMT; 0 where fstat could not tell
	int socket_type = 0;   // SO_TYPE of a socket; 0 for anything else
	bool appends = false;  // opened with O_APPEND
	bool direct = false;   // opened with O_DIRECT
	bool terminal = false;
	dev_t device = 0;
	ino_t inode = 0;
	dev_t rdev = 0;	       // of a device, the device it stands for
	off_t offset = 0;      // of a regular file or block device, where the
			       // descriptor stands
	off_t size = 0;	       // of a regular file or block device
	unsigned sector = 0;   // of a disk that takes only whole sectors
	std::uint64_t object = 0; // the pipe end or socket in the kernel, where
				  // the system says; 0 where it does not
	std::uint64_t peer = 0;	  // the other end of that pipe
	// Of a regular output, what fstatfs tells of its file system: on
	// FreeBSD its mount's flags (f_flags), on Linux its kind (f_type).
	std::uint64_t mount_flags = 0;
	std::uint64_t file_system = 0;
};

// FreeBSD's MNT_LOCAL among a mount's flags: its file system is stored
// here, not by a server or a daemon.
inline constexpr std::uint64_t freebsd_mount_local = 0x1000;

// The three ends, as the run finds them.
struct Ends {
	Descriptor input;
	Descriptor output;
	Descriptor errors;
};

// A failed call on a regular file ends the run with that descriptor's
// message. Standard error is looked at only to tell whether it is the
// output. With a producer, standard input is its, never read here: the
// input is the pipe that the producer will write into.
Ends describe_ends(bool producer);

bool is_regular(const Descriptor &end);

// A disk that reads and writes only whole sectors at whole-sector offsets,
// as FreeBSD's disk devices do.
bool takes_whole_sectors(const Descriptor &end);

// A regular output that does not append: a positioned write, or a kernel
// copy, lands where the program says.
bool written_at_offsets(const Descriptor &output);

// Nothing lies past where the descriptor stands that the program did not
// write, so an entry may be cut off it.
bool holds_nothing_past(const Descriptor &output);

// Widens the pipes at standard input and output to the widths given, where
// they are not 0 and the system allows it; where it does not (a smaller
// pipe-max-size, the user's pipes over their limit, a system without the
// call) the pipe stays as it is. A pipe is never narrowed.
void widen_pipes(int input_width, int output_width);

// The pure decisions of this unit, pinned by its unit tests.

// One regular file, pipe, block device or disk at both ends: a socket is
// two streams, and a character device that stores nothing (/dev/null, a
// terminal) never reads back what is written to it. Where the kernel names
// pipe ends, the output's writes land at its peer, so the two ends of one
// pipe read back what is written and one end at both descriptors does not.
bool same_file(const Descriptor &input, const Descriptor &output);

// Bytes written to either land in one stream: one regular file, pipe end,
// socket or block device. A socket whose inode says nothing (0, every
// inet socket on FreeBSD) is the same only where the kernel names it.
bool same_stream(const Descriptor &one, const Descriptor &other);
