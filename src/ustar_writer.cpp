// Archive output. An entry is its head, its body and zero fill up to the
// next block; each call here gathers what it writes into one write, and a
// batch of small entries goes out many entries to a write.
#include "ustar_writer.h"

#include "run_end.h"
#include "status_line.h"
#include "stdout_writes.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace {

// A head, a body and a fill for each entry of a batch.
constexpr std::size_t entries_per_call = max_parts / 3;

constexpr std::array<unsigned char, 2 * block_size> zero_block = {};

struct Archive {
	std::string_view file_name;
	EntryNumber entries; // begun so far
};

Archive archive = {};		 // the archive being written
OutputParts parts = {};		 // of the next write, off the small stack
std::array<EntryHead, entries_per_call> heads; // of the entries in parts

std::uint32_t now();
void add_entry(EntryHead &head, std::span<const unsigned char> body, std::uint32_t mtime);
std::span<const unsigned char> fill_of(std::size_t length);

} // namespace

void begin_archive(std::string_view file_name)
{
	resume_archive(file_name, 0);
}

void write_entry_head(std::size_t length, std::span<const unsigned char> first_piece)
{
	const EntryName name = form_entry_name(archive.file_name, ++archive.entries);

	form_entry_head(heads[0], name.view(), length, now());
	add_part(parts, heads[0].view(), message::header_failed);
	write_entry_body(length, 0, first_piece);
}

// Written with the parts already added: the head, at the body's start.
void write_entry_body(std::size_t length, std::size_t offset,
    std::span<const unsigned char> piece)
{
	const bool ends_body = offset + piece.size() == length;

	add_part(parts, piece, message::body_failed);
	if (ends_body)
		add_part(parts, fill_of(length), message::fill_failed);
	write_stdout(parts);
	if (ends_body)
		count_entries_written(1);
}

// One time stamp for all the entries of one write.
void write_entries(std::span<const unsigned char> chunks, std::size_t chunk_size)
{
	const std::uint32_t mtime = now();

	while (!chunks.empty()) {
		std::size_t count = 0;

		for (; count < entries_per_call && !chunks.empty(); count++) {
			const auto body = chunks.first(std::min(chunk_size, chunks.size()));

			add_entry(heads[count], body, mtime);
			chunks = chunks.subspan(body.size());
		}
		write_stdout(parts);
		count_entries_written(count);
	}
}

// The head takes the same room whatever the length, so it fits its place.
void rewrite_last_head(off_t at, std::size_t length)
{
	const EntryName name = form_entry_name(archive.file_name, archive.entries);

	form_entry_head(heads[0], name.view(), length, now());
	add_part(parts, heads[0].view(), message::header_failed);
	write_stdout(parts, at);
}

void write_end_of_archive()
{
	add_part(parts, zero_block, message::end_failed);
	write_stdout(parts);
	close_stdout(message::end_failed);
}

EntryNumber entries_begun()
{
	return archive.entries;
}

void resume_archive(std::string_view file_name, EntryNumber entries_begun)
{
	archive = {file_name, entries_begun};
}

namespace {

// The time stamp of a head, read when it is formed.
std::uint32_t now()
{
	return static_cast<std::uint32_t>(std::time(nullptr));
}

void add_entry(EntryHead &head, std::span<const unsigned char> body, std::uint32_t mtime)
{
	const EntryName name = form_entry_name(archive.file_name, ++archive.entries);

	form_entry_head(head, name.view(), body.size(), mtime);
	add_part(parts, head.view(), message::header_failed);
	add_part(parts, body, message::body_failed);
	add_part(parts, fill_of(body.size()), message::fill_failed);
}

std::span<const unsigned char> fill_of(std::size_t length)
{
	return std::span(zero_block).first(fill_length(length));
}

} // namespace
