// The producer's status, taken once with waitpid and WNOHANG: after that
// its process id may be another's.
#include "signals/signals.h"

#include "run_end/run_end.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/wait.h>

namespace {

struct ProducerExit {
	pid_t pid;	  // 0 once ended, or where there is none
	const char *name; // as named after --; nullptr where there is none
	int status;	  // once ended, as waitpid gave it
	int wait_error;	  // why it could not be waited for, or 0
};

ProducerExit producer = {};

} // namespace

void watch_producer(pid_t pid, const char *name)
{
	producer = {pid, name, 0, 0};
}

bool producer_ended()
{
	int status;

	if (producer.pid == 0)
		return true;
	const pid_t ended = waitpid(producer.pid, &status, WNOHANG);

	if (ended == 0 || (ended == -1 && errno == EINTR))
		return false;
	producer.pid = 0;
	if (ended == -1)
		producer.wait_error = errno;
	else
		producer.status = status;
	return true;
}

void end_run_if_producer_failed()
{
	const int status = producer.status;

	if (producer.name == nullptr || producer.pid != 0)
		return;
	if (producer.wait_error != 0)
		fatal_system_error(message::producer_not_waited, producer.wait_error,
		    {producer.name});
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return;
	if (WIFSIGNALED(status))
		fatal_error(message::producer_killed, {producer.name,
		    std::to_string(WTERMSIG(status)), strsignal(WTERMSIG(status))});
	fatal_error(message::producer_exited, {producer.name,
	    std::to_string(WEXITSTATUS(status))});
}

// During the early end the producer is stopped by the program, and its
// end is only waited for.
void answer_producer_end()
{
	if (stops_held() || !child_end_noted())
		return;
	if (producer_ended())
		end_run_if_producer_failed();
}

pid_t producer_pid()
{
	return producer.pid;
}
