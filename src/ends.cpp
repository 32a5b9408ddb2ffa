// The two ends, looked at once. The descriptors' flags and positions are
// read, never changed, since other processes share them.
#include "ends.h"

#include "command_line.h"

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

EndFacts look_at_end(int fd, const char *message);
int socket_type(int fd, const struct stat &end);

} // namespace

EndFacts look_at_stdin()
{
	return look_at_end(STDIN_FILENO, read_failed);
}

EndFacts look_at_stdout()
{
	return look_at_end(STDOUT_FILENO, header_failed);
}

// An output that holds bytes past where it stands (opened read-write over
// a longer file) is written as a pipe is: nothing the program did not
// write may be cut off.
Ends choose_ends(const EndFacts &input, const EndFacts &output)
{
	const bool output_is_file = output.regular && !output.appends;

	return {input.regular && input.unit == InputUnit::byte_stream, output_is_file,
	    output_is_file && output.offset >= output.size};
}

bool same_file(const EndFacts &input, const EndFacts &output)
{
	if (input.block_device && output.block_device)
		return input.rdev == output.rdev;
	return input.regular && output.regular && input.device == output.device &&
	    input.inode == output.inode;
}

const char *refusal(const EndFacts &input, const EndFacts &output)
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

// A regular file always has its bytes ready, though RWF_NOWAIT may say
// otherwise while they are not cached, so it is asked poll; so is an input
// read only through the spare buffer, whose reads must take whole packets.
StdinReads plan_stdin_reads(const EndFacts &input)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	const bool through_spare = input.unit == InputUnit::packet_socket ||
	    input.unit == InputUnit::sequenced_packets || input.unit == InputUnit::direct_file;

	return {input.unit, input.regular || through_spare,
	    smallest_direct_read(input.unit, page), {spare_buffer(), 0, 0}};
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
// has an offset: a failure to say where is a failure of that end.
EndFacts look_at_end(int fd, const char *message)
{
	struct stat end;
	const int flags = fcntl(fd, F_GETFL);

	if (fstat(fd, &end) != 0)
		return {false, false, InputUnit::byte_stream, 0, 0, 0, 0};
	const bool regular = S_ISREG(end.st_mode);
	const bool direct = flags != -1 && (flags & direct_flag) != 0;
	const off_t offset = regular ? lseek(fd, 0, SEEK_CUR) : 0;

	if (offset == -1)
		fatal_system_error(message, errno);
	return {regular, flags != -1 && (flags & O_APPEND) != 0,
	    input_unit(end.st_mode & S_IFMT, socket_type(fd, end), direct), end.st_dev,
	    end.st_ino, offset, end.st_size, S_ISBLK(end.st_mode), end.st_rdev, direct,
	    isatty(fd) == 1};
}

// SO_TYPE of a socket; 0 for anything else.
int socket_type(int fd, const struct stat &end)
{
	int type = 0;
	socklen_t length = sizeof(type);

	if (!S_ISSOCK(end.st_mode) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
		return 0;
	return type;
}

} // namespace
