// The status line, as dd prints it on SIGINFO: the counts it reports, the
// clock it reads and the text of the line. The thread that moves the data
// changes the counts; the writer of standard error's lines reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Called first of all: the seconds of the line count from here.
void start_status_clock();

void count_bytes_read(std::size_t count);
void count_entries_written(std::uint64_t count);

double seconds_since_start();

// The name errx puts ahead of its messages.
const char *program_name();

// The status line as it stands now, in line; the length of the whole line.
std::size_t form_status_line(std::span<char> line);

// The pure decision of this unit, pinned by its unit tests.

// "<program>: <n> bytes (<SI>, <binary>) read, <n> entries written, <s> s,
// <r> MB/s\n" in line, the count as dd gives it, cut to the line's size;
// the length of the whole line.
std::size_t format_status_line(std::span<char> line, const char *program,
    std::uint64_t bytes_read, std::uint64_t entries_written, double seconds);
