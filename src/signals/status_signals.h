// The signals that ask for the status line: SIGUSR1, and SIGINFO (^T on a
// BSD terminal) where there is one.
#pragma once

// A signal the parent left ignored stays ignored. Called first of all, so
// that a signal at start-up cannot end the run, just after
// stop_on_signals, which records what the parent left ignored.
void ask_for_status_on_signals();

// Prints the line once for all the signals since the last one; every call
// that can wait has it run before each try, through answer_signals.
void print_status_if_asked();
