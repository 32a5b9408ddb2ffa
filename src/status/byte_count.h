// Byte counts as dd gives them: "1 byte", "512 bytes", and from 1000 on
// with the count in SI and binary units, "6442450944 bytes (6.4 GB, 6.0 GiB)".
#pragma once

#include <cstdint>

#include "headers/fixed_text.h"

// Long enough for the largest count.
using ByteCount = FixedText<64>;

// The pure decisions of this unit, pinned by its unit tests.

ByteCount format_byte_count(std::uint64_t bytes);
