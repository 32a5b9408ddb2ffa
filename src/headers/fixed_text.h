// Text formed into an array of a fixed size, and how much of it is used:
// what the formatting units hand back, so that nothing is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

template <std::size_t Size>
struct FixedText {
	std::array<char, Size> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};
