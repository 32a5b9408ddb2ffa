// The producer named after --: a command run by the program, whose output
// is the program's input, and whose failure is the run's.
#pragma once

// Runs command (a program found through PATH, then its arguments, ended by
// nullptr), with its standard output a pipe that becomes the program's
// standard input; its standard input and error are the program's own, and
// its signals as the program's parent left them. A command that cannot be
// started ends the run.
void start_producer(char *const command[]);

// The input has ended: waits for the producer, if there is one and its
// end has not been seen yet, and ends the run with its status when it did
// not exit with 0.
void confirm_producer_succeeded();

// The run ends early: the program reads no more of the producer's pipe
// and closes it, so that a producer writing on its way out ends rather
// than wait, and the producer gets signal.
void stop_producer(int signal);

// After stop_producer, once the archive is left unfinished: waits for the
// producer to end, five seconds at most; one that ignores its signal is
// left running rather than hold the run, and forgotten.
void wait_for_stopped_producer();
