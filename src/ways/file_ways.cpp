// The ways from and into a regular file. Where no chunk is held, the bytes
// that the kernel does not move pass through a small buffer, as through
// cat's. A chunk whose head went out ahead and which the input cannot
// complete stays cut short, which every reader reports.
#include "ways/ways.h"

#include "plan/plan.h"
#include "producer/producer.h"
#include "run_end/run_end.h"
#include "stdin/stdin.h"
#include "stdout/stdout.h"
#include "archive/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

namespace {

// Between two files every write ends on a megabyte of the output where it
// can: the page cache takes the output's pages whole, up to 2 MiB at a
// time, where the writes land on their boundaries, and the benchmark finds
// dd bs=1M, which writes so, the fastest copy between two files on ext4
// and XFS; on btrfs and tmpfs the megabyte is as fast as any. Reads from a
// pipe into a file go through half of it, faster than smaller pieces. Set
// by the benchmark's STAGE < file > file rows, against dd bs=1M and a
// second dd in the same turns.
constexpr std::size_t window = 1024 * 1024;
constexpr std::size_t pass_size = window / 2;

// A write ends its megabyte, or one block past it, and begins at most one
// entry more than the smallest chunks that come this way fill.
static_assert((window + block_size) / (batch_limit_file_to_file + block_size) + 1 <=
    entries_per_call);

// Off the stack, which may be small; one way uses it at a time. Page-aligned,
// as the copies into and out of the kernel run fastest so.
alignas(4096) std::array<unsigned char, window> pass_buffer;

std::optional<std::uint64_t> bytes_ahead_in_file(off_t &trusted_size);
void copy_chunk(std::size_t length);
bool write_chunk_into_file(std::size_t chunk_size, std::size_t got);
std::size_t read_into_pass_buffer(std::size_t missing, std::size_t most = pass_size);

} // namespace

bool archive_chunks_from_file()
{
	const std::size_t chunk_size = archive_chunk_size();
	off_t trusted_size = -1;
	std::optional<std::uint64_t> ahead;

	// After a chunk shorter than the others the file is looked at again,
	// as before every chunk: it may have grown while that chunk was copied.
	while ((ahead = bytes_ahead_in_file(trusted_size))) {
		if (*ahead == 0)
			return true;
		copy_chunk(entry_length(chunk_size, *ahead));
	}
	return false;
}

// The file is looked at again before every write that may begin an entry.
// Where its size can no longer be trusted, the entry begun is completed
// first, as its head promised.
bool archive_chunks_between_files()
{
	const std::size_t chunk_size = archive_chunk_size();
	off_t trusted_size = -1;
	OpenEntry open = {};

	for (;;) {
		const std::size_t rest = open.length - open.done;
		std::uint64_t ahead = rest;

		if (rest < window) {
			const std::optional<std::uint64_t> in_file = bytes_ahead_in_file(trusted_size);

			if (!in_file && rest == 0)
				return false;
			ahead = std::max<std::uint64_t>(in_file.value_or(0), rest);
			if (ahead == 0)
				return true;
		}
		const std::size_t want = window_bytes(stdout_file_offset(), open, chunk_size, ahead);
		const std::size_t got = read_into_pass_buffer(want, window);

		if (got == 0)
			fail_on_early_end();
		open = write_chunk_bytes(open, std::span(pass_buffer).first(got), ahead);
	}
}

void archive_chunks_into_file()
{
	const std::size_t chunk_size = archive_chunk_size();

	for (;;) {
		const std::size_t got = read_into_pass_buffer(chunk_size);

		if (got == 0 || !write_chunk_into_file(chunk_size, got))
			return;
	}
}

std::uint64_t file_bytes_ahead(off_t size, off_t offset)
{
	return size > offset ? static_cast<std::uint64_t>(size - offset) : 0;
}

// A write that would end inside a head, or take nothing, goes on to the
// megabyte after.
std::size_t window_bytes(std::uint64_t offset, OpenEntry open, std::size_t chunk_size,
    std::uint64_t ahead)
{
	std::uint64_t boundary = (offset / window + 1) * window;
	std::size_t taken = 0;

	for (;;) {
		if (open.done == open.length) {
			if (taken == ahead)
				return taken;
			if (offset + block_size >= boundary) {
				if (taken > 0)
					return taken;
				boundary += window;
			}
			open = {entry_length(chunk_size, ahead - taken), 0};
			offset += block_size;
		}
		const std::size_t piece = static_cast<std::size_t>(
		    std::min<std::uint64_t>(open.length - open.done, boundary - offset));

		taken += piece;
		open.done += piece;
		offset += piece;
		if (open.done < open.length)
			return taken;
		offset += fill_length(open.length);
		if (offset >= boundary)
			return taken;
	}
}

namespace {

// The bytes that the input file holds past where it stands, or nothing
// when its size cannot be trusted to tell: the byte before the end must
// read back, and the end must read as the end. A file that grows as it is
// read, or whose size says nothing of its length (those of /proc and
// /sys), is then read as a stream. The file's position is left where it
// was.
std::optional<std::uint64_t> bytes_ahead_in_file(off_t &trusted_size)
{
	const FilePosition input = stdin_position();

	if (input.size != trusted_size) {
		if (input.size > 0 && read_stdin_byte_at(input.size - 1) != 1)
			return std::nullopt;
		if (read_stdin_byte_at(input.size) != 0)
			return std::nullopt;
		trusted_size = input.size;
	}
	return file_bytes_ahead(input.size, input.offset);
}

// The kernel moves what it will of the body into a pipe, a socket or a
// device; what it leaves goes through the pass buffer, so that a failure
// is reported for the descriptor it happened at. Without the kernel's copy
// the head goes with the first piece. A file that ends before the chunk
// it held has shrunk.
void copy_chunk(std::size_t length)
{
	std::size_t done = 0;

	if (stdout_takes_kernel_copies()) {
		write_entry_head(length);
		done = copy_stdin_to_stdout(length);
		if (done == length)
			write_entry_body(length, length, {});
	} else {
		done = read_into_pass_buffer(length);
		if (done == 0)
			fail_on_early_end();
		write_entry_head(length, std::span(pass_buffer).first(done));
	}
	while (done < length) {
		const std::size_t got = read_into_pass_buffer(length - done);

		if (got == 0)
			fail_on_early_end();
		write_entry_body(length, done, std::span(pass_buffer).first(got));
		done += got;
	}
}

// The rest of a chunk whose first got bytes are in the pass buffer: true
// when the chunk is complete, false when the input ended inside it, where
// its head is rewritten for the true length.
bool write_chunk_into_file(std::size_t chunk_size, std::size_t got)
{
	std::size_t done = got;

	write_entry_head(chunk_size, std::span(pass_buffer).first(got));
	while (done < chunk_size) {
		got = read_into_pass_buffer(chunk_size - done);
		if (got == 0) {
			confirm_producer_succeeded();
			rewrite_last_head(done);
			write_entry_body(done, done, {});
			return false;
		}
		write_entry_body(chunk_size, done, std::span(pass_buffer).first(got));
		done += got;
	}
	return true;
}

// One read of at most what the chunk still misses, and of at most most
// bytes: the byte count, 0 at the end of the input. A read error ends the
// run.
std::size_t read_into_pass_buffer(std::size_t missing, std::size_t most)
{
	const std::optional<std::size_t> got =
	    read_stdin(std::span(pass_buffer).first(std::min(missing, most)));

	if (!got)
		fatal_system_error(message::read_failed, errno);
	return *got;
}

} // namespace
