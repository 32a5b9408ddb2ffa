#include "command_line/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t Ki = 1024;
constexpr std::int64_t Mi = Ki * Ki;
constexpr std::int64_t Gi = Mi * Ki;

TEST(ConvertChunkSize, DigitsAndTheSuffixesOfSplit)
{
	const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
	    {"500000000", 500000000},
	    {"1", 1},
	    {"0", 0},
	    {"007", 7},
	    {"+42", 42},
	    {"-5", -5},
	    {" \t\n\v\f\r9", 9},
	    {"2147483647", 2147483647},
	    {"-2147483648", INT32_MIN},
	    // no digits at all read as 0, whatever follows
	    {"", 0},
	    {"abc", 0},
	    {"K", 0},
	    {"- 5", 0},
	    {"+-5", 0},
	    // powers of 1024, and of 1000 with a B
	    {"1K", Ki},
	    {"1k", Ki},
	    {"1KiB", Ki},
	    {"1kiB", Ki},
	    {"1KB", 1000},
	    {"1kB", 1000},
	    {"64M", 64 * Mi},
	    {"64m", 64 * Mi},
	    {"64MiB", 64 * Mi},
	    {"64MB", 64000000},
	    {"1G", Gi},
	    {"1g", Gi},
	    {"1GiB", Gi},
	    {"1GB", 1000000000},
	    {"2047M", 2047 * Mi},
	    // just below the largest chunk once multiplied
	    {"2GB", 2000000000},
	    {"2147MB", 2147000000},
	    {"2147483KB", 2147483000},
	    {"2097151K", 2097151 * Ki},
	    {" +3K", 3 * Ki},
	    {"-2K", -2 * Ki},
	    {"0K", 0},
	    // anything else after the digits
	    {"12abc", std::nullopt},
	    {"1e6", std::nullopt},
	    {"1.5K", std::nullopt},
	    {"1 K", std::nullopt},
	    {"1K ", std::nullopt},
	    {"10 ", std::nullopt},
	    {"1 000", std::nullopt},
	    {"0x10", std::nullopt},
	    {"1T", std::nullopt},
	    {"1b", std::nullopt},
	    {"1kb", std::nullopt},
	    {"1KIB", std::nullopt},
	    {"1Ki", std::nullopt},
	    {"1KBB", std::nullopt},
	    {"1KK", std::nullopt},
	};
	for (const auto &[text, value] : cases)
		EXPECT_EQ(convert_chunk_size(text.c_str()), value) << '"' << text << '"';
}

TEST(ConvertChunkSize, ValuesPastTheRangeNeverWrapBack)
{
	for (const char *text : {"2147483648", "4294967297", "4294967296",
		 "99999999999999999999999999", "18446744073709551617", "2G", "2GiB",
		 "2147484KB", "8589934592G", "99999999999999999999G"})
		EXPECT_GT(convert_chunk_size(text).value(), INT32_MAX) << text;
	for (const char *text : {"-2147483649", "-4294967297",
		 "-99999999999999999999999999", "-3G"})
		EXPECT_LT(convert_chunk_size(text).value(), INT32_MIN) << text;
}

} // namespace
