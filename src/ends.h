// The two ends: what they are, looked at once before anything is read or
// written; the ways they allow the chunks; and where a regular file at
// either end stands.
#pragma once

#include <span>

#include <sys/types.h>

#include "packet_reads.h"
#include "system_calls.h"

// What fstat, fcntl, getsockopt, isatty and lseek tell of one end.
struct EndFacts {
	bool regular;	// a regular file
	bool appends;	// opened with O_APPEND
	InputUnit unit; // what a read of it must take at a time
	dev_t device;
	ino_t inode;
	off_t offset;		   // of a regular file, where the descriptor stands
	off_t size;		   // of a regular file
	bool block_device = false; // the device rdev
	dev_t rdev = 0;
	bool direct = false; // opened with O_DIRECT
	bool terminal = false;
};

// How the chunks may travel.
struct Ends {
	bool input_is_file;	       // its size tells what lies ahead
	bool output_is_file;	       // regular, not appending: the kernel may
				       // copy into it
	bool output_takes_header_back; // and at its end: a header may go out
				       // ahead and be rewritten, and an entry
				       // the input cannot complete be cut off
};

// Where a regular input file stands, and how long it says it is.
struct FilePosition {
	off_t offset;
	off_t size;
};

// A failed call on a regular file ends the run with the end's message.
EndFacts look_at_stdin();
EndFacts look_at_stdout();

Ends choose_ends(const EndFacts &input, const EndFacts &output);

// One regular file or block device at both ends, which would read back
// what is written.
bool same_file(const EndFacts &input, const EndFacts &output);

// Why the run must not start with these ends, or nullptr: a terminal, which
// an archive is never written onto, a file or device opened with O_DIRECT,
// and ends that would read back what is written.
const char *refusal(const EndFacts &input, const EndFacts &output);

StdinReads plan_stdin_reads(const EndFacts &input);

// Where the input file stands and its size; a failure ends the run.
FilePosition stdin_position();

// Where the output file stands; a failure ends the run.
off_t stdout_offset();

// Cuts the output file back to at and leaves it there.
void cut_stdout_back(off_t at);
