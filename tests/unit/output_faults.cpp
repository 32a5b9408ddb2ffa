// The calls on descriptor 1 with the faults of output_faults.h; every other
// descriptor gets the C library's own calls.
#include "output_faults.h"

#include "run_end/run_end.h"
#include "stdout/stdout.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// glibc declares ftruncate noexcept in C++; the BSDs do not.
#ifndef __THROW
#define __THROW
#endif

namespace {

OutputFaults faults = no_faults;
bool stop_pending; // the stop came, and the next write throws it

template <typename Call> Call next_call(Call, const char *name)
{
	return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// Where a write lands in the file: at, or where a write at the offset
// goes, the end of a file that appends.
std::uint64_t landing(int fd, off_t at)
{
	struct stat file;

	if (at >= 0)
		return static_cast<std::uint64_t>(at);
	if ((fcntl(fd, F_GETFL) & O_APPEND) != 0 && fstat(fd, &file) == 0)
		return static_cast<std::uint64_t>(file.st_size);
	return static_cast<std::uint64_t>(lseek(fd, 0, SEEK_CUR));
}

// How many of length bytes landing at from the file takes: all, up to the
// limit or the stop; -1 with EFBIG for none.
ssize_t taken(std::uint64_t from, std::size_t length, bool at_offset)
{
	std::uint64_t most = length;

	if (from + length > faults.limit) {
		if (faults.whole || from >= faults.limit) {
			errno = EFBIG;
			return -1;
		}
		most = faults.limit - from;
	}
	if (!at_offset && from < faults.stop_at && from + most >= faults.stop_at) {
		most = faults.stop_at - from;
		faults.stop_at = never;
		stop_pending = true;
	}
	return static_cast<ssize_t>(most);
}

// The parts of iov that hold its first most bytes, in clipped.
int clip(const struct iovec *iov, int count, std::size_t most,
    std::array<struct iovec, max_parts> &clipped)
{
	int n = 0;

	for (; n < count && most > 0; n++) {
		clipped[static_cast<std::size_t>(n)] = iov[n];
		clipped[static_cast<std::size_t>(n)].iov_len = std::min(iov[n].iov_len, most);
		most -= clipped[static_cast<std::size_t>(n)].iov_len;
	}
	return n;
}

ssize_t faulty_write(int fd, const struct iovec *iov, int count, off_t at)
{
	static const auto real_writev = next_call(&writev, "writev");
	static const auto real_pwritev = next_call(&pwritev, "pwritev");
	std::array<struct iovec, max_parts> clipped;
	std::size_t length = 0;

	if (fd != STDOUT_FILENO)
		return at < 0 ? real_writev(fd, iov, count) : real_pwritev(fd, iov, count, at);
	if (at < 0 && stop_pending) {
		stop_pending = false;
		throw EarlyEnd{SIGTERM, ""};
	}
	for (int n = 0; n < count; n++)
		length += iov[n].iov_len;
	const ssize_t most = taken(landing(fd, at), length, at >= 0);

	if (most < 0)
		return -1;
	const int parts = clip(iov, count, static_cast<std::size_t>(most), clipped);
	return at < 0 ? real_writev(fd, clipped.data(), parts) :
	    real_pwritev(fd, clipped.data(), parts, at);
}

} // namespace

void set_output_faults(const OutputFaults &set)
{
	faults = set;
	stop_pending = false;
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count)
{
	return faulty_write(fd, iov, count, -1);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t at)
{
	return faulty_write(fd, iov, count, at);
}

extern "C" int ftruncate(int fd, off_t length) __THROW
{
	static const auto real_ftruncate = next_call(&ftruncate, "ftruncate");

	if (fd == STDOUT_FILENO && faults.refuse_cut) {
		errno = EPERM;
		return -1;
	}
	return real_ftruncate(fd, length);
}
