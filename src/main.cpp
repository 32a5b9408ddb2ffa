// Chunking: reads standard input into one chunk buffer and hands every
// complete chunk to the archive writer.
//
// A chunk's header can only go out once the chunk is complete, but its body
// then goes out piece by piece, and between pieces the start of the next
// chunk is read into the part of the buffer already written. Reads and
// writes alternate as they would in cat, one chunk apart, so both ends of
// the pipe keep moving and memory stays at one chunk.
#include "pipe_slice_bundler.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <sys/mman.h>
#include <unistd.h>

#ifdef MADV_POPULATE_WRITE
#include <atomic>
#include <system_error>
#include <thread>
#endif

namespace {

// Bytes of input read ahead of the body being written. The body then goes
// out in pieces as large as the reads that refilled the buffer, so reads and
// writes stay in step at the size of a pipe's default capacity.
constexpr std::size_t read_ahead = 64 * 1024;

// The one chunk buffer. While a body goes out, [0, filled) holds the start
// of the next chunk and [filled, written) is free again.
struct ChunkBuffer {
	std::span<unsigned char> bytes;
	std::size_t filled = 0;
	bool input_ended = false; // end of input, or a read error
	bool read_failed = false;
};

void archive_stdin();
void complete_first_chunk(ChunkBuffer &chunk);
std::size_t next_body_piece(ChunkBuffer &chunk, std::size_t written);
void complete_chunk(ChunkBuffer &chunk);
bool chunk_open(const ChunkBuffer &chunk);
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
	for (complete_first_chunk(chunk); chunk.filled == chunk.bytes.size(); complete_chunk(chunk)) {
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

#ifdef MADV_POPULATE_WRITE
// Faulting in a fresh page of the buffer costs more than reading a page of
// input into it, and the first chunk is read while nothing else can happen.
// So a helper thread faults the pages in on another core, a little ahead of
// the reads. MADV_POPULATE_WRITE never changes what a page holds, so the
// helper needs no lock against the reads; if it fails or cannot start, the
// reads fault the pages in themselves.
constexpr std::size_t prefault_lead = 8 * 1024 * 1024;
constexpr std::size_t prefault_step = 2 * 1024 * 1024;
constexpr std::size_t prefault_stop = SIZE_MAX;

struct Prefault {
	std::span<unsigned char> bytes;
	std::atomic<std::size_t> wanted{0}; // fault in [0, wanted), or stop
};

void keep_prefault_ahead(Prefault &prefault, std::size_t filled);
void stop_prefault(Prefault &prefault, std::thread &helper);
void prefault_pages(Prefault &prefault);

void complete_first_chunk(ChunkBuffer &chunk)
{
	Prefault prefault{.bytes = chunk.bytes};
	std::thread helper;

	try {
		helper = std::thread(prefault_pages, std::ref(prefault));
	} catch (const std::system_error &) {
		complete_chunk(chunk);
		return;
	}
	while (chunk_open(chunk)) {
		keep_prefault_ahead(prefault, chunk.filled);
		read_into(chunk, chunk.bytes.size());
	}
	stop_prefault(prefault, helper);
}

// Wakes the helper once per step, not once per read. Only the reader sets
// wanted until the stop, so it can read its own last value back.
void keep_prefault_ahead(Prefault &prefault, std::size_t filled)
{
	const std::size_t asked = prefault.wanted.load(std::memory_order_relaxed);

	if (asked == prefault.bytes.size() || filled + prefault_lead - prefault_step < asked)
		return;
	prefault.wanted.store(std::min(prefault.bytes.size(),
	    (filled + prefault_lead) / prefault_step * prefault_step));
	prefault.wanted.notify_one();
}

void stop_prefault(Prefault &prefault, std::thread &helper)
{
	prefault.wanted.store(prefault_stop);
	prefault.wanted.notify_one();
	helper.join();
}

// The helper thread: faults in what the reader wants, a step at a time, and
// sleeps when it has caught up. Every step starts on a page boundary.
void prefault_pages(Prefault &prefault)
{
	for (std::size_t done = 0;;) {
		const std::size_t wanted = prefault.wanted.load();

		if (wanted == prefault_stop)
			return;
		if (done >= wanted) {
			prefault.wanted.wait(wanted);
			continue;
		}
		const std::size_t end = std::min(wanted, done + prefault_step);
		if (madvise(prefault.bytes.data() + done, end - done, MADV_POPULATE_WRITE) != 0)
			return;
		done = end;
	}
}
#else
void complete_first_chunk(ChunkBuffer &chunk)
{
	complete_chunk(chunk);
}
#endif

// Reads until the chunk is full or the input ends.
void complete_chunk(ChunkBuffer &chunk)
{
	while (chunk_open(chunk))
		read_into(chunk, chunk.bytes.size());
}

// More input may still come into the chunk.
bool chunk_open(const ChunkBuffer &chunk)
{
	return !chunk.input_ended && chunk.filled < chunk.bytes.size();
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
// for a tiny input. Page-aligned in whole pages, since the copies into and
// out of the kernel run fastest that way, and madvise works on pages.
std::span<unsigned char> allocate_chunk_buffer(std::size_t size)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	const std::size_t whole_pages = (size + page - 1) / page * page;
	auto *buffer = static_cast<unsigned char *>(std::aligned_alloc(page, whole_pages));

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
