// The archive: the writer of its entries and its end, the ledger of where
// the entries of its last call lie, and the archive left cut inside an
// entry when the run ends early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "headers/headers.h"
#include "stdout/stdout.h"

// How an archive is left when the run ends before its end marker: cut
// inside an entry, which every reader that checks reports, never at an
// entry boundary, which every reader takes for a finished archive.

// Where an entry lies in the output, counted in the bytes the program has
// written to it.
struct EntryPlace {
	std::uint64_t start;
	std::size_t head; // its head's length, a pax header included
	std::size_t body;
	EntryNumber number;
};

inline constexpr std::uint64_t nowhere = UINT64_MAX;
inline constexpr std::size_t no_entry = SIZE_MAX;

// What of the archive an early end can find the output inside or just
// past: the entries of the writer's last call, after the one before them,
// where the end marker began, and the number an entry after them takes.
struct Ledger {
	std::span<const EntryPlace> places;
	std::uint64_t end_marker; // nowhere until begun
	EntryNumber next_number;
};

// Archive output: the entries, numbered by the writer as they are begun,
// the end of the archive, and the archive left cut inside an entry when the
// run ends before its end. The ways hand it bytes in the order they choose;
// it writes each part through the write loop of stdout_writes.

// Entries are named after file_name from now on, a chunk being chunk_size
// bytes; none is begun yet. The writer keeps its own copy of the name.
void begin_archive(std::string_view file_name, std::size_t chunk_size);

// The bytes of a chunk, as begin_archive was told: the one place the ways
// take it from.
std::size_t archive_chunk_size();

// Begins the next entry, of length bytes: writes its head and the first
// piece of its body, if any, in one call, with the fill behind when that
// piece is the whole body.
void write_entry_head(std::size_t length, std::span<const unsigned char> first_piece = {});

// Writes, in one call, the piece of the body that starts at offset in the
// entry begun last, and the fill behind it when it ends the body; an empty
// piece at the body's end writes the fill alone.
void write_entry_body(std::size_t length, std::size_t offset,
    std::span<const unsigned char> piece);

// The most entries one call writes: a head, a body and a fill for each.
inline constexpr std::size_t entries_per_call = max_parts / 3;

// Writes chunks as whole entries of the chunk size, the last one shorter
// if chunks ends inside it, as many to a call as the system takes.
void write_entries(std::span<const unsigned char> chunks);

// Where the entry begun last stands: its length, and the bytes of its body
// written; the two are equal once its fill is written too, and are 0
// before the first entry.
struct OpenEntry {
	std::size_t length;
	std::size_t done;
};

// Writes bytes, the next of the chunks after the body written so far of
// entry open, in one call: the rest of that body and its fill, then
// entries of their own, the last of them maybe begun only. A new entry is
// of the chunk size, or of the bytes left of ahead, which the input holds
// from the first of bytes, where they are fewer. bytes hold no more than
// ahead, and begin few enough entries for one call. Returns where the
// entry begun last stands.
OpenEntry write_chunk_bytes(OpenEntry open, std::span<const unsigned char> bytes,
    std::uint64_t ahead);

// The length of an entry begun where the input holds ahead bytes: a whole
// chunk, or the bytes left where they are fewer.
std::size_t entry_length(std::size_t chunk_size, std::uint64_t ahead);

// Writes the head of the last entry begun again, where it began in a
// regular file written at offsets, for the length that entry turned out
// to have.
void rewrite_last_head(std::size_t length);

// The end marker, then the close of the output, its last word.
void write_end_of_archive();

EntryNumber entries_begun();

// For a run that ends before its end marker, once the archive has begun:
// leaves the output inside an entry (archive_cut.h). Where the output can
// take more, the head or fill it stands in is completed and, unless it
// stands inside a body, a head follows whose body never does. Where it can
// take nothing more, a regular file is cut back into its last entry's
// body, and a file or device that holds more than the archive, or that
// refuses the cut, has the head of its last whole entry written again to
// promise more than it holds. False where none of it could be done, and a
// file or device holds what a reader takes for a finished archive.
bool leave_archive_unfinished();

// Nothing was written and nothing will be: an early end leaves no archive.
void forget_archive();

// The pure decisions of this concern, pinned by its unit tests.

// What an early end does next: writes the rest of the open head of
// places[entry] and stops inside its body; or the rest of its open fill,
// or nothing at a boundary, and then a head of promise bytes whose body
// never follows, numbered as the entry it stands in place of, or only the
// first promise_length bytes of that head. Where the output holds bytes
// past the archive that a reader would read on into, or can take nothing
// more, the head of places[rewrite] is written again, in place, to promise
// rewrite_size bytes, more than the output holds behind it; or where the
// output may be cut shorter, it is cut back to cut_to, inside the last
// entry's body. Each is none (0, no_entry, nowhere) where it is not needed,
// or cannot be done: a reader that has gone, a socket that takes nothing
// more. Where the output refuses that step, what it refused is told by
// OutputEnd, and the end is planned again. stranded: a file or device
// that a reader would take for a finished archive, and that nothing left
// to try can change.
struct UnfinishedEnd {
	std::size_t entry;
	std::size_t head_left;
	std::size_t fill_left;
	std::uint64_t promise;
	EntryNumber promise_number;
	std::size_t promise_length;
	std::size_t rewrite;
	std::uint64_t rewrite_size;
	std::uint64_t cut_to;
	bool stranded;
};

UnfinishedEnd plan_unfinished_end(const Ledger &ledger, const OutputEnd &output,
    std::size_t chunk_size);
