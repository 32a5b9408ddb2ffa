// Standard input as a regular file: where it stands, how long it says it
// is, whether a byte reads back, and the one rule for a file that shrinks,
// whatever the way and the chunk size.
#pragma once

#include <sys/types.h>

// The size the file was described with, the first it is seen to have.
void watch_stdin_size(off_t size);

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// Where the input file stands and its size; a failure ends the run, and so
// does a file found shorter than it was once seen to be.
FilePosition stdin_position();

// A one-byte read at offset, leaving the position alone: 1, 0 at the end
// of the file, -1 on an error.
ssize_t read_stdin_byte_at(off_t offset);

// A regular file has ended before the bytes that it was seen to hold:
// ends the run.
[[noreturn]] void fail_on_early_end();
