// Reads of inputs that drop what a read does not take. The spare buffer
// holds one packet, or one run of whole blocks; the chunks take from it in
// turn, in as many pieces as their boundaries cut it into.
#include "packet_reads.h"

#include "command_line.h"
#include "status_line.h"
#include "waits.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

alignas(spare_alignment) std::array<unsigned char, spare_size> spare; // see spare_buffer

bool sequenced_packets_ended();

} // namespace

std::span<unsigned char> spare_buffer()
{
	return spare;
}

InputUnit input_unit(unsigned file_type, int socket_type, bool direct)
{
	if (file_type == S_IFSOCK && socket_type == SOCK_SEQPACKET)
		return InputUnit::sequenced_packets;
	if (file_type == S_IFSOCK && socket_type != SOCK_STREAM)
		return InputUnit::packet_socket;
	if (file_type == S_IFIFO)
		return InputUnit::pipe;
	if (file_type == S_IFREG && direct)
		return InputUnit::direct_file;
	return InputUnit::byte_stream;
}

std::size_t smallest_direct_read(InputUnit unit, std::size_t page_size)
{
	switch (unit) {
	case InputUnit::byte_stream:
		return 0;
	case InputUnit::pipe:
		return page_size;
	case InputUnit::packet_socket:
	case InputUnit::sequenced_packets:
	case InputUnit::direct_file:
		break;
	}
	return SIZE_MAX;
}

std::size_t take_carried(Carry &carry, std::span<unsigned char> into)
{
	const std::size_t count = std::min(into.size(), carry.end - carry.begin);

	std::copy_n(carry.spare.begin() + static_cast<std::ptrdiff_t>(carry.begin), count,
	    into.begin());
	carry.begin += count;
	return count;
}

bool carrying(const Carry &carry)
{
	return carry.begin < carry.end;
}

// recvmsg says when a packet was larger than the room given, which read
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
		if (got > 0 || (got == 0 && (unit != InputUnit::sequenced_packets ||
		    sequenced_packets_ended()))) {
			count_bytes_read(static_cast<std::size_t>(got));
			return static_cast<std::size_t>(got);
		}
		if (got < 0 && !may_retry(STDIN_FILENO, POLLIN))
			return std::nullopt;
	}
}

namespace {

// The peer has shut down, and nothing is queued behind the empty read.
bool sequenced_packets_ended()
{
	int queued = 0;

	return stdin_peer_gone() && (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued == 0);
}

} // namespace
