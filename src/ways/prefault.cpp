// Faulting in a fresh page of the chunk buffer costs more than reading a
// page of input into it, and the first chunk is read while nothing else can
// happen. So a helper thread faults the pages in on another core, a little
// ahead of the reads. MADV_POPULATE_WRITE never changes what a page holds,
// so the helper needs no lock against the reads.
#include "ways/ways.h"

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

namespace {

// Far enough ahead that the reads never wait for a fault, near enough that
// a small input touches little: set by the benchmark's produce | STAGE |
// consume rows at 64 and 512 MiB, whose first chunk is read while nothing
// else can happen, and its peak memory with a chunk larger than the input.
constexpr std::size_t prefault_lead = 8 * 1024 * 1024;
constexpr std::size_t prefault_step = 2 * 1024 * 1024;

} // namespace

std::size_t prefault_wanted(std::size_t filled, std::size_t asked, std::size_t size)
{
	if (asked == size || filled + prefault_lead - prefault_step < asked)
		return asked;
	return std::min(size, (filled + prefault_lead) / prefault_step * prefault_step);
}

#if PSB_MADV_POPULATE_WRITE && defined(MADV_POPULATE_WRITE)
namespace {

constexpr std::size_t prefault_stop = SIZE_MAX;

// The helper and the buffer it faults in; plain data, so that nothing runs
// before main or after it.
struct Prefault {
	std::span<unsigned char> bytes;
	std::atomic<std::size_t> wanted; // fault in [0, wanted), or stop
	pthread_t helper;
};

Prefault prefault; // of the chunk buffer being filled first

// The helper thread: faults in what the reader wants, a step at a time, and
// sleeps when it has caught up. Every step starts on a page boundary.
void *prefault_pages(void *)
{
	for (std::size_t done = 0;;) {
		const std::size_t wanted = prefault.wanted.load();

		if (wanted == prefault_stop)
			return nullptr;
		if (done >= wanted) {
			prefault.wanted.wait(wanted);
			continue;
		}
		const std::size_t end = std::min(wanted, done + prefault_step);
		if (madvise(prefault.bytes.data() + done, end - done, MADV_POPULATE_WRITE) != 0)
			return nullptr;
		done = end;
	}
}

} // namespace

// The helper blocks every signal, so that the status and stop signals
// reach the thread that reads and writes, and interrupt its waits; it
// inherits the mask it is started with.
bool start_prefault(std::span<unsigned char> bytes)
{
	sigset_t all;
	sigset_t before;

	prefault.bytes = bytes;
	prefault.wanted.store(0);
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &before);
	const int started = pthread_create(&prefault.helper, nullptr, prefault_pages, nullptr);
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return started == 0;
}

// Wakes the helper once per step, not once per read. Only the reader sets
// wanted until the stop, so it can read its own last value back.
void keep_prefault_ahead(std::size_t filled)
{
	const std::size_t asked = prefault.wanted.load(std::memory_order_relaxed);
	const std::size_t wanted = prefault_wanted(filled, asked, prefault.bytes.size());

	if (wanted == asked)
		return;
	prefault.wanted.store(wanted);
	prefault.wanted.notify_one();
}

void stop_prefault()
{
	prefault.wanted.store(prefault_stop);
	prefault.wanted.notify_one();
	pthread_join(prefault.helper, nullptr);
}
#else
bool start_prefault(std::span<unsigned char>)
{
	return false;
}

void keep_prefault_ahead(std::size_t)
{
}

void stop_prefault()
{
}
#endif
