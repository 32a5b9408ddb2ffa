// The signals and the waits: the stop signals and the producer's end,
// the status signals, how the producer ended, and every try of a call that
// can wait, which answers them.
#pragma once

#include <span>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

// The signals that ask a run to stop, as the shell expects of a filter,
// the producer's end, and those the parent left ignored, which stay so for
// the producer too.

// Records which signals the parent left ignored, for the producer, and
// has every signal whose default action ends the process only note that
// the run is to stop, unless the parent left it ignored; ignores SIGXFSZ,
// so that a file grown past its limit fails with its reason, and has
// SIGCHLD noted too, even where the parent left it ignored, so that the
// producer is never reaped unseen. Each note arms a nudge that interrupts
// the data thread's calls that wait until stop_nudging. The status
// signals, SIGPIPE and the signals of a crash keep their own actions.
// Called first of all.
void stop_on_signals();

// Disarms the nudge; every try calls it before it reads the notes.
void stop_nudging();

// The highest signal number: FreeBSD's go past its realtime ones.
int last_signal();

// Whether the parent left signal ignored when the program started.
bool left_ignored(int signal);

// Ends a run that a signal asked to stop, unless the early end is under
// way: throws EarlyEnd for that signal.
void stop_if_asked();

// Whether a child has ended since the last call said so.
bool child_end_noted();

// Whether the early end has begun.
bool stops_held();

// The early end has begun: further stop signals wait until release, a
// reader of either output that has gone only fails a write, and no
// further EarlyEnd is thrown.
void hold_stop_signals();

// The archive is left unfinished: a stop signal that came since the run
// was asked to stop, or that comes from now on, ends the run at once by
// that signal, forwarded first to forward_to unless it is 0.
void release_stop_signals(pid_t forward_to);

// The producer has been waited for: its process id may be another's now.
void stop_forwarding();

// Ends the process by signal, so that the parent sees it.
[[noreturn]] void die_by(int signal);

// The signals that ask for the status line: SIGUSR1, and SIGINFO (^T on a
// BSD terminal) where there is one.

// A signal the parent left ignored stays ignored. Called first of all, so
// that a signal at start-up cannot end the run, just after
// stop_on_signals, which records what the parent left ignored.
void ask_for_status_on_signals();

// Prints the line once for all the signals since the last one; every call
// that can wait has it run before each try, through answer_signals.
void print_status_if_asked();

// How the producer ended: looked at without waiting wherever the run waits,
// so that a producer that fails ends the run at once, even while a child
// of it still holds the pipe, and one that succeeds is not waited for
// again.

// From now on pid, the command named name, is the producer.
void watch_producer(pid_t pid, const char *name);

// Takes the producer's status where it has ended, without waiting; true
// once it has ended, or cannot be waited for, or where there is none.
bool producer_ended();

// Ends the run where the producer, once ended, exited with a status other
// than 0, was killed, or could not be waited for.
void end_run_if_producer_failed();

// Where a child has ended since the last look and the early end has not
// begun: takes the producer's status, and ends the run if it failed.
void answer_producer_end();

// The producer's process; 0 where there is none or it has ended.
pid_t producer_pid();

// Every call that can wait, on standard input or output or for the
// producer, goes through here: the signals that came since the last try
// are answered first (a status line asked for, a stop, the producer's
// end); a call that a signal interrupted, or that a descriptor inherited
// with O_NONBLOCK could not take yet, is tried again; and every wait is one
// sleep in poll, or for the producer one nap that SIGCHLD cuts short.

// Prints the status line that a signal asked for since the last try, ends
// the run that a signal asked to stop, and the run whose producer has
// failed. Every try runs it first.
void answer_signals();

// Tells whether a call on fd that failed with errno may be tried again:
// after a signal, or once a descriptor inherited with O_NONBLOCK is ready
// for events.
bool may_retry(int fd, short events);

// Makes call, a read or write of fd for events that returns a count, until
// it gives a count or fails for good (-1, with errno).
template <typename Call> ssize_t try_until_done(int fd, short events, Call call)
{
	for (;;) {
		answer_signals();
		const ssize_t got = call();

		if (got >= 0 || !may_retry(fd, events))
			return got;
	}
}

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
bool wait_until_ready(std::span<struct pollfd> descriptors);

// A wait for the producer without a bound.
inline constexpr int for_ever = 0;

// Waits until the producer has ended, for tries of ten milliseconds at
// most, or for_ever; false where the bound has passed.
bool wait_for_producer(int tries);

// The pure decision of this concern, pinned by its unit tests.

// Whether the run stops on signal when it comes: its default action ends
// the process, and it is none of SIGKILL and SIGSTOP, which cannot be
// caught, the status signals, SIGPIPE, after which no reader is left to
// see the archive, SIGXFSZ, which the program ignores, and the signals of
// a crash, after which nothing the program holds can be trusted.
bool is_stop_signal(int signal);
