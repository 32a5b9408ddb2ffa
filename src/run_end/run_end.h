// Ending the run before its end: the text of every message the program
// gives, each standing once, and the one way every unit ends the run on a
// failure or a stop signal, which unwinds to main. main then leaves the
// archive cut inside an entry, so that no reader takes it for finished,
// and does not leave a producer running.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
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
inline constexpr char disk_output[] =
    "refusing to write the archive to a disk, which takes only whole sectors.";
inline constexpr char disk_input_sectors_too_large[] =
    "refusing to read a disk whose sectors are larger than 65536 bytes.";
inline constexpr char same_file[] = "stdin and stdout are the same file.";
inline constexpr char errors_into_archive[] =
    "refusing to run %s with stderr into the archive: stderr is stdout.";
inline constexpr char append_onto_bytes[] =
    "refusing to append the archive to a file that holds bytes: no reader would see it.";

// Words that are not options, before --: a note, and the run goes on.
inline constexpr char words_ignored[] =
    "ignoring '%s': the command to archive goes after --.";

// The input.
inline constexpr char empty_input[] = "nothing to archive - empty stdin.";
inline constexpr char read_failed[] = "Could not read stdin.";
inline constexpr char input_shrank[] = "stdin shrank while it was read.";
inline constexpr char direct_input_between_blocks[] =
    "stdin opened with O_DIRECT stands between two blocks.";
inline constexpr char disk_input_between_sectors[] =
    "stdin is a disk that stands between two sectors.";
inline constexpr char packet_too_large[] =
    "Could not read a stdin packet of more than 65536 bytes.";
inline constexpr char chunk_buffer_not_allocated[] = "Could not allocate chunk buffer.";

// The producer run after --, shown as named there.
inline constexpr char producer_not_run[] = "Could not run %s.";
inline constexpr char producer_not_waited[] = "Could not wait for %s.";
inline constexpr char producer_exited[] = "%s exited with status %s.";
inline constexpr char producer_killed[] = "%s was killed by signal %s (%s).";

// The output, one text for each part of an entry and for the end.
inline constexpr char header_failed[] = "Could not write TAR entry header.";
inline constexpr char body_failed[] = "Could not write TAR entry body.";
inline constexpr char fill_failed[] = "Could not write TAR entry padding.";
inline constexpr char end_failed[] = "Could not write end of TAR.";

// An early end whose output could be neither cut back, written again in
// place nor written on: after the failure's own line, or alone after a
// stop.
inline constexpr char not_left_unfinished[] =
    "the archive could not be left unfinished, so readers may take it for complete.";

} // namespace message

// Why the run ends before its end, thrown where that is found and caught
// in main: a stop signal, or a failure with its line.
struct EarlyEnd {
	int signal;	  // the signal that asked the run to stop; 0 for a failure
	std::string line; // the message as shown, for a failure
};

// Ends the run with message: throws EarlyEnd. Each of shown stands, with
// its control bytes in octal, in place of the next %s.
[[noreturn]] void fatal_error(const char *message,
    std::initializer_list<std::string_view> shown = {});

// For a call that failed with error: the message without its period, then
// the system's reason, as err(3) prints them.
[[noreturn]] void fatal_system_error(const char *message, int error,
    std::initializer_list<std::string_view> shown = {});

// The pure decision of this unit, pinned by its unit tests.

// The message with each of shown in place of the next %s, its bytes below
// 0x20 and 0x7f in octal, so that the message stays one line; those that
// find no %s left are not shown.
std::string fill_message(std::string_view message, std::span<const std::string_view> shown);

// The line of a call that failed: message without its period, filled as
// fill_message fills it, then ": " and the system's reason.
std::string line_with_reason(std::string_view message, std::span<const std::string_view> shown,
    std::string_view reason);

// The line of an early end whose archive could not be left unfinished:
// line, without its period, then not_left_unfinished after a semicolon;
// after a stop, whose line is empty, not_left_unfinished alone.
std::string add_not_left_unfinished(std::string_view line);
