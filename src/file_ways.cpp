// The ways from and into a regular file. Where no chunk is held, the bytes
// that the kernel does not move pass through a small buffer, as through
// cat's. A chunk whose head went out ahead and which the input cannot
// complete stays cut short, which every reader reports.
#include "file_ways.h"

#include "run_end.h"
#include "stdin_reads.h"
#include "stdout_writes.h"
#include "ustar_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

namespace {

// Between two files every body goes through it, half a megabyte at a time,
// but into XFS: the benchmark finds reads and writes of 512 KiB as fast as
// any between files on ext4, btrfs and tmpfs, and faster than smaller ones.
constexpr std::size_t pass_size = 512 * 1024;

// Off the stack, which may be small; one way uses it at a time. Page-aligned,
// as the copies into and out of the kernel run fastest so.
alignas(4096) std::array<unsigned char, pass_size> pass_buffer;

std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size, off_t &trusted_size);
void copy_chunk(std::size_t length);
bool write_chunk_into_file(std::size_t chunk_size, std::size_t got);
std::size_t read_into_pass_buffer(std::size_t missing);

} // namespace

bool archive_chunks_from_file(std::size_t chunk_size)
{
	off_t trusted_size = -1;
	std::optional<std::size_t> length;

	// After a chunk shorter than the others the file is looked at again,
	// as before every chunk: it may have grown while that chunk was copied.
	while ((length = next_chunk_in_file(chunk_size, trusted_size))) {
		if (*length == 0)
			return true;
		copy_chunk(*length);
	}
	return false;
}

void archive_chunks_into_file(std::size_t chunk_size)
{
	for (;;) {
		const std::size_t got = read_into_pass_buffer(chunk_size);

		if (got == 0 || !write_chunk_into_file(chunk_size, got))
			return;
	}
}

std::size_t chunk_bytes_ahead(off_t size, off_t offset, std::size_t chunk_size)
{
	return static_cast<std::size_t>(std::clamp<off_t>(size - offset, 0,
	    static_cast<off_t>(chunk_size)));
}

namespace {

// The bytes of the next chunk that the input file holds, or nothing when
// its size cannot be trusted to tell: the byte before the end must read
// back, and the end must read as the end. A file that grows as it is read,
// or whose size says nothing of its length (those of /proc and /sys), is
// then read as a stream. The file's position is left where it was.
std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size, off_t &trusted_size)
{
	const FilePosition input = stdin_position();

	if (input.size != trusted_size) {
		if (input.size > 0 && read_stdin_byte_at(input.size - 1) != 1)
			return std::nullopt;
		if (read_stdin_byte_at(input.size) != 0)
			return std::nullopt;
		trusted_size = input.size;
	}
	return chunk_bytes_ahead(input.size, input.offset, chunk_size);
}

// The kernel moves what it will of the body into a pipe, a socket or a
// file on XFS, and nothing into other files; what it leaves goes through
// the pass buffer, so that a failure is reported for the descriptor it
// happened at. A file that ends before the chunk it held, as one that
// shrinks does, fails with no call to blame.
void copy_chunk(std::size_t length)
{
	write_entry_head(length);
	std::size_t done = copy_stdin_to_stdout(length);
	if (done == length)
		write_entry_body(length, length, {});
	while (done < length) {
		const std::size_t got = read_into_pass_buffer(length - done);

		if (got == 0)
			fatal_error(message::read_failed);
		write_entry_body(length, done, std::span(pass_buffer).first(got));
		done += got;
	}
}

// The rest of a chunk whose first got bytes are in the pass buffer: true
// when the chunk is complete, false when the input ended inside it, where
// its head is rewritten for the true length.
bool write_chunk_into_file(std::size_t chunk_size, std::size_t got)
{
	const off_t entry_start = stdout_offset();
	std::size_t done = got;

	write_entry_head(chunk_size, std::span(pass_buffer).first(got));
	while (done < chunk_size) {
		got = read_into_pass_buffer(chunk_size - done);
		if (got == 0) {
			confirm_end_of_input();
			rewrite_last_head(entry_start, done);
			write_entry_body(done, done, {});
			return false;
		}
		write_entry_body(chunk_size, done, std::span(pass_buffer).first(got));
		done += got;
	}
	return true;
}

// One read of at most what the chunk still misses: the byte count, 0 at the
// end of the input. A read error ends the run.
std::size_t read_into_pass_buffer(std::size_t missing)
{
	const std::optional<std::size_t> got =
	    read_stdin(std::span(pass_buffer).first(std::min(missing, pass_buffer.size())));

	if (!got)
		fatal_system_error(message::read_failed, errno);
	return *got;
}

} // namespace
