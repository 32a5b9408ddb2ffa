// The kernel's copies. Into a pipe, a socket or a device, sendfile takes the
// input's pages without copying them. Into a regular file a read and a
// write through a buffer are as fast as any copy on ext4, btrfs and tmpfs:
// every body lies 512 bytes past a page of the output, and the benchmark
// finds the kernel's own copy between files (copy_file_range) slower to
// such offsets. On XFS a pipe of the program's own is faster: the input's
// pages go into it without a copy and are copied once, into the output's,
// where a read and a write copy them twice.
#include "kernel_copy.h"

#include "platform.h"
#include "waits.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#if PSB_SENDFILE
#include <sys/sendfile.h>
#endif

#if PSB_SPLICE
#include <linux/magic.h>
#endif

static_assert(!PSB_SPLICE || PSB_SETPIPE_SZ, "the pipe to splice through is widened");

namespace {

#if PSB_SPLICE
// Through narrower pipes the copy is slower than a read and a write.
constexpr int own_pipe_width = 1024 * 1024;

// Made at the first body and kept to the end: read end, write end.
std::array<int, 2> own_pipe = {-1, -1};
bool own_pipe_refused = false;

bool have_own_pipe();
KernelCopied splice_through_pipe(std::size_t length);
#endif

} // namespace

KernelCopied copy_in_kernel(KernelCopy how, std::size_t length)
{
#if PSB_SENDFILE
	if (how == KernelCopy::sendfile) {
		const ssize_t moved = sendfile(STDOUT_FILENO, STDIN_FILENO, nullptr, length);

		return {moved, moved > 0 ? static_cast<std::size_t>(moved) : 0, 0};
	}
#endif
#if PSB_SPLICE
	if (how == KernelCopy::through_pipe && have_own_pipe())
		return splice_through_pipe(length);
#endif
	static_cast<void>(how);
	static_cast<void>(length);
	errno = ENOSYS;
	return {-1, 0, 0};
}

// An output that appends takes no splice.
KernelCopy choose_kernel_copy(const Descriptor &output)
{
	if (!is_regular(output))
		return PSB_SENDFILE ? KernelCopy::sendfile : KernelCopy::none;
#if PSB_SPLICE
	if (written_at_offsets(output) && output.file_system == XFS_SUPER_MAGIC)
		return KernelCopy::through_pipe;
#endif
	return KernelCopy::none;
}

namespace {

#if PSB_SPLICE
// Where the pipe cannot be made, or not as wide (the user's pipes over
// their limit), bodies are read and written.
bool have_own_pipe()
{
	if (own_pipe[0] != -1)
		return true;
	if (!own_pipe_refused && pipe2(own_pipe.data(), O_CLOEXEC) == 0) {
		if (fcntl(own_pipe[1], F_SETPIPE_SZ, own_pipe_width) >= own_pipe_width)
			return true;
		close(own_pipe[0]);
		close(own_pipe[1]);
		own_pipe = {-1, -1};
	}
	own_pipe_refused = true;
	return false;
}

// What went into the pipe the input no longer holds, so all of it is
// passed on, through signals, before the run may answer one.
KernelCopied splice_through_pipe(std::size_t length)
{
	const ssize_t taken = splice(STDIN_FILENO, nullptr, own_pipe[1], nullptr,
	    std::min(length, static_cast<std::size_t>(own_pipe_width)), SPLICE_F_MOVE);
	std::size_t passed = 0;

	while (taken > 0 && passed < static_cast<std::size_t>(taken)) {
		const ssize_t put = splice(own_pipe[0], nullptr, STDOUT_FILENO, nullptr,
		    static_cast<std::size_t>(taken) - passed, SPLICE_F_MOVE);

		if (put > 0)
			passed += static_cast<std::size_t>(put);
		else if (put == 0)
			return {taken, passed, 0};
		else if (!may_retry(STDOUT_FILENO, POLLOUT))
			return {taken, passed, errno};
	}
	return {taken, passed, 0};
}
#endif

} // namespace
