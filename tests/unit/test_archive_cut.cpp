#include "archive/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries of 1000 bytes take 512 + 1000 + 24; one of 512 has no fill.
constexpr EntryPlace first = {0, 512, 1000, 1};
constexpr EntryPlace second = {1536, 512, 1000, 2};
constexpr std::size_t chunk = 1000;

// The outputs an early end meets.
OutputEnd pipe_at(std::uint64_t position)
{
	return {position, 0, true, false, false, false, all_taken};
}

OutputEnd gone_pipe_at(std::uint64_t position)
{
	return {position, 0, false, false, false, false, all_taken};
}

// A file that ends with the archive, and one full or at its size limit.
OutputEnd file_at(std::uint64_t position)
{
	return {position, 0, true, true, false, true, all_taken};
}

OutputEnd full_file_at(std::uint64_t position)
{
	return {position, 0, false, true, false, true, all_taken};
}

// A full file that refused the cut: written at offsets (a FUSE file system
// that takes writes), or appending (chattr +a), where no head goes in place.
OutputEnd uncut_file_at(std::uint64_t position)
{
	return {position, 0, false, false, true, true, all_taken};
}

OutputEnd uncut_appending_file_at(std::uint64_t position)
{
	return {position, 0, false, false, false, true, all_taken};
}

// A file opened over a longer one, or a device, bytes_past of it behind.
OutputEnd longer_at(std::uint64_t position, std::uint64_t bytes_past, bool takes_more = true)
{
	return {position, bytes_past, takes_more, false, true, true, all_taken};
}

// The same output, having refused whole a write of refused bytes where it
// stands, as ZFS refuses one that crosses the file size limit.
OutputEnd refusing(OutputEnd output, std::size_t refused)
{
	output.takes_more = false;
	output.refused = refused;
	return output;
}

struct CutCase {
	std::string name;
	std::vector<EntryPlace> places;
	std::uint64_t end_marker;
	OutputEnd output;
	UnfinishedEnd end;
};

// A head for entry number, whose body never follows, or its first length
// bytes.
constexpr UnfinishedEnd promise(std::size_t entry, std::size_t fill_left, EntryNumber number,
    std::uint64_t size = chunk, std::size_t length = all_taken)
{
	return {entry, 0, fill_left, size, number, length, no_entry, 0, nowhere, false};
}

constexpr UnfinishedEnd finish_head(std::size_t entry, std::size_t head_left)
{
	return {entry, head_left, 0, 0, 0, 0, no_entry, 0, nowhere, false};
}

constexpr UnfinishedEnd cut(std::size_t entry, std::uint64_t to)
{
	return {entry, 0, 0, 0, 0, 0, no_entry, 0, to, false};
}

constexpr UnfinishedEnd rewrite(std::size_t entry, std::size_t which, std::uint64_t size)
{
	return {entry, 0, 0, 0, 0, 0, which, size, nowhere, false};
}

constexpr UnfinishedEnd nothing(std::size_t entry)
{
	return {entry, 0, 0, 0, 0, 0, no_entry, 0, nowhere, false};
}

// Nothing left to try, and a reader takes the output for a finished
// archive.
constexpr UnfinishedEnd stranded(std::size_t entry)
{
	return {entry, 0, 0, 0, 0, 0, no_entry, 0, nowhere, true};
}

TEST(PlanUnfinishedEnd, AlwaysInsideABody)
{
	const std::vector<CutCase> cases = {
	    {"nothing written yet", {}, nowhere, pipe_at(0), promise(0, 0, 1)},
	    {"the first head not begun", {first}, nowhere, pipe_at(0), promise(0, 0, 1)},
	    {"nothing written, and a larger write failed: a head may still go", {}, nowhere,
		gone_pipe_at(0), promise(0, 0, 1)},
	    {"a file over a longer one, its first write refused whole", {first}, nowhere,
		longer_at(0, 9000, false), promise(0, 0, 1, 9001)},
	    {"inside the first head: finish it", {first}, nowhere, pipe_at(100),
		finish_head(0, 412)},
	    {"the head out, none of its body", {first}, nowhere, pipe_at(512), nothing(0)},
	    {"inside a body", {first}, nowhere, pipe_at(1000), nothing(0)},
	    {"the whole body out, none of its fill", {first}, nowhere, pipe_at(1512),
		promise(0, 24, 2)},
	    {"inside a fill", {first}, nowhere, pipe_at(1530), promise(0, 6, 2)},
	    {"at the end of an entry", {first}, nowhere, pipe_at(1536), promise(0, 0, 2)},
	    {"before an entry of the call: it keeps its number", {first, second}, nowhere,
		pipe_at(1536), promise(0, 0, 2)},
	    {"inside the head after an entry", {first, second}, nowhere, pipe_at(1600),
		finish_head(1, 448)},
	    {"at the end marker, not begun", {first, second}, 3072, pipe_at(3072), promise(1, 0, 3)},
	    {"inside a pax head ahead of a long name", {{0, 1536, 1, 1}}, nowhere, pipe_at(1000),
		finish_head(0, 536)},
	    {"a pipe whose reader has gone, at a boundary", {first, second}, nowhere,
		gone_pipe_at(3072), nothing(1)},
	    {"inside the end marker of a pipe: nothing helps", {first, second}, 3072,
		pipe_at(3500), nothing(1)},

	    // A file that ends with the archive: cut back where nothing more fits.
	    {"a file at a boundary, room left", {first}, nowhere, file_at(1536), promise(0, 0, 2)},
	    {"a full file inside the first head: nothing before it to cut into", {first},
		nowhere, full_file_at(100), nothing(0)},
	    {"a full file inside a body", {first}, nowhere, full_file_at(1000), nothing(0)},
	    {"a full file inside a fill", {first}, nowhere, full_file_at(1530), cut(0, 1511)},
	    {"a full file at a boundary", {first}, nowhere, full_file_at(1536), cut(0, 1511)},
	    {"a full file inside the head after an entry", {first, second}, nowhere,
		full_file_at(1600), cut(1, 1511)},
	    {"a full file at the end marker", {first, second}, 3072, full_file_at(3072),
		cut(1, 3047)},
	    {"a file inside the end marker: only a cut helps", {first, second}, 3072,
		file_at(3500), cut(1, 3047)},
	    {"a full file after a body of whole blocks", {{0, 512, 512, 1}}, nowhere,
		full_file_at(1024), cut(0, 1023)},
	    {"a full file after a one-byte body, cut to none of it", {{0, 512, 1, 1}}, nowhere,
		full_file_at(1024), cut(0, 512)},

	    // Over a longer file, or on a device: a reader would read on into
	    // the bytes behind the archive, unless a head promises more.
	    {"room left at a boundary: the promise asks past the file's end", {first}, nowhere,
		longer_at(1536, 5000), promise(0, 0, 2, 5001)},
	    {"room left, a little behind: a whole chunk still", {first}, nowhere,
		longer_at(1536, 10), promise(0, 0, 2)},
	    {"inside a body the old bytes would complete", {first}, nowhere,
		longer_at(1000, 5000), rewrite(0, 0, 5489)},
	    {"inside a body they would not complete", {first}, nowhere, longer_at(1000, 100),
		nothing(0)},
	    {"inside a head the old bytes would complete: the whole head again", {first, second},
		nowhere, longer_at(1600, 5000), rewrite(1, 1, 4553)},
	    {"inside the first head, at a device's end: the head again, as far as it goes",
		{first}, nowhere, longer_at(100, 0, false), rewrite(0, 0, 1)},
	    {"inside the first head over an old archive: written again whole", {first}, nowhere,
		longer_at(511, 90000, false), rewrite(0, 0, 90000)},
	    {"full at a boundary: the last entry promises past the end", {first, second},
		nowhere, longer_at(3072, 0, false), rewrite(1, 1, 1025)},
	    {"full inside a head: the entry before it promises past the end",
		{first, second}, nowhere, longer_at(1600, 0, false), rewrite(0, 0, 1089)},
	    {"over old bytes, the first head again refused short of its checksum", {first},
		nowhere, {100, 9000, false, false, false, true, all_taken}, stranded(0)},
	    {"the same through its checksum: a whole head that promises more", {first},
		nowhere, {156, 9000, false, false, false, true, all_taken}, nothing(0)},
	    {"full inside a body with nothing behind: a reader runs out", {first}, nowhere,
		longer_at(1000, 0, false), nothing(0)},
	    {"full inside a body with the old archive behind", {first}, nowhere,
		longer_at(1000, 70000, false), rewrite(0, 0, 70489)},
	    {"inside the end marker", {first, second}, 3072, longer_at(3500, 0),
		rewrite(1, 1, 1453)},
	    {"past what eleven octal digits hold", {first}, nowhere,
		longer_at(1536, 1ULL << 40), promise(0, 0, 2, (1ULL << 40) + 1)},

	    // A full file that refuses the cut: written at offsets, the head of
	    // its last whole entry promises past its end, as over old bytes.
	    {"uncut at a boundary: the last head promises past the end", {first, second},
		nowhere, uncut_file_at(3072), rewrite(1, 1, 1025)},
	    {"uncut inside a head: the entry before it", {first, second}, nowhere,
		uncut_file_at(1600), rewrite(0, 0, 1089)},
	    {"uncut inside the end marker", {first, second}, 3072, uncut_file_at(3500),
		rewrite(1, 1, 1453)},
	    {"uncut inside a body: a reader runs out", {first}, nowhere, uncut_file_at(1000),
		nothing(0)},
	    {"uncut inside a fill: a reader runs out", {first}, nowhere, uncut_file_at(1530),
		nothing(0)},
	    // Appending, it can neither be cut nor take a head in place.
	    {"appending, uncut at a boundary", {first, second}, nowhere,
		uncut_appending_file_at(3072), stranded(1)},
	    {"appending, uncut inside a head after an entry", {first, second}, nowhere,
		uncut_appending_file_at(1600), stranded(1)},
	    {"appending, uncut inside the end marker", {first, second}, 3072,
		uncut_appending_file_at(3500), stranded(1)},
	    {"appending, uncut inside a body", {first}, nowhere, uncut_appending_file_at(1000),
		nothing(0)},
	    {"appending, uncut inside a fill", {first}, nowhere, uncut_appending_file_at(1530),
		nothing(0)},
	    {"appending, uncut inside the first head", {first}, nowhere,
		uncut_appending_file_at(100), nothing(0)},

	    // Nothing out, and the promise head refused whole: over old bytes
	    // its fields through the checksum, over nothing one byte of it.
	    {"over old bytes, the head refused whole", {first}, nowhere,
		refusing(longer_at(0, 9000), 512), promise(0, 0, 1, 9001, 156)},
	    {"over old bytes, through the checksum refused", {first}, nowhere,
		refusing(longer_at(0, 9000), 156), stranded(0)},
	    {"a file, the head refused whole", {first}, nowhere, refusing(file_at(0), 512),
		promise(0, 0, 1, chunk, 156)},
	    {"a file, through the checksum refused", {first}, nowhere, refusing(file_at(0), 156),
		promise(0, 0, 1, chunk, 1)},
	    {"a file that takes not one byte", {first}, nowhere, refusing(file_at(0), 1),
		stranded(0)},
	    {"a pipe that took nothing", {}, nowhere, refusing(pipe_at(0), 512), nothing(0)},
	};

	for (const CutCase &c : cases) {
		const EntryNumber next = c.places.empty() ? 1 : c.places.back().number + 1;
		const UnfinishedEnd end = plan_unfinished_end({c.places, c.end_marker, next},
		    c.output, chunk);

		EXPECT_EQ(end.entry, c.end.entry) << c.name;
		EXPECT_EQ(end.head_left, c.end.head_left) << c.name;
		EXPECT_EQ(end.fill_left, c.end.fill_left) << c.name;
		EXPECT_EQ(end.promise, c.end.promise) << c.name;
		EXPECT_EQ(end.promise_number, c.end.promise_number) << c.name;
		EXPECT_EQ(end.promise_length, c.end.promise_length) << c.name;
		EXPECT_EQ(end.rewrite, c.end.rewrite) << c.name;
		EXPECT_EQ(end.rewrite_size, c.end.rewrite_size) << c.name;
		EXPECT_EQ(end.cut_to, c.end.cut_to) << c.name;
		EXPECT_EQ(end.stranded, c.end.stranded) << c.name;
	}
}

} // namespace
