// Status line: SIGUSR1 and SIGINFO (^T on a BSD terminal) ask how far the
// run has come. The handler only sets a flag; the line is printed by the
// thread that moves the data, the next time it is about to wait.
#include "status_line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace {

#ifdef SIGINFO
constexpr std::array status_signals = {SIGUSR1, SIGINFO};
#else
constexpr std::array status_signals = {SIGUSR1};
#endif

struct Progress {
	std::uint64_t bytes_read;
	std::uint64_t entries_written;
	std::timespec start; // on the monotonic clock
};

Progress progress = {};			 // how far the run has come
volatile std::sig_atomic_t status_asked; // set by the handler

void ask_for_status(int)
{
	status_asked = 1;
}

// The name errx puts ahead of its messages.
const char *program_name()
{
#ifdef __GLIBC__
	return program_invocation_short_name;
#else
	return getprogname();
#endif
}

double seconds_since(const std::timespec &start)
{
	std::timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	    static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to print the line at once.
void ask_for_status_on_signals()
{
	struct sigaction action = {};

	clock_gettime(CLOCK_MONOTONIC, &progress.start);
	action.sa_handler = ask_for_status;
	sigemptyset(&action.sa_mask);
	for (const int signal : status_signals) {
		struct sigaction inherited;

		if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
			static_cast<void>(sigaction(signal, &action, nullptr));
	}
}

sigset_t status_signal_set()
{
	sigset_t set;

	sigemptyset(&set);
	for (const int signal : status_signals)
		sigaddset(&set, signal);
	return set;
}

// The line is a courtesy and never waits: where standard error cannot take
// it now (a log reader that stalls), it is dropped. Shorter than PIPE_BUF,
// it goes in one write, whole or not at all.
void print_status_if_asked()
{
	// A program name is at most a file name of 255 bytes.
	std::array<char, _POSIX_PIPE_BUF> line;
	struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};

	if (status_asked == 0)
		return;
	status_asked = 0;
	if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
		return;
	const std::size_t length = format_status_line(line, program_name(),
	    progress.bytes_read, progress.entries_written, seconds_since(progress.start));
	static_cast<void>(write(STDERR_FILENO, line.data(), std::min(length, line.size() - 1)));
}

void count_bytes_read(std::size_t count)
{
	progress.bytes_read += count;
}

void count_entry_written()
{
	progress.entries_written++;
}

std::size_t format_status_line(std::span<char> line, const char *program,
    std::uint64_t bytes_read, std::uint64_t entries_written, double seconds)
{
	const double rate = seconds > 0 ? static_cast<double>(bytes_read) / seconds / 1e6 : 0.0;
	const int length = std::snprintf(line.data(), line.size(),
	    "%s: %llu bytes read, %llu entries written, %.1f s, %.1f MB/s\n", program,
	    static_cast<unsigned long long>(bytes_read),
	    static_cast<unsigned long long>(entries_written), seconds, rate);

	return length < 0 ? 0 : static_cast<std::size_t>(length);
}
