#include "signals/signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

namespace {

struct SignalCase {
	std::string name;
	int signal;
	bool stops;
};

TEST(IsStopSignal, EverySignalThatWouldEndTheRunButCrashesAndTheStatus)
{
	std::vector<SignalCase> cases = {
	    {"SIGTERM", SIGTERM, true},
	    {"SIGINT", SIGINT, true},
	    {"SIGHUP", SIGHUP, true},
	    {"SIGQUIT, ^\\", SIGQUIT, true},
	    {"SIGALRM", SIGALRM, true},
	    {"SIGUSR2", SIGUSR2, true},
	    {"SIGXCPU, a soft CPU limit", SIGXCPU, true},
	    {"SIGVTALRM", SIGVTALRM, true},
	    {"SIGPROF", SIGPROF, true},
	    {"the first realtime signal", SIGRTMIN, true},
	    {"the last realtime signal", SIGRTMAX, true},
	    {"SIGUSR1 asks for the status line", SIGUSR1, false},
	    {"SIGKILL cannot be caught", SIGKILL, false},
	    {"SIGSTOP cannot be caught", SIGSTOP, false},
	    {"SIGTSTP stops, not ends", SIGTSTP, false},
	    {"SIGCHLD is ignored by default", SIGCHLD, false},
	    {"SIGWINCH is ignored by default", SIGWINCH, false},
	    {"SIGPIPE: nobody is left to read", SIGPIPE, false},
	    {"SIGXFSZ, which is ignored", SIGXFSZ, false},
	    {"SIGSEGV, a crash", SIGSEGV, false},
	    {"SIGBUS, a crash", SIGBUS, false},
	    {"SIGABRT, a crash", SIGABRT, false},
	    {"SIGFPE, a crash", SIGFPE, false},
	    {"SIGILL, a crash", SIGILL, false},
	    {"SIGTRAP, a crash", SIGTRAP, false},
	    {"SIGSYS, a crash", SIGSYS, false},
	};
#ifdef SIGINFO
	cases.push_back({"SIGINFO asks for the status line", SIGINFO, false});
#endif
#if defined(__linux__)
	cases.push_back({"SIGIO ends a process on Linux", SIGIO, true});
	cases.push_back({"SIGPWR", SIGPWR, true});
#else
	cases.push_back({"SIGIO is ignored by default on the BSDs", SIGIO, false});
#endif

	for (const SignalCase &c : cases)
		EXPECT_EQ(is_stop_signal(c.signal), c.stops) << c.name;
}

} // namespace
