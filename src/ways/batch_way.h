// The way in batches, for chunks so small that an entry's head costs more
// than its body: the input is read in batches of whole chunks, and every
// complete entry of a batch goes out in one gathered write.
#pragma once

#include <cstddef>

// Cuts the input into chunks of the archive's chunk size, at most a
// batch, and writes each as an entry. A read error ends the run.
void archive_chunks_in_batches();

// The pure decisions of this unit, pinned by its unit tests.

// How many of bytes make whole chunks of chunk_size: the room of a batch,
// which holds whole chunks only so that no read is ever made into less
// than the room of a chunk, and of the bytes read into it, those of the
// complete chunks.
std::size_t whole_chunks(std::size_t bytes, std::size_t chunk_size);
