#include "kernel_copy.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

Descriptor output(unsigned type, bool appends = false)
{
	return {.type = type, .appends = appends};
}

struct CopyCase {
	std::string name;
	Descriptor output;
	KernelCopy copy; // where the system has the call
};

TEST(ChooseKernelCopy, SendfileIntoStreamsAndDevicesOnly)
{
	const std::vector<CopyCase> cases = {
	    {"a pipe", output(S_IFIFO), KernelCopy::sendfile},
	    {"a socket", output(S_IFSOCK), KernelCopy::sendfile},
	    {"a character device", output(S_IFCHR), KernelCopy::sendfile},
	    {"a block device", output(S_IFBLK), KernelCopy::sendfile},
	    {"a regular file", output(S_IFREG), KernelCopy::none},
	    {"an appending file", output(S_IFREG, true), KernelCopy::none},
	};
	for (const CopyCase &c : cases) {
		const bool has_call = c.copy != KernelCopy::sendfile || PSB_SENDFILE;

		EXPECT_EQ(choose_kernel_copy(c.output), has_call ? c.copy : KernelCopy::none)
		    << c.name;
	}
}

} // namespace
