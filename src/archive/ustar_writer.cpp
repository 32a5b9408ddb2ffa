// Archive output. An entry is its head, its body and zero fill up to the
// next block; each call here gathers what it writes into one write, and a
// batch of small entries goes out many entries to a write. The writer keeps
// where the entries of its last call lie in the output, so that a run that
// ends early can be left inside one of them.
#include "archive/archive.h"

#include "run_end/run_end.h"
#include "status/status.h"
#include "stdout/stdout.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace {

constexpr std::array<unsigned char, 2 * block_size> zero_block = {};

struct Archive {
	FixedText<max_file_name_length> file_name;
	std::size_t chunk_size;
	EntryNumber entries; // begun so far
	bool begun;	     // an early end leaves it unfinished
};

// The entries of the last call, after the entry before them, if any; the
// first with a head in heads is places[heads_from].
struct Places {
	std::array<EntryPlace, entries_per_call + 1> entries;
	std::size_t count;
	std::size_t heads_from;
	std::uint64_t next_start; // where the next entry of the call begins
	std::uint64_t end_marker; // nowhere until begun
};

Archive archive = {};			       // the archive being written
OutputParts parts = {};			       // of the next write, off the small stack
std::array<EntryHead, entries_per_call> heads; // of the entries in parts
Places places = {};			       // where those entries lie
EntryHead promise;			       // a head whose body never follows, or
					       // one written again in place

// What a part of a call holds: for the ledger, and for the message its
// failure gives.
enum class Part { head, head_again, body, fill, end_marker };

std::uint32_t now();
void add_head(EntryHead &head, std::size_t length, std::uint32_t mtime);
void form_numbered_head(EntryHead &head, EntryNumber number, std::uint64_t length,
    std::uint32_t mtime);
std::span<const unsigned char> fill_of(std::size_t length);
void add_to_call(Part part, std::span<const unsigned char> bytes, std::size_t body = 0);
void begin_call();
void place_entry(std::size_t head, std::size_t body);
UnfinishedEnd plan_end();
bool take_step(const UnfinishedEnd &end);
bool write_last_words(const UnfinishedEnd &end);
bool rewrite_head(const EntryPlace &entry, std::uint64_t length);

} // namespace

// As though entries_begun entries had gone out already: the unit tests
// begin an archive past 2^32 entries through it, declaring it themselves.
void resume_archive(std::string_view file_name, std::size_t chunk_size,
    EntryNumber entries_begun)
{
	archive = {{}, chunk_size, entries_begun, true};
	archive.file_name.length = file_name.copy(archive.file_name.bytes.data(),
	    archive.file_name.bytes.size());
	parts.count = 0;
	places = {};
	places.end_marker = nowhere;
}

void begin_archive(std::string_view file_name, std::size_t chunk_size)
{
	resume_archive(file_name, chunk_size, 0);
}

std::size_t archive_chunk_size()
{
	return archive.chunk_size;
}

void write_entry_head(std::size_t length, std::span<const unsigned char> first_piece)
{
	add_head(heads[0], length, now());
	write_entry_body(length, 0, first_piece);
}

// Written with the parts already added: the head, at the body's start.
void write_entry_body(std::size_t length, std::size_t offset,
    std::span<const unsigned char> piece)
{
	const bool ends_body = offset + piece.size() == length;

	add_to_call(Part::body, piece);
	if (ends_body)
		add_to_call(Part::fill, fill_of(length));
	write_stdout(parts);
	if (ends_body)
		count_entries_written(1);
}

void write_entries(std::span<const unsigned char> chunks)
{
	const std::size_t most = entries_per_call * archive.chunk_size;

	while (!chunks.empty()) {
		const auto call = chunks.first(std::min(most, chunks.size()));

		write_chunk_bytes({}, call, call.size());
		chunks = chunks.subspan(call.size());
	}
}

// One time stamp for all the entries of one write.
OpenEntry write_chunk_bytes(OpenEntry open, std::span<const unsigned char> bytes,
    std::uint64_t ahead)
{
	const std::uint32_t mtime = now();
	std::size_t ended = 0;
	std::size_t count = 0;

	while (!bytes.empty()) {
		if (open.done == open.length) {
			open = {entry_length(archive.chunk_size, ahead), 0};
			add_head(heads[count++], open.length, mtime);
		}
		const auto piece = bytes.first(std::min(open.length - open.done, bytes.size()));

		add_to_call(Part::body, piece);
		open.done += piece.size();
		if (open.done == open.length) {
			add_to_call(Part::fill, fill_of(open.length));
			ended++;
		}
		bytes = bytes.subspan(piece.size());
		ahead -= piece.size();
	}
	write_stdout(parts);
	count_entries_written(ended);
	return open;
}

std::size_t entry_length(std::size_t chunk_size, std::uint64_t ahead)
{
	return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, ahead));
}

// The head takes the same room whatever the length, so it fits its place.
// The ledger takes the new length only once the head that says it is out:
// a run stopped before would leave the fill and a promise inside the body
// that the head out still promises.
void rewrite_last_head(std::size_t length)
{
	form_numbered_head(heads[0], places.entries[places.count - 1].number, length, now());
	add_to_call(Part::head_again, heads[0].view());
	EntryPlace &entry = places.entries[places.count - 1];

	write_stdout_at(parts, entry.start);
	entry.body = length;
}

void write_end_of_archive()
{
	add_to_call(Part::end_marker, zero_block);
	write_stdout(parts);
	close_stdout(message::end_failed);
}

EntryNumber entries_begun()
{
	return archive.entries;
}

// A run may end inside any part of any entry of a call: a signal, or a
// write cut short and then failing, can come between any two bytes. Where
// the output refuses a step, it has taken all it will of that kind, and
// the end is planned again from where it stands. Each refusal leaves one
// step fewer to plan: the last words (a whole head, its fields through the
// checksum, a byte of it), a head written again in place, the cut.
bool leave_archive_unfinished()
{
	constexpr int most_steps = 6;

	if (!archive.begun)
		return true;
	for (int step = 0; step < most_steps; step++) {
		const UnfinishedEnd end = plan_end();

		if (end.stranded)
			return false;
		if (take_step(end))
			return true;
	}
	return false;
}

void forget_archive()
{
	archive.begun = false;
}

namespace {

// The time stamp of a head, read when it is formed. Not time(), which on
// Linux reads the clock as of the last tick and can give the second before
// one that a process started just before this run has already seen.
std::uint32_t now()
{
	timespec clock;

	clock_gettime(CLOCK_REALTIME, &clock);
	return static_cast<std::uint32_t>(clock.tv_sec);
}

// The head of the next entry, of length bytes.
void add_head(EntryHead &head, std::size_t length, std::uint32_t mtime)
{
	form_numbered_head(head, ++archive.entries, length, mtime);
	add_to_call(Part::head, head.view(), length);
}

// The head of entry number, whose name it takes; each head of the archive,
// written ahead, again in its place or as a promise, is formed here.
void form_numbered_head(EntryHead &head, EntryNumber number, std::uint64_t length,
    std::uint32_t mtime)
{
	const EntryName name = form_entry_name(archive.file_name.view(), number);

	form_entry_head(head, name.view(), length, mtime);
}

std::span<const unsigned char> fill_of(std::size_t length)
{
	return std::span(zero_block).first(fill_length(length));
}

// The one way a byte of the archive goes into a call; only the last words
// of an early end, which are planned from the ledger, do not. The first
// part of a call begins it in the ledger, before the call writes a byte;
// a head places its entry, of body bytes, where the one before ends; the
// end marker is noted where it begins. A head written again in place keeps
// its entry as it was, until it is out (rewrite_last_head).
void add_to_call(Part part, std::span<const unsigned char> bytes, std::size_t body)
{
	constexpr std::array messages = {message::header_failed, message::header_failed,
	    message::body_failed, message::fill_failed, message::end_failed};

	if (bytes.empty())
		return;
	if (parts.count == 0)
		begin_call();
	if (part == Part::head)
		place_entry(bytes.size(), body);
	else if (part == Part::end_marker)
		places.end_marker = stdout_position();
	add_part(parts, bytes, messages[static_cast<std::size_t>(part)]);
}

// The entries of a call follow the last one of the call before, which
// keeps its place, though not its head. The next begins where that one
// ends, past the rest of its body where the call completes it first.
void begin_call()
{
	const bool earlier = places.count > 0;

	if (earlier)
		places.entries[0] = places.entries[places.count - 1];
	else
		places.next_start = stdout_position();
	places.count = earlier ? 1 : 0;
	places.heads_from = places.count;
}

void place_entry(std::size_t head, std::size_t body)
{
	places.entries[places.count++] = {places.next_start, head, body, archive.entries};
	places.next_start += head + body + fill_length(body);
}

UnfinishedEnd plan_end()
{
	const Ledger ledger = {std::span(places.entries).first(places.count), places.end_marker,
	    archive.entries + 1};

	return plan_unfinished_end(ledger, stdout_end(), archive.chunk_size);
}

// False where the output refused it.
bool take_step(const UnfinishedEnd &end)
{
	if (end.head_left > 0 || end.fill_left > 0 || end.promise > 0)
		return write_last_words(end);
	if (end.rewrite != no_entry)
		return rewrite_head(places.entries[end.rewrite], end.rewrite_size);
	return end.cut_to == nowhere || cut_stdout_back(end.cut_to);
}

// The rest of the open head or fill, then the promise: a head for the next
// entry whose body never follows, or as much of it as the plan says. The
// parts of a write the run left behind are dropped.
bool write_last_words(const UnfinishedEnd &end)
{
	parts.count = 0;
	if (end.head_left > 0)
		add_part(parts, heads[end.entry - places.heads_from].view().last(end.head_left),
		    message::header_failed);
	add_part(parts, std::span(zero_block).first(end.fill_left), message::fill_failed);
	if (end.promise > 0) {
		form_numbered_head(promise, end.promise_number, end.promise, now());
		add_part(parts, promise.view().first(std::min(promise.length, end.promise_length)),
		    message::header_failed);
	}
	return write_stdout_if_possible(parts);
}

// In place, over the head that went out: the same name and room, a longer
// body.
bool rewrite_head(const EntryPlace &entry, std::uint64_t length)
{
	parts.count = 0;
	form_numbered_head(promise, entry.number, length, now());
	add_part(parts, promise.view(), message::header_failed);
	return write_stdout_at_if_possible(parts, entry.start);
}

} // namespace
