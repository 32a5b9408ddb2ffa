// Status line: SIGUSR1 and SIGINFO (^T on a BSD terminal) ask how far the
// run has come. The handler only sets a flag; the line is formed by the
// thread that moves the data, the next time it is about to wait, and
// written by a thread of its own, so that a standard error that stalls,
// has lost its reader or would stop the job never holds up the run.
#include "status_line.h"

#include "byte_count.h"
#include "run_end.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <termios.h>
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

// The line handed to the writer. It is formed only while no line is in
// flight, and the writer touches it only while one is.
struct Handover {
	// A program name is at most a file name of 255 bytes.
	std::array<char, _POSIX_PIPE_BUF> line;
	std::size_t length;
	std::atomic<bool> in_flight;
	bool writer_started;
};

Progress progress = {};			 // how far the run has come
volatile std::sig_atomic_t status_asked; // set by the handler
bool lines_off;				 // standard error is the archive's output
Handover handover = {};			 // the line on its way to standard error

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

// In a background job on a terminal set to tostop, the write would stop
// the whole job until it is brought back.
bool job_would_stop()
{
	struct termios terminal;
	const pid_t foreground = tcgetpgrp(STDERR_FILENO);

	return foreground != -1 && foreground != getpgrp() &&
	    tcgetattr(STDERR_FILENO, &terminal) == 0 && (terminal.c_lflag & TOSTOP) != 0;
}

// Standard error can take a line now, without stopping the job.
bool line_may_go()
{
	struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};

	return !lines_off && !handover.in_flight.load() && !job_would_stop() &&
	    poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// The writer: each line whole in one write, or not at all. With every
// signal blocked, a reader that has gone gives it EPIPE rather than end the
// process, and a terminal that would stop a background job lets the write
// through; a write that waits holds up only this thread.
void write_lines()
{
	for (;;) {
		handover.in_flight.wait(false);
		static_cast<void>(write(STDERR_FILENO, handover.line.data(), handover.length));
		handover.in_flight.store(false);
	}
}

// Started at the first line, so that a run without one has no thread.
bool start_writer()
{
	sigset_t all;
	sigset_t before;

	if (handover.writer_started)
		return true;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &before);
	try {
		std::thread(write_lines).detach();
		handover.writer_started = true;
	} catch (const std::system_error &) {
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	return handover.writer_started;
}

// The line of length bytes formed in the handover goes to the writer, cut
// to its room, a newline kept at its end.
void hand_over(std::size_t length)
{
	const std::size_t room = handover.line.size() - 1;

	if (length > room)
		handover.line[room - 1] = '\n';
	handover.length = std::min(length, room);
	if (!start_writer())
		return;
	handover.in_flight.store(true);
	handover.in_flight.notify_one();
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

void keep_status_off_output(bool errors_are_output)
{
	lines_off = errors_are_output;
}

// The line is a courtesy and never waits: where standard error cannot take
// it now (a log reader that stalls, a line still on its way), it is
// dropped. Shorter than PIPE_BUF, it goes in one write, whole or not at
// all.
void print_status_if_asked()
{
	if (status_asked == 0)
		return;
	status_asked = 0;
	if (!line_may_go())
		return;
	const std::size_t length = format_status_line(handover.line, program_name(),
	    progress.bytes_read, progress.entries_written, seconds_since(progress.start));
	hand_over(length);
}

// A note longer than the line is cut, its end kept.
void print_note(const char *note, const char *shown)
{
	if (!line_may_go())
		return;
	const std::string line = fill_message(note, {{shown}});
	const int length = std::snprintf(handover.line.data(), handover.line.size(), "%s: %s\n",
	    program_name(), line.c_str());

	if (length > 0)
		hand_over(static_cast<std::size_t>(length));
}

// Polled: the writer's wait has no timeout, and a stalled standard error
// must not hold the end of the run for longer than a moment.
void let_lines_finish()
{
	constexpr int tries = 100;
	const std::timespec pause = {0, 1000000};

	for (int i = 0; i < tries && handover.in_flight.load(); i++)
		nanosleep(&pause, nullptr);
}

void count_bytes_read(std::size_t count)
{
	progress.bytes_read += count;
}

void count_entries_written(std::uint64_t count)
{
	progress.entries_written += count;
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
