// Every call that can wait, on standard input or output or for the
// producer, goes through here: the signals that came since the last try
// are answered first (a status line asked for, a stop, the producer's
// end); a call that a signal interrupted, or that a descriptor inherited
// with O_NONBLOCK could not take yet, is tried again; and every wait is one
// sleep in poll, or for the producer one nap that SIGCHLD cuts short.
#pragma once

#include <span>

#include <poll.h>
#include <sys/types.h>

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
