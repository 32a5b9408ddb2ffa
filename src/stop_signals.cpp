// The signals that stop a run, as the shell expects of a filter: each
// handler only notes the stop, which the data thread answers at its next
// try; a watcher wakes it from a call that waits; and once the archive is
// left unfinished, a further stop ends the process by its signal.
#include "stop_signals.h"

#include "own_pipes.h"
#include "run_end.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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

// The signal that wakes the data thread from a call that waits, where a
// stop came just before it: ignored by default, and so sent to nobody else.
constexpr int wake_signal = SIGURG;
// How soon after a stop the data thread is woken, and again while it has
// not answered.
constexpr std::timespec wake_after = {0, 2000000};

// The counts are read by the watcher as well as the data thread, and the
// handler changes them: lock-free atomics, which a handler may use.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

sigset_t parent_ignored;	 // what the parent left ignored
sigset_t caught_stops;		 // the stop signals noted here
std::atomic<int> stop_asked;	 // the last stop signal noted
std::atomic<int> stops_noted;	 // how many came
std::atomic<int> stops_answered; // of those, how many were thrown
std::atomic<bool> ending;	 // the early end is under way
volatile pid_t forward_pid;	 // the producer, once the archive is unfinished
int wake_pipe[2] = {-1, -1};	 // the handler tells the watcher through it
pthread_t data_thread;		 // which the watcher wakes

void note_stop(int signal)
{
	const char stop = 0;

	stop_asked = signal;
	stops_noted++;
	if (wake_pipe[1] != -1)
		static_cast<void>(write(wake_pipe[1], &stop, 1));
}

void do_nothing(int)
{
}

// A stop noted just before a call that waits, after the data thread last
// answered the signals, would wait with it: until more input came, or the
// producer ended. The watcher wakes the data thread from such a call, with
// a signal whose handler does nothing, until the stop is answered.
void *watch_stops(void *)
{
	for (;;) {
		char stop;

		if (read(wake_pipe[0], &stop, 1) != 1)
			continue;
		while (stops_noted != stops_answered && !ending) {
			nanosleep(&wake_after, nullptr);
			static_cast<void>(pthread_kill(data_thread, wake_signal));
		}
	}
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
	for (int signal = 1; signal <= last_signal(); signal++)
		if (ignored_now(signal))
			sigaddset(&parent_ignored, signal);
}

// The watcher blocks every signal, so that the stops reach the data thread
// and interrupt its calls; the write end of its pipe does not wait, so that
// a burst of signals never holds up the handler. Without it, a stop is
// answered at the next call all the same.
void start_watcher()
{
	pthread_t watcher;
	sigset_t all;
	sigset_t before;

	data_thread = pthread_self();
	if (!open_own_pipe(wake_pipe))
		return;
	static_cast<void>(fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK));
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &before);
	if (pthread_create(&watcher, nullptr, watch_stops, nullptr) == 0)
		pthread_detach(watcher);
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to stop at once.
void stop_on_signals()
{
	record_parent_ignored();
	sigemptyset(&caught_stops);
	for (int signal = 1; signal <= last_signal(); signal++)
		if (is_stop_signal(signal) && !left_ignored(signal))
			sigaddset(&caught_stops, signal);
	for (int signal = 1; signal <= last_signal(); signal++)
		if (sigismember(&caught_stops, signal) == 1)
			set_action(signal, note_stop, caught_stops);
	set_action(SIGXFSZ, SIG_IGN);
	set_action(SIGCHLD, SIG_DFL);
	set_action(wake_signal, do_nothing);
	start_watcher();
}

bool left_ignored(int signal)
{
	return sigismember(&parent_ignored, signal) == 1;
}

void stop_if_asked()
{
	const int noted = stops_noted;

	if (noted == stops_answered || ending)
		return;
	stops_answered = noted;
	throw EarlyEnd{stop_asked, {}};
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
