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
	bool from_file_first;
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
	    {"pipes", pipe_end(), pipe_end(), large, Way::through_buffer, false},
	    {"from a file", regular_file(1), pipe_end(), large, Way::through_buffer, true},
	    {"into a file", pipe_end(), regular_file(2), large, Way::into_file, false},
	    {"file to file", regular_file(1), regular_file(2), large, Way::into_file, true},
	    {"into an appending file", regular_file(1), appending, large, Way::through_buffer,
		true},
	    {"into a file at the end of what it holds", pipe_end(), regular_file(2, 1000, 1000),
		large, Way::into_file, false},
	    {"into a file opened over a longer one (1<>f)", pipe_end(),
		regular_file(2, 0, 20000000), large, Way::through_buffer, false},
	    {"file into a file short of its end", regular_file(1), regular_file(2, 999, 1000),
		large, Way::through_buffer, true},
	    {"from a file read in whole blocks", direct, pipe_end(), large,
		Way::through_buffer, false},
	    {"small chunks through pipes", pipe_end(), pipe_end(), small, Way::in_batches,
		false},
	    {"small chunks file to file", regular_file(1), regular_file(2), small,
		Way::in_batches, false},
	    {"one-byte chunks into a file", pipe_end(), regular_file(2), 1, Way::in_batches,
		false},
	    {"from a file into a pipe at the limit", regular_file(1), pipe_end(),
		batch_limit_file_to_pipe, Way::through_buffer, true},
	    {"file to file below the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file - 1, Way::in_batches, false},
	    {"file to file at the limit", regular_file(1), regular_file(2),
		batch_limit_file_to_file, Way::into_file, true},
	    {"pipes below the limit", pipe_end(), pipe_end(), batch_limit - 1,
		Way::in_batches, false},
	    {"into a file at the limit", pipe_end(), regular_file(2), batch_limit,
		Way::into_file, false},
	    {"whole blocks into a file", direct, regular_file(2),
		batch_limit_file_to_file - 1, Way::into_file, false},
	};

	for (const WayCase &c : cases) {
		const ChosenWay chosen = choose_way(c.input, c.output, c.chunk_size);

		EXPECT_EQ(chosen.way, c.way) << c.name;
		EXPECT_EQ(chosen.from_file_first, c.from_file_first) << c.name;
	}
}

} // namespace
