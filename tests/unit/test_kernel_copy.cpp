#include "kernel_copy.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#if PSB_FSTATFS_TYPE
#include <linux/magic.h>
#endif

namespace {

#if PSB_FSTATFS_TYPE
constexpr long xfs = XFS_SUPER_MAGIC;
constexpr long ext4 = EXT4_SUPER_MAGIC;
constexpr long btrfs = BTRFS_SUPER_MAGIC;
constexpr long tmpfs = TMPFS_MAGIC;
#else
constexpr long xfs = 1, ext4 = 2, btrfs = 3, tmpfs = 4;
#endif

Descriptor output(unsigned type, long file_system = 0, bool appends = false)
{
	return {.type = type, .appends = appends, .file_system = file_system};
}

struct CopyCase {
	std::string name;
	Descriptor output;
	KernelCopy copy; // where the system has the calls
};

TEST(ChooseKernelCopy, SendfileIntoStreamsAndDevicesThroughAPipeIntoXfsOnly)
{
	const std::vector<CopyCase> cases = {
	    {"a pipe", output(S_IFIFO), KernelCopy::sendfile},
	    {"a socket", output(S_IFSOCK), KernelCopy::sendfile},
	    {"a character device", output(S_IFCHR), KernelCopy::sendfile},
	    {"a block device", output(S_IFBLK), KernelCopy::sendfile},
	    {"a file on XFS", output(S_IFREG, xfs), KernelCopy::through_pipe},
	    // splice into a file that appends fails
	    {"an appending file on XFS", output(S_IFREG, xfs, true), KernelCopy::none},
	    {"a file on ext4", output(S_IFREG, ext4), KernelCopy::none},
	    {"a file on btrfs", output(S_IFREG, btrfs), KernelCopy::none},
	    {"a file on tmpfs", output(S_IFREG, tmpfs), KernelCopy::none},
	    {"a file whose file system is not told", output(S_IFREG), KernelCopy::none},
	};
	for (const CopyCase &c : cases) {
		const bool has_call = c.copy == KernelCopy::sendfile ? PSB_SENDFILE :
		    c.copy == KernelCopy::through_pipe ? PSB_SPLICE : true;

		EXPECT_EQ(choose_kernel_copy(c.output), has_call ? c.copy : KernelCopy::none)
		    << c.name;
	}
}

} // namespace
