#include "stdout/stdout.h"
#include "archive/archive.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <type_traits>

#include <unistd.h>

// The writer's own, through which it begins every archive: the tests
// begin one as though entries_begun entries had gone out already.
void resume_archive(std::string_view file_name, std::size_t chunk_size,
    EntryNumber entries_begun);

namespace {

static_assert(std::is_same_v<decltype(entries_begun()), EntryNumber>);

// What the writer writes to standard output while it runs, read back from
// a file put in its place.
template <typename Write> std::string written_by(Write write)
{
	std::FILE *file = std::tmpfile();
	const int saved = dup(STDOUT_FILENO);

	dup2(fileno(file), STDOUT_FILENO);
	plan_stdout_writes(WritePlan{});
	write();
	dup2(saved, STDOUT_FILENO);
	close(saved);
	std::string bytes(static_cast<std::size_t>(std::ftell(file)), '\0');
	std::rewind(file);
	bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
	std::fclose(file);
	return bytes;
}

std::string name_at(const std::string &archive, std::size_t offset)
{
	return archive.substr(offset, archive.find('\0', offset) - offset);
}

// Past 2^31 chunks, and past 2^32, the numbers go on, never wrapping into
// a name that an earlier entry had.
TEST(WriteEntries, NumbersGoOnPast32Bits)
{
	const std::array<unsigned char, 2> chunks = {'a', 'b'};
	const std::string archive = written_by([&] {
		resume_archive("x", 1, 4294967295u);
		write_entries(chunks);
	});

	ASSERT_EQ(archive.size(), 4 * block_size);
	EXPECT_EQ(name_at(archive, 0), "x.4294967296");
	EXPECT_EQ(archive[block_size], 'a');
	EXPECT_EQ(name_at(archive, 2 * block_size), "x.4294967297");
	EXPECT_EQ(archive[3 * block_size], 'b');
	EXPECT_EQ(entries_begun(), 4294967297u);
}

} // namespace
