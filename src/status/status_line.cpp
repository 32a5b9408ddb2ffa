#include "status/status.h"


#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The counts are the data thread's to change, and the writer's to read.
struct Progress {
	std::atomic<std::uint64_t> bytes_read;
	std::atomic<std::uint64_t> entries_written;
	std::timespec start; // on the monotonic clock
};

Progress progress = {}; // how far the run has come

} // namespace

void start_status_clock()
{
	clock_gettime(CLOCK_MONOTONIC, &progress.start);
}

// Only this thread changes the counts, so a plain load and store will do.
void count_bytes_read(std::size_t count)
{
	progress.bytes_read.store(progress.bytes_read.load(std::memory_order_relaxed) + count,
	    std::memory_order_relaxed);
}

void count_entries_written(std::uint64_t count)
{
	progress.entries_written.store(
	    progress.entries_written.load(std::memory_order_relaxed) + count,
	    std::memory_order_relaxed);
}

double seconds_since_start()
{
	std::timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - progress.start.tv_sec) +
	    static_cast<double>(now.tv_nsec - progress.start.tv_nsec) / 1e9;
}

const char *program_name()
{
#ifdef __GLIBC__
	return program_invocation_short_name;
#else
	return getprogname();
#endif
}

std::size_t form_status_line(std::span<char> line)
{
	return format_status_line(line, program_name(),
	    progress.bytes_read.load(std::memory_order_relaxed),
	    progress.entries_written.load(std::memory_order_relaxed), seconds_since_start());
}

std::size_t format_status_line(std::span<char> line, const char *program,
    std::uint64_t bytes_read, std::uint64_t entries_written, double seconds)
{
	const double rate = seconds > 0 ? static_cast<double>(bytes_read) / seconds / 1e6 : 0.0;
	const ByteCount read = format_byte_count(bytes_read);
	const int length = std::snprintf(line.data(), line.size(),
	    "%s: %.*s read, %llu %s written, %.1f s, %.1f MB/s\n", program,
	    static_cast<int>(read.length), read.bytes.data(),
	    static_cast<unsigned long long>(entries_written),
	    entries_written == 1 ? "entry" : "entries", seconds, rate);

	return length < 0 ? 0 : static_cast<std::size_t>(length);
}
