// Faulting in the pages of a fresh buffer on a helper thread, a little ahead
// of the reads that fill it.
#pragma once

#include <cstddef>
#include <span>

// Starts the helper over bytes; false where the system cannot fault pages
// in ahead or the thread cannot start, and the reads fault the pages in
// themselves.
bool start_prefault(std::span<unsigned char> bytes);

// Keeps the helper a little ahead of the first filled bytes.
void keep_prefault_ahead(std::size_t filled);

void stop_prefault();

// The pure decisions of this unit, pinned by its unit tests.

// How far the helper is to fault in once filled bytes of a buffer of size
// are in, where it was asked for asked: a whole step ahead, never past the
// buffer's end; asked itself while that still leads far enough.
std::size_t prefault_wanted(std::size_t filled, std::size_t asked, std::size_t size);
