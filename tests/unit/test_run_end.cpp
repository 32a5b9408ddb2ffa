#include "run_end.h"

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

namespace {

struct FillCase {
	std::string name;
	const char *message;
	std::vector<std::string_view> shown;
	std::string line;
};

TEST(FillMessage, EachArgumentInTurnAndOnOneLine)
{
	const std::vector<FillCase> cases = {
	    {"no argument", message::read_failed, {}, "Could not read stdin."},
	    {"as given", message::chunk_size_unreadable, {"12abc"},
		"invalid chunk size '12abc': digits with an optional K, M, G, KB, MB or GB suffix."},
	    {"control bytes in octal", message::producer_not_run, {"a\nb\x7f\x01"},
		"Could not run a\\012b\\177\\001."},
	    {"bytes above 0x7f as they are", message::producer_not_run, {"d\xc3\xa9"},
		"Could not run d\xc3\xa9."},
	    {"arguments in turn, one holding %s", message::producer_exited, {"%s", "3"},
		"%s exited with status 3."},
	    {"three", message::producer_killed, {"pg_dump", "9", "Killed"},
		"pg_dump was killed by signal 9 (Killed)."},
	    {"more arguments than places", message::same_file, {"pg_dump"},
		"stdin and stdout are the same file."},
	};

	for (const FillCase &c : cases)
		EXPECT_EQ(fill_message(c.message, c.shown), c.line) << c.name;
}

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
