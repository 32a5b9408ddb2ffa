// The kernel's copy of a body from the input file into the output, which
// spares the program a read and a write: sendfile into a pipe, a socket or
// a device. Driven by the output's writes, which keep where the archive
// stands.
#pragma once

#include <cstddef>

#include <sys/types.h>

enum class KernelCopy {
	none,	  // the caller reads and writes
	sendfile, // into a pipe, a socket or a device
};

// Has the kernel move up to length bytes from standard input to standard
// output, how chosen for the output: the bytes moved, 0 at the input's
// end, -1 where it moved none and errno says why. Where the system has no
// such call errno is ENOSYS: the caller then reads instead.
ssize_t copy_in_kernel(KernelCopy how, std::size_t length);
