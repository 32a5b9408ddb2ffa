// Writes to standard output. Every byte the program writes goes through the
// one loop of write_all, as a gathered write of its parts; the kernel's
// copy moves a body from a file into a pipe or a socket.
#include "stdout/stdout.h"

#include "run_end/run_end.h"
#include "status/status.h"
#include "signals/signals.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How standard output is written, and how far the archive has come in it.
struct StdoutWrites {
	WritePlan plan;
	int fd;			// descriptor 1, or where it was kept after a
				// failed close; -1 once closed
	std::uint64_t position; // bytes written at its offset since it began
	bool failed;		// a write or the close failed
	// What it refused of the last words of an early end.
	std::size_t refused;	   // the fewest bytes of a write refused whole,
	std::uint64_t refused_at;  // where it stood then
	bool cut_refused;	   // ftruncate
	bool rewrite_refused;	   // a head written again in place
};

StdoutWrites writes = {{false, false, 0, 0, KernelCopy::none, false}, STDOUT_FILENO, 0, false,
    all_taken, 0, false, false};

// Where a gathered write stopped: the part it could not write, and the
// system's reason, 0 where the system took nothing without one.
struct Stopped {
	std::size_t part;
	int error;
};

std::optional<Stopped> write_all(OutputParts &parts, off_t at);
bool write_if_possible(OutputParts &parts, off_t at);
std::size_t parts_length(const OutputParts &parts);
void write_or_fail(OutputParts &parts, off_t at);
[[noreturn]] void fail_output(const char *message, int error);
void sync_where_close_would_not_tell(const char *message);
off_t file_offset(std::uint64_t position);
ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at);
std::size_t skip_written(OutputParts &parts, std::size_t first, std::size_t written);

} // namespace

void plan_stdout_writes(const WritePlan &plan)
{
	writes = {plan, STDOUT_FILENO, 0, false, all_taken, 0, false, false};
}

void add_part(OutputParts &parts, std::span<const unsigned char> bytes, const char *message)
{
	if (bytes.empty())
		return;
	parts.bytes[parts.count] = {const_cast<unsigned char *>(bytes.data()), bytes.size()};
	parts.messages[parts.count++] = message;
}

void write_stdout(OutputParts &parts)
{
	write_or_fail(parts, -1);
}

void write_stdout_at(OutputParts &parts, std::uint64_t position)
{
	write_or_fail(parts, file_offset(position));
}

bool write_stdout_if_possible(OutputParts &parts)
{
	return write_if_possible(parts, -1);
}

bool write_stdout_at_if_possible(OutputParts &parts, std::uint64_t position)
{
	return write_if_possible(parts, file_offset(position));
}

// The copy leaves the position of the input where the bytes it moved end,
// as a read would.
std::size_t copy_stdin_to_stdout(std::size_t length)
{
	std::size_t moved = 0;

	while (moved < length) {
		const ssize_t got = try_until_done(writes.fd, POLLOUT,
		    [&] { return copy_in_kernel(writes.plan.copy, length - moved); });

		if (got <= 0)
			break;
		count_bytes_read(static_cast<std::size_t>(got));
		moved += static_cast<std::size_t>(got);
		writes.position += static_cast<std::uint64_t>(got);
	}
	return moved;
}

bool stdout_takes_kernel_copies()
{
	return writes.plan.copy != KernelCopy::none;
}

std::uint64_t stdout_position()
{
	return writes.position;
}

std::uint64_t stdout_file_offset()
{
	return writes.plan.start + writes.position;
}

// A regular file may be cut back where it ends with the archive: nothing
// but the archive lies past where it began, and nobody else has appended
// to it. A file or device that reaches past the archive keeps those bytes.
// A head is written again in place where the output is written at offsets
// and cannot be cut back: never into a file that appends, where Linux's
// pwrite appends too.
OutputEnd stdout_end()
{
	struct stat output;
	const std::uint64_t archive_end = stdout_file_offset();
	std::uint64_t end = writes.plan.end;

	if (writes.plan.regular && fstat(writes.fd, &output) == 0)
		end = static_cast<std::uint64_t>(output.st_size);
	const bool cuts_back = writes.plan.regular && end == archive_end && !writes.cut_refused;

	return {writes.position, end > archive_end ? end - archive_end : 0,
	    !writes.failed && writes.fd != -1, cuts_back,
	    writes.plan.at_offsets && !cuts_back && !writes.rewrite_refused,
	    writes.plan.regular || writes.plan.at_offsets,
	    writes.refused_at == writes.position ? writes.refused : all_taken};
}

bool stdout_holds_old_bytes()
{
	return stdout_end().bytes_past > 0;
}

// The offset moves back too, so that a later writer on the same
// descriptor does not leave a hole. An append-only file (chattr +a) and
// some FUSE file systems refuse the cut.
bool cut_stdout_back(std::uint64_t position)
{
	const off_t at = file_offset(position);

	if (ftruncate(writes.fd, at) != 0) {
		writes.cut_refused = true;
		return false;
	}
	if (writes.plan.at_offsets)
		static_cast<void>(lseek(writes.fd, at, SEEK_SET));
	return true;
}

// The output is kept open elsewhere until its close has been judged, so
// that a late failure still finds the archive to leave unfinished. After
// EINTR the descriptor is closed on Linux and the BSDs, and a second close
// could close another.
void close_stdout(const char *message)
{
	sync_where_close_would_not_tell(message);
	const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);

	writes.fd = kept;
	if (close(STDOUT_FILENO) != 0 && errno != EINTR)
		fail_output(message, errno);
	writes.fd = -1;
	if (kept != -1 && close(kept) != 0 && errno != EINTR)
		fail_output(message, errno);
}

namespace {

// Goes on from wherever a write stopped, through signals and a descriptor
// inherited with O_NONBLOCK, until every part is out or one fails.
std::optional<Stopped> write_all(OutputParts &parts, off_t at)
{
	for (std::size_t first = 0; first < parts.count;) {
		const ssize_t written = try_until_done(writes.fd, POLLOUT,
		    [&] { return write_parts(parts, first, at); });

		if (written <= 0)
			return Stopped{first, written == 0 ? 0 : errno};
		first = skip_written(parts, first, static_cast<std::size_t>(written));
		if (at < 0)
			writes.position += static_cast<std::uint64_t>(written);
		else
			at += written;
	}
	parts.count = 0;
	return std::nullopt;
}

// A write that takes nothing where the output stands is refused whole:
// a shorter one may still go.
bool write_if_possible(OutputParts &parts, off_t at)
{
	const std::uint64_t before = writes.position;
	const std::size_t length = parts_length(parts);

	if (!write_all(parts, at))
		return true;
	writes.failed = true;
	if (at >= 0) {
		writes.rewrite_refused = true;
	} else if (writes.position == before) {
		writes.refused = writes.refused_at == before ? std::min(writes.refused, length) : length;
		writes.refused_at = before;
	}
	parts.count = 0;
	return false;
}

void write_or_fail(OutputParts &parts, off_t at)
{
	const std::optional<Stopped> stopped = write_all(parts, at);

	if (stopped)
		fail_output(parts.messages[stopped->part], stopped->error);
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

// On FreeBSD a file's last close, not each, reaches the file system
// (fdrop_close calls fo_close only for the last reference), and only there
// does NFS report a write that its server failed (nfs_close); the
// descriptor kept for the early end would put that off until nothing can
// be done. Linux's NFS and FUSE report at each close (filp_close calls the
// file system's flush), but a failure that comes at the kept descriptor's,
// the last, finds nothing left to cut the archive with. fsync reports it
// while the archive can still be left unfinished (nfs_fsync, ncl_flush on
// FreeBSD; vfs_fsync on Linux). A local file system fails the write
// itself, and is not synced.
void sync_where_close_would_not_tell(const char *message)
{
	if (!writes.plan.sync_at_close)
		return;
	while (fsync(writes.fd) != 0)
		if (errno != EINTR)
			fail_output(message, errno);
}

std::size_t parts_length(const OutputParts &parts)
{
	std::size_t length = 0;

	for (std::size_t part = 0; part < parts.count; part++)
		length += parts.bytes[part].iov_len;
	return length;
}

off_t file_offset(std::uint64_t position)
{
	return static_cast<off_t>(writes.plan.start + position);
}

ssize_t write_parts(const OutputParts &parts, std::size_t first, off_t at)
{
	const int count = static_cast<int>(parts.count - first);

	return at < 0 ? writev(writes.fd, &parts.bytes[first], count) :
	    pwritev(writes.fd, &parts.bytes[first], count, at);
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
