// The ways from and into a regular file, which need no chunk in memory:
// from a file whose size tells what lies ahead, the kernel copies each body
// once its header is out; into a file, each header goes out ahead and is
// rewritten in place if the input ends inside its chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "system_calls.h"

// How the chunks may travel, chosen once from what the two ends are.
struct Ends {
	bool input_is_file;  // regular: its size tells what lies ahead
	bool output_is_file; // regular, seekable, not appending: a header can
			     // be rewritten where it was written
};

Ends choose_ends(const EndFacts &input, const EndFacts &output);

// One regular file at both ends, which would read back what is written.
bool same_file(const EndFacts &input, const EndFacts &output);

// Straight from a file: each chunk the file holds goes out as a header and
// a body that the kernel moves. True when the input ended; false when the
// file's size can no longer be trusted, and the rest must be read as a
// stream.
bool copy_chunks_from_file(std::int64_t &chunk_number, const Ends &ends);

// Straight to a file: a whole chunk's header goes out as soon as the
// chunk's first bytes are in, and the body follows as the input gives it.
void stream_chunks_to_file(std::int64_t &chunk_number);

// How many bytes of the next chunk a file of size holds past offset.
std::size_t chunk_bytes_ahead(off_t size, off_t offset, std::size_t chunk_size);
