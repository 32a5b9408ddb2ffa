// The kernel's copy. Into a pipe, a socket or a device, sendfile takes the
// input's pages without copying them. It calls on both standard input and
// output at once, the one call that does: the units of each own the rest.
#include "stdout/stdout.h"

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
