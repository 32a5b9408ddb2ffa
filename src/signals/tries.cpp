// Every try of a call that can wait. A descriptor inherited with O_NONBLOCK
// keeps its flag, since other processes share it, and is waited for here;
// every wait first answers the signals that came. The calls themselves are
// made with the signals deliverable and no SA_RESTART, so that a signal
// ends their sleep; a signal that lands between the last answer and the
// call's entry arms the nudge, which interrupts the call two milliseconds
// later (stop_signals).
#include "signals/signals.h"


#include <cerrno>
#include <ctime>

void answer_signals()
{
	stop_nudging();
	print_status_if_asked();
	stop_if_asked();
	answer_producer_end();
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

// waitpid has no timeout, and one that waits would take the producer's
// status where the answer must: a nap, which SIGCHLD or the nudge ends at
// once, between looks that do not wait.
bool wait_for_producer(int tries)
{
	constexpr std::timespec nap = {0, 10000000};

	for (int tried = 0;; tried++) {
		answer_signals();
		if (producer_ended())
			return true;
		if (tries != for_ever && tried + 1 >= tries)
			return false;
		nanosleep(&nap, nullptr);
	}
}
