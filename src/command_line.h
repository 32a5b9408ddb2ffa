// Command line: the settings of the run and their checks; and the one way
// every unit ends the run on a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// What the command line settles for the whole run.
struct ChunkSettings {
	char *file_name;	 // heap copy of the -f argument; nullptr until given
	std::int32_t chunk_size; // bytes per chunk; chunk_size_not_given until given
};

inline constexpr std::int32_t chunk_size_not_given = INT32_MIN;
inline constexpr std::size_t max_file_name_length = 93;

extern ChunkSettings settings;

// Fills the settings, or ends the run: with the usage text (status 255)
// for a command line it cannot parse, with a message for a bad setting.
void parse_command_line(int argc, char *argv[]);

// A byte count as split -b reads one: leading blanks, an optional sign,
// decimal digits and an optional suffix (K, M, G; KB, MB, GB; KiB, MiB,
// GiB). No digits read as 0; a value past the 32-bit range stays past it
// instead of wrapping. Nothing when anything else follows the digits.
std::optional<std::int64_t> convert_chunk_size(const char *text);

// Prints "<program>: <message>" on standard error and ends with status 1.
[[noreturn]] void fatal_error(const char *message);

// For a call that failed with error: the message without its period, then
// the system's reason, as err(3) prints them.
[[noreturn]] void fatal_system_error(const char *message, int error);
