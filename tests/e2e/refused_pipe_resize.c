/* fcntl refuses to resize a pipe, as it does for a user over the limit of
 * their pipes: loaded ahead of the C library by the tests and the
 * benchmark. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

int fcntl(int fd, int cmd, ...)
{
	static int (*real)(int, int, ...);
	va_list arguments;
	long argument;

	if (real == 0)
		real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
	va_start(arguments, cmd);
	argument = va_arg(arguments, long);
	va_end(arguments);
	if (cmd == F_SETPIPE_SZ) {
		errno = EPERM;
		return -1;
	}
	return real(fd, cmd, argument);
}
