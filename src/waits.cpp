// Waits on standard input and output. A descriptor inherited with
// O_NONBLOCK keeps its flag, since other processes share it, and is waited
// for here; every wait first prints a status line that was asked for.
#include "waits.h"

#include "status_line.h"

#include <cerrno>
#include <span>

#include <unistd.h>

namespace {

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
bool wait_until_ready(std::span<struct pollfd> descriptors)
{
	for (;;) {
		print_status_if_asked();
		if (poll(descriptors.data(), descriptors.size(), -1) != -1)
			return true;
		if (errno != EINTR)
			return false;
	}
}

} // namespace

bool may_retry(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	return wait_until_ready({&ready, 1});
}

bool stdin_ready_now()
{
	struct pollfd ready = {STDIN_FILENO, POLLIN, 0};

	return poll(&ready, 1, 0) == 1;
}

bool stdin_ready_before_stdout()
{
	struct pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};

	return wait_until_ready(ends) && ends[0].revents != 0;
}

bool stdin_peer_gone()
{
#ifdef POLLRDHUP
	constexpr short gone = POLLRDHUP | POLLHUP;
#else
	constexpr short gone = POLLHUP;
#endif
	struct pollfd peer = {STDIN_FILENO, gone, 0};

	return poll(&peer, 1, 0) == 1 && (peer.revents & gone) != 0;
}
