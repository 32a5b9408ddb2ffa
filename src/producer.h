// The producer named after --: a command run by the program, whose output
// is the program's input, and whose failure is the run's.
#pragma once

// Runs command (a program found through PATH, then its arguments, ended by
// nullptr) in environment, with its standard output a pipe that becomes the
// program's standard input; its standard input and error are the
// program's own. A command that cannot be started ends the run.
void start_producer(char *const command[], char *const environment[]);

// The input has ended: waits for the producer, if there is one, and ends
// the run with its status when it did not exit with 0.
void confirm_producer_succeeded();

// The run stops on signal: the producer gets it too, and is waited for.
void stop_producer(int signal);
