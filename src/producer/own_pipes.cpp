// Pipes of the program's own.
#include "producer/own_pipes.h"

#include <fcntl.h>
#include <unistd.h>

bool open_own_pipe(int ends[2])
{
	int low[2];

	if (pipe(low) != 0)
		return false;
	for (int end = 0; end < 2; end++) {
		ends[end] = fcntl(low[end], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
		close(low[end]);
	}
	if (ends[0] != -1 && ends[1] != -1)
		return true;
	for (int end = 0; end < 2; end++)
		if (ends[end] != -1)
			close(ends[end]);
	return false;
}
