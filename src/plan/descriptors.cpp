// Standard input and output as descriptors. Their flags are read, never
// changed, since other processes share them; a pipe is only ever widened,
// which its other end cannot tell but by its speed.
#include "plan/plan.h"

#include "platform.h"
#include "run_end/run_end.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/disk.h>
#include <sys/mount.h>
#include <sys/user.h>

static_assert(freebsd_mount_local == MNT_LOCAL);
#elif PSB_STATFS_TYPE
#include <sys/vfs.h>
#endif

namespace {

#ifdef O_DIRECT
constexpr int direct_flag = O_DIRECT;
#else
constexpr int direct_flag = 0;
#endif

Descriptor describe(int fd);
off_t device_size(int fd, off_t offset);
int socket_type(int fd, const struct stat &status);
unsigned sector_size(int fd, const struct stat &status);
void name_kernel_object(int fd, Descriptor &end);
void describe_file_system(int fd, Descriptor &end);
void widen_pipe(int fd, int width);

} // namespace

// Only the output's file system is asked after: whether its writes may
// fail late.
Ends describe_ends(bool producer)
{
	Descriptor output = describe(STDOUT_FILENO);

	if (output.offset == -1)
		fatal_system_error(message::header_failed, errno);
	if (is_regular(output))
		describe_file_system(STDOUT_FILENO, output);
	const Descriptor input = producer ? Descriptor{.type = S_IFIFO} : describe(STDIN_FILENO);
	if (input.offset == -1)
		fatal_system_error(message::read_failed, errno);
	return {input, output, describe(STDERR_FILENO)};
}

bool is_regular(const Descriptor &end)
{
	return end.type == S_IFREG;
}

bool takes_whole_sectors(const Descriptor &end)
{
	return end.type == S_IFCHR && end.sector > 1;
}

bool written_at_offsets(const Descriptor &output)
{
	return is_regular(output) && !output.appends;
}

bool holds_nothing_past(const Descriptor &output)
{
	return output.offset >= output.size;
}

void widen_pipes(int input_width, int output_width)
{
	if (input_width > 0)
		widen_pipe(STDIN_FILENO, input_width);
	if (output_width > 0)
		widen_pipe(STDOUT_FILENO, output_width);
}

// A device is the same through any of its nodes.
bool same_file(const Descriptor &input, const Descriptor &output)
{
	if (input.type != output.type)
		return false;
	if (input.type == S_IFBLK || takes_whole_sectors(input))
		return input.rdev == output.rdev;
	if (input.type == S_IFIFO && input.object != 0 && output.object != 0)
		return output.peer == input.object;
	return (is_regular(input) || input.type == S_IFIFO) && input.device == output.device &&
	    input.inode == output.inode;
}

bool same_stream(const Descriptor &one, const Descriptor &other)
{
	if (one.type != other.type)
		return false;
	if (one.type == S_IFBLK)
		return one.rdev == other.rdev;
	if (one.object != 0 && other.object != 0)
		return one.object == other.object;
	if (one.type == S_IFSOCK && one.inode == 0)
		return false;
	return (is_regular(one) || one.type == S_IFIFO || one.type == S_IFSOCK) &&
	    one.device == other.device && one.inode == other.inode;
}

namespace {

// A descriptor that fstat cannot describe is taken for a stream, whose
// first read or write then fails with its message. A regular file and a
// block device always have an offset: where the call to say where fails,
// the offset is -1, with errno from it. A block device's size is where
// its end lies; fstat gives 0.
Descriptor describe(int fd)
{
	struct stat status;
	const int flags = fcntl(fd, F_GETFL);

	if (fstat(fd, &status) != 0)
		return {};
	const bool positioned = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
	const off_t offset = positioned ? lseek(fd, 0, SEEK_CUR) : 0;
	const int offset_error = errno;
	const off_t size = S_ISBLK(status.st_mode) && offset != -1 ? device_size(fd, offset) :
	    status.st_size;
	Descriptor described = {.type = static_cast<unsigned>(status.st_mode & S_IFMT),
	    .socket_type = socket_type(fd, status),
	    .appends = flags != -1 && (flags & O_APPEND) != 0,
	    .direct = flags != -1 && (flags & direct_flag) != 0, .terminal = isatty(fd) == 1,
	    .device = status.st_dev, .inode = status.st_ino, .rdev = status.st_rdev,
	    .offset = offset, .size = size, .sector = sector_size(fd, status)};

	name_kernel_object(fd, described);
	errno = offset_error;
	return described;
}

// The descriptor is put back where it stood.
off_t device_size(int fd, off_t offset)
{
	const off_t end = lseek(fd, 0, SEEK_END);

	static_cast<void>(lseek(fd, offset, SEEK_SET));
	return end == -1 ? 0 : end;
}

// SO_TYPE of a socket; 0 for anything else.
int socket_type(int fd, const struct stat &status)
{
	int type = 0;
	socklen_t length = sizeof(type);

	if (!S_ISSOCK(status.st_mode) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
		return 0;
	return type;
}

// FreeBSD's disks are character devices that take only whole sectors;
// Linux writes a block device through its cache, in any size.
unsigned sector_size(int fd, const struct stat &status)
{
#ifdef DIOCGSECTORSIZE
	u_int size = 0;

	if (S_ISCHR(status.st_mode) && ioctl(fd, DIOCGSECTORSIZE, &size) == 0)
		return size;
#else
	static_cast<void>(fd);
	static_cast<void>(status);
#endif
	return 0;
}

// FreeBSD's fcntl(F_KINFO) (sys/kern/kern_descrip.c) fills a kinfo_file
// whose size the caller states first: for a pipe end its address and its
// peer's (pipe_fill_kinfo, sys/kern/sys_pipe.c), for a socket its protocol
// block (soo_fill_kinfo, sys/kern/sys_socket.c), which one socket has
// through every descriptor.
void name_kernel_object(int fd, Descriptor &end)
{
#ifdef F_KINFO
	struct kinfo_file info;

	std::memset(&info, 0, sizeof(info));
	info.kf_structsize = sizeof(info);
	if (fcntl(fd, F_KINFO, &info) != 0)
		return;
	if (info.kf_type == KF_TYPE_PIPE) {
		end.object = info.kf_un.kf_pipe.kf_pipe_addr;
		end.peer = info.kf_un.kf_pipe.kf_pipe_peer;
	} else if (info.kf_type == KF_TYPE_SOCKET) {
		end.object = info.kf_un.kf_sock.kf_sock_pcb;
	}
#else
	static_cast<void>(fd);
	static_cast<void>(end);
#endif
}

// Where fstatfs fails, FreeBSD's file is taken for one on a mount that is
// not local, and Linux's for one on a file system of no kind it knows.
void describe_file_system(int fd, Descriptor &end)
{
#if defined(__FreeBSD__) || PSB_STATFS_TYPE
	struct statfs file_system;

	if (fstatfs(fd, &file_system) != 0)
		return;
#endif
#if defined(__FreeBSD__)
	end.mount_flags = file_system.f_flags;
#elif PSB_STATFS_TYPE
	// A kind is a 32-bit magic number; f_type is a signed long.
	end.file_system = static_cast<std::uint32_t>(file_system.f_type);
#else
	static_cast<void>(fd);
	static_cast<void>(end);
#endif
}

void widen_pipe(int fd, int width)
{
#if PSB_SETPIPE_SZ
	const int now = fcntl(fd, F_GETPIPE_SZ);

	if (now != -1 && now < width)
		static_cast<void>(fcntl(fd, F_SETPIPE_SZ, width));
#else
	static_cast<void>(fd);
	static_cast<void>(width);
#endif
}

} // namespace
