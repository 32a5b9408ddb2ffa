// Chunking: reads standard input, cuts it into chunks and hands each one to
// the archive writer in the way the two ends allow.
//
// A chunk's header states its size, so through pipes a chunk must be read
// whole into the one chunk buffer before its entry starts. Its body then
// goes out piece by piece, and between pieces the start of the next chunk
// is read into the part of the buffer already written, as far as the input
// has bytes ready: reads and writes alternate as they would in cat, one
// chunk apart, and a complete chunk never waits for more input.
//
// A regular file at either end needs no chunk in memory. From a file whose
// size can be trusted the kernel moves each chunk's body once its header is
// out; into a regular file each header goes out ahead and is rewritten in
// place if the input ends inside its chunk.
#include "pipe_slice_bundler.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if PSB_LINUX_CALLS && defined(MADV_POPULATE_WRITE)
#define PSB_PREFAULT 1
#include <pthread.h>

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

#ifdef SIGINFO
constexpr std::array status_signals = {SIGUSR1, SIGINFO};
#else
constexpr std::array status_signals = {SIGUSR1};
#endif

// A read that must not wait found nothing to read yet.
constexpr std::size_t not_ready = SIZE_MAX;

// What the two descriptors are, looked at once before anything is read or
// written.
struct Ends {
	bool input_is_file;  // regular: its size tells what lies ahead
	bool output_is_file; // regular, seekable, not appending: a header can
			     // be rewritten where it was written
};

// The one chunk buffer. While a body goes out, [0, filled) holds the start
// of the next chunk and [filled, written) is free again.
struct ChunkBuffer {
	std::span<unsigned char> bytes;
	std::size_t filled = 0;
	bool input_ended = false; // end of input, or a read error
	bool read_failed = false;
};

// Where no chunk is held, the bytes pass through this, as through cat's.
std::array<unsigned char, 128 * 1024> pass_buffer;
bool ask_poll_first; // stdin cannot be read without waiting but after poll

void ask_for_status_on_signals();
void ask_for_status(int signal);
void archive_stdin();
Ends look_at_ends();
bool copy_chunks_from_file(std::int64_t &chunk_number, const Ends &ends);
void stream_chunks_to_file(std::int64_t &chunk_number);
void pump_chunks_through_buffer(std::int64_t &chunk_number, const Ends &ends);
std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size);
void copy_chunk(std::int64_t chunk_number, std::size_t length, const Ends &ends);
void copy_body(std::size_t length, const Ends &ends, off_t entry_start);
bool stream_chunk_to_file(std::int64_t chunk_number, std::size_t got);
[[noreturn]] void input_failed_inside_entry(off_t entry_start);
off_t output_offset();
std::span<unsigned char> pass_piece(std::size_t missing);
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
ssize_t byte_at(off_t offset);
bool input_ready_before_output();

} // namespace

int main(int argc, char *argv[])
{
	parse_command_line(argc, argv);
	ask_for_status_on_signals();
	archive_stdin();
	return 0;
}

namespace {

// SIGUSR1, and SIGINFO (^T on a BSD terminal), ask for a status line, as of
// dd. The handler is installed without SA_RESTART, so that a read or write
// waiting on a silent pipe returns to print the line at once; a signal the
// parent left ignored stays ignored.
void ask_for_status_on_signals()
{
	struct sigaction action = {};

	clock_gettime(CLOCK_MONOTONIC, &progress.start);
	action.sa_handler = ask_for_status;
	sigemptyset(&action.sa_mask);
	for (const int signal : status_signals) {
		struct sigaction inherited;

		if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
			static_cast<void>(sigaction(signal, &action, nullptr));
	}
}

void ask_for_status(int)
{
	status_asked = 1;
}

// Chooses, once, how the chunks travel. Straight from a file as long as
// its size can be trusted; then, or else, straight to a file, or through
// the chunk buffer.
void archive_stdin()
{
	const Ends ends = look_at_ends();
	std::int64_t chunk_number = 0; // of the last entry begun

	// More than 2147483647 tiny chunks can really arrive.
	static_assert(sizeof(chunk_number) == 8);
	const bool input_ended = ends.input_is_file && copy_chunks_from_file(chunk_number, ends);

	if (!input_ended && ends.output_is_file)
		stream_chunks_to_file(chunk_number);
	else if (!input_ended)
		pump_chunks_through_buffer(chunk_number, ends);
	if (chunk_number == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(settings.file_name);
}

// A regular file at both ends that is one and the same would read back
// what is written into it, for ever or scrambled.
Ends look_at_ends()
{
	struct stat input, output;
	const bool input_is_file = fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode);
	const bool output_is_regular = fstat(STDOUT_FILENO, &output) == 0 &&
	    S_ISREG(output.st_mode);
	const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);

	if (input_is_file && output_is_regular && input.st_dev == output.st_dev &&
	    input.st_ino == output.st_ino)
		fatal_error("stdin and stdout are the same file.");
	return {input_is_file, output_is_regular && output_flags != -1 &&
	    (output_flags & O_APPEND) == 0 && output_offset() != -1};
}

// Straight from a file: each chunk the file holds goes out as a header and
// a body that the kernel moves, with nothing held in memory. True when the
// input ended; false when the file's size can no longer be trusted, and the
// rest must be read as a stream.
bool copy_chunks_from_file(std::int64_t &chunk_number, const Ends &ends)
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	std::optional<std::size_t> length;

	while ((length = next_chunk_in_file(chunk_size))) {
		if (*length > 0)
			copy_chunk(++chunk_number, *length, ends);
		if (*length < chunk_size)
			return true;
	}
	return false;
}

// Straight to a file: a whole chunk's header goes out as soon as the
// chunk's first bytes are in, and the body follows as the input gives it.
void stream_chunks_to_file(std::int64_t &chunk_number)
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);

	for (;;) {
		const std::optional<std::size_t> got = read_stdin(pass_piece(chunk_size));

		if (!got)
			fatal_error("Could not read stdin.");
		if (*got == 0 || !stream_chunk_to_file(++chunk_number, *got))
			return;
	}
}

// Through the chunk buffer, for pipes and everything else that cannot say
// how much lies ahead, nor take a header back.
void pump_chunks_through_buffer(std::int64_t &chunk_number, const Ends &ends)
{
	ChunkBuffer chunk;

	chunk.bytes = allocate_chunk_buffer(static_cast<std::size_t>(settings.chunk_size));
	// A regular file always has its bytes ready, though RWF_NOWAIT may say
	// otherwise while they are not cached.
	ask_poll_first = ends.input_is_file;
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
	std::free(chunk.bytes.data());
}

// The bytes of the next chunk that the input file holds, or nothing when
// its size cannot be trusted to tell: the byte before the end must read
// back, and the end must read as the end. A file that grows as it is read,
// or whose size says nothing of its length (those of /proc and /sys), is
// then read as a stream. The file's position is left where it was.
std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size)
{
	static off_t trusted_size = -1;
	struct stat input;
	const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);

	if (offset == -1 || fstat(STDIN_FILENO, &input) != 0)
		return std::nullopt;
	if (input.st_size != trusted_size) {
		if (input.st_size > 0 && byte_at(input.st_size - 1) != 1)
			return std::nullopt;
		if (byte_at(input.st_size) != 0)
			return std::nullopt;
		trusted_size = input.st_size;
	}
	return static_cast<std::size_t>(std::clamp<off_t>(input.st_size - offset, 0,
	    static_cast<off_t>(chunk_size)));
}

void copy_chunk(std::int64_t chunk_number, std::size_t length, const Ends &ends)
{
	const off_t entry_start = ends.output_is_file ? output_offset() : -1;

	write_entry_header(chunk_number, static_cast<std::int64_t>(length));
	copy_body(length, ends, entry_start);
	write_entry_fill(static_cast<std::int64_t>(length));
}

// The kernel moves what it will of the body; what it leaves goes through
// the pass buffer, so that a failure is reported for the end it happened at.
void copy_body(std::size_t length, const Ends &ends, off_t entry_start)
{
	for (std::size_t done = copy_body_from_stdin(length, ends.output_is_file); done < length;) {
		const std::optional<std::size_t> got = read_stdin(pass_piece(length - done));

		if (!got || *got == 0)
			input_failed_inside_entry(entry_start);
		write_body(std::span(pass_buffer).first(*got));
		done += *got;
	}
}

// The rest of a chunk whose first got bytes are in the pass buffer: true
// when the chunk is complete, false when the input ended inside it, where
// its header is rewritten for the true length.
bool stream_chunk_to_file(std::int64_t chunk_number, std::size_t got)
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	const off_t entry_start = output_offset();
	std::size_t done = 0;

	write_entry_header(chunk_number, settings.chunk_size);
	for (;;) {
		write_body(std::span(pass_buffer).first(got));
		done += got;
		if (done == chunk_size) {
			write_entry_fill(settings.chunk_size);
			return true;
		}
		const std::optional<std::size_t> more = read_stdin(pass_piece(chunk_size - done));
		if (!more)
			input_failed_inside_entry(entry_start);
		if (*more == 0)
			break;
		got = *more;
	}
	rewrite_entry_header(entry_start, chunk_number, static_cast<std::int64_t>(done));
	write_entry_fill(static_cast<std::int64_t>(done));
	return false;
}

// A chunk whose header is out cannot be completed. In a regular file the
// output is cut back to where the entry began, so that it holds complete
// entries only, as through a pipe; the end marker never follows.
[[noreturn]] void input_failed_inside_entry(off_t entry_start)
{
	if (entry_start != -1 && ftruncate(STDOUT_FILENO, entry_start) == 0)
		static_cast<void>(lseek(STDOUT_FILENO, entry_start, SEEK_SET));
	fatal_error("Could not read stdin.");
}

off_t output_offset()
{
	return lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

// As much of the pass buffer as the chunk still misses.
std::span<unsigned char> pass_piece(std::size_t missing)
{
	return std::span(pass_buffer).first(std::min(missing, pass_buffer.size()));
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

#ifdef PSB_PREFAULT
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

std::thread start_prefault(Prefault &prefault);
void keep_prefault_ahead(Prefault &prefault, std::size_t filled);
void stop_prefault(Prefault &prefault, std::thread &helper);
void prefault_pages(Prefault &prefault);

void complete_first_chunk(ChunkBuffer &chunk)
{
	Prefault prefault{.bytes = chunk.bytes};
	std::thread helper = start_prefault(prefault);

	if (!helper.joinable()) {
		complete_chunk(chunk);
		return;
	}
	while (chunk_open(chunk)) {
		keep_prefault_ahead(prefault, chunk.filled);
		read_into(chunk, chunk.bytes.size());
	}
	stop_prefault(prefault, helper);
}

// The helper blocks the status signals, so that they reach the thread
// that prints the line; it inherits the mask it is started with. Not
// joinable when it cannot start.
std::thread start_prefault(Prefault &prefault)
{
	sigset_t status_only, before;
	std::thread helper;

	sigemptyset(&status_only);
	for (const int signal : status_signals)
		sigaddset(&status_only, signal);
	pthread_sigmask(SIG_BLOCK, &status_only, &before);
	try {
		helper = std::thread(prefault_pages, std::ref(prefault));
	} catch (const std::system_error &) {
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return helper;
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
		print_status_if_asked();
		const ssize_t got = read(STDIN_FILENO, into.data(), into.size());

		if (got >= 0) {
			progress.bytes_read += static_cast<std::size_t>(got);
			return static_cast<std::size_t>(got);
		}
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

#if PSB_LINUX_CALLS && defined(RWF_NOWAIT)
	if (!ask_poll_first) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0) {
			progress.bytes_read += static_cast<std::size_t>(got);
			return static_cast<std::size_t>(got);
		}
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

	return wait_until_ready(ends) && ends[0].revents != 0;
}

// A one-byte read at offset, leaving the file's position alone: 1, 0 at
// the end of the file, -1 on an error.
ssize_t byte_at(off_t offset)
{
	unsigned char byte;

	return pread(STDIN_FILENO, &byte, 1, offset);
}

} // namespace
