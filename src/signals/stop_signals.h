// The signals that ask a run to stop, as the shell expects of a filter,
// the producer's end, and those the parent left ignored, which stay so for
// the producer too.
#pragma once

#include <signal.h>
#include <sys/types.h>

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

// The pure decision of this unit, pinned by its unit tests.

// Whether the run stops on signal when it comes: its default action ends
// the process, and it is none of SIGKILL and SIGSTOP, which cannot be
// caught, the status signals, SIGPIPE, after which no reader is left to
// see the archive, SIGXFSZ, which the program ignores, and the signals of
// a crash, after which nothing the program holds can be trusted.
bool is_stop_signal(int signal);
