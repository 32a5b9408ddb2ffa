// The kernel's copies of a body from the input file into the output, which
// spare the program a read and a write: sendfile into a pipe, a socket or a
// device, and splice through a pipe of the program's own into a file on
// XFS. Driven by the output's writes, which keep where the archive stands.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "descriptors.h"

enum class KernelCopy {
	none,	      // the caller reads and writes
	sendfile,     // into a pipe, a socket or a device
	through_pipe, // into a file on XFS
};

// What one copy did: the bytes it took from the input, -1 where it took
// none and errno says why, 0 at the input's end; and the bytes it put into
// the output, which fall short of those taken only where the output
// failed, for the reason in error (0 where the system gave none).
struct KernelCopied {
	ssize_t taken;
	std::size_t passed;
	int error;
};

// Has the kernel move up to length bytes from standard input to standard
// output, how chosen for the output. Where the system has no such call, or
// the pipe to go through cannot be had, nothing is taken and errno is
// ENOSYS: the caller then reads instead.
KernelCopied copy_in_kernel(KernelCopy how, std::size_t length);

// The pure decisions of this unit, pinned by its unit tests.

KernelCopy choose_kernel_copy(const Descriptor &output);
