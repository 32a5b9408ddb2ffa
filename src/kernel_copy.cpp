// The kernel's copy. Into a pipe, a socket or a device, sendfile takes the
// input's pages without copying them. Into a regular file none is made:
// the way between two files writes whole megabytes of the output, and the
// benchmark finds the kernel's own copies between files (copy_file_range,
// splice through a pipe) slower to the offsets of the bodies.
#include "kernel_copy.h"

#include "platform.h"

#include <cerrno>

#include <unistd.h>

#if PSB_SENDFILE
#include <sys/sendfile.h>
#endif

ssize_t copy_in_kernel(KernelCopy how, std::size_t length)
{
#if PSB_SENDFILE
	if (how == KernelCopy::sendfile)
		return sendfile(STDOUT_FILENO, STDIN_FILENO, nullptr, length);
#endif
	static_cast<void>(how);
	static_cast<void>(length);
	errno = ENOSYS;
	return -1;
}

KernelCopy choose_kernel_copy(const Descriptor &output)
{
	return PSB_SENDFILE && !is_regular(output) ? KernelCopy::sendfile : KernelCopy::none;
}
