// Writes to standard output. Every byte of the archive goes through the one
// loop of write_stdout, as a gathered write of its parts.
#include "stdout_writes.h"

#include "command_line.h"
#include "platform.h"
#include "status_line.h"
#include "waits.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#if PSB_LINUX_CALLS
#include <sys/sendfile.h>
#endif

namespace {

ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at);
std::size_t skip_written(OutputParts &parts, std::size_t first, std::size_t written);

} // namespace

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
std::size_t copy_stdin_to_stdout(std::size_t, bool)
{
	return 0;
}
#endif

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
