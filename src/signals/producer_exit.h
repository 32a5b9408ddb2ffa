// How the producer ended: looked at without waiting wherever the run waits,
// so that a producer that fails ends the run at once, even while a child
// of it still holds the pipe, and one that succeeds is not waited for
// again.
#pragma once

#include <sys/types.h>

// From now on pid, the command named name, is the producer.
void watch_producer(pid_t pid, const char *name);

// Takes the producer's status where it has ended, without waiting; true
// once it has ended, or cannot be waited for, or where there is none.
bool producer_ended();

// Ends the run where the producer, once ended, exited with a status other
// than 0, was killed, or could not be waited for.
void end_run_if_producer_failed();

// Where a child has ended since the last look and the early end has not
// begun: takes the producer's status, and ends the run if it failed.
void answer_producer_end();

// The producer's process; 0 where there is none or it has ended.
pid_t producer_pid();
