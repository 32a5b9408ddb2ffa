// Ending the run on a failure: the text of every message the program gives,
// each standing once, and the one way every unit ends the run with one.
#pragma once

#include <string_view>

namespace message {

// The settings, checked in this order.
inline constexpr char file_name_not_copied[] = "Could not allocate file name.";
inline constexpr char file_name_missing[] = "file name is not provided.";
inline constexpr char file_name_too_long[] = "file name length maximum is 93 bytes.";
inline constexpr char chunk_size_missing[] = "chunk size is not provided.";
inline constexpr char chunk_size_unreadable[] =
    "invalid chunk size '%s': digits with an optional K, M, G, KB, MB or GB suffix.";
inline constexpr char chunk_size_not_positive[] = "chunk size must be an integer > 0.";
inline constexpr char chunk_size_too_large[] = "chunk size maximum is 2147483647 bytes.";

// The ends, refused before anything is read or written.
inline constexpr char terminal_output[] = "refusing to write the archive to a terminal.";
inline constexpr char direct_output[] =
    "refusing to write the archive to stdout opened with O_DIRECT.";
inline constexpr char same_file[] = "stdin and stdout are the same file.";

// The input.
inline constexpr char empty_input[] = "nothing to archive - empty stdin.";
inline constexpr char read_failed[] = "Could not read stdin.";
inline constexpr char direct_input_between_blocks[] =
    "stdin opened with O_DIRECT stands between two blocks.";
inline constexpr char packet_too_large[] =
    "Could not read a stdin packet of more than 65536 bytes.";
inline constexpr char chunk_buffer_not_allocated[] = "Could not allocate chunk buffer.";

// The output, one text for each part of an entry and for the end.
inline constexpr char header_failed[] = "Could not write TAR entry header.";
inline constexpr char body_failed[] = "Could not write TAR entry body.";
inline constexpr char fill_failed[] = "Could not write TAR entry padding.";
inline constexpr char end_failed[] = "Could not write end of TAR.";

} // namespace message

// Prints "<program>: <message>" on standard error and ends with status 1.
[[noreturn]] void fatal_error(const char *message);

// The same for a message that shows an argument: shown stands in place of
// its %s.
[[noreturn]] void fatal_error(const char *message, std::string_view shown);

// For a call that failed with error: the message without its period, then
// the system's reason, as err(3) prints them.
[[noreturn]] void fatal_system_error(const char *message, int error);
