// The one rule for trying a call on standard input or output again: after
// a signal interrupted it, or once a descriptor inherited with O_NONBLOCK
// is ready; the one sleep in poll that every wait goes through; and the
// answer to the signals that came meanwhile, before every try.
#pragma once

#include <span>

#include <poll.h>

// Tells whether a call on fd that failed with errno may be tried again:
// after a signal, or once a descriptor inherited with O_NONBLOCK is ready
// for events.
bool may_retry(int fd, short events);

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
bool wait_until_ready(std::span<struct pollfd> descriptors);

// Prints the status line that a signal asked for since the last try, and
// ends the run that a signal asked to stop. Every call that can wait runs
// this before each try.
void answer_signals();
