// The status line and standard error's lines: the counts and their text
// as dd gives them, and the thread that writes the lines beside the archive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <sys/uio.h>

#include "headers/headers.h"

// Byte counts as dd gives them: "1 byte", "512 bytes", and from 1000 on
// with the count in SI and binary units, "6442450944 bytes (6.4 GB, 6.0 GiB)".

// Long enough for the largest count.
using ByteCount = FixedText<64>;

// The status line, as dd prints it on SIGINFO: the counts it reports, the
// clock it reads and the text of the line. The thread that moves the data
// changes the counts; the writer of standard error's lines reads them.

// Called first of all: the seconds of the line count from here.
void start_status_clock();

void count_bytes_read(std::size_t count);
void count_entries_written(std::uint64_t count);

double seconds_since_start();

// The name errx puts ahead of its messages.
const char *program_name();

// The status line as it stands now, in line; the length of the whole line.
std::size_t form_status_line(std::span<char> line);

// Lines on standard error beside the archive: the status line, asked for
// or shown by --progress, the one note a run may give before it begins,
// and the message of a failure. A thread of their own writes all but the
// last, so that none ever holds the run.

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

// The pure decisions of this concern, pinned by its unit tests.

// "<program>: <n> bytes (<SI>, <binary>) read, <n> entries written, <s> s,
// <r> MB/s\n" in line, the count as dd gives it, cut to the line's size;
// the length of the whole line.
std::size_t format_status_line(std::span<char> line, const char *program,
    std::uint64_t bytes_read, std::uint64_t entries_written, double seconds);

ByteCount format_byte_count(std::uint64_t bytes);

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
