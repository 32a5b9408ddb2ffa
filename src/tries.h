// Every try of a call on standard input or output: the signals that came
// since the last are answered first (a status line asked for, a stop); a
// call that a signal interrupted, or that a descriptor inherited with
// O_NONBLOCK could not take yet, is tried again; and every wait is one
// sleep in poll.
#pragma once

#include <span>

#include <poll.h>

// Prints the status line that a signal asked for since the last try, and
// ends the run that a signal asked to stop. Every call that can wait runs
// this before each try.
void answer_signals();

// Tells whether a call on fd that failed with errno may be tried again:
// after a signal, or once a descriptor inherited with O_NONBLOCK is ready
// for events.
bool may_retry(int fd, short events);

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
bool wait_until_ready(std::span<struct pollfd> descriptors);

// What poll says of fd now, asked for events, without waiting: its revents,
// which hold POLLHUP and POLLERR whatever was asked; 0 for nothing.
short events_now(int fd, short events);
