// Archive output: the entries, numbered by the writer as they are begun,
// the end of the archive, and the archive left cut inside an entry when the
// run ends before its end. The ways hand it bytes in the order they choose;
// it writes each part through the write loop of stdout_writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "stdout/stdout_writes.h"
#include "headers/ustar_header.h"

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

// What the unit tests reach in for.

// Begins the archive as though entries_begun entries had gone out already.
void resume_archive(std::string_view file_name, std::size_t chunk_size,
    EntryNumber entries_begun);
