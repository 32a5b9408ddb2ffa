// Ending the run before its end, as err(3) and errx(3) end a BSD utility,
// or by the signal that asked it to stop, as the shell expects of a filter.
#include "run_end.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <err.h>
#include <signal.h>

namespace {

constexpr std::array stop_signals = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t stop_asked; // the signal that asked, or 0
EarlyEnd early_end;		       // what must happen first
bool ending;			       // an early end is under way

void note_stop(int signal)
{
	stop_asked = signal;
}

void set_action(int signal, void (*handler)(int))
{
	struct sigaction action = {};

	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	static_cast<void>(sigaction(signal, &action, nullptr));
}

// Once: a second stop signal now ends the run at once, a reader of either
// output that has gone only fails a write, and the archive is left cut.
void end_early(int signal)
{
	if (ending)
		return;
	ending = true;
	set_action(SIGPIPE, SIG_IGN);
	for (const int stop : stop_signals) {
		struct sigaction current;

		if (sigaction(stop, nullptr, &current) == 0 && current.sa_handler == note_stop)
			set_action(stop, SIG_DFL);
	}
	if (early_end != nullptr)
		early_end(signal);
}

[[noreturn]] void die_by(int signal)
{
	sigset_t only;

	set_action(signal, SIG_DFL);
	sigemptyset(&only);
	sigaddset(&only, signal);
	pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	std::_Exit(128 + signal);
}

} // namespace

void end_early_with(EarlyEnd end)
{
	early_end = end;
}

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to stop at once.
void stop_on_signals()
{
	set_action(SIGXFSZ, SIG_IGN);
	for (const int signal : stop_signals) {
		struct sigaction inherited;

		if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
			set_action(signal, note_stop);
	}
}

void stop_if_asked()
{
	if (stop_asked == 0 || ending)
		return;
	const int signal = stop_asked;

	end_early(signal);
	die_by(signal);
}

void fatal_error(const char *message)
{
	end_early(0);
	errx(1, "%s", message);
}

void fatal_error(const char *message, std::initializer_list<std::string_view> shown)
{
	end_early(0);
	errx(1, "%s", fill_message(message, {shown.begin(), shown.size()}).c_str());
}

void fatal_system_error(const char *message, int error)
{
	fatal_system_error(message, {}, error);
}

void fatal_system_error(const char *message, std::initializer_list<std::string_view> shown,
    int error)
{
	const std::string line = fill_message(message, {shown.begin(), shown.size()});

	end_early(0);
	errno = error;
	err(1, "%.*s", static_cast<int>(line.size() - 1), line.c_str());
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
		line.replace(at, 2, printable);
		at += printable.size();
	}
	return line;
}
