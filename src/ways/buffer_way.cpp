// The way through the chunk buffer. A chunk's header states its size, so a
// chunk is read whole into the buffer before its entry starts. Its body then
// goes out piece by piece, and between pieces the start of the next chunk
// is read into the part of the buffer already written, as far as the input
// has bytes ready: reads and writes alternate as they would in cat, one
// chunk apart, and a complete chunk never waits for more input.
#include "ways/ways.h"

#include "producer/producer.h"
#include "run_end/run_end.h"
#include "stdin/stdin.h"
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace {

// Where a run ends early, the chunk buffer is left to the process's end,
// which releases it: the prefault helper may still be touching its pages.
// Held here, it is no leak to the sanitizers.
unsigned char *chunk_memory = nullptr;

void write_chunk(ChunkBuffer &chunk, std::size_t length);
void read_ahead(ChunkBuffer &chunk, std::size_t written);
void read_ready_behind_body(ChunkBuffer &chunk, std::size_t written);
void complete_first_chunk(ChunkBuffer &chunk);
void complete_chunk(ChunkBuffer &chunk);
bool chunk_open(const ChunkBuffer &chunk);
void take_read(ChunkBuffer &chunk, std::optional<std::size_t> got);
std::span<unsigned char> allocate_chunk_buffer(std::size_t size);

} // namespace

void archive_chunks_through_buffer()
{
	ChunkBuffer chunk;

	chunk.bytes = allocate_chunk_buffer(archive_chunk_size());
	for (complete_first_chunk(chunk); chunk.filled == chunk.bytes.size();
	     complete_chunk(chunk)) {
		chunk.filled = 0;
		write_chunk(chunk, chunk.bytes.size());
	}
	// A read error, or a producer that failed, ends the run before the
	// partial chunk and the end marker.
	if (chunk.read_error != 0)
		fatal_system_error(message::read_failed, chunk.read_error);
	confirm_producer_succeeded();
	if (chunk.filled > 0)
		write_chunk(chunk, chunk.filled);
	std::free(chunk_memory);
	chunk_memory = nullptr;
}

bool may_read_ahead(const ChunkBuffer &chunk, std::size_t written)
{
	return !chunk.input_ended && chunk.filled < written;
}

// Only the part already written: the rest of the body is still to go out.
std::span<unsigned char> room_behind_body(const ChunkBuffer &chunk, std::size_t written)
{
	return chunk.bytes.subspan(chunk.filled, written - chunk.filled);
}

// As many bytes as the reads took, so that reads and writes stay in step
// at a piece each, and a small piece while the reads are behind. Once the
// input has ended the rest still goes out in pieces: a pipe drains them
// faster than one long write.
std::size_t next_piece(const ChunkBuffer &chunk, std::size_t written, std::size_t length)
{
	const std::size_t behind = may_read_ahead(chunk, written) ? written - chunk.filled : 0;

	return std::min(behind < piece_size ? piece_size - behind : catch_up_piece,
	    length - written);
}

namespace {

// Writes the first length bytes of the buffer as one entry, its head with
// the first piece of the body and its fill with the last. Before each
// piece, the next chunk is read into the part already out, but only as far
// as the input has bytes ready: the body never waits for input.
void write_chunk(ChunkBuffer &chunk, std::size_t length)
{
	std::size_t written = next_piece(chunk, 0, length);

	write_entry_head(length, chunk.bytes.first(written));
	while (written < length) {
		read_ahead(chunk, written);
		const std::size_t piece = next_piece(chunk, written, length);

		write_entry_body(length, written, chunk.bytes.subspan(written, piece));
		written += piece;
	}
}

// One read of what the input has ready, and a second one when the reads
// have fallen a piece behind the writes and the input is ready before the
// output: a pipe gives at most a piece per read, so one read per piece
// could never catch up again.
void read_ahead(ChunkBuffer &chunk, std::size_t written)
{
	if (!may_read_ahead(chunk, written))
		return;
	read_ready_behind_body(chunk, written);
	if (may_read_ahead(chunk, written) && written - chunk.filled >= piece_size &&
	    stdin_ready_before_stdout())
		read_ready_behind_body(chunk, written);
}

void read_ready_behind_body(ChunkBuffer &chunk, std::size_t written)
{
	const std::optional<std::size_t> got =
	    read_stdin_if_ready(room_behind_body(chunk, written));

	if (got != not_ready)
		take_read(chunk, got);
}

// The pages of the fresh buffer are faulted in ahead of the reads into the
// first chunk, where the system can, from its first bytes on: a run that
// waits on a silent input from the start has only the data thread. The
// helper then stays while the chunk fills, silent or not, for the gain of
// the produce | STAGE | consume rows at 64 and 512 MiB (bench/run.py).
void complete_first_chunk(ChunkBuffer &chunk)
{
	take_read(chunk, read_stdin(chunk.bytes));
	const bool helped = chunk_open(chunk) && start_prefault(chunk.bytes);

	while (chunk_open(chunk)) {
		if (helped)
			keep_prefault_ahead(chunk.filled);
		take_read(chunk, read_stdin(chunk.bytes.subspan(chunk.filled)));
	}
	if (helped)
		stop_prefault();
}

// Reads until the chunk is full or the input ends. No read gives the chunk
// more than it still misses, so chunk boundaries fall at exact multiples of
// the chunk size however the input arrives.
void complete_chunk(ChunkBuffer &chunk)
{
	while (chunk_open(chunk))
		take_read(chunk, read_stdin(chunk.bytes.subspan(chunk.filled)));
}

// More input may still come into the chunk.
bool chunk_open(const ChunkBuffer &chunk)
{
	return !chunk.input_ended && chunk.filled < chunk.bytes.size();
}

// The end of input is taken once: a terminal gives it once, for one ^D.
void take_read(ChunkBuffer &chunk, std::optional<std::size_t> got)
{
	if (!got || *got == 0) {
		chunk.input_ended = true;
		chunk.read_error = got ? 0 : errno;
		return;
	}
	chunk.filled += *got;
}

// Left uninitialised: touching it would cost a whole chunk of memory even
// for a tiny input. Page-aligned in whole pages, since the copies into and
// out of the kernel run fastest that way, and madvise works on pages.
std::span<unsigned char> allocate_chunk_buffer(std::size_t size)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	const std::size_t whole_pages = (size + page - 1) / page * page;
	auto *buffer = static_cast<unsigned char *>(std::aligned_alloc(page, whole_pages));

	if (buffer == nullptr)
		fatal_system_error(message::chunk_buffer_not_allocated, errno);
	chunk_memory = buffer;
	return {buffer, size};
}

} // namespace
