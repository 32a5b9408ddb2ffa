// Command line: the settings of the run and their checks; and the one way
// every unit ends the run on a failure.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A decimal number as atoi(3) reads it, but one past the 32-bit range
// stays past it instead of wrapping.
std::int64_t convert_chunk_size(const char *text);

// Prints "<program>: <message>" on standard error and ends with status 1.
[[noreturn]] void fatal_error(const char *message);
