// Lines on standard error beside the archive: the status line, asked for
// or shown by --progress, the one note a run may give before it begins,
// and the message of a failure. A thread of their own writes all but the
// last, so that none ever holds the run.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include <sys/uio.h>

// No line at all, not even a failure's message, where standard error is
// the file, pipe or socket of the output (2>&1, or nohup started from a
// terminal), as the run's plan says: a byte there would land in the
// archive, and after a failure could complete the entry the archive was
// left inside.
void keep_lines_off_output(bool silent);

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

// The run's last line, a failure's message or what a stop could not do,
// written as warnx writes it, unless lines are kept off the output: there
// the status alone tells. Nothing for an empty line.
void print_last_line(const std::string &line);

// The pure decisions of this unit, pinned by its unit tests.

// A line formed of length bytes in line, as snprintf gives it, cut to its
// room with its newline kept at its end; its length.
std::size_t fit_to_room(std::span<char> line, std::size_t length);

// The one write of a line handed over, where a line in place of open bytes
// still waits for its newline (0: none); nothing for a bare newline that
// finds no line to end.
std::array<struct iovec, 4> parts_of_handed_line(std::span<const char> line, std::size_t open);

// The one write of a line in place, text without its newline, over one of
// open bytes: the rest of a longer one blanked.
std::array<struct iovec, 3> parts_of_line_in_place(std::span<const char> text, std::size_t open);
