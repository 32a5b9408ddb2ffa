// Every try of a call on standard input or output. A descriptor inherited
// with O_NONBLOCK keeps its flag, since other processes share it, and is
// waited for here; every wait first answers the signals that came.
#include "tries.h"

#include "status_signals.h"
#include "stop_signals.h"

#include <cerrno>

void answer_signals()
{
	print_status_if_asked();
	stop_if_asked();
}

bool may_retry(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	return wait_until_ready({&ready, 1});
}

bool wait_until_ready(std::span<struct pollfd> descriptors)
{
	for (;;) {
		answer_signals();
		if (poll(descriptors.data(), descriptors.size(), -1) != -1)
			return true;
		if (errno != EINTR)
			return false;
	}
}

short events_now(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	return poll(&ready, 1, 0) == 1 ? ready.revents : 0;
}
