// Standard input and output as descriptors: what they are, looked at once
// before anything is read or written; the ways they allow the chunks; where
// a regular file at either end stands; and the width of a pipe at either
// end. Every fstat, fcntl, getsockopt, isatty, lseek and ftruncate on
// descriptors 0 and 1 is here.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "packet_reads.h"

// What fstat, fcntl, getsockopt, isatty and lseek tell of one descriptor.
struct Descriptor {
	bool regular;	// a regular file
	bool appends;	// opened with O_APPEND
	InputUnit unit; // what a read of it must take at a time
	dev_t device;
	ino_t inode;
	off_t offset;		   // of a regular file, where the descriptor stands
	off_t size;		   // of a regular file
	bool block_device = false; // the device rdev
	dev_t rdev = 0;
	bool direct = false; // opened with O_DIRECT
	bool terminal = false;
	bool pipe = false;
};

// How the chunks travel.
struct Ways {
	bool from_file;	     // chunk by chunk from a file whose size tells what
			     // lies ahead, the kernel moving each body
	bool in_batches;     // chunks so small that many go out in one call
	bool head_ahead;     // into a file at its end: a head may go out ahead
			     // and be rewritten, and an entry the input cannot
			     // complete be cut off
	bool copy_into_file; // the output is regular and does not append: the
			     // kernel copies into it with copy_file_range
};

// Below these chunk sizes, found by the benchmark, batches of entries beat
// a kernel copy, or a turn of reads and writes, for each entry: into a
// pipe, sendfile moves a file's pages without copying them; between two
// files copy_file_range copies in the kernel; from anything else, a chunk's
// reads and writes overlap as its body goes out.
inline constexpr std::size_t batch_limit_file_to_pipe = 4 * 1024;
inline constexpr std::size_t batch_limit_file_to_file = 256 * 1024;
inline constexpr std::size_t batch_limit = 128 * 1024;

// The width a pipe at either end is given when it has less: a pipe of the
// default 64 KiB wakes its reader and its writer every 64 KiB, which costs
// more than the bytes when entries are small, and makes an entry just over
// 64 KiB wait once for the reader in every write.
inline constexpr int wide_pipe = 1024 * 1024;

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// A failed call on a regular file ends the run with that descriptor's
// message.
Descriptor describe_stdin();
Descriptor describe_stdout();

Ways choose_ways(const Descriptor &input, const Descriptor &output, std::size_t chunk_size);

// One regular file or block device at both ends, which would read back
// what is written.
bool same_file(const Descriptor &input, const Descriptor &output);

// Why the run must not start with these descriptors, or nullptr: a terminal,
// which an archive is never written onto, a file or device opened with
// O_DIRECT, and one file at both ends, which would read back what is written.
const char *refusal(const Descriptor &input, const Descriptor &output);

// Widens a pipe at standard input or output to wide_pipe where the system
// allows it; where it does not (a smaller pipe-max-size, the user's pipes
// over their limit, a system without the call) the pipe stays as it is.
// A pipe is never narrowed.
void widen_pipes(const Descriptor &input, const Descriptor &output);

// Where the input file stands and its size; a failure ends the run.
FilePosition stdin_position();

// Where the output file stands; a failure ends the run.
off_t stdout_offset();

// Cuts the output file back to at and leaves it there.
void cut_stdout_back(off_t at);
