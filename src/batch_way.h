// The way in batches, for chunks so small that an entry's head costs more
// than its body: the input is read in batches of whole chunks, and every
// complete entry of a batch goes out in one gathered write.
#pragma once

#include <cstddef>

#include "stdin_reads.h"

// The most a batch holds: half a megabyte, so that a batch just read is
// still in the core's own cache when the gathered write copies it out. At
// 1 MiB, the whole second-level cache of the cores the benchmark ran on,
// that second copy took up to seven times as long in some runs between two
// files.
inline constexpr std::size_t batch_size = 512 * 1024;

// Cuts the input into chunks of chunk_size, at most a batch, and
// writes each as an entry. A read error ends the run.
void archive_chunks_in_batches(StdinReads &reads, std::size_t chunk_size);

// How many of bytes make whole chunks of chunk_size: the room of a batch,
// which holds whole chunks only so that no read is ever made into less
// than the room of a chunk, and of the bytes read into it, those of the
// complete chunks.
std::size_t whole_chunks(std::size_t bytes, std::size_t chunk_size);
