// How the run goes, decided once, before anything is read or written, from
// what the three descriptors are, the chunk size, whether a producer is
// named and what the system offers: whether the ends are refused, which
// way the chunks travel, how wide the pipes are made, and how the input is
// read and the output written. main hands each unit its part; no unit
// decides again.
#pragma once

#include <cstddef>

#include "plan/descriptors.h"
#include "stdin/stdin_reads.h"
#include "stdout/stdout_writes.h"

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
// report a write that failed late (descriptors.h).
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

// The pure decisions of this unit, pinned by its unit tests.

// In the producer form ends.input is the pipe the producer will write.
RunPlan plan_run(const Ends &ends, std::size_t chunk_size, bool producer,
    const SystemOffers &offers);

// Whether the file system of a regular file may report a write that its
// server or daemon failed only later, at a close or an fsync: a network
// or FUSE file system.
bool may_fail_late(const Descriptor &file, StatfsTells tells);
