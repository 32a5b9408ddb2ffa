// Command line: the two settings, their checks and the usage text.
#pragma once

#include <cstdint>
#include <optional>

#include "command_line/settings.h"

// Fills the settings, or ends the run: with the usage text (status 255)
// for a command line it cannot parse, with a message for a bad setting.
void parse_command_line(int argc, char *argv[]);

// The pure decisions of this unit, pinned by its unit tests.

// A byte count as split -b reads one: leading blanks, an optional sign,
// decimal digits and an optional suffix (K, M, G; KB, MB, GB; KiB, MiB,
// GiB). No digits read as 0; a value past the 32-bit range stays past it
// instead of wrapping. Nothing when anything else follows the digits.
std::optional<std::int64_t> convert_chunk_size(const char *text);
