// Writes to standard output. Every byte the program writes goes through the
// one loop of write_stdout, as a gathered write of its parts; the kernel's
// copies move the rest of a body from a file.
#include "stdout_writes.h"

#include "platform.h"
#include "run_end.h"
#include "status_line.h"
#include "waits.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#if PSB_LINUX_CALLS
#include <sys/sendfile.h>
#endif

namespace {

// How standard output is written, settled once from what it is.
struct StdoutWrites {
	bool at_offsets;  // a regular file that does not append
	bool cut_back_ok; // and held nothing past where it stood
};

StdoutWrites writes = {}; // as planned

ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at);
std::size_t skip_written(OutputParts &parts, std::size_t first, std::size_t written);

} // namespace

void plan_stdout_writes(const Descriptor &output)
{
	writes.at_offsets = written_at_offsets(output);
	writes.cut_back_ok = writes.at_offsets && holds_nothing_past(output);
}

void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message)
{
	if (bytes.empty())
		return;
	parts.bytes[parts.count] = {const_cast<unsigned char *>(bytes.data()), bytes.size()};
	parts.messages[parts.count++] = message;
}

// The message is that of the first part not yet wholly written, where the
// failure came.
void write_stdout(OutputParts &parts, off_t at)
{
	for (std::size_t first = 0; first < parts.count;) {
		print_status_if_asked();
		const ssize_t written = write_parts(parts, first, at);

		if (written > 0) {
			first = skip_written(parts, first, static_cast<std::size_t>(written));
			at = at < 0 ? at : at + written;
		} else if (written == 0) {
			fatal_error(parts.messages[first]);
		} else if (!may_retry(STDOUT_FILENO, POLLOUT)) {
			fatal_system_error(parts.messages[first], errno);
		}
	}
	parts.count = 0;
}

#if PSB_LINUX_CALLS
std::size_t copy_stdin_to_stdout(std::size_t length)
{
	std::size_t moved = 0;

	while (moved < length) {
		print_status_if_asked();
		const std::size_t left = length - moved;
		const ssize_t got = writes.at_offsets ?
		    copy_file_range(STDIN_FILENO, nullptr, STDOUT_FILENO, nullptr, left, 0) :
		    sendfile(STDOUT_FILENO, STDIN_FILENO, nullptr, left);

		if (got > 0) {
			count_bytes_read(static_cast<std::size_t>(got));
			moved += static_cast<std::size_t>(got);
		} else if (got == 0 || !may_retry(STDOUT_FILENO, POLLOUT)) {
			break;
		}
	}
	return moved;
}
#else
std::size_t copy_stdin_to_stdout(std::size_t)
{
	return 0;
}
#endif

off_t stdout_offset()
{
	const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);

	if (offset == -1)
		fatal_system_error(message::header_failed, errno);
	return offset;
}

bool stdout_may_be_cut_back()
{
	return writes.cut_back_ok;
}

void cut_stdout_back(off_t at)
{
	if (ftruncate(STDOUT_FILENO, at) == 0)
		static_cast<void>(lseek(STDOUT_FILENO, at, SEEK_SET));
}

// After EINTR the descriptor is closed on Linux and the BSDs, and a second
// close could close another.
void close_stdout(const char *message)
{
	if (close(STDOUT_FILENO) != 0 && errno != EINTR)
		fatal_system_error(message, errno);
}

namespace {

ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at)
{
	const int count = static_cast<int>(parts.count - first);

	return at < 0 ? writev(STDOUT_FILENO, &parts.bytes[first], count) :
	    pwritev(STDOUT_FILENO, &parts.bytes[first], count, at);
}

// Moves past the parts that written bytes completed, and into the one they
// ended in; the index of the first part with bytes left.
std::size_t skip_written(OutputParts &parts, std::size_t first, std::size_t written)
{
	for (; written > 0; first++) {
		struct iovec &part = parts.bytes[first];
		const std::size_t taken = std::min(written, part.iov_len);

		part.iov_base = static_cast<unsigned char *>(part.iov_base) + taken;
		part.iov_len -= taken;
		written -= taken;
		if (part.iov_len > 0)
			break;
	}
	return first;
}

} // namespace
