// The way in batches, for chunks so small that an entry's head costs more
// than its body: the input is read in batches of whole chunks, and every
// complete entry of a batch goes out in one gathered write.
#pragma once

#include <cstddef>

// The most a batch holds: half a megabyte, so that a batch just read is
// still in the core's own cache when the gathered write copies it out. At
// 1 MiB, the whole second-level cache of the cores the benchmark ran on,
// that second copy took up to seven times as long in some runs between two
// files. Set by the benchmark's small entries, file to file at 4 KiB
// (doc/performance.md).
inline constexpr std::size_t batch_size = 512 * 1024;

// Below these chunk sizes, found by the benchmark, batches of entries beat
// a chunk at a time: from a file into a pipe, where sendfile moves the
// file's pages without copying them, from 14 KiB on; between two files,
// where one write takes a megabyte of the output however many entries it
// holds and the page cache takes the output's pages whole, though at 4 and
// 8 KiB batches were still the faster on tmpfs; through pipes, where a
// batch of whole chunks in a 1 MiB pipe beat the buffer's 64 KiB pieces
// through 256 KiB by a third at every size up to the batch's own. The
// benchmark's table of thresholds times each just below and at the limit
// (rows batch_limit_file_to_pipe, batch_limit_file_to_file, batch_limit),
// and says when one no longer holds.
inline constexpr std::size_t batch_limit_file_to_pipe = 14 * 1024;
inline constexpr std::size_t batch_limit_file_to_file = 16 * 1024;
inline constexpr std::size_t batch_limit = batch_size;

// Every chunk small enough to go in batches fits one, so that no read is
// ever made into no room.
static_assert(batch_limit_file_to_pipe <= batch_size && batch_limit_file_to_file <= batch_size &&
    batch_limit <= batch_size);

// Cuts the input into chunks of the archive's chunk size, at most a
// batch, and writes each as an entry. A read error ends the run.
void archive_chunks_in_batches();

// The pure decisions of this unit, pinned by its unit tests.

// How many of bytes make whole chunks of chunk_size: the room of a batch,
// which holds whole chunks only so that no read is ever made into less
// than the room of a chunk, and of the bytes read into it, those of the
// complete chunks.
std::size_t whole_chunks(std::size_t bytes, std::size_t chunk_size);
