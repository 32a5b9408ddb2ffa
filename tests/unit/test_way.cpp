#include "batch_way.h"
#include "way.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// A regular file of size bytes, its descriptor at offset.
Descriptor regular_file(ino_t inode, off_t offset = 0, off_t size = 0)
{
	return {.type = S_IFREG, .device = 1, .inode = inode, .offset = offset, .size = size};
}

Descriptor pipe_end()
{
	return {.type = S_IFIFO, .device = 2, .inode = 9};
}

struct WayCase {
	std::string name;
	Descriptor input, output;
	std::size_t chunk_size;
	Way way;
	FromFile first;
	bool kernel_copy = true; // the system moves a body from a file into a pipe
};

TEST(ChooseWay, EachWayOnlyWhereTheDescriptorsAllowIt)
{
	constexpr std::size_t large = 1000000;
	constexpr std::size_t small = batch_limit_file_to_pipe - 1;
	Descriptor appending = regular_file(2, 5000, 5000);
	appending.appends = true;
	Descriptor direct = regular_file(1, 0, 4096);
	direct.direct = true;
	const std::vector<WayCase> cases = {
	    {"pipes", pipe_end(), pipe_end(), large, Way::through_buffer, FromFile::no},
	    {"from a file", regular_file(1), pipe_end(), large, Way::through_buffer,
		FromFile::into_stream},
	    {"into a file", pipe_end(), regular_file(2), large, Way::into_file, FromFile::no},
	    {"file to file", regular_file(1), regular_file(2), large, Way::into_file,
		FromFile::into_file},
	    {"into an appending file", regular_file(1), appending, large, Way::through_buffer,
		FromFile::into_file},
	    {"into a file at the end of what it holds", pipe_end(), regular_file(2, 1000, 1000),
		large, Way::into_file, FromFile::no},
	    {"into a file opened over a longer one (1<>f)", pipe_end(),
		regular_file(2, 0, 20000000), large, Way::through_buffer, FromFile::no},
	    {"file into a file short of its end", regular_file(1), regular_file(2, 999, 1000),
		large, Way::through_buffer, FromFile::into_file},
	    {"from a file read in whole blocks", direct, pipe_end(), large,
		Way::through_buffer, FromFile::no},
	    {"small chunks through pipes", pipe_end(), pipe_end(), small, Way::in_batches,
		FromFile::no},
	    {"small chunks file to file", regular_file(1), regular_file(2), small,
		Way::in_batches, FromFile::no},
	    {"one-byte chunks into a file", pipe_end(), regular_file(2), 1, Way::in_batches,
		FromFile::no},
	    {"from a file into a pipe at the limit", regular_file(1), pipe_end(),
		batch_limit_file_to_pipe, Way::through_buffer, FromFile::into_stream},
	    {"file to file below the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file - 1, Way::in_batches, FromFile::no},
	    {"file to file at the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file, Way::into_file, FromFile::into_file},
	    {"file to file below the limit of streams", regular_file(1), regular_file(2),
		batch_limit - 1, Way::into_file, FromFile::into_file},
	    {"pipes below the limit", pipe_end(), pipe_end(), batch_limit - 1,
		Way::in_batches, FromFile::no},
	    {"into a file at the limit", pipe_end(), regular_file(2), batch_limit,
		Way::into_file, FromFile::no},
	    {"whole blocks into a file below the limit of streams", direct, regular_file(2),
		batch_limit - 1, Way::in_batches, FromFile::no},
	    // Where there is no kernel copy (FreeBSD's sendfile writes only to
	    // sockets), a file into a pipe is batched as any other input.
	    {"from a file into a pipe, no kernel copy", regular_file(1), pipe_end(),
		batch_limit - 1, Way::in_batches, FromFile::no, false},
	    {"from a file into a pipe at the limit, no kernel copy", regular_file(1), pipe_end(),
		batch_limit, Way::through_buffer, FromFile::into_stream, false},
	    {"file to file, no kernel copy", regular_file(1), regular_file(2),
		batch_limit_file_to_file - 1, Way::in_batches, FromFile::no, false},
	};

	for (const WayCase &c : cases) {
		const ChosenWay chosen = choose_way(c.input, c.output, c.chunk_size, c.kernel_copy);

		EXPECT_EQ(chosen.way, c.way) << c.name;
		EXPECT_EQ(chosen.first, c.first) << c.name;
	}
}

} // namespace
