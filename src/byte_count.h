// Byte counts as dd gives them: "1 byte", "512 bytes", and from 1000 on
// with the count in SI and binary units, "6442450944 bytes (6.4 GB, 6.0 GiB)".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Long enough for the largest count.
struct ByteCount {
	std::array<char, 64> text;
	std::size_t length;
	std::string_view view() const { return {text.data(), length}; }
};

// The pure decisions of this unit, pinned by its unit tests.

ByteCount format_byte_count(std::uint64_t bytes);
