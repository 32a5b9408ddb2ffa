// The settings of the run, as the command line settles them once before
// anything is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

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
