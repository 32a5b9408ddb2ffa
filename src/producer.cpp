// The producer named after --. It does not inherit the program's own
// signal handling: the program ignores SIGXFSZ, and a parent may have left
// SIGPIPE ignored, which would turn a producer that has lost its reader
// into one that writes on and fails with EPIPE.
#include "producer.h"

#include "run_end.h"
#include "waits.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

int wait_for_producer();
void set_spawn_signals(posix_spawnattr_t &attributes);

} // namespace

void start_producer(char *const command[], char *const environment[])
{
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attributes;
	int ends[2];
	pid_t pid;

	if (pipe(ends) != 0)
		fatal_system_error(message::producer_not_run, {command[0]}, errno);
	static_cast<void>(fcntl(ends[0], F_SETFD, FD_CLOEXEC));
	static_cast<void>(fcntl(ends[1], F_SETFD, FD_CLOEXEC));
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
	posix_spawnattr_init(&attributes);
	set_spawn_signals(attributes);
	const int error = posix_spawnp(&pid, command[0], &actions, &attributes, command,
	    environment);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	close(ends[1]);
	if (error != 0)
		fatal_system_error(message::producer_not_run, {command[0]}, error);
	producer = {pid, command[0]};
	if (ends[0] != STDIN_FILENO) {
		dup2(ends[0], STDIN_FILENO);
		close(ends[0]);
	}
}

void confirm_producer_succeeded()
{
	if (producer.pid == 0)
		return;
	const int status = wait_for_producer();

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
	static_cast<void>(kill(producer.pid, signal));
	static_cast<void>(wait_for_producer());
}

namespace {

// Its status; a stop signal that comes meanwhile is answered.
int wait_for_producer()
{
	int status = 0;

	while (waitpid(producer.pid, &status, 0) == -1 && errno == EINTR)
		answer_signals();
	producer.pid = 0;
	return status;
}

// Every signal unblocked, and those the program ignores at its default.
void set_spawn_signals(posix_spawnattr_t &attributes)
{
	sigset_t none;
	sigset_t ignored;

	sigemptyset(&none);
	sigemptyset(&ignored);
	sigaddset(&ignored, SIGPIPE);
	sigaddset(&ignored, SIGXFSZ);
	posix_spawnattr_setsigmask(&attributes, &none);
	posix_spawnattr_setsigdefault(&attributes, &ignored);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace
