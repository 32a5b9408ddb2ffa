// Reads of inputs that drop what a read does not take. The spare buffer
// holds one packet, or one run of whole blocks; the chunks take from it in
// turn, in as many pieces as their boundaries cut it into.
#include "packet_reads.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

alignas(spare_alignment) std::array<unsigned char, spare_size> spare; // see spare_buffer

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
