// The producer named after --. It is started with fork and exec rather
// than posix_spawn, so that it gets exactly the signals the program's
// parent left: glibc's posix_spawn leaves its own two signals ignored in
// the child, and the program ignores SIGXFSZ and catches the stop signals
// for itself. A command that cannot be run is told through a pipe that
// the exec closes.
#include "producer/producer.h"

#include "signals/signals.h"
#include "run_end/run_end.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tries of ten milliseconds that a stopped producer is given to end.
constexpr int stopped_producer_grace = 500;

// A pipe of the program's own: the producer's, and the one that tells a
// failed exec. Both ends lie above the standard descriptors, so that one
// the program was started without is never taken by a pipe, to be written
// as the archive's output, and are closed on exec, so that no producer
// holds them. False, with errno, where the pipe cannot be made.
bool open_own_pipe(int ends[2])
{
	int low[2];

	if (pipe(low) != 0)
		return false;
	for (int end = 0; end < 2; end++) {
		ends[end] = fcntl(low[end], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
		close(low[end]);
	}
	if (ends[0] != -1 && ends[1] != -1)
		return true;
	for (int end = 0; end < 2; end++)
		if (ends[end] != -1)
			close(ends[end]);
	return false;
}

[[noreturn]] void run_in_child(char *const command[], int output, int report);
int exec_error(int report);
void reap_failed_exec(pid_t pid);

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
		fatal_system_error(message::producer_not_run, errno, {command[0]});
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
		if (pid > 0)
			reap_failed_exec(pid);
		close(output[0]);
		fatal_system_error(message::producer_not_run, error, {command[0]});
	}
	watch_producer(pid, command[0]);
	dup2(output[0], STDIN_FILENO);
	close(output[0]);
}

// A stop that comes meanwhile ends the run from the wait, with the producer
// still to be stopped; a status taken before is not waited for again.
void confirm_producer_succeeded()
{
	static_cast<void>(wait_for_producer(for_ever));
	end_run_if_producer_failed();
}

void stop_producer(int signal)
{
	if (producer_pid() == 0)
		return;
	close(STDIN_FILENO);
	static_cast<void>(kill(producer_pid(), signal));
}

void wait_for_stopped_producer()
{
	static_cast<void>(wait_for_producer(stopped_producer_grace));
	watch_producer(0, nullptr);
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

// A child that could not exec has told so and has only _exit left: the
// wait cannot outlast it, and answers no signal, so that the run ends
// with the reason the exec failed.
void reap_failed_exec(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
		continue;
}

} // namespace
