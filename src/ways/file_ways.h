// The ways from and into a regular file, which need no chunk in memory:
// from a file whose size tells what lies ahead, each body follows its head
// at once, moved by the kernel into a pipe or a socket, and into a file a
// megabyte of the output at a time; from a stream into a file, each head
// goes out ahead and is rewritten in place if the input ends inside its
// chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "archive/ustar_writer.h"

// Straight from a file: each chunk the file holds goes out as a head and a
// body. True when the input ended; false when the file's size can no
// longer be trusted, and the rest must be read as a stream. A file that
// grows during its last chunk goes on into more entries, so that chunk is
// shorter than the others.
bool archive_chunks_from_file();

// The same from a file into a regular file: each write of the archive
// ends on a megabyte of the output where it can.
bool archive_chunks_between_files();

// Straight into a file: a whole chunk's head goes out as soon as the
// chunk's first bytes are in, and the body follows as the input gives it.
void archive_chunks_into_file();

// The pure decisions of this unit, pinned by its unit tests.

// How many bytes a file of size holds past offset.
std::uint64_t file_bytes_ahead(off_t size, off_t offset);

// How many bytes of the input the next write between two files takes, the
// output standing at offset inside entry open of the chunks, of which the
// input holds ahead bytes from where it stands: as many as bring the
// output to its next megabyte, or to the end of a body and its fill where
// that megabyte begins before the next body does.
std::size_t window_bytes(std::uint64_t offset, OpenEntry open, std::size_t chunk_size,
    std::uint64_t ahead);
