// The plan of the run: what the three ends are, and how the run goes,
// decided once from them before anything is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "stdin/stdin.h"
#include "stdout/stdout.h"

// The three ends as descriptors: what they are, looked at once before
// anything is read or written, the facts that the plan of the run compares
// them by, and the widening of a pipe at either end. The units that read
// and write them ask what they need later (doc/design.md says who calls on
// each descriptor).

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

// How the run goes, decided once, before anything is read or written, from
// what the three descriptors are, the chunk size, whether a producer is
// named and what the system offers: whether the ends are refused, which
// way the chunks travel, how wide the pipes are made, and how the input is
// read and the output written. main hands each unit its part; no unit
// decides again.

// The most a batch holds: half a megabyte, so that a batch just read is
// still in the core's own cache when the gathered write copies it out. At
// 1 MiB, the whole second-level cache of the cores the benchmark ran on,
// that second copy took up to seven times as long in some runs between two
// files. Set by the benchmark's small entries, file to file at 4 KiB
// (doc/performance.md).
inline constexpr std::size_t batch_size = 512 * 1024;

// Below these chunk sizes, found by the benchmark, batches of entries beat
// a chunk at a time: from a file into a pipe, where sendfile moves the
// file's pages without copying them, from 14 KiB on; between two files,
// where one write takes a megabyte of the output however many entries it
// holds and the page cache takes the output's pages whole, though at 4 and
// 8 KiB batches were still the faster on tmpfs; through pipes, where a
// batch of whole chunks in a 1 MiB pipe beat the buffer's 64 KiB pieces
// through 256 KiB by a third at every size up to the batch's own. The
// benchmark's table of thresholds times each just below and at the limit
// (rows batch_limit_file_to_pipe, batch_limit_file_to_file, batch_limit),
// and says when one no longer holds.
inline constexpr std::size_t batch_limit_file_to_pipe = 14 * 1024;
inline constexpr std::size_t batch_limit_file_to_file = 16 * 1024;
inline constexpr std::size_t batch_limit = batch_size;

// Every chunk small enough to go in batches fits one, so that no read is
// ever made into no room.
static_assert(batch_limit_file_to_pipe <= batch_size && batch_limit_file_to_file <= batch_size &&
    batch_limit <= batch_size);

// Which way the chunks travel.
enum class Way {
	in_batches,	// chunks so small that many go out in one call
	through_buffer, // a whole chunk read into the buffer before its head
	into_file,	// into a file at its end: a head goes out ahead and is
			// rewritten when the input ends inside its chunk
	from_file,	// straight from a file whose size tells what lies ahead,
			// through the buffer once it can no longer be trusted
	between_files,	// the same into a file, then into it as a stream
	between_files_then_buffer, // the same into a file that cannot take a
				   // head back (>>, 1<> over a longer one)
};

// What fstatfs tells of a file's file system that says whether it may
// report a write that failed late.
enum class StatfsTells {
	nothing,
	mount_flags,	 // whether the mount is local (FreeBSD)
	file_system_kind, // the file system's magic number (Linux)
};

// What the system offers, which the plan takes rather than ask, so that
// the decisions of other systems are tested here.
struct SystemOffers {
	bool kernel_copy;		// sendfile from a file into a pipe, a socket
					// or a device (Linux)
	bool wider_pipes;		// F_SETPIPE_SZ (Linux)
	bool direct_takes_whole_blocks; // O_DIRECT reads and writes only whole
					// aligned blocks (Linux)
	std::size_t page_size;
	NowaitReads nowait_reads;	// where RWF_NOWAIT is taken (Linux)
	StatfsTells statfs_tells;
};

SystemOffers what_the_system_offers();

// The width given to a pipe at each end, where it has less; 0 leaves it.
struct PipeWidths {
	int input;
	int output;
};

struct RunPlan {
	const char *refusal;	// why the run must not start, or nullptr
	bool errors_silent;	// nothing may be written to standard error
	Way way;
	PipeWidths pipes;
	ReadPlan reads;
	WritePlan writes;
};

// The pure decisions of this concern, pinned by its unit tests.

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

// In the producer form ends.input is the pipe the producer will write.
RunPlan plan_run(const Ends &ends, std::size_t chunk_size, bool producer,
    const SystemOffers &offers);

// Whether the file system of a regular file may report a write that its
// server or daemon failed only later, at a close or an fsync: a network
// or FUSE file system.
bool may_fail_late(const Descriptor &file, StatfsTells tells);
