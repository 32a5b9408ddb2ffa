// Ending the run before its end, as err(3) and errx(3) end a BSD utility,
// or by the signal that asked it to stop, as the shell expects of a filter.
// A failure or a stop is thrown where it is found and unwinds to main,
// which leaves the archive unfinished; the handlers only note a stop.
#include "run_end.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <err.h>

namespace {

// Whose default action ends the process, and that a run may be stopped by
// from outside; the realtime signals are added in turn.
constexpr std::array named_stop_signals = {
	SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#if defined(__linux__)
	// Linux's own, and SIGIO, which FreeBSD ignores by default.
	SIGIO, SIGPWR, SIGSTKFLT,
#endif
#ifdef SIGLIBRT
	// FreeBSD's, kept for librt, which the program does not use; past
	// the table of default actions, it ends a process (sigprop,
	// sys/kern/kern_sig.c). SIGTHR, libthr's own, cannot be caught.
	SIGLIBRT,
#endif
};

sigset_t parent_ignored;	       // what the parent left ignored
sigset_t caught_stops;		       // the stop signals noted here
volatile std::sig_atomic_t stop_asked; // the last stop signal noted
volatile std::sig_atomic_t stops_noted; // how many came
std::sig_atomic_t stops_answered;	// of those, how many were thrown
volatile pid_t forward_pid;		// the producer, once the archive is unfinished
bool ending;				// the early end is under way

void note_stop(int signal)
{
	stop_asked = signal;
	stops_noted = stops_noted + 1;
}

// Every stop signal held while one is handled, so that the count and the
// signal noted stay one pair.
void set_action(int signal, void (*handler)(int), const sigset_t &held)
{
	struct sigaction action = {};

	action.sa_handler = handler;
	action.sa_mask = held;
	static_cast<void>(sigaction(signal, &action, nullptr));
}

void set_action(int signal, void (*handler)(int))
{
	sigset_t none;

	sigemptyset(&none);
	set_action(signal, handler, none);
}

void forward_and_die(int signal)
{
	if (forward_pid > 0)
		static_cast<void>(kill(forward_pid, signal));
	die_by(signal);
}

bool ignored_now(int signal)
{
	struct sigaction current;

	return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void record_parent_ignored()
{
	sigemptyset(&parent_ignored);
	for (int signal = 1; signal <= SIGRTMAX; signal++)
		if (ignored_now(signal))
			sigaddset(&parent_ignored, signal);
}

} // namespace

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to stop at once.
void stop_on_signals()
{
	record_parent_ignored();
	sigemptyset(&caught_stops);
	for (int signal = 1; signal <= SIGRTMAX; signal++)
		if (is_stop_signal(signal) && !left_ignored(signal))
			sigaddset(&caught_stops, signal);
	for (int signal = 1; signal <= SIGRTMAX; signal++)
		if (sigismember(&caught_stops, signal) == 1)
			set_action(signal, note_stop, caught_stops);
	set_action(SIGXFSZ, SIG_IGN);
	set_action(SIGCHLD, SIG_DFL);
}

bool left_ignored(int signal)
{
	return sigismember(&parent_ignored, signal) == 1;
}

void stop_if_asked()
{
	if (stops_noted == stops_answered || ending)
		return;
	stops_answered = stops_noted;
	throw EarlyEnd{static_cast<int>(stop_asked), {}};
}

void hold_stop_signals()
{
	ending = true;
	pthread_sigmask(SIG_BLOCK, &caught_stops, nullptr);
	set_action(SIGPIPE, SIG_IGN);
}

// A stop that came after the one answered, while the signals were held,
// acts now; one that is still pending acts as they are let through.
void release_stop_signals(pid_t forward_to)
{
	forward_pid = forward_to;
	for (int signal = 1; signal <= SIGRTMAX; signal++)
		if (sigismember(&caught_stops, signal) == 1)
			set_action(signal, forward_and_die, caught_stops);
	if (stops_noted != stops_answered)
		forward_and_die(static_cast<int>(stop_asked));
	pthread_sigmask(SIG_UNBLOCK, &caught_stops, nullptr);
}

// Safe in a signal handler: every call here is.
void die_by(int signal)
{
	sigset_t only;

	set_action(signal, SIG_DFL);
	sigemptyset(&only);
	sigaddset(&only, signal);
	pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	std::_Exit(128 + signal);
}

void exit_with_message(const std::string &line)
{
	set_action(SIGPIPE, SIG_IGN);
	errx(1, "%s", line.c_str());
}

void fatal_error(const char *message)
{
	fatal_error(message, {});
}

void fatal_error(const char *message, std::initializer_list<std::string_view> shown)
{
	throw EarlyEnd{0, fill_message(message, {shown.begin(), shown.size()})};
}

void fatal_system_error(const char *message, int error)
{
	fatal_system_error(message, {}, error);
}

void fatal_system_error(const char *message, std::initializer_list<std::string_view> shown,
    int error)
{
	std::string line = fill_message(message, {shown.begin(), shown.size()});

	line.pop_back();
	throw EarlyEnd{0, line + ": " + std::strerror(error)};
}

std::string fill_message(const char *message, std::span<const std::string_view> shown)
{
	std::string line = message;
	std::size_t at = 0;

	for (const std::string_view argument : shown) {
		std::string printable;

		for (const char c : argument) {
			const auto byte = static_cast<unsigned char>(c);
			std::array<char, 5> octal;

			if (byte >= 0x20 && byte != 0x7f) {
				printable += c;
				continue;
			}
			std::snprintf(octal.data(), octal.size(), "\\%03o", byte);
			printable += octal.data();
		}
		at = line.find("%s", at);
		if (at == std::string::npos)
			break;
		line.replace(at, 2, printable);
		at += printable.size();
	}
	return line;
}

bool is_stop_signal(int signal)
{
	for (const int stop : named_stop_signals)
		if (signal == stop)
			return true;
	return signal >= SIGRTMIN && signal <= SIGRTMAX;
}
