// System calls on standard input and output. Every call that a signal can
// interrupt or a descriptor cut short has its one loop here. The
// descriptors' flags are never changed, since other processes share them:
// a descriptor inherited with O_NONBLOCK is waited for in poll.
#include "system_calls.h"

#include "command_line.h"
#include "status_line.h"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#if PSB_LINUX_CALLS
#include <sys/sendfile.h>
#endif

namespace {

std::optional<std::size_t> read_bytes(std::span<unsigned char> into);
std::optional<std::size_t> read_into_spare(StdinReads &reads);
std::optional<std::size_t> receive_packet(std::span<unsigned char> into, InputUnit unit);
bool peer_has_shut_down();
bool wait_until_ready(std::span<struct pollfd> descriptors);
bool may_retry(int fd, short events);
std::size_t took_from_stdin(ssize_t got);
void write_all(std::span<const unsigned char> bytes, off_t at, const char *message);

} // namespace

// Where a read may not ask for less than a whole packet, the chunk takes
// what it can of the last one read and the next read takes the rest.
std::optional<std::size_t> read_stdin(StdinReads &reads, std::span<unsigned char> into)
{
	if (carrying(reads.carry))
		return take_carried(reads.carry, into);
	if (into.size() >= reads.smallest_direct_read)
		return read_bytes(into);
	const std::optional<std::size_t> got = read_into_spare(reads);

	if (!got || *got == 0)
		return got;
	reads.carry.begin = 0;
	reads.carry.end = *got;
	return take_carried(reads.carry, into);
}

// RWF_NOWAIT where the kernel takes it for this input, otherwise a poll
// that does not wait before the read, as for a read into the spare buffer.
std::optional<std::size_t> read_stdin_if_ready(StdinReads &reads, std::span<unsigned char> into)
{
	struct pollfd ready = {STDIN_FILENO, POLLIN, 0};

	if (carrying(reads.carry))
		return take_carried(reads.carry, into);
#if PSB_LINUX_CALLS && defined(RWF_NOWAIT)
	if (!reads.poll_first && into.size() >= reads.smallest_direct_read) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0)
			return took_from_stdin(got);
		if (errno == EAGAIN || errno == EINTR)
			return not_ready;
		reads.poll_first = errno == EOPNOTSUPP || errno == EINVAL ||
		    errno == ENOSYS || errno == ESPIPE;
		if (!reads.poll_first)
			return std::nullopt;
	}
#endif
	if (poll(&ready, 1, 0) <= 0)
		return not_ready;
	return read_stdin(reads, into);
}

bool input_ready_before_output(const StdinReads &reads)
{
	struct pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};

	return carrying(reads.carry) || (wait_until_ready(ends) && ends[0].revents != 0);
}

ssize_t read_stdin_byte_at(off_t offset)
{
	unsigned char byte;

	return pread(STDIN_FILENO, &byte, 1, offset);
}

void write_stdout(std::span<const unsigned char> bytes, const char *message)
{
	write_all(bytes, -1, message);
}

void write_stdout_at(std::span<const unsigned char> bytes, off_t at, const char *message)
{
	write_all(bytes, at, message);
}

// After EINTR the descriptor is closed on Linux and the BSDs, and a second
// close could close another.
void close_stdout(const char *message)
{
	if (close(STDOUT_FILENO) != 0 && errno != EINTR)
		fatal_system_error(message, errno);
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

std::optional<std::size_t> read_bytes(std::span<unsigned char> into)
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

// One whole packet, or as many whole blocks as the spare buffer holds.
// A file opened with O_DIRECT refuses a read at an offset that is not a
// whole number of blocks, as where a shell left it after reading a line.
std::optional<std::size_t> read_into_spare(StdinReads &reads)
{
	if (reads.unit == InputUnit::packet_socket || reads.unit == InputUnit::sequenced_packets)
		return receive_packet(reads.carry.spare, reads.unit);
	const std::optional<std::size_t> got = read_bytes(reads.carry.spare);

	if (!got && reads.unit == InputUnit::direct_file && errno == EINVAL)
		fatal_system_error("Could not read stdin opened with O_DIRECT at this offset.", errno);
	return got;
}

// recvmsg says when a datagram was larger than the room given, which read
// would not: its end would be lost. An empty sequenced packet is read past
// while its peer is still there to send more.
std::optional<std::size_t> receive_packet(std::span<unsigned char> into, InputUnit unit)
{
	for (;;) {
		struct iovec piece = {into.data(), into.size()};
		struct msghdr message = {};

		message.msg_iov = &piece;
		message.msg_iovlen = 1;
		print_status_if_asked();
		const ssize_t got = recvmsg(STDIN_FILENO, &message, 0);

		if (got >= 0 && (message.msg_flags & MSG_TRUNC) != 0)
			fatal_error("Could not read a stdin packet of more than 65536 bytes.");
		if (got > 0 || (got == 0 && (unit != InputUnit::sequenced_packets || peer_has_shut_down())))
			return took_from_stdin(got);
		if (got < 0 && !may_retry(STDIN_FILENO, POLLIN))
			return std::nullopt;
	}
}

// The peer of a sequenced-packet socket has shut down, and nothing is
// queued behind the empty read: the end of the input.
bool peer_has_shut_down()
{
#ifdef POLLRDHUP
	constexpr short gone = POLLRDHUP | POLLHUP;
#else
	constexpr short gone = POLLHUP;
#endif
	struct pollfd peer = {STDIN_FILENO, gone, 0};
	int queued = 0;

	if (poll(&peer, 1, 0) != 1 || (peer.revents & gone) == 0)
		return false;
	return ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued == 0;
}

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
		} else if (written == 0) {
			fatal_error(message);
		} else if (!may_retry(STDOUT_FILENO, POLLOUT)) {
			fatal_system_error(message, errno);
		}
	}
}

} // namespace
