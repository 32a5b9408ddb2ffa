// Waits on standard input and output: every poll of descriptors 0 and 1,
// and the one rule for retrying a call that a signal interrupted or a
// non-blocking descriptor refused.
#pragma once

#include <poll.h>

// Tells whether a call on fd that failed with errno may be tried again:
// after a signal, or once a descriptor inherited with O_NONBLOCK is ready
// for events.
bool may_retry(int fd, short events);

// Standard input has bytes, or its end, to read at once.
bool stdin_ready_now();

// Waits until the input has bytes or the output can take some; true when
// the input has.
bool stdin_ready_before_stdout();

// The peer of a socket at standard input has shut down its sending side.
bool stdin_peer_gone();
