// Standard output made to fail as file systems and signals make it fail,
// for the tests of the writer's ledger: their program takes writev,
// pwritev and ftruncate in place of the C library's, and applies the
// faults set here to descriptor 1 alone.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t never = UINT64_MAX;

struct OutputFaults {
	std::uint64_t limit;   // the file size limit: a write past it fails with
			       // EFBIG
	bool whole;	       // a write that would cross it is refused whole, as
			       // ZFS refuses it, not cut at it as Linux cuts it
	std::uint64_t stop_at; // the file offset where a stop comes: a write that
			       // reaches it ends there, and the next write to
			       // descriptor 1 throws the stop, as the try
			       // before it would
	bool refuse_cut;       // ftruncate fails with EPERM, as on an append-only
			       // file
};

inline constexpr OutputFaults no_faults = {never, false, never, false};

// Sets the faults from now on; no stop is pending.
void set_output_faults(const OutputFaults &faults);
