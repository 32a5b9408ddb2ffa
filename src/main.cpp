// Chunking: reads standard input into one chunk buffer and hands every
// complete chunk to the archive writer.
//
// A reader thread fills the buffer while the main thread writes it out. A
// chunk's header can only go out once the chunk is complete, but its body
// then goes out piece by piece, and the reader refills the part already
// written with the start of the next chunk. Both ends of the pipe keep
// moving, and memory stays at one chunk.
#include "pipe_slice_bundler.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

// What the reader and the writer share, under lock.
struct ChunkExchange {
	std::mutex lock;
	std::condition_variable changed;
	std::span<unsigned char> buffer;
	std::size_t filled = 0;	  // bytes of the chunk being read
	std::size_t drained = 0;  // the reader may fill the buffer up to here
	bool input_ended = false; // end of input, or a read error
	bool read_failed = false;
};

void archive_stdin();
std::size_t take_chunk(ChunkExchange &exchange);
void read_chunks(ChunkExchange &exchange);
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
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	ChunkExchange exchange;
	std::int64_t chunk_number = 0;
	std::size_t length;

	exchange.buffer = allocate_chunk_buffer(chunk_size);
	exchange.drained = chunk_size;
	// Detached: a failed write ends the process wherever the reader is.
	std::thread(read_chunks, std::ref(exchange)).detach();
	const BodyProgress release = [&exchange](std::size_t written) {
		const std::lock_guard guard(exchange.lock);

		exchange.drained = written;
		exchange.changed.notify_one();
	};
	while ((length = take_chunk(exchange)) == chunk_size)
		write_chunk_entry(++chunk_number, exchange.buffer, release);
	// The reader has seen the end of the input and touches nothing more.
	// A read error ends the run before the partial chunk and the end
	// marker, so a damaged archive never looks complete.
	if (exchange.read_failed)
		fatal_error("Could not read stdin.");
	if (length > 0)
		write_chunk_entry(++chunk_number, exchange.buffer.first(length), release);
	if (chunk_number == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(exchange.buffer.data());
	std::free(settings.file_name);
}

// Waits for the next chunk to write and returns its length: a full chunk,
// or less once the input has ended.
std::size_t take_chunk(ChunkExchange &exchange)
{
	std::unique_lock guard(exchange.lock);
	const std::size_t chunk_size = exchange.buffer.size();

	exchange.changed.wait(guard, [&] {
		return exchange.filled == chunk_size || exchange.input_ended;
	});
	const std::size_t length = exchange.filled;
	if (length == chunk_size) {
		exchange.filled = 0;
		exchange.drained = 0;
	}
	return length;
}

// The reader thread. A read never asks for more than the current chunk
// still misses, so chunk boundaries fall at exact multiples of the chunk
// size however the input arrives; nor for more than the writer has already
// written out of the buffer.
void read_chunks(ChunkExchange &exchange)
{
	std::unique_lock guard(exchange.lock);

	for (;;) {
		exchange.changed.wait(guard, [&] { return exchange.filled < exchange.drained; });
		const auto room = exchange.buffer.subspan(exchange.filled,
		    exchange.drained - exchange.filled);
		guard.unlock();
		const std::optional<std::size_t> got = read_stdin(room);
		guard.lock();
		if (!got || *got == 0) {
			exchange.read_failed = !got;
			exchange.input_ended = true;
			exchange.changed.notify_one();
			return;
		}
		exchange.filled += *got;
		if (exchange.filled == exchange.buffer.size())
			exchange.changed.notify_one();
	}
}

// Left uninitialised: touching it would cost a whole chunk of memory even
// for a tiny input.
std::span<unsigned char> allocate_chunk_buffer(std::size_t size)
{
	auto *buffer = static_cast<unsigned char *>(std::malloc(size));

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
