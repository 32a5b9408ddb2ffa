// The ways the chunks travel, each a loop that reads by the plan and hands
// the writer its entries: in batches, through the chunk buffer (with its
// prefault), and from and into a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

#include "archive/archive.h"

// Faulting in the pages of a fresh buffer on a helper thread, a little ahead
// of the reads that fill it.

// Starts the helper over bytes; false where the system cannot fault pages
// in ahead or the thread cannot start, and the reads fault the pages in
// themselves.
bool start_prefault(std::span<unsigned char> bytes);

// Keeps the helper a little ahead of the first filled bytes.
void keep_prefault_ahead(std::size_t filled);

void stop_prefault();

// The way in batches, for chunks so small that an entry's head costs more
// than its body: the input is read in batches of whole chunks, and every
// complete entry of a batch goes out in one gathered write.

// Cuts the input into chunks of the archive's chunk size, at most a
// batch, and writes each as an entry. A read error ends the run.
void archive_chunks_in_batches();

// The way through the chunk buffer: for pipes, sockets, terminals and every
// other input that cannot say how much lies ahead, into every output that
// cannot take a head back.

// The size of a body piece: the default capacity of a Linux pipe. Between
// two pieces the next chunk's bytes are read into the part already out.
// Set by the benchmark's produce | STAGE | consume rows, with the pipe
// width of the table of thresholds (buffer_pipe_width).
inline constexpr std::size_t piece_size = 64 * 1024;

// The piece written while the reads are a whole piece behind: small, so
// that the reads, which a pipe holds to a piece each, catch up before the
// body is out, rather than after it with the output idle. Set by the
// benchmark's bursty row, produce (bursts) | STAGE | consume.
inline constexpr std::size_t catch_up_piece = 4 * 1024;

// Cuts the input into chunks in the buffer and writes each as an entry. A
// read error ends the run.
void archive_chunks_through_buffer();

// The ways from and into a regular file, which need no chunk in memory:
// from a file whose size tells what lies ahead, each body follows its head
// at once, moved by the kernel into a pipe or a socket, and into a file a
// megabyte of the output at a time; from a stream into a file, each head
// goes out ahead and is rewritten in place if the input ends inside its
// chunk.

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

// The pure decisions of this concern, pinned by its unit tests.

// How far the helper is to fault in once filled bytes of a buffer of size
// are in, where it was asked for asked: a whole step ahead, never past the
// buffer's end; asked itself while that still leads far enough.
std::size_t prefault_wanted(std::size_t filled, std::size_t asked, std::size_t size);

// How many of bytes make whole chunks of chunk_size: the room of a batch,
// which holds whole chunks only so that no read is ever made into less
// than the room of a chunk, and of the bytes read into it, those of the
// complete chunks.
std::size_t whole_chunks(std::size_t bytes, std::size_t chunk_size);

// The one chunk buffer. While a body goes out, [0, filled) holds the start
// of the next chunk and [filled, written) is free again.
struct ChunkBuffer {
	std::span<unsigned char> bytes;
	std::size_t filled = 0;
	bool input_ended = false; // end of input, or a read error
	int read_error = 0;	  // errno of the read that failed, if one did
};

// While the first length bytes of the buffer go out as a body and the
// first written of them are out: whether more of the next chunk may still
// come in, where it goes, and how much of the body goes out next.
bool may_read_ahead(const ChunkBuffer &chunk, std::size_t written);
std::span<unsigned char> room_behind_body(const ChunkBuffer &chunk, std::size_t written);
std::size_t next_piece(const ChunkBuffer &chunk, std::size_t written, std::size_t length);

// How many bytes a file of size holds past offset.
std::uint64_t file_bytes_ahead(off_t size, off_t offset);

// How many bytes of the input the next write between two files takes, the
// output standing at offset inside entry open of the chunks, of which the
// input holds ahead bytes from where it stands: as many as bring the
// output to its next megabyte, or to the end of a body and its fill where
// that megabyte begins before the next body does.
std::size_t window_bytes(std::uint64_t offset, OpenEntry open, std::size_t chunk_size,
    std::uint64_t ahead);
