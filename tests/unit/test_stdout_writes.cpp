#include "stdout_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FileSystemCase {
	std::string name;
	bool at_last_close;
};

// FreeBSD's names (statfs f_fstypename, each file system's vfc_name:
// "fusefs" since the FUSE rewrite of 12.1, sys/fs/fuse/fuse_main.c, where it
// had been "fuse"): the network and user-space file systems report a
// failed write late; the local ones fail the write.
TEST(ReportsLateFailuresAtLastClose, NetworkAndUserSpaceFileSystems)
{
	const std::vector<FileSystemCase> cases = {
	    {"nfs", true}, {"fusefs", true}, {"smbfs", true}, {"ufs", false}, {"zfs", false},
	    {"tmpfs", false}, {"msdosfs", false}, {"", false},
	};

	for (const FileSystemCase &c : cases)
		EXPECT_EQ(reports_late_failures_at_last_close(c.name), c.at_last_close) << c.name;
}

} // namespace
