// Command line: the two settings, their checks and the usage text.
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <err.h>
#include <getopt.h>

ChunkSettings settings = {nullptr, chunk_size_not_given};

namespace {

constexpr std::int64_t max_chunk_size = INT32_MAX;

// Any value past these bounds is out of range; saturating the conversion
// here keeps it from wrapping into a plausible chunk size.
constexpr std::int64_t conversion_limit = max_chunk_size + 2;

constexpr std::string_view usage_text =
    "pipe_slice_bundler: splits stdin of unknown size onto chunks of given size\n"
    "and collect chunk files as a TAR archive what is written to stdout.\n"
    "\n"
    "Usage: pipe_slice_bundler\n"
    "\t{ --file-name | -f } <chunk-file-name>\n"
    "\t{ --chunk-size | -s } <bytes>\n"
    "\n"
    "Examples:\n"
    "\t$ ... | pipe_slice_bundler -f dump.sql -s 500000000 | ... > result.tar\n"
    "\t$ pipe_slice_bundler -f dump.sql -s 500000000 < input > output.tar\n"
    "\t$ pg_dump ... | pipe_slice_bundler ... | tarsnap -cf archive @-\n"
    "\n"
    "What to expect within a resulting TAR file:\n"
    "\t$ cat 3MB-file | pipe_slice_bundler -f file -s 1000000 > result.tar\n"
    "\t$ tar -tf result.tar\n"
    "\tfile.00001\n"
    "\tfile.00002\n"
    "\tfile.00003\n"
    "\n"
    "How to re-assemble to the original file:\n"
    "\t$ tar -xf result.tar; cat file.* > original-3MB-file\n"
    "\t$ tar -xOf result.tar > original-3MB-file\n";

constexpr struct option long_options[] = {
	{"file-name", required_argument, nullptr, 'f'},
	{"chunk-size", required_argument, nullptr, 's'},
	{nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage();
void set_file_name(const char *argument);
void validate_settings(std::int64_t chunk_size);

bool is_c_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

void parse_command_line(int argc, char *argv[])
{
	std::int64_t chunk_size = chunk_size_not_given;
	int ch;

	if (argc < 2)
		usage();
	// The leading '-' hands each non-option back as 1, in order, so that
	// non-options are ignored wherever they stand, even where
	// POSIXLY_CORRECT would stop the options at the first of them.
	while ((ch = getopt_long(argc, argv, "-f:s:", long_options, nullptr)) != -1) {
		switch (ch) {
		case 1:
			break;
		case 'f':
			set_file_name(optarg);
			break;
		case 's':
			chunk_size = convert_chunk_size(optarg);
			break;
		default:
			usage();
		}
	}
	validate_settings(chunk_size);
	settings.chunk_size = static_cast<std::int32_t>(chunk_size);
}

// Leading white space, an optional sign, digits up to the first other
// character, 0 without digits; a magnitude past the range stops growing.
std::int64_t convert_chunk_size(const char *text)
{
	std::int64_t magnitude = 0;
	bool negative = false;

	while (is_c_space(*text))
		text++;
	if (*text == '+' || *text == '-')
		negative = *text++ == '-';
	for (; *text >= '0' && *text <= '9'; text++)
		if (magnitude < conversion_limit)
			magnitude = magnitude * 10 + (*text - '0');
	if (magnitude > conversion_limit)
		magnitude = conversion_limit;
	return negative ? -magnitude : magnitude;
}

void fatal_error(const char *message)
{
	errx(1, "%s", message);
}

namespace {

void set_file_name(const char *argument)
{
	std::free(settings.file_name);
	settings.file_name = strdup(argument);
	if (settings.file_name == nullptr)
		fatal_error("Could not allocate file name.");
}

// The first failing check ends the run; the order is part of the interface.
void validate_settings(std::int64_t chunk_size)
{
	if (settings.file_name == nullptr)
		fatal_error("file name is not provided.");
	if (std::strlen(settings.file_name) > max_file_name_length)
		fatal_error("file name length maximum is 93 bytes.");
	if (chunk_size == chunk_size_not_given)
		fatal_error("chunk size is not provided.");
	if (chunk_size < 1)
		fatal_error("chunk size must be an integer > 0.");
	if (chunk_size > max_chunk_size)
		fatal_error("chunk size maximum is 2147483647 bytes.");
}

[[noreturn]] void usage()
{
	static_cast<void>(std::fwrite(usage_text.data(), 1, usage_text.size(), stderr));
	std::exit(-1);
}

} // namespace
