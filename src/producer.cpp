// The producer named after --. It is started with fork and exec rather
// than posix_spawn, so that it gets exactly the signals the program's
// parent left: glibc's posix_spawn leaves its own two signals ignored in
// the child, and the program ignores SIGXFSZ and catches the stop signals
// for itself. A command that cannot be run is told through a pipe that
// the exec closes.
#include "producer.h"

#include "own_pipes.h"
#include "run_end.h"
#include "stop_signals.h"
#include "tries.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The producer, once started; 0 when there is none, or it has been waited
// for.
struct Producer {
	pid_t pid;
	const char *name; // as named after --
};

Producer producer = {};

// Tries of ten milliseconds that a stopped producer is given to end.
constexpr int stopped_producer_grace = 500;
// A wait that is not bounded.
constexpr int for_ever = 0;

[[noreturn]] void run_in_child(char *const command[], int output, int report);
int exec_error(int report);
bool wait_for(pid_t pid, int &status, int tries = for_ever);

} // namespace

// Every signal is held across the fork, so that none reaches the child
// before it has the actions the producer is to have.
void start_producer(char *const command[])
{
	int output[2];
	int report[2];
	sigset_t all;
	sigset_t before;

	if (!open_own_pipe(output) || !open_own_pipe(report))
		fatal_system_error(message::producer_not_run, {command[0]}, errno);
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &before);
	const pid_t pid = fork();
	if (pid == 0)
		run_in_child(command, output[1], report[1]);
	const int fork_error = errno;
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	close(output[1]);
	close(report[1]);
	const int error = pid == -1 ? fork_error : exec_error(report[0]);
	close(report[0]);
	if (error != 0) {
		int status;

		if (pid > 0)
			static_cast<void>(wait_for(pid, status));
		close(output[0]);
		fatal_system_error(message::producer_not_run, {command[0]}, error);
	}
	producer = {pid, command[0]};
	dup2(output[0], STDIN_FILENO);
	close(output[0]);
}

// A stop that comes meanwhile ends the run from the wait, with the producer
// still to be stopped.
void confirm_producer_succeeded()
{
	int status;

	if (producer.pid == 0)
		return;
	if (!wait_for(producer.pid, status))
		fatal_system_error(message::producer_not_waited, {producer.name}, errno);
	producer.pid = 0;
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return;
	if (WIFSIGNALED(status))
		fatal_error(message::producer_killed, {producer.name,
		    std::to_string(WTERMSIG(status)), strsignal(WTERMSIG(status))});
	fatal_error(message::producer_exited, {producer.name,
	    std::to_string(WEXITSTATUS(status))});
}

void stop_producer(int signal)
{
	if (producer.pid == 0)
		return;
	close(STDIN_FILENO);
	static_cast<void>(kill(producer.pid, signal));
}

void wait_for_stopped_producer()
{
	int status;

	if (producer.pid != 0)
		static_cast<void>(wait_for(producer.pid, status, stopped_producer_grace));
	producer.pid = 0;
}

pid_t producer_pid()
{
	return producer.pid;
}

namespace {

// Only calls that are safe after a fork: the program may have had threads.
void run_in_child(char *const command[], int output, int report)
{
	struct sigaction action = {};
	sigset_t none;

	for (int signal = 1; signal <= last_signal(); signal++) {
		action.sa_handler = left_ignored(signal) ? SIG_IGN : SIG_DFL;
		static_cast<void>(sigaction(signal, &action, nullptr));
	}
	sigemptyset(&none);
	pthread_sigmask(SIG_SETMASK, &none, nullptr);
	if (dup2(output, STDOUT_FILENO) != -1)
		execvp(command[0], command);
	const int error = errno;
	static_cast<void>(write(report, &error, sizeof(error)));
	_exit(127);
}

// The errno of a failed exec, or 0 where the exec closed the pipe.
int exec_error(int report)
{
	int error = 0;
	ssize_t got;

	while ((got = read(report, &error, sizeof(error))) == -1 && errno == EINTR)
		continue;
	return got == static_cast<ssize_t>(sizeof(error)) ? error : 0;
}

// The one wait for a child: the signals that come meanwhile are answered
// before each try. A bounded wait looks tries times, ten milliseconds
// apart, since waitpid has no timeout. False, with errno, where waitpid
// fails, or the bound has passed.
bool wait_for(pid_t pid, int &status, int tries)
{
	const std::timespec pause = {0, 10000000};

	for (int tried = 0;; tried++) {
		answer_signals();
		const pid_t ended = waitpid(pid, &status, tries == for_ever ? 0 : WNOHANG);

		if (ended == pid)
			return true;
		if (ended == -1 && errno != EINTR)
			return false;
		if (tries != for_ever && tried + 1 >= tries)
			return false;
		if (ended == 0)
			nanosleep(&pause, nullptr);
	}
}

} // namespace
