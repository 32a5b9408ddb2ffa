// How an archive is left when the run ends before its end marker: cut
// inside an entry, which every reader that checks reports, never at an
// entry boundary, which every reader takes for a finished archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Where an entry lies in the output, counted in the bytes the program has
// written to it.
struct EntryPlace {
	std::uint64_t start;
	std::size_t head; // its head's length, a pax header included
	std::size_t body;
};

inline constexpr std::uint64_t nowhere = UINT64_MAX;

// What of the archive an early end can find the output inside or just
// past: the entries of the writer's last call, after the one before them,
// and where the end marker began.
struct Ledger {
	std::span<const EntryPlace> places;
	std::uint64_t end_marker; // nowhere until begun
};

// The pure decisions of this unit, pinned by its unit tests.

// What an early end does with the output standing at position: writes the
// rest of the open head of places[entry] and stops inside its body; or the
// rest of its open fill, or nothing at a boundary, and then a head whose
// body never follows. Where nothing more can be written, the output is cut
// back to cut_to instead, inside the last entry's body; nowhere where the
// output already ends inside an entry, or no entry lies before the cut.
struct UnfinishedEnd {
	std::size_t entry;
	std::size_t head_left;
	std::size_t fill_left;
	bool promise; // a head whose body never follows
	std::uint64_t cut_to;
};

UnfinishedEnd plan_unfinished_end(const Ledger &ledger, std::uint64_t position);
