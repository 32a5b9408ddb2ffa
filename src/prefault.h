// Faulting in the pages of a fresh buffer on a helper thread, a little ahead
// of the reads that fill it.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <thread>

struct Prefault {
	std::span<unsigned char> bytes;
	std::atomic<std::size_t> wanted{0}; // fault in [0, wanted), or stop
	std::thread helper;
};

// Starts the helper over prefault.bytes; false where the system cannot
// fault pages in ahead or the thread cannot start, and the reads fault the
// pages in themselves.
bool start_prefault(Prefault &prefault);

// Keeps the helper a little ahead of the first filled bytes.
void keep_prefault_ahead(Prefault &prefault, std::size_t filled);

// How far the helper is to fault in once filled bytes of a buffer of size
// are in, where it was asked for asked: a whole step ahead, never past the
// buffer's end; asked itself while that still leads far enough.
std::size_t prefault_wanted(std::size_t filled, std::size_t asked, std::size_t size);

void stop_prefault(Prefault &prefault);
