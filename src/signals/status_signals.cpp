// The handler only sets a flag; the line it asks for is formed by the
// thread that moves the data, the next time it is about to wait.
#include "signals/signals.h"

#include "status/status.h"

#include <array>
#include <csignal>

namespace {

#ifdef SIGINFO
constexpr std::array status_signals = {SIGUSR1, SIGINFO};
#else
constexpr std::array status_signals = {SIGUSR1};
#endif

volatile std::sig_atomic_t status_asked; // set by the handler

void ask_for_status(int)
{
	status_asked = 1;
}

} // namespace

// Installed without SA_RESTART, so that a read or write waiting on a silent
// pipe returns to print the line at once.
void ask_for_status_on_signals()
{
	struct sigaction action = {};

	action.sa_handler = ask_for_status;
	sigemptyset(&action.sa_mask);
	for (const int signal : status_signals)
		if (!left_ignored(signal))
			static_cast<void>(sigaction(signal, &action, nullptr));
}

void print_status_if_asked()
{
	if (status_asked == 0)
		return;
	status_asked = 0;
	print_status_line();
}
