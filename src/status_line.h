// Status line: the signals that ask for it, the counts it reports and the
// line itself, as dd prints on SIGINFO; and the one note a run may give
// before it begins. Neither ever holds the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <signal.h>
#include <sys/types.h>

// Starts the clock and has SIGUSR1, and SIGINFO where there is one, ask for
// a line; a signal the parent left ignored stays ignored. Called first of
// all, so that a signal at start-up cannot end the run.
void ask_for_status_on_signals();

// No line at all where standard error is the file, pipe or socket of the
// output (2>&1), which the line would corrupt.
void keep_status_off_output(bool errors_are_output);

// How --progress shows the status line.
enum class ProgressShown {
	off,
	in_place,  // rewritten about once a second, on a terminal
	in_a_log,  // a whole line every few seconds, anywhere else
};

// --progress: the line without a signal, from now on. Called before any
// other line, once standard error is known.
void show_progress(bool on_a_terminal);

// The run has come to its end: with --progress, one last line with the
// totals, or after a failure the newline that ends a line in place.
void end_progress(bool with_totals);

// Prints the line once for all the signals since the last one; every call
// that can wait has it run before each try, through answer_signals.
void print_status_if_asked();

// "<program>: <note>" with shown in place of its %s, the way the status
// line goes: dropped rather than wait.
void print_note(const char *note, const char *shown);

// Before the process ends: gives a line on its way a moment, at most a
// tenth of a second, to reach standard error.
void let_lines_finish();

void count_bytes_read(std::size_t count);
void count_entries_written(std::uint64_t count);

// The pure decisions of this unit, pinned by its unit tests.

// "<program>: <n> bytes (<SI>, <binary>) read, <n> entries written, <s> s,
// <r> MB/s\n" in line, the count as dd gives it, cut to the line's size;
// the length of the whole line.
std::size_t format_status_line(std::span<char> line, const char *program,
    std::uint64_t bytes_read, std::uint64_t entries_written, double seconds);
