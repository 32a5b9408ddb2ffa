// What poll says of a descriptor now, without waiting: the look that
// standard input's reads and standard error's writer take. It stands below
// the waits, which answer the status signals and so stand above the
// writer of standard error.
#pragma once

#include <poll.h>

// The revents of fd, asked for events, which hold POLLHUP and POLLERR
// whatever was asked; 0 for nothing.
inline short events_now(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	return poll(&ready, 1, 0) == 1 ? ready.revents : 0;
}
