// The command line: the settings of the run, as it settles them once
// before anything is read or written, their checks and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The settings of the run, as the command line settles them once before
// anything is read or written.

struct ChunkSettings {
	char *file_name;	 // heap copy of the -f argument; nullptr until given
	std::int32_t chunk_size; // bytes per chunk; chunk_size_not_given until given
	char **producer;	 // the command and arguments after --, ended by
				 // nullptr; nullptr when none follow
	char *ignored_words;	 // heap copy of the words that are not options
				 // before --, joined by spaces; nullptr if none
	bool progress;		 // --progress: the status line without a signal
};

inline constexpr std::int32_t chunk_size_not_given = INT32_MIN;
inline constexpr std::int64_t max_chunk_size = INT32_MAX;
inline constexpr std::size_t max_file_name_length = 93;

extern ChunkSettings settings; // filled by parse_command_line

// Command line: the two settings, their checks and the usage text.

// Fills the settings, or ends the run: with the usage text (status 255)
// for a command line it cannot parse, with a message for a bad setting.
void parse_command_line(int argc, char *argv[]);

// The pure decisions of this concern, pinned by its unit tests.

// A byte count as split -b reads one: leading blanks, an optional sign,
// decimal digits and an optional suffix (K, M, G; KB, MB, GB; KiB, MiB,
// GiB). No digits read as 0; a value past the 32-bit range stays past it
// instead of wrapping. Nothing when anything else follows the digits.
std::optional<std::int64_t> convert_chunk_size(const char *text);
