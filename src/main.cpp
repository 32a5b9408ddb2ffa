// Chunking: reads standard input into one chunk buffer and hands every
// complete chunk to the archive writer.
//
// A chunk's header can only go out once the chunk is complete, but its body
// then goes out piece by piece, and between pieces the start of the next
// chunk is read into the part of the buffer already written, as far as the
// input has bytes ready. Reads and writes alternate as they would in cat,
// one chunk apart, and a complete chunk never waits for more input.
#include "pipe_slice_bundler.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef MADV_POPULATE_WRITE
#include <atomic>
#include <system_error>
#include <thread>
#endif

namespace {

// The size of a body piece: the default capacity of a Linux pipe. Between
// two pieces the next chunk's bytes are read into the part already out.
constexpr std::size_t piece_size = 64 * 1024;

// The piece written while the reads are a whole piece behind: small, so
// that the reads, which a pipe holds to a piece each, catch up before the
// body is out, rather than after it with the output idle.
constexpr std::size_t catch_up_piece = 4 * 1024;

// A read that must not wait found nothing to read yet.
constexpr std::size_t not_ready = SIZE_MAX;

// The one chunk buffer. While a body goes out, [0, filled) holds the start
// of the next chunk and [filled, written) is free again.
struct ChunkBuffer {
	std::span<unsigned char> bytes;
	std::size_t filled = 0;
	bool input_ended = false; // end of input, or a read error
	bool read_failed = false;
};

bool ask_poll_first; // stdin cannot be read without waiting but after poll

void archive_stdin();
void write_chunk(std::int64_t chunk_number, ChunkBuffer &chunk, std::size_t length);
void read_ahead(ChunkBuffer &chunk, std::size_t written);
std::size_t next_piece(const ChunkBuffer &chunk, std::size_t written);
bool reading_ahead(const ChunkBuffer &chunk, std::size_t written);
void complete_first_chunk(ChunkBuffer &chunk);
void complete_chunk(ChunkBuffer &chunk);
bool chunk_open(const ChunkBuffer &chunk);
void read_into(ChunkBuffer &chunk, std::size_t end);
void read_ready_into(ChunkBuffer &chunk, std::size_t end);
void take_read(ChunkBuffer &chunk, std::optional<std::size_t> got);
std::span<unsigned char> allocate_chunk_buffer(std::size_t size);
std::optional<std::size_t> read_stdin(std::span<unsigned char> into);
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into);
bool input_ready_before_output();
bool stdin_is_regular_file();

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

	chunk.bytes = allocate_chunk_buffer(static_cast<std::size_t>(settings.chunk_size));
	// A regular file always has its bytes ready, though RWF_NOWAIT may say
	// otherwise while they are not cached.
	ask_poll_first = stdin_is_regular_file();
	for (complete_first_chunk(chunk); chunk.filled == chunk.bytes.size(); complete_chunk(chunk)) {
		chunk.filled = 0;
		write_chunk(++chunk_number, chunk, chunk.bytes.size());
	}
	// A read error ends the run before the partial chunk and the end
	// marker, so a damaged archive never looks complete.
	if (chunk.read_failed)
		fatal_error("Could not read stdin.");
	if (chunk.filled > 0)
		write_chunk(++chunk_number, chunk, chunk.filled);
	if (chunk_number == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(chunk.bytes.data());
	std::free(settings.file_name);
}

// Writes the first length bytes of the buffer as one entry. Before each
// piece of its body, the next chunk is read into the part already out, but
// only as far as the input has bytes ready: the body never waits for input.
void write_chunk(std::int64_t chunk_number, ChunkBuffer &chunk, std::size_t length)
{
	write_entry_header(chunk_number, static_cast<std::int64_t>(length));
	for (std::size_t written = 0; written < length;) {
		read_ahead(chunk, written);
		const std::size_t piece = std::min(next_piece(chunk, written), length - written);

		write_body(chunk.bytes.subspan(written, piece));
		written += piece;
	}
	write_entry_fill(static_cast<std::int64_t>(length));
}

// One read of what the input has ready, and a second one when the reads
// have fallen a piece behind the writes and the input is ready before the
// output: a pipe gives at most a piece per read, so one read per piece
// could never catch up again.
void read_ahead(ChunkBuffer &chunk, std::size_t written)
{
	if (!reading_ahead(chunk, written))
		return;
	read_ready_into(chunk, written);
	if (reading_ahead(chunk, written) && written - chunk.filled >= piece_size &&
	    input_ready_before_output())
		read_ready_into(chunk, written);
}

// As many bytes as the reads took, so that reads and writes stay in step
// at a piece each, and a small piece while the reads are behind. Once the
// input has ended the rest still goes out in pieces: a pipe drains them
// faster than one long write.
std::size_t next_piece(const ChunkBuffer &chunk, std::size_t written)
{
	const std::size_t behind = reading_ahead(chunk, written) ? written - chunk.filled : 0;

	return behind < piece_size ? piece_size - behind : catch_up_piece;
}

// More of the next chunk may still come into the part of the buffer
// already written.
bool reading_ahead(const ChunkBuffer &chunk, std::size_t written)
{
	return !chunk.input_ended && chunk.filled < written;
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
	take_read(chunk, read_stdin(chunk.bytes.subspan(chunk.filled, end - chunk.filled)));
}

// As read_into, but only what the input has ready now.
void read_ready_into(ChunkBuffer &chunk, std::size_t end)
{
	const std::optional<std::size_t> got =
	    read_stdin_if_ready(chunk.bytes.subspan(chunk.filled, end - chunk.filled));

	if (got != not_ready)
		take_read(chunk, got);
}

// The end of input is taken once: a terminal gives it once, for one ^D.
void take_read(ChunkBuffer &chunk, std::optional<std::size_t> got)
{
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

// The only place that reads standard input and may wait for it: the byte
// count, 0 at end of input, nothing on a read error.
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

// A read that never waits, and never changes the descriptor's flags, which
// other processes share: RWF_NOWAIT where the kernel takes it for this
// input, otherwise a poll that does not wait before the read. not_ready when
// there is nothing yet.
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into)
{
	struct pollfd ready = {STDIN_FILENO, POLLIN, 0};

#ifdef RWF_NOWAIT
	if (!ask_poll_first) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0)
			return static_cast<std::size_t>(got);
		if (errno == EAGAIN || errno == EINTR)
			return not_ready;
		ask_poll_first = errno == EOPNOTSUPP || errno == EINVAL ||
		    errno == ENOSYS || errno == ESPIPE;
		if (!ask_poll_first)
			return std::nullopt;
	}
#endif
	if (poll(&ready, 1, 0) <= 0)
		return not_ready;
	return read_stdin(into);
}

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool input_ready_before_output()
{
	struct pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};

	while (poll(ends, 2, -1) == -1)
		if (errno != EINTR)
			return false;
	return ends[0].revents != 0;
}

bool stdin_is_regular_file()
{
	struct stat input;

	return fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode);
}

} // namespace
