#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConvertChunkSize, ReadsLikeAtoi)
{
	const std::vector<std::pair<std::string, std::int64_t>> cases = {
	    {"500000000", 500000000},
	    {"1", 1},
	    {"0", 0},
	    {"", 0},
	    {"abc", 0},
	    {"12abc", 12},
	    {"-5", -5},
	    {"+42", 42},
	    {"007", 7},
	    {" \t\n\v\f\r9", 9},
	    {"- 5", 0},
	    {"+-5", 0},
	    {"0x10", 0},
	    {"1 000", 1},
	    {"2147483647", 2147483647},
	    {"-2147483648", INT32_MIN},
	};
	for (const auto &[text, value] : cases)
		EXPECT_EQ(convert_chunk_size(text.c_str()), value) << '"' << text << '"';
}

TEST(ConvertChunkSize, DigitsPastTheRangeNeverWrapBack)
{
	for (const char *text : {"2147483648", "4294967297", "4294967296",
		 "99999999999999999999999999", "18446744073709551617"})
		EXPECT_GT(convert_chunk_size(text), INT32_MAX) << text;
	for (const char *text : {"-2147483649", "-4294967297",
		 "-99999999999999999999999999"})
		EXPECT_LT(convert_chunk_size(text), INT32_MIN) << text;
}

} // namespace
