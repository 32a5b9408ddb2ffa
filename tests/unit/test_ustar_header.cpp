#include "headers/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The expected block is laid out here by hand, field by field, so that a
// wrong offset or terminator in the writer cannot hide behind shared code.
HeaderBlock expected_block(const std::vector<std::pair<std::size_t, std::string>> &fields)
{
	HeaderBlock block = {};

	for (const auto &[offset, bytes] : fields)
		std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(offset));
	return block;
}

std::string nul(std::size_t count)
{
	return std::string(count, '\0');
}

std::vector<std::pair<std::size_t, std::string>> fixed_fields()
{
	return {
	    {100, "000644 " + nul(1)},
	    {108, "000000 " + nul(1)},
	    {116, "000000 " + nul(1)},
	    {156, "0"},
	    {257, "ustar" + nul(1)},
	    {263, "00"},
	    {329, "000000 " + nul(1)},
	    {337, "000000 " + nul(1)},
	};
}

// The checksum as a reader computes it: unsigned bytes, chksum as spaces.
unsigned reader_checksum(const HeaderBlock &block)
{
	unsigned sum = 8 * ' ';

	for (std::size_t i = 0; i < block.size(); i++)
		if (i < 148 || i >= 156)
			sum += block[i];
	return sum;
}

std::string field(const HeaderBlock &block, std::size_t offset, std::size_t length)
{
	return {reinterpret_cast<const char *>(block.data()) + offset, length};
}

TEST(FormHeaderBlock, ReferenceHeaderByteForByte)
{
	auto fields = fixed_fields();
	fields.push_back({0, "file.00001"});
	fields.push_back({124, "00003641100 "});
	fields.push_back({136, "14524770400 "});
	fields.push_back({148, "010535 " + nul(1)});

	const HeaderBlock block = form_header_block("file.00001", 1000000,
	    1700000000, regular_file_type);

	EXPECT_EQ(block, expected_block(fields));
	EXPECT_EQ(reader_checksum(block), 4445u);
}

TEST(FormHeaderBlock, HighBytesInNameCountUnsigned)
{
	std::string name;
	for (int i = 0; i < 5; i++)
		name += "\xC3\xA9";
	name += ".00001";

	const HeaderBlock block = form_header_block(name, 1000000, 1700000000,
	    regular_file_type);

	EXPECT_EQ(field(block, 0, name.size() + 1), name + nul(1));
	EXPECT_EQ(field(block, 148, 8), "013331 " + nul(1));
	EXPECT_EQ(reader_checksum(block), 5849u);
}

TEST(FormHeaderBlock, NumericFieldsAtTheirExtremes)
{
	const HeaderBlock block = form_header_block("x.00001", INT32_MAX,
	    UINT32_MAX, regular_file_type);

	EXPECT_EQ(field(block, 124, 12), "17777777777 ");
	EXPECT_EQ(field(block, 136, 12), "37777777777 ");
	EXPECT_EQ(std::stoul(field(block, 148, 6), nullptr, 8), reader_checksum(block));
	EXPECT_EQ(field(block, 154, 2), " " + nul(1));
}

TEST(FormHeaderBlock, NameFieldBoundaries)
{
	const std::string name99(99, 'a');
	const std::string name100(100, 'b');
	const std::string name101 = std::string(100, 'c') + "d";

	const HeaderBlock with_nul = form_header_block(name99, 1, 0, regular_file_type);
	EXPECT_EQ(field(with_nul, 0, 100), name99 + nul(1));

	const HeaderBlock full = form_header_block(name100, 1, 0, regular_file_type);
	EXPECT_EQ(field(full, 0, 100), name100);
	EXPECT_EQ(full[100], '0');

	const HeaderBlock cut = form_header_block(name101, 1, 0, regular_file_type);
	EXPECT_EQ(field(cut, 0, 100), std::string(100, 'c'));
	EXPECT_EQ(field(cut, 100, 8), "000644 " + nul(1));
}

// The checksum is summed from the fields as they are put, so every byte a
// field can hold must reach it: the highest bytes, a name that fills or
// overflows its field, the widest numbers, each typeflag. Each block is
// formed over one of 0xff, of which nothing may show through.
TEST(FormHeaderBlock, ChecksumCountsEveryByteOfEveryField)
{
	struct Case {
		std::string name;
		std::size_t length;
		std::uint32_t mtime;
		char typeflag;
	};
	const std::vector<Case> cases = {
	    {"a", 0, 0, regular_file_type},
	    {std::string(100, '\xff'), 077777777777, UINT32_MAX, regular_file_type},
	    {std::string(99, '\x80') + "z", 1, 1, pax_header_type},
	    {std::string(150, '\xfe'), 4096, 1700000000, regular_file_type},
	    {"\x01\x7f\x80\xff.00001", 512, 0, regular_file_type},
	};
	for (const auto &c : cases) {
		HeaderBlock block;
		block.fill(0xff);
		HeaderBlock over_zeros = {};

		form_header_block(block, c.name, c.length, c.mtime, c.typeflag);
		form_header_block(over_zeros, c.name, c.length, c.mtime, c.typeflag);
		EXPECT_EQ(block, over_zeros);
		EXPECT_EQ(std::stoul(field(block, 148, 6), nullptr, 8), reader_checksum(block))
		    << c.name.size() << "-byte name";
		EXPECT_EQ(field(block, 154, 2), " " + nul(1));
	}
}

TEST(FormHeaderBlock, PaxHeaderTypeflag)
{
	const HeaderBlock block = form_header_block("PaxHeader/x", 111, 0,
	    pax_header_type);

	EXPECT_EQ(block[156], 'x');
	EXPECT_EQ(field(block, 124, 12), "00000000157 ");
	EXPECT_EQ(std::stoul(field(block, 148, 6), nullptr, 8), reader_checksum(block));
}

HeaderBlock block_at(const EntryHead &head, std::size_t index)
{
	HeaderBlock block;

	std::copy_n(head.bytes.begin() + static_cast<long>(index * block_size),
	    block_size, block.begin());
	return block;
}

TEST(FormEntryHead, NameThatFitsTakesOneBlock)
{
	const std::string name100(100, 'b');
	EntryHead head;

	form_entry_head(head, name100, 1000000, 1700000000);

	ASSERT_EQ(head.length, block_size);
	EXPECT_EQ(block_at(head, 0), form_header_block(name100, 1000000, 1700000000,
	    regular_file_type));
}

TEST(FormEntryHead, LongNameTravelsInAPaxHeaderFirst)
{
	const std::string name = std::string(93, 'p') + ".1000000";
	const std::string record = "111 path=" + name + "\n";
	EntryHead head;

	form_entry_head(head, name, 1, 1700000000);

	ASSERT_EQ(head.length, 3 * block_size);
	auto fields = fixed_fields();
	fields.push_back({0, "PaxHeader/" + std::string(90, 'p')});
	fields.push_back({124, "00000000157 "});
	fields.push_back({136, "14524770400 "});
	fields.push_back({148, "034745 " + nul(1)});
	fields.push_back({156, "x"});

	EXPECT_EQ(block_at(head, 0), expected_block(fields));
	EXPECT_EQ(reader_checksum(block_at(head, 0)), 14821u);
	EXPECT_EQ(field(block_at(head, 1), 0, block_size), record + nul(block_size - record.size()));
	EXPECT_EQ(block_at(head, 2), form_header_block(name, 1, 1700000000, regular_file_type));
}

TEST(FormEntryHead, NameThatIsNotUtf8SaysSoAheadOfItsPath)
{
	const std::string name = "\xff\xfe\x80" + std::string(90, 'b') + ".1000000";
	const std::string records = "21 hdrcharset=BINARY\n111 path=" + name + "\n";
	EntryHead head;

	form_entry_head(head, name, 1, 1700000000);

	ASSERT_EQ(head.length, 3 * block_size);
	EXPECT_EQ(field(block_at(head, 0), 124, 12), "00000000204 ");
	EXPECT_EQ(std::stoul(field(block_at(head, 0), 148, 6), nullptr, 8),
	    reader_checksum(block_at(head, 0)));
	EXPECT_EQ(field(block_at(head, 1), 0, block_size),
	    records + nul(block_size - records.size()));
	EXPECT_EQ(block_at(head, 2), form_header_block(name, 1, 1700000000, regular_file_type));
}

TEST(FillLength, UpToTheNextBlock)
{
	const std::vector<std::pair<std::size_t, std::size_t>> cases = {
	    {1, 511}, {511, 1}, {512, 0}, {513, 511}, {1024, 0},
	    {1000000, 448}, {INT32_MAX, 1}, {111, 401},
	};
	for (const auto &[length, fill] : cases)
		EXPECT_EQ(fill_length(length), fill) << "length " << length;
}

// Past 2^31 chunks the numbers must go on, not wrap into negative names.
static_assert(std::is_same_v<EntryNumber, std::uint64_t>);
static_assert(std::is_same_v<decltype(&form_entry_name),
    EntryName (*)(std::string_view, EntryNumber)>);

TEST(FormEntryName, FileNameDotAndAtLeastFiveDigits)
{
	const std::string name93(93, 'n');
	const std::vector<std::tuple<std::string, EntryNumber, std::string>> cases = {
	    {"file", 1, "file.00001"},
	    {"file", 99999, "file.99999"},
	    {"file", 100000, "file.100000"},
	    {"dump.sql", 12345, "dump.sql.12345"},
	    {"", 1, ".00001"},
	    {"a/b", 2, "a/b.00002"},
	    {name93, 99999, name93 + ".99999"},
	    {name93, 1000000, name93 + ".1000000"},
	    {"x", 2147483648, "x.2147483648"},
	    {name93, INT64_MAX, name93 + ".9223372036854775807"},
	    {name93, UINT64_MAX, name93 + ".18446744073709551615"},
	};
	for (const auto &[file_name, number, expected] : cases)
		EXPECT_EQ(form_entry_name(file_name, number).view(), expected)
		    << file_name << " #" << number;
}

} // namespace
