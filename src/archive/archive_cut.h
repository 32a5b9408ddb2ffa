// How an archive is left when the run ends before its end marker: cut
// inside an entry, which every reader that checks reports, never at an
// entry boundary, which every reader takes for a finished archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "headers/ustar_header.h"
#include "stdout/stdout_writes.h"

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

// The pure decisions of this unit, pinned by its unit tests.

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
