// System calls on standard input and output. Every call that a signal can
// interrupt or a descriptor cut short has its one loop here. The
// descriptors' flags are never changed, since other processes share them:
// a descriptor inherited with O_NONBLOCK is waited for in poll.
#include "system_calls.h"

#include "command_line.h"
#include "status_line.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if PSB_LINUX_CALLS
#include <sys/sendfile.h>
#endif

namespace {

bool ask_poll_first; // read_stdin_if_ready asks poll, not RWF_NOWAIT

bool wait_until_ready(std::span<struct pollfd> descriptors);
bool may_retry(int fd, short events);
std::size_t took_from_stdin(ssize_t got);
void write_all(std::span<const unsigned char> bytes, off_t at, const char *message);

} // namespace

EndFacts look_at_end(int fd)
{
	struct stat end;
	const int flags = fcntl(fd, F_GETFL);

	if (fstat(fd, &end) != 0)
		return {false, false, 0, 0, -1};
	return {S_ISREG(end.st_mode), flags != -1 && (flags & O_APPEND) != 0, end.st_dev,
	    end.st_ino, lseek(fd, 0, SEEK_CUR)};
}

std::optional<std::size_t> read_stdin(std::span<unsigned char> into)
{
	for (;;) {
		print_status_if_asked();
		const ssize_t got = read(STDIN_FILENO, into.data(), into.size());

		if (got >= 0)
			return took_from_stdin(got);
		if (!may_retry(STDIN_FILENO, POLLIN))
			return std::nullopt;
	}
}

// RWF_NOWAIT where the kernel takes it for this input, otherwise a poll
// that does not wait before the read.
std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into)
{
	struct pollfd ready = {STDIN_FILENO, POLLIN, 0};

#if PSB_LINUX_CALLS && defined(RWF_NOWAIT)
	if (!ask_poll_first) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0)
			return took_from_stdin(got);
		if (errno == EAGAIN || errno == EINTR)
			return not_ready;
		ask_poll_first = errno == EOPNOTSUPP || errno == EINVAL ||
		    errno == ENOSYS || errno == ESPIPE;
		if (!ask_poll_first)
			return std::nullopt;
	}
#endif
	if (poll(&ready, 1, 0) <= 0)
		return not_ready;
	return read_stdin(into);
}

void poll_before_ready_reads()
{
	ask_poll_first = true;
}

bool input_ready_before_output()
{
	struct pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};

	return wait_until_ready(ends) && ends[0].revents != 0;
}

ssize_t read_stdin_byte_at(off_t offset)
{
	unsigned char byte;

	return pread(STDIN_FILENO, &byte, 1, offset);
}

std::optional<FilePosition> stdin_position()
{
	struct stat input;
	const off_t offset = lseek(STDIN_FILENO, 0, SEEK_CUR);

	if (offset == -1 || fstat(STDIN_FILENO, &input) != 0)
		return std::nullopt;
	return FilePosition{offset, input.st_size};
}

off_t stdout_offset()
{
	return lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

void cut_stdout_back(off_t at)
{
	if (ftruncate(STDOUT_FILENO, at) == 0)
		static_cast<void>(lseek(STDOUT_FILENO, at, SEEK_SET));
}

void write_stdout(std::span<const unsigned char> bytes, const char *message)
{
	write_all(bytes, -1, message);
}

void write_stdout_at(std::span<const unsigned char> bytes, off_t at, const char *message)
{
	write_all(bytes, at, message);
}

#if PSB_LINUX_CALLS
std::size_t copy_stdin_to_stdout(std::size_t length, bool output_is_file)
{
	std::size_t moved = 0;

	while (moved < length) {
		print_status_if_asked();
		const std::size_t left = length - moved;
		const ssize_t got = output_is_file ?
		    copy_file_range(STDIN_FILENO, nullptr, STDOUT_FILENO, nullptr, left, 0) :
		    sendfile(STDOUT_FILENO, STDIN_FILENO, nullptr, left);

		if (got > 0)
			moved += took_from_stdin(got);
		else if (got == 0 || !may_retry(STDOUT_FILENO, POLLOUT))
			break;
	}
	return moved;
}
#else
std::size_t copy_stdin_to_stdout(std::size_t, bool)
{
	return 0;
}
#endif

namespace {

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
bool wait_until_ready(std::span<struct pollfd> descriptors)
{
	for (;;) {
		print_status_if_asked();
		if (poll(descriptors.data(), descriptors.size(), -1) != -1)
			return true;
		if (errno != EINTR)
			return false;
	}
}

// Tells whether a call on fd that failed with errno may be tried again:
// after a signal, or once a descriptor inherited with O_NONBLOCK is ready.
bool may_retry(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	return wait_until_ready({&ready, 1});
}

// Every byte taken from standard input is counted here.
std::size_t took_from_stdin(ssize_t got)
{
	const auto count = static_cast<std::size_t>(got);

	count_bytes_read(count);
	return count;
}

// The one write loop: at its offset, or at the offset at when it is not -1.
void write_all(std::span<const unsigned char> bytes, off_t at, const char *message)
{
	while (!bytes.empty()) {
		print_status_if_asked();
		const ssize_t written = at < 0 ?
		    write(STDOUT_FILENO, bytes.data(), bytes.size()) :
		    pwrite(STDOUT_FILENO, bytes.data(), bytes.size(), at);

		if (written > 0) {
			bytes = bytes.subspan(static_cast<std::size_t>(written));
			at = at < 0 ? at : at + written;
		} else if (written == 0 || !may_retry(STDOUT_FILENO, POLLOUT)) {
			fatal_error(message);
		}
	}
}

} // namespace
