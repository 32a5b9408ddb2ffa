// Reads of standard input. The descriptor's flags are never changed, since
// other processes share it: a descriptor inherited with O_NONBLOCK is
// waited for in poll, and a read that must not wait asks RWF_NOWAIT of the
// kernel, or poll first. An input that drops what a read does not take is
// read a whole packet, or a run of whole blocks, at a time into the spare
// buffer; the chunks take from it in turn, in as many pieces as their
// boundaries cut it into.
#include "stdin/stdin.h"

#include "platform.h"
#include "run_end/run_end.h"
#include "status/status.h"
#include "events_now.h"
#include "signals/signals.h"

#include <array>
#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// How standard input is read, and what its spare buffer still carries.
struct StdinReads {
	ReadPlan plan;
	Carry carry;
};

alignas(spare_alignment) std::array<unsigned char, spare_size> spare; // off the small stack
StdinReads reads = {{InputUnit::byte_stream, false, 0, spare_size, false, 0},
    {spare, 0, 0}}; // as planned

#if PSB_RWF_NOWAIT && defined(RWF_NOWAIT)
bool answers_would_wait(int fd);
#endif
std::optional<std::size_t> read_bytes(std::span<unsigned char> into);
std::optional<std::size_t> read_into_spare();
std::optional<std::size_t> receive_packet(std::span<unsigned char> into);
bool sequenced_packets_ended();
bool stdin_ready_now();
bool stdin_peer_gone();

} // namespace

void plan_stdin_reads(const ReadPlan &plan)
{
	reads.plan = plan;
	if (plan.regular)
		watch_stdin_size(plan.size);
}

// Where a read may not ask for less than a whole packet, the chunk takes
// what it can of the last one read and the next read takes the rest.
std::optional<std::size_t> read_stdin(std::span<unsigned char> into)
{
	if (carrying(reads.carry))
		return take_carried(reads.carry, into);
	if (into.size() >= reads.plan.smallest_direct_read)
		return read_bytes(into);
	const std::optional<std::size_t> got = read_into_spare();

	if (!got || *got == 0)
		return got;
	reads.carry.begin = 0;
	reads.carry.end = *got;
	return take_carried(reads.carry, into);
}

std::optional<std::size_t> read_stdin_if_ready(std::span<unsigned char> into)
{
	if (carrying(reads.carry))
		return take_carried(reads.carry, into);
#if PSB_RWF_NOWAIT && defined(RWF_NOWAIT)
	if (!reads.plan.poll_first && into.size() >= reads.plan.smallest_direct_read) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0) {
			count_bytes_read(static_cast<std::size_t>(got));
			return static_cast<std::size_t>(got);
		}
		if (errno == EAGAIN || errno == EINTR)
			return not_ready;
		// A pipe opened by its path (/dev/stdin, bash's <(...)) refuses
		// the flag, and fstat cannot tell it from pipe(2)'s: fifo_open
		// does not set FMODE_NOWAIT, create_pipe_files does (fs/pipe.c).
		// poll then tells instead.
		if (errno != EOPNOTSUPP)
			return std::nullopt;
	}
#endif
	if (!stdin_ready_now())
		return not_ready;
	return read_stdin(into);
}

// An empty pipe or socket that takes the flag answers EAGAIN; one that
// does not, or a kernel without the flag or the call, refuses the read.
// Nothing is read, and the descriptors are gone before any other is made.
NowaitReads nowait_reads_offered()
{
	NowaitReads offered = {false, 0, false};
#if PSB_RWF_NOWAIT && defined(RWF_NOWAIT)
	int ends[2];
	struct stat pipe_status;

	if (pipe(ends) == 0) {
		offered.pipes = answers_would_wait(ends[0]) && fstat(ends[0], &pipe_status) == 0;
		offered.pipe_device = offered.pipes ? pipe_status.st_dev : 0;
		close(ends[0]);
		close(ends[1]);
	}
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
		offered.sockets = answers_would_wait(ends[0]);
		close(ends[0]);
		close(ends[1]);
	}
#endif
	return offered;
}

bool stdin_ready_before_stdout()
{
	struct pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, POLLOUT, 0}};

	return carrying(reads.carry) || (wait_until_ready(ends) && ends[0].revents != 0);
}

namespace {

#if PSB_RWF_NOWAIT && defined(RWF_NOWAIT)
// A read that must not wait, of a descriptor with nothing to read, is
// answered that it would wait, not refused.
bool answers_would_wait(int fd)
{
	unsigned char byte;
	const struct iovec piece = {&byte, 1};

	return preadv2(fd, &piece, 1, -1, RWF_NOWAIT) == -1 && errno == EAGAIN;
}
#endif

std::optional<std::size_t> read_bytes(std::span<unsigned char> into)
{
	const ssize_t got = try_until_done(STDIN_FILENO, POLLIN,
	    [&] { return read(STDIN_FILENO, into.data(), into.size()); });

	// The end of a file that has shrunk is no end: stdin_position says so.
	if (got == 0 && reads.plan.regular && !into.empty())
		static_cast<void>(stdin_position());
	if (got < 0)
		return std::nullopt;
	count_bytes_read(static_cast<std::size_t>(got));
	return static_cast<std::size_t>(got);
}

// One whole packet, or as many whole blocks or sectors as the spare buffer
// holds. Reads of whole sectors at any sector size, so that a refused read
// of a disk means its offset: GEOM refuses with EINVAL a read of a length,
// or at an offset, that is not a whole number of sectors (g_io_check,
// sys/geom/geom_io.c). A file or device opened with O_DIRECT, and a disk,
// refuse a read at an offset that is not a whole number of blocks, as
// where a shell left it after reading a line.
std::optional<std::size_t> read_into_spare()
{
	const InputUnit unit = reads.plan.unit;

	if (unit == InputUnit::packet_socket || unit == InputUnit::sequenced_packets)
		return receive_packet(reads.carry.spare);
	const std::optional<std::size_t> got =
	    read_bytes(reads.carry.spare.first(reads.plan.spare_read));

	if (!got && unit == InputUnit::whole_blocks && errno == EINVAL)
		fatal_error(message::direct_input_between_blocks);
	if (!got && unit == InputUnit::whole_sectors && errno == EINVAL)
		fatal_error(message::disk_input_between_sectors);
	return got;
}

// recvmsg says when a packet was larger than the room given, which read
// would not: its end would be lost. An empty sequenced packet is read past
// while its peer is still there to send more.
std::optional<std::size_t> receive_packet(std::span<unsigned char> into)
{
	for (;;) {
		struct iovec piece = {into.data(), into.size()};
		struct msghdr packet = {};

		packet.msg_iov = &piece;
		packet.msg_iovlen = 1;
		const ssize_t got = try_until_done(STDIN_FILENO, POLLIN,
		    [&] { return recvmsg(STDIN_FILENO, &packet, 0); });

		if (got < 0)
			return std::nullopt;
		if ((packet.msg_flags & MSG_TRUNC) != 0)
			fatal_error(message::packet_too_large);
		if (got > 0 || reads.plan.unit != InputUnit::sequenced_packets ||
		    sequenced_packets_ended()) {
			count_bytes_read(static_cast<std::size_t>(got));
			return static_cast<std::size_t>(got);
		}
	}
}

// The peer has shut down, and nothing is queued behind the empty read.
bool sequenced_packets_ended()
{
	int queued = 0;

	return stdin_peer_gone() && (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued == 0);
}

// Standard input has bytes, or its end, to read at once.
bool stdin_ready_now()
{
	return events_now(STDIN_FILENO, POLLIN) != 0;
}

// The peer of a socket at standard input has shut down its sending side.
bool stdin_peer_gone()
{
#ifdef POLLRDHUP
	constexpr short gone = POLLRDHUP | POLLHUP;
#else
	constexpr short gone = POLLHUP;
#endif
	return (events_now(STDIN_FILENO, gone) & gone) != 0;
}

} // namespace
