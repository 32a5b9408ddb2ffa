// Lines on standard error beside the archive: the status line, asked for
// or shown by --progress, and the one note a run may give before it
// begins. A thread of their own writes them, so that none ever holds the
// run.
#pragma once

// No line at all where standard error is the file, pipe or socket of the
// output (2>&1), which the line would corrupt.
void keep_status_off_output(bool errors_are_output);

// --progress: the line without a signal, from now on. Called before any
// other line, once standard error is known.
void show_progress(bool on_a_terminal);

// The run has come to its end: with --progress, one last line with the
// totals, or after a failure the newline that ends a line in place.
void end_progress(bool with_totals);

// The status line as it stands now, the way every line goes: dropped
// rather than wait.
void print_status_line();

// "<program>: <note>" with shown in place of its %s, the same way.
void print_note(const char *note, const char *shown);

// Before the process ends: gives a line on its way a moment, at most a
// tenth of a second, to reach standard error.
void let_lines_finish();
