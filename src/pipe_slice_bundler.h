// pipe_slice_bundler: cuts standard input into numbered chunks and writes
// them to standard output as a POSIX ustar archive.
#pragma once

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string_view>

#include <err.h>
#include <poll.h>
#include <sys/types.h>

// The Linux calls used where the system has them: reads that do not wait
// (RWF_NOWAIT), faulting pages in ahead (MADV_POPULATE_WRITE) and copies in
// the kernel (copy_file_range, sendfile). Built with PSB_WITHOUT_LINUX_CALLS
// the program does without them, as on other systems, so that those paths
// are built and tested here too.
#if defined(__linux__) && !defined(PSB_WITHOUT_LINUX_CALLS)
#define PSB_LINUX_CALLS 1
#else
#define PSB_LINUX_CALLS 0
#endif

// What the command line settles for the whole run.
struct ChunkSettings {
	char *file_name;	 // heap copy of the -f argument; nullptr until given
	std::int32_t chunk_size; // bytes per chunk; chunk_size_not_given until given
};

inline constexpr std::int32_t chunk_size_not_given = INT32_MIN;
inline constexpr std::size_t max_file_name_length = 93;

extern ChunkSettings settings;

// Prints "<program>: <message>" on standard error and ends with status 1.
[[noreturn]] inline void fatal_error(const char *message)
{
	errx(1, "%s", message);
}

// How far the run has come, for the status line that SIGUSR1 and SIGINFO
// ask for.
struct Progress {
	std::uint64_t bytes_read;
	std::uint64_t entries_written;
	std::timespec start; // on the monotonic clock
};

inline Progress progress = {};
inline volatile std::sig_atomic_t status_asked = 0; // set by the handler

// The name errx puts ahead of its messages.
inline const char *program_name()
{
#ifdef __GLIBC__
	return program_invocation_short_name;
#else
	return getprogname();
#endif
}

// Prints "<program>: <n> bytes read, <n> entries written, <s> s, <r> MB/s",
// once for all the signals that came since the last line. Every wrapper of
// a call that can wait calls this before each try, so that a call that a
// signal interrupted prints the line before it is tried again.
inline void print_status_if_asked()
{
	std::timespec now;

	if (status_asked == 0)
		return;
	status_asked = 0;
	clock_gettime(CLOCK_MONOTONIC, &now);
	const double seconds = static_cast<double>(now.tv_sec - progress.start.tv_sec) +
	    static_cast<double>(now.tv_nsec - progress.start.tv_nsec) / 1e9;
	const double bytes = static_cast<double>(progress.bytes_read);
	std::fprintf(stderr, "%s: %llu bytes read, %llu entries written, %.1f s, %.1f MB/s\n",
	    program_name(), static_cast<unsigned long long>(progress.bytes_read),
	    static_cast<unsigned long long>(progress.entries_written), seconds,
	    seconds > 0 ? bytes / seconds / 1e6 : 0.0);
}

// Sleeps in poll until one of the descriptors is ready; false if poll
// fails.
inline bool wait_until_ready(std::span<struct pollfd> descriptors)
{
	for (;;) {
		print_status_if_asked();
		if (poll(descriptors.data(), descriptors.size(), -1) != -1)
			return true;
		if (errno != EINTR)
			return false;
	}
}

// Tells whether a read or write on fd that failed with errno may be tried
// again: after a signal, or once a descriptor inherited with O_NONBLOCK is
// ready. Its flags are shared with other processes, so we wait for it in
// poll rather than change them.
inline bool may_retry(int fd, short events)
{
	struct pollfd ready = {fd, events, 0};

	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	return wait_until_ready({&ready, 1});
}

// command_line.cpp
void parse_command_line(int argc, char *argv[]);
std::int64_t convert_chunk_size(const char *text);

// ustar_writer.cpp
inline constexpr std::size_t block_size = 512;
using HeaderBlock = std::array<unsigned char, block_size>;

inline constexpr char regular_file_type = '0';
inline constexpr char pax_header_type = 'x';
inline constexpr std::size_t name_field_length = 100;

// The file name, a dot and the chunk number: at least five digits, and up to
// the 19 of a 64-bit number.
inline constexpr std::size_t max_entry_name_length = max_file_name_length + 1 + 19;

struct EntryName {
	std::array<char, max_entry_name_length> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};

// One pax extended-header record "<length> path=<name>\n"; its length has
// three digits for any entry name.
struct PaxRecord {
	std::array<char, 3 + 6 + max_entry_name_length + 1> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};

EntryName form_entry_name(std::string_view file_name, std::int64_t chunk_number);
PaxRecord form_pax_path_record(std::string_view entry_name);
HeaderBlock build_entry_header(std::string_view entry_name, std::int64_t length,
    std::uint32_t mtime, char typeflag);
unsigned header_checksum(const HeaderBlock &block);
std::size_t fill_length(std::int64_t length);

// A ustar header block, with the pax header block and record ahead of it
// when the name does not fit the name field.
struct EntryHead {
	std::array<unsigned char, 3 * block_size> bytes;
	std::size_t length;
	std::span<const unsigned char> view() const { return {bytes.data(), length}; }
};

EntryHead form_entry_head(std::string_view entry_name, std::int64_t length,
    std::uint32_t mtime);

// The parts of one entry, in the order they go out: its head, its body in
// pieces of any size, its fill. Then, once, the end marker.
void write_entry_header(std::int64_t chunk_number, std::int64_t length);
void write_body(std::span<const unsigned char> piece);
void write_entry_fill(std::int64_t length);
void write_end_of_archive();

// Writes the head of an entry again, where it began in a regular file, for
// the length the entry turned out to have.
void rewrite_entry_header(off_t at, std::int64_t chunk_number, std::int64_t length);

// Has the kernel move up to length bytes of body from standard input to
// standard output: copy_file_range when the output is a regular file that
// does not append, sendfile otherwise. Returns the bytes moved; fewer when
// the kernel refuses, fails or meets the end of the input, which the caller
// then finds out by reading.
std::size_t copy_body_from_stdin(std::size_t length, bool output_is_file);
