// The writer of standard error's lines, a thread of its own, which also
// forms and writes the lines of --progress, so that a standard error that
// stalls, has lost its reader or would stop the job never holds up the
// thread that moves the data.
#include "status/status.h"

#include "run_end/run_end.h"
#include "events_now.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <err.h>
#include <pthread.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How --progress shows the status line.
enum class ProgressShown {
	off,
	in_place,  // rewritten about once a second, on a terminal
	in_a_log,  // a whole line every few seconds, anywhere else
};

// As dd's status=progress: a line rewritten about once a second on a
// terminal; a whole line every few seconds in a log, which a line each
// second would flood.
constexpr double seconds_between_lines_in_place = 1.0;
constexpr double seconds_between_lines_in_a_log = 5.0;
// How often the writer looks for a line handed over while --progress has
// it wait for the next one of its own.
constexpr std::timespec writer_glance = {0, 20000000};

// The line handed to the writer. It is formed only while no line is in
// flight, and the writer touches it only while one is.
struct Handover {
	// A program name is at most a file name of 255 bytes.
	std::array<char, _POSIX_PIPE_BUF> line;
	std::size_t length;
	std::atomic<bool> in_flight;
	bool writer_started;
};

// What --progress shows, settled before the writer starts; the writer's
// own line, and where it stands.
struct Ticks {
	ProgressShown shown;
	double interval;		   // seconds between two lines
	double next;			   // seconds since the start, the next line due
	std::array<char, _POSIX_PIPE_BUF> line;
	std::size_t open_length;	   // of the line in place still to be ended
	std::atomic<bool> line_open;	   // a line in place waits for its newline
	std::atomic<bool> ended;	   // the run has come to its end
};

bool lines_off;		// standard error is the archive's output
Handover handover = {};	// the line on its way to standard error
Ticks ticks = {};	// of --progress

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
	return !lines_off && !handover.in_flight.load() && !job_would_stop() &&
	    (events_now(STDERR_FILENO, POLLOUT) & POLLOUT) != 0;
}

// Spaces that overwrite what is left of a longer line in place.
constexpr std::array<char, _POSIX_PIPE_BUF> blanks = [] {
	std::array<char, _POSIX_PIPE_BUF> spaces = {};

	spaces.fill(' ');
	return spaces;
}();
constexpr char carriage_return = '\r';

void write_handed_line()
{
	const std::size_t open = ticks.line_open.load() ? ticks.open_length : 0;
	const auto parts = parts_of_handed_line(std::span(handover.line).first(handover.length),
	    open);

	static_cast<void>(writev(STDERR_FILENO, parts.data(), parts.size()));
	ticks.line_open.store(false);
}

// The line of --progress: in place, its newline left off and the rest of a
// longer line before it overwritten; or whole.
void write_progress_line()
{
	const std::size_t length = fit_to_room(ticks.line, form_status_line(ticks.line));

	if (ticks.shown == ProgressShown::in_place) {
		const std::size_t text = length - 1;
		const auto parts =
		    parts_of_line_in_place(std::span(ticks.line).first(text), ticks.open_length);

		static_cast<void>(writev(STDERR_FILENO, parts.data(), parts.size()));
		ticks.open_length = text;
		ticks.line_open.store(true);
		return;
	}
	static_cast<void>(write(STDERR_FILENO, ticks.line.data(), length));
}

// A line of --progress once its time has come, unless standard error
// cannot take it now; the next is due an interval later either way.
void tick_if_due()
{
	const double now = seconds_since_start();

	if (ticks.ended.load() || now < ticks.next)
		return;
	ticks.next = now + ticks.interval;
	if (line_may_go())
		write_progress_line();
}

// Until a line is handed over, or with --progress its own is due.
void wait_for_a_line()
{
	if (ticks.shown == ProgressShown::off) {
		handover.in_flight.wait(false);
		return;
	}
	while (!handover.in_flight.load() && (ticks.ended.load() ||
	    seconds_since_start() < ticks.next))
		nanosleep(&writer_glance, nullptr);
}

// The writer: each line whole in one write, or not at all. With every
// signal blocked, a reader that has gone gives it EPIPE rather than end the
// process, and a terminal that would stop a background job lets the write
// through; a write that waits holds up only this thread.
void write_lines()
{
	for (;;) {
		wait_for_a_line();
		if (handover.in_flight.load()) {
			write_handed_line();
			handover.in_flight.store(false);
			continue;
		}
		tick_if_due();
	}
}

// Started at the first line, or with --progress at once, so that a run
// without either has no thread.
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

// The line of length bytes formed in the handover goes to the writer.
void hand_over(std::size_t length)
{
	handover.length = fit_to_room(handover.line, length);
	if (!start_writer())
		return;
	handover.in_flight.store(true);
	handover.in_flight.notify_one();
}

} // namespace

void keep_lines_off_output(bool silent)
{
	lines_off = silent;
}

void show_progress(bool on_a_terminal)
{
	if (lines_off)
		return;
	ticks.shown = on_a_terminal ? ProgressShown::in_place : ProgressShown::in_a_log;
	ticks.interval = on_a_terminal ? seconds_between_lines_in_place :
	    seconds_between_lines_in_a_log;
	ticks.next = ticks.interval;
	if (!start_writer())
		ticks.shown = ProgressShown::off;
}

// The line is a courtesy and never waits: where standard error cannot take
// it now (a log reader that stalls, a line still on its way), it is
// dropped. Shorter than PIPE_BUF, it goes in one write, whole or not at
// all.
void print_status_line()
{
	if (!line_may_go())
		return;
	hand_over(form_status_line(handover.line));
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

// The line in flight is given its moment first, so that the last one is
// not dropped behind it.
void end_progress(bool with_totals)
{
	if (ticks.shown == ProgressShown::off)
		return;
	ticks.ended.store(true);
	let_lines_finish();
	if (!line_may_go())
		return;
	if (with_totals) {
		hand_over(form_status_line(handover.line));
	} else if (ticks.line_open.load()) {
		handover.line[0] = '\n';
		hand_over(1);
	}
}

std::size_t fit_to_room(std::span<char> line, std::size_t length)
{
	const std::size_t room = line.size() - 1;

	if (length <= room)
		return length;
	line[room - 1] = '\n';
	return room;
}

// A line in place is cleared before another line takes its place, and
// only the end of the run ends it, with a bare newline that leaves its
// totals standing.
std::array<struct iovec, 4> parts_of_handed_line(std::span<const char> line, std::size_t open)
{
	const bool bare_newline = line.size() == 1 && line[0] == '\n';
	const std::size_t clear = bare_newline ? 0 : open;
	const std::size_t returns = clear > 0 ? 1 : 0;

	return {{{const_cast<char *>(&carriage_return), returns},
	    {const_cast<char *>(blanks.data()), clear},
	    {const_cast<char *>(&carriage_return), returns},
	    {const_cast<char *>(line.data()), bare_newline && open == 0 ? 0 : line.size()}}};
}

std::array<struct iovec, 3> parts_of_line_in_place(std::span<const char> text, std::size_t open)
{
	const std::size_t pad = open > text.size() ? open - text.size() : 0;

	return {{{const_cast<char *>(&carriage_return), 1},
	    {const_cast<char *>(text.data()), text.size()},
	    {const_cast<char *>(blanks.data()), pad}}};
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

void print_last_line(const std::string &line)
{
	if (!lines_off && !line.empty())
		warnx("%s", line.c_str());
}
