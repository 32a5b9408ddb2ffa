// Standard input and output as descriptors. Their flags are read, never
// changed, since other processes share them; a pipe is only ever widened,
// which its other end cannot tell but by its speed.
#include "descriptors.h"

#include "command_line.h"
#include "platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#ifdef O_DIRECT
constexpr int direct_flag = O_DIRECT;
#else
constexpr int direct_flag = 0;
#endif

constexpr const char *read_failed = "Could not read stdin.";
constexpr const char *header_failed = "Could not write TAR entry header.";

Descriptor describe(int fd, const char *message);
int socket_type(int fd, const struct stat &status);
void widen_pipe(int fd);

} // namespace

Descriptor describe_stdin()
{
	return describe(STDIN_FILENO, read_failed);
}

Descriptor describe_stdout()
{
	return describe(STDOUT_FILENO, header_failed);
}

// Small chunks go in batches even from or into a file, since a kernel copy
// and a head for each would cost more than the bytes. An output that holds
// bytes past where it stands (opened read-write over a longer file) is
// written as a pipe is: nothing the program did not write may be cut off.
Ways choose_ways(const Descriptor &input, const Descriptor &output, std::size_t chunk_size)
{
	const bool copy_from_file = input.regular && input.unit == InputUnit::byte_stream;
	const bool copy_into_file = output.regular && !output.appends;
	const std::size_t limit = !copy_from_file ? batch_limit :
	    copy_into_file ? batch_limit_file_to_file : batch_limit_file_to_pipe;
	const bool small = chunk_size < limit;

	return {!small && copy_from_file, small,
	    !small && copy_into_file && output.offset >= output.size, copy_into_file};
}

bool same_file(const Descriptor &input, const Descriptor &output)
{
	if (input.block_device && output.block_device)
		return input.rdev == output.rdev;
	return input.regular && output.regular && input.device == output.device &&
	    input.inode == output.inode;
}

const char *refusal(const Descriptor &input, const Descriptor &output)
{
	if (output.terminal)
		return "refusing to write the archive to a terminal.";
	// Such a file takes only whole aligned blocks, and headers and bodies
	// are neither.
	if (output.direct && (output.regular || output.block_device))
		return "refusing to write the archive to stdout opened with O_DIRECT.";
	if (same_file(input, output))
		return "stdin and stdout are the same file.";
	return nullptr;
}

void widen_pipes(const Descriptor &input, const Descriptor &output)
{
	if (input.pipe)
		widen_pipe(STDIN_FILENO);
	if (output.pipe)
		widen_pipe(STDOUT_FILENO);
}

FilePosition stdin_position()
{
	struct stat input;
	const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);

	if (offset == -1 || fstat(STDIN_FILENO, &input) != 0)
		fatal_system_error(read_failed, errno);
	return {offset, input.st_size};
}

off_t stdout_offset()
{
	const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);

	if (offset == -1)
		fatal_system_error(header_failed, errno);
	return offset;
}

void cut_stdout_back(off_t at)
{
	if (ftruncate(STDOUT_FILENO, at) == 0)
		static_cast<void>(lseek(STDOUT_FILENO, at, SEEK_SET));
}

namespace {

// A descriptor that fstat cannot describe is taken for a stream, whose
// first read or write then fails with its message. A regular file always
// has an offset: a failure to say where is a failure of that descriptor.
Descriptor describe(int fd, const char *message)
{
	struct stat status;
	const int flags = fcntl(fd, F_GETFL);

	if (fstat(fd, &status) != 0)
		return {false, false, InputUnit::byte_stream, 0, 0, 0, 0};
	const bool regular = S_ISREG(status.st_mode);
	const bool direct = flags != -1 && (flags & direct_flag) != 0;
	const off_t offset = regular ? lseek(fd, 0, SEEK_CUR) : 0;

	if (offset == -1)
		fatal_system_error(message, errno);
	return {regular, flags != -1 && (flags & O_APPEND) != 0,
	    input_unit(status.st_mode & S_IFMT, socket_type(fd, status), direct),
	    status.st_dev, status.st_ino, offset, status.st_size, S_ISBLK(status.st_mode),
	    status.st_rdev, direct, isatty(fd) == 1, S_ISFIFO(status.st_mode)};
}

// SO_TYPE of a socket; 0 for anything else.
int socket_type(int fd, const struct stat &status)
{
	int type = 0;
	socklen_t length = sizeof(type);

	if (!S_ISSOCK(status.st_mode) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
		return 0;
	return type;
}

void widen_pipe(int fd)
{
#if PSB_LINUX_CALLS
	const int width = fcntl(fd, F_GETPIPE_SZ);

	if (width != -1 && width < wide_pipe)
		static_cast<void>(fcntl(fd, F_SETPIPE_SZ, wide_pipe));
#else
	static_cast<void>(fd);
#endif
}

} // namespace
