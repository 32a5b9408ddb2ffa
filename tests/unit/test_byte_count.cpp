#include "status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CountCase {
	std::uint64_t bytes;
	std::string text;
};

// Each as GNU dd 9.1 prints it.
TEST(FormatByteCount, AsDdGivesIt)
{
	const std::vector<CountCase> cases = {
	    {0, "0 bytes"},
	    {1, "1 byte"},
	    {512, "512 bytes"},
	    {999, "999 bytes"},
	    {1000, "1000 bytes (1.0 kB)"},
	    {1023, "1023 bytes (1.0 kB)"},
	    {1024, "1024 bytes (1.0 kB, 1.0 KiB)"},
	    {1536, "1536 bytes (1.5 kB, 1.5 KiB)"},
	    {9999, "9999 bytes (10 kB, 9.8 KiB)"},
	    {99999, "99999 bytes (100 kB, 98 KiB)"},
	    {999999, "999999 bytes (1.0 MB, 977 KiB)"},
	    {1048576, "1048576 bytes (1.0 MB, 1.0 MiB)"},
	    {104857600, "104857600 bytes (105 MB, 100 MiB)"},
	    {1000000000, "1000000000 bytes (1.0 GB, 954 MiB)"},
	    {2147483647, "2147483647 bytes (2.1 GB, 2.0 GiB)"},
	    {6442450944, "6442450944 bytes (6.4 GB, 6.0 GiB)"},
	    {UINT64_MAX, "18446744073709551615 bytes (18 EB, 16 EiB)"},
	};

	for (const CountCase &c : cases)
		EXPECT_EQ(format_byte_count(c.bytes).view(), c.text) << c.bytes;
}

} // namespace
