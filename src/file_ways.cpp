// The ways from and into a regular file. Where no chunk is held, the bytes
// that the kernel does not copy pass through a small buffer, as through
// cat's. A chunk whose header went out ahead and which the input cannot
// complete is cut back out of the output file, so that it holds complete
// entries only, as through a pipe.
#include "file_ways.h"

#include "command_line.h"
#include "ustar_writer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace {

std::array<unsigned char, 128 * 1024> pass_buffer;

std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size);
void copy_chunk(std::int64_t chunk_number, std::size_t length, const Ends &ends);
void copy_body(std::size_t length, const Ends &ends, off_t entry_start);
bool stream_chunk_to_file(std::int64_t chunk_number, std::size_t got);
[[noreturn]] void input_failed_inside_entry(off_t entry_start);
std::span<unsigned char> pass_piece(std::size_t missing);

} // namespace

Ends choose_ends(const EndFacts &input, const EndFacts &output)
{
	return {input.regular, output.regular && !output.appends && output.offset != -1};
}

bool same_file(const EndFacts &input, const EndFacts &output)
{
	return input.regular && output.regular && input.device == output.device &&
	    input.inode == output.inode;
}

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
std::optional<std::size_t> next_chunk_in_file(std::size_t chunk_size)
{
	static off_t trusted_size = -1;
	const std::optional<FilePosition> input = stdin_position();

	if (!input)
		return std::nullopt;
	if (input->size != trusted_size) {
		if (input->size > 0 && read_stdin_byte_at(input->size - 1) != 1)
			return std::nullopt;
		if (read_stdin_byte_at(input->size) != 0)
			return std::nullopt;
		trusted_size = input->size;
	}
	return chunk_bytes_ahead(input->size, input->offset, chunk_size);
}

void copy_chunk(std::int64_t chunk_number, std::size_t length, const Ends &ends)
{
	const off_t entry_start = ends.output_is_file ? stdout_offset() : -1;

	write_entry_header(chunk_number, static_cast<std::int64_t>(length));
	copy_body(length, ends, entry_start);
	write_entry_fill(static_cast<std::int64_t>(length));
}

// The kernel moves what it will of the body; what it leaves goes through
// the pass buffer, so that a failure is reported for the end it happened at.
void copy_body(std::size_t length, const Ends &ends, off_t entry_start)
{
	for (std::size_t done = copy_stdin_to_stdout(length, ends.output_is_file); done < length;) {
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
	const off_t entry_start = stdout_offset();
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

// A chunk whose header is out cannot be completed; the end marker never
// follows.
[[noreturn]] void input_failed_inside_entry(off_t entry_start)
{
	if (entry_start != -1)
		cut_stdout_back(entry_start);
	fatal_error("Could not read stdin.");
}

// As much of the pass buffer as the chunk still misses.
std::span<unsigned char> pass_piece(std::size_t missing)
{
	return std::span(pass_buffer).first(std::min(missing, pass_buffer.size()));
}

} // namespace
