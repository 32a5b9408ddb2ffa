// The signals that stop a run, as the shell expects of a filter, and the
// producer's end: each handler only notes what came, which the data thread
// answers at its next try, and arms the nudge that interrupts a call that
// waits until it does; once the archive is left unfinished, a further stop
// ends the process by its signal.
#include "signals/signals.h"

#include "run_end/run_end.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <pthread.h>

namespace {

// Whose default action ends the process, and that a run may be stopped by
// from outside; the realtime signals are added in turn.
constexpr std::array named_stop_signals = {
	SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#if defined(__linux__)
	// Linux's own, and SIGIO, which FreeBSD ignores by default.
	SIGIO, SIGPWR, SIGSTKFLT,
#endif
};

// The signal of the nudge, whose handler does nothing: ignored by default,
// so that one sent from outside changes nothing, and never a status signal.
constexpr int nudge_signal = SIGURG;
// How soon after a note the nudge first interrupts a call that waits, and
// then again until the note is answered.
constexpr struct itimerspec nudge_every = {{0, 2000000}, {0, 2000000}};
constexpr struct itimerspec nudge_off = {};

// The handlers change these and the data thread reads them: lock-free
// atomics, which a handler may use.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

sigset_t parent_ignored;	 // what the parent left ignored
sigset_t caught_stops;		 // the stop signals noted here
std::atomic<int> stop_asked;	 // the last stop signal noted
std::atomic<int> stops_noted;	 // how many came
std::atomic<int> stops_answered; // of those, how many were thrown
std::atomic<int> ends_noted;	 // SIGCHLDs that came
std::atomic<int> ends_answered;	 // of those, how many were looked at
std::atomic<bool> ending;	 // the early end is under way
std::atomic<bool> nudging;	 // the nudge may be armed
volatile pid_t forward_pid;	 // the producer, once the archive is unfinished
timer_t nudge;			 // of the process, not of a thread
bool nudge_made;

// timer_settime is safe in a handler. A timer sends its signal to the
// process, and every thread but the data thread blocks it.
void arm_nudge()
{
	nudging = true;
	if (nudge_made)
		static_cast<void>(timer_settime(nudge, 0, &nudge_every, nullptr));
}

void note_stop(int signal)
{
	stop_asked = signal;
	stops_noted++;
	arm_nudge();
}

void note_child_end(int)
{
	ends_noted++;
	arm_nudge();
}

void do_nothing(int)
{
}

// A note that lands after the data thread last looked, just before a call
// that waits, would wait with it: until more input came, or the output
// took more. The nudge interrupts such a call, without SA_RESTART, so that
// it returns with EINTR or a short count and the note is answered.
void make_nudge()
{
	struct sigevent event = {};

	event.sigev_notify = SIGEV_SIGNAL;
	event.sigev_signo = nudge_signal;
	nudge_made = timer_create(CLOCK_MONOTONIC, &event, &nudge) == 0;
}

// Every stop signal held while one is handled, so that the count and the
// signal noted stay one pair.
void set_action(int signal, void (*handler)(int), const sigset_t &held, int flags = 0)
{
	struct sigaction action = {};

	action.sa_handler = handler;
	action.sa_mask = held;
	action.sa_flags = flags;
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
	for (int signal = 1; signal <= last_signal(); signal++)
		if (ignored_now(signal))
			sigaddset(&parent_ignored, signal);
}

} // namespace

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to stop at once.
void stop_on_signals()
{
	make_nudge();
	record_parent_ignored();
	sigemptyset(&caught_stops);
	for (int signal = 1; signal <= last_signal(); signal++)
		if (is_stop_signal(signal) && !left_ignored(signal))
			sigaddset(&caught_stops, signal);
	for (int signal = 1; signal <= last_signal(); signal++)
		if (sigismember(&caught_stops, signal) == 1)
			set_action(signal, note_stop, caught_stops);
	set_action(SIGXFSZ, SIG_IGN);
	set_action(SIGCHLD, note_child_end, caught_stops, SA_NOCLDSTOP);
	set_action(nudge_signal, do_nothing);
}

bool left_ignored(int signal)
{
	return sigismember(&parent_ignored, signal) == 1;
}

// The timer is disarmed before the notes are read, so that every note that
// armed it is read after; one that lands later arms it again.
void stop_nudging()
{
	if (nudging.load(std::memory_order_relaxed) && nudging.exchange(false) && nudge_made)
		static_cast<void>(timer_settime(nudge, 0, &nudge_off, nullptr));
}

void stop_if_asked()
{
	const int noted = stops_noted;

	if (noted == stops_answered || ending)
		return;
	stops_answered = noted;
	throw EarlyEnd{stop_asked, {}};
}

bool child_end_noted()
{
	const int noted = ends_noted;

	if (noted == ends_answered)
		return false;
	ends_answered = noted;
	return true;
}

bool stops_held()
{
	return ending;
}

void hold_stop_signals()
{
	ending = true;
	pthread_sigmask(SIG_BLOCK, &caught_stops, nullptr);
	stop_nudging();
	set_action(SIGPIPE, SIG_IGN);
}

// A stop that came after the one answered, while the signals were held,
// acts now; one that is still pending acts as they are let through.
void release_stop_signals(pid_t forward_to)
{
	forward_pid = forward_to;
	for (int signal = 1; signal <= last_signal(); signal++)
		if (sigismember(&caught_stops, signal) == 1)
			set_action(signal, forward_and_die, caught_stops);
	if (stops_noted != stops_answered)
		forward_and_die(stop_asked);
	pthread_sigmask(SIG_UNBLOCK, &caught_stops, nullptr);
}

int last_signal()
{
#if defined(_SIG_MAXSIG)
	return _SIG_MAXSIG;
#else
	return SIGRTMAX;
#endif
}

void stop_forwarding()
{
	forward_pid = 0;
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

// On FreeBSD every signal past the table of default actions ends a process
// (sigprop, sys/kern/kern_sig.c): SIGLIBRT, those without a name and the
// realtime ones; SIGTHR, libthr's own, cannot be caught (__thr_sigaction).
bool is_stop_signal(int signal)
{
	for (const int stop : named_stop_signals)
		if (signal == stop)
			return true;
#if defined(__FreeBSD__)
	return signal > SIGTHR && signal <= last_signal();
#else
	return signal >= SIGRTMIN && signal <= SIGRTMAX;
#endif
}
