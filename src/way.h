// Which way the chunks travel, chosen once from what the two ends are and
// from the chunk size, before anything is read or written.
#pragma once

#include <cstddef>

#include "descriptors.h"

enum class Way {
	in_batches,	// chunks so small that many go out in one call
	through_buffer, // a whole chunk read into the buffer before its head
	into_file,	// into a file at its end: a head goes out ahead and is
			// rewritten when the input ends inside its chunk
};

// Straight from a file whose size tells what lies ahead, as long as it can
// be trusted, before the way.
enum class FromFile {
	no,
	into_stream, // into a pipe, a socket or a device
	into_file,   // into a regular file
};

struct ChosenWay {
	Way way;
	FromFile first;
};

// The width a pipe at either end is given, where it has less, for the way:
// a pipe of the default 64 KiB wakes its reader and its writer every 64 KiB,
// which costs more than the bytes when entries are small. The benchmark
// finds batches fastest through 1 MiB, and the way through the buffer, whose
// pieces are 64 KiB, through 256 KiB, which stays in a core's cache.
int pipe_width(Way way);

// The pure decisions of this unit, pinned by its unit tests.

// kernel_copy: the kernel can move a body from the input file into the
// output (kernel_copy.h).
ChosenWay choose_way(const Descriptor &input, const Descriptor &output, std::size_t chunk_size,
    bool kernel_copy);
