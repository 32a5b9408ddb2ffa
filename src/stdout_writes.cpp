// Writes to standard output. Every byte the program writes goes through the
// one loop of write_all, as a gathered write of its parts; the kernel's
// copy moves a body from a file into a pipe or a socket.
#include "stdout_writes.h"

#include "kernel_copy.h"
#include "run_end.h"
#include "status_line.h"
#include "waits.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// How standard output is written, settled once from what it is, and how far
// the archive has come in it.
struct StdoutWrites {
	bool at_offsets;	// a regular file that does not append
	bool cut_back_ok;	// and held nothing past where it stood
	off_t start;		// where it stood, for a regular file
	std::uint64_t position; // bytes written at its offset since
	bool failed;		// a write or the close failed
	KernelCopy copy;	// how the kernel moves a body into it
};

StdoutWrites writes = {}; // as planned and as far as written

// Where a gathered write stopped: the part it could not write, and the
// system's reason, 0 where the system took nothing without one.
struct Stopped {
	std::size_t part;
	int error;
};

std::optional<Stopped> write_all(OutputParts &parts, off_t at);
[[noreturn]] void fail_output(const char *message, int error);
ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at);
std::size_t skip_written(OutputParts &parts, std::size_t first, std::size_t written);

} // namespace

void plan_stdout_writes(const Descriptor &output)
{
	const bool at_offsets = written_at_offsets(output);

	writes = {at_offsets, at_offsets && holds_nothing_past(output), output.offset, 0, false,
	    choose_kernel_copy(output)};
}

void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message)
{
	if (bytes.empty())
		return;
	parts.bytes[parts.count] = {const_cast<unsigned char *>(bytes.data()), bytes.size()};
	parts.messages[parts.count++] = message;
}

void write_stdout(OutputParts &parts, off_t at)
{
	const std::optional<Stopped> stopped = write_all(parts, at);

	if (stopped)
		fail_output(parts.messages[stopped->part], stopped->error);
}

bool write_stdout_if_possible(OutputParts &parts)
{
	if (!write_all(parts, -1))
		return true;
	writes.failed = true;
	parts.count = 0;
	return false;
}

// The copy leaves the position of the input where the bytes it moved end,
// as a read would.
std::size_t copy_stdin_to_stdout(std::size_t length)
{
	std::size_t moved = 0;

	while (moved < length) {
		answer_signals();
		const ssize_t got = copy_in_kernel(writes.copy, length - moved);

		if (got > 0) {
			count_bytes_read(static_cast<std::size_t>(got));
			moved += static_cast<std::size_t>(got);
			writes.position += static_cast<std::uint64_t>(got);
		} else if (got == 0 || !may_retry(STDOUT_FILENO, POLLOUT)) {
			break;
		}
	}
	return moved;
}

off_t stdout_offset()
{
	const off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);

	if (offset == -1)
		fatal_system_error(message::header_failed, errno);
	return offset;
}

std::uint64_t stdout_position()
{
	return writes.position;
}

bool stdout_failed()
{
	return writes.failed;
}

std::uint64_t stdout_bytes_past()
{
	struct stat output;
	const auto end = static_cast<std::uint64_t>(writes.start) + writes.position;

	if (!writes.at_offsets || fstat(STDOUT_FILENO, &output) != 0 ||
	    static_cast<std::uint64_t>(output.st_size) <= end)
		return 0;
	return static_cast<std::uint64_t>(output.st_size) - end;
}

bool cut_stdout_back(std::uint64_t position)
{
	const off_t at = writes.start + static_cast<off_t>(position);

	if (!writes.cut_back_ok || ftruncate(STDOUT_FILENO, at) != 0)
		return false;
	static_cast<void>(lseek(STDOUT_FILENO, at, SEEK_SET));
	return true;
}

// After EINTR the descriptor is closed on Linux and the BSDs, and a second
// close could close another.
void close_stdout(const char *message)
{
	writes.failed = true;
	if (close(STDOUT_FILENO) != 0 && errno != EINTR)
		fatal_system_error(message, errno);
}

namespace {

// Goes on from wherever a write stopped, through signals and a descriptor
// inherited with O_NONBLOCK, until every part is out or one fails.
std::optional<Stopped> write_all(OutputParts &parts, off_t at)
{
	for (std::size_t first = 0; first < parts.count;) {
		answer_signals();
		const ssize_t written = write_parts(parts, first, at);

		if (written > 0) {
			first = skip_written(parts, first, static_cast<std::size_t>(written));
			if (at < 0)
				writes.position += static_cast<std::uint64_t>(written);
			at = at < 0 ? at : at + written;
		} else if (written == 0) {
			return Stopped{first, 0};
		} else if (!may_retry(STDOUT_FILENO, POLLOUT)) {
			return Stopped{first, errno};
		}
	}
	parts.count = 0;
	return std::nullopt;
}

// Nothing more can be written: the run ends with message, and the
// system's reason where it gave one.
void fail_output(const char *message, int error)
{
	writes.failed = true;
	if (error == 0)
		fatal_error(message);
	fatal_system_error(message, error);
}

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
