// Standard input as a regular file. A file that is found shorter than it
// was once seen to be has lost bytes that the archive may have promised, or
// already holds: the run fails rather than end there. A file whose size
// says nothing of its length (those of /proc) is never seen with a size to
// lose.
#include "stdin/stdin.h"

#include "run_end/run_end.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

off_t largest_size; // that the input file was seen to have

} // namespace

void watch_stdin_size(off_t size)
{
	largest_size = size;
}

FilePosition stdin_position()
{
	struct stat input;
	const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);

	if (offset == -1 || fstat(STDIN_FILENO, &input) != 0)
		fatal_system_error(message::read_failed, errno);
	if (input.st_size < largest_size)
		fail_on_early_end();
	largest_size = input.st_size;
	return {offset, input.st_size};
}

ssize_t read_stdin_byte_at(off_t offset)
{
	unsigned char byte;

	return pread(STDIN_FILENO, &byte, 1, offset);
}

void fail_on_early_end()
{
	fatal_error(message::input_shrank);
}
