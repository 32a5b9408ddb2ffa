#include "headers/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(FormPaxRecords, BinaryOnlyForNamesThatAreNotUtf8)
{
	const std::string utf8 = std::string(100, 'u') + "\xc3\xa9";
	const std::string latin1 = std::string(100, 'l') + "\xe9";

	EXPECT_EQ(form_pax_records(utf8).view(), "112 path=" + utf8 + "\n");
	EXPECT_EQ(form_pax_records(latin1).view(), "21 hdrcharset=BINARY\n111 path=" + latin1 + "\n");
}

TEST(IsUtf8, ShortestFormsOfScalarValuesOnly)
{
	const std::vector<std::pair<std::string, bool>> cases = {
	    {"", true},
	    {"dump.sql.1000000", true},
	    {"donn\xc3\xa9""es", true},
	    {"\xe6\x97\xa5\xe6\x9c\xac", true},
	    {"\xf0\x9f\x98\x80", true},
	    {"\xf4\x8f\xbf\xbf", true},	// U+10FFFF
	    {"\xff\xfe\x80", false},
	    {"\xe9", false},			// Latin-1
	    {"\x80", false},			// a continuation alone
	    {"\xc3", false},			// cut short
	    {"\xe6\x97", false},
	    {"\xc3\x28", false},		// not followed by a continuation
	    {"\xc0\xaf", false},		// overlong "/"
	    {"\xe0\x80\xaf", false},
	    {"\xf0\x80\x80\xaf", false},
	    {"\xed\xa0\x80", false},		// a surrogate
	    {"\xf4\x90\x80\x80", false},	// past U+10FFFF
	    {"\xf8\x88\x80\x80\x80", false},
	    // 0xf8 to 0xff start no sequence, whatever their low bits would give
	    {"\xf8\x90\x80\x80", false},
	    {"\xfb\x8f\xbf\xbf", false},
	    {"\xfc\x80\x80\x80", false},
	    {"\xff\x80\x80\x80", false},
	};

	for (const auto &[text, valid] : cases)
		EXPECT_EQ(is_utf8(text), valid) << testing::PrintToString(text);
}

// A name of ASCII is UTF-8, so its records are the path record alone.
TEST(FormPaxRecords, PathLengthCountsItsOwnDigits)
{
	const std::string name101(101, 'p');
	const std::string name91(91, 'q');
	const std::string name92(92, 'r');

	// 6 + 101 + 1 = 108 payload bytes, plus three length digits.
	EXPECT_EQ(form_pax_records(name101).view(), "111 path=" + name101 + "\n");
	// 98 payload bytes: two digits would give 100, which itself needs three.
	EXPECT_EQ(form_pax_records(name91).view(), "101 path=" + name91 + "\n");
	EXPECT_EQ(form_pax_records(name92).view(), "102 path=" + name92 + "\n");
	EXPECT_EQ(form_pax_records("x").view(), "9 path=x\n");
	EXPECT_EQ(form_pax_records("xx").view(), "11 path=xx\n");
}

} // namespace
