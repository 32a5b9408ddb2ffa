// Chunking: reads standard input into one chunk buffer and hands every
// complete chunk to the archive writer.
//
// A chunk's header can only go out once the chunk is complete, but its body
// then goes out piece by piece, and between pieces the start of the next
// chunk is read into the part of the buffer already written. Reads and
// writes alternate as they would in cat, one chunk apart, so both ends of
// the pipe keep moving and memory stays at one chunk.
#include "pipe_slice_bundler.h"

#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace {

// Bytes of input read ahead of the body being written. The body then goes
// out in pieces as large as the reads that refilled the buffer, so reads and
// writes stay in step at the size of a pipe's default capacity.
constexpr std::size_t read_ahead = 64 * 1024;

// The copies into and out of the kernel run fastest on page-aligned memory.
constexpr std::size_t buffer_alignment = 4096;

// The one chunk buffer. While a body goes out, [0, filled) holds the start
// of the next chunk and [filled, written) is free again.
struct ChunkBuffer {
	std::span<unsigned char> bytes;
	std::size_t filled = 0;
	bool input_ended = false; // end of input, or a read error
	bool read_failed = false;
};

void archive_stdin();
std::size_t next_body_piece(ChunkBuffer &chunk, std::size_t written);
void complete_chunk(ChunkBuffer &chunk);
void read_into(ChunkBuffer &chunk, std::size_t end);
std::span<unsigned char> allocate_chunk_buffer(std::size_t size);
std::optional<std::size_t> read_stdin(std::span<unsigned char> into);

} // namespace

int main(int argc, char *argv[])
{
	parse_command_line(argc, argv);
	archive_stdin();
	return 0;
}

namespace {

void archive_stdin()
{
	ChunkBuffer chunk;
	std::int64_t chunk_number = 0;
	const NextBodyPiece pace = [&chunk](std::size_t written) {
		return next_body_piece(chunk, written);
	};

	chunk.bytes = allocate_chunk_buffer(static_cast<std::size_t>(settings.chunk_size));
	for (complete_chunk(chunk); chunk.filled == chunk.bytes.size(); complete_chunk(chunk)) {
		chunk.filled = 0;
		write_chunk_entry(++chunk_number, chunk.bytes, pace);
	}
	// A read error ends the run before the partial chunk and the end
	// marker, so a damaged archive never looks complete.
	if (chunk.read_failed)
		fatal_error("Could not read stdin.");
	if (chunk.filled > 0)
		write_chunk_entry(++chunk_number, chunk.bytes.first(chunk.filled), pace);
	if (chunk_number == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(chunk.bytes.data());
	std::free(settings.file_name);
}

// Called before each piece of a body with the bytes already out: reads once
// into the space they freed, then asks for as many bytes as that read took,
// so that no more than read_ahead bytes of the buffer stand free. Once the
// input has ended, the rest goes out in read_ahead pieces all the same: a
// pipe drains them faster than one long write.
std::size_t next_body_piece(ChunkBuffer &chunk, std::size_t written)
{
	if (!chunk.input_ended && chunk.filled < written)
		read_into(chunk, written);
	if (chunk.input_ended)
		return read_ahead;
	return read_ahead - (written - chunk.filled);
}

// Reads until the chunk is full or the input ends.
void complete_chunk(ChunkBuffer &chunk)
{
	while (!chunk.input_ended && chunk.filled < chunk.bytes.size())
		read_into(chunk, chunk.bytes.size());
}

// One read into [filled, end). It never asks for more than the chunk still
// misses, so chunk boundaries fall at exact multiples of the chunk size
// however the input arrives.
void read_into(ChunkBuffer &chunk, std::size_t end)
{
	const std::optional<std::size_t> got =
	    read_stdin(chunk.bytes.subspan(chunk.filled, end - chunk.filled));

	if (!got || *got == 0) {
		chunk.input_ended = true;
		chunk.read_failed = !got;
		return;
	}
	chunk.filled += *got;
}

// Left uninitialised: touching it would cost a whole chunk of memory even
// for a tiny input.
std::span<unsigned char> allocate_chunk_buffer(std::size_t size)
{
	const std::size_t whole_pages = (size + buffer_alignment - 1) /
	    buffer_alignment * buffer_alignment;
	auto *buffer = static_cast<unsigned char *>(
	    std::aligned_alloc(buffer_alignment, whole_pages));

	if (buffer == nullptr)
		fatal_error("Could not allocate chunk buffer.");
	return {buffer, size};
}

// The only place that reads standard input: the byte count, 0 at end of
// input, nothing on a read error.
std::optional<std::size_t> read_stdin(std::span<unsigned char> into)
{
	for (;;) {
		const ssize_t got = read(STDIN_FILENO, into.data(), into.size());

		if (got >= 0)
			return static_cast<std::size_t>(got);
		if (!may_retry(STDIN_FILENO, POLLIN))
			return std::nullopt;
	}
}

} // namespace
