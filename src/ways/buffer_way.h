// The way through the chunk buffer: for pipes, sockets, terminals and every
// other input that cannot say how much lies ahead, into every output that
// cannot take a head back.
#pragma once

#include <cstddef>
#include <span>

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

// The pure decisions of this unit, pinned by its unit tests.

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
