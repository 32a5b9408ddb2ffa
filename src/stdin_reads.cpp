// Reads of standard input. The descriptor's flags are never changed, since
// other processes share it: a descriptor inherited with O_NONBLOCK is
// waited for in poll, and a read that must not wait asks RWF_NOWAIT of the
// kernel, or poll first.
#include "stdin_reads.h"

#include "command_line.h"
#include "platform.h"
#include "status_line.h"
#include "waits.h"

#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace {

std::optional<std::size_t> read_bytes(std::span<unsigned char> into);
std::optional<std::size_t> read_into_spare(StdinReads &reads);

} // namespace

// A regular file always has its bytes ready, though RWF_NOWAIT may say
// otherwise while they are not cached, so it is asked poll; so is an input
// read only through the spare buffer, whose reads must take whole packets.
StdinReads plan_stdin_reads(const Descriptor &input)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	const std::size_t smallest = smallest_direct_read(input.unit, page);

	return {input.unit, input.regular || smallest == SIZE_MAX, smallest,
	    {spare_buffer(), 0, 0}};
}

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

std::optional<std::size_t> read_stdin_if_ready(StdinReads &reads, std::span<unsigned char> into)
{
	if (carrying(reads.carry))
		return take_carried(reads.carry, into);
#if PSB_LINUX_CALLS && defined(RWF_NOWAIT)
	if (!reads.poll_first && into.size() >= reads.smallest_direct_read) {
		const struct iovec piece = {into.data(), into.size()};
		const ssize_t got = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);

		if (got >= 0) {
			count_bytes_read(static_cast<std::size_t>(got));
			return static_cast<std::size_t>(got);
		}
		if (errno == EAGAIN || errno == EINTR)
			return not_ready;
		reads.poll_first = errno == EOPNOTSUPP || errno == EINVAL ||
		    errno == ENOSYS || errno == ESPIPE;
		if (!reads.poll_first)
			return std::nullopt;
	}
#endif
	if (!stdin_ready_now())
		return not_ready;
	return read_stdin(reads, into);
}

bool input_ready_before_output(const StdinReads &reads)
{
	return carrying(reads.carry) || stdin_ready_before_stdout();
}

ssize_t read_stdin_byte_at(off_t offset)
{
	unsigned char byte;

	return pread(STDIN_FILENO, &byte, 1, offset);
}

namespace {

std::optional<std::size_t> read_bytes(std::span<unsigned char> into)
{
	for (;;) {
		print_status_if_asked();
		const ssize_t got = read(STDIN_FILENO, into.data(), into.size());

		if (got >= 0) {
			count_bytes_read(static_cast<std::size_t>(got));
			return static_cast<std::size_t>(got);
		}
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

} // namespace
