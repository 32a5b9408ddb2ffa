#include "command_line/command_line.h"

#include "run_end/run_end.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <getopt.h>

ChunkSettings settings = {nullptr, chunk_size_not_given, nullptr, nullptr, false};

namespace {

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

// --progress has no short form, and so no letter.
constexpr int progress_option = 0x100;

constexpr struct option long_options[] = {
	{"file-name", required_argument, nullptr, 'f'},
	{"chunk-size", required_argument, nullptr, 's'},
	{"progress", no_argument, nullptr, progress_option},
	{nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage();
void set_file_name(const char *argument);
void note_ignored_word(const char *word);
void validate_settings(const char *chunk_size_text);
std::optional<std::int64_t> suffix_multiplier(std::string_view suffix);

bool is_c_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

void parse_command_line(int argc, char *argv[])
{
	const char *chunk_size_text = nullptr;
	int ch;

	if (argc < 2)
		usage();
	// The leading '-' hands each non-option back as 1, in order, so that
	// non-options are ignored wherever they stand, even where
	// POSIXLY_CORRECT would stop the options at the first of them. So the
	// options end only at --, and what follows it is the producer.
	while ((ch = getopt_long(argc, argv, "-f:s:", long_options, nullptr)) != -1) {
		switch (ch) {
		case 1:
			note_ignored_word(optarg);
			break;
		case 'f':
			set_file_name(optarg);
			break;
		case 's':
			chunk_size_text = optarg;
			break;
		case progress_option:
			settings.progress = true;
			break;
		default:
			usage();
		}
	}
	validate_settings(chunk_size_text);
	if (optind < argc)
		settings.producer = argv + optind;
}

// The magnitude stops growing past the range, before and after the suffix.
std::optional<std::int64_t> convert_chunk_size(const char *text)
{
	std::int64_t magnitude = 0;
	bool negative = false;
	bool digits = false;

	while (is_c_space(*text))
		text++;
	if (*text == '+' || *text == '-')
		negative = *text++ == '-';
	for (; *text >= '0' && *text <= '9'; text++, digits = true)
		magnitude = std::min(magnitude * 10 + (*text - '0'), conversion_limit);
	if (!digits)
		return 0;
	const std::optional<std::int64_t> multiplier = suffix_multiplier(text);
	if (!multiplier)
		return std::nullopt;
	magnitude = magnitude > conversion_limit / *multiplier ? conversion_limit :
	    magnitude * *multiplier;
	return negative ? -magnitude : magnitude;
}

namespace {

void set_file_name(const char *argument)
{
	std::free(settings.file_name);
	settings.file_name = strdup(argument);
	if (settings.file_name == nullptr)
		fatal_system_error(message::file_name_not_copied, errno);
}

// Kept to be named once the run goes ahead; a copy that cannot be made
// only leaves the note out.
void note_ignored_word(const char *word)
{
	const std::size_t had = settings.ignored_words == nullptr ? 0 :
	    std::strlen(settings.ignored_words);
	const std::size_t length = std::strlen(word);
	auto *words = static_cast<char *>(std::realloc(settings.ignored_words,
	    had + (had > 0) + length + 1));

	if (words == nullptr)
		return;
	if (had > 0)
		words[had] = ' ';
	std::memcpy(words + had + (had > 0), word, length + 1);
	settings.ignored_words = words;
}

// The first failing check ends the run; the order is part of the interface.
void validate_settings(const char *chunk_size_text)
{
	if (settings.file_name == nullptr)
		fatal_error(message::file_name_missing);
	if (std::strlen(settings.file_name) > max_file_name_length)
		fatal_error(message::file_name_too_long);
	if (chunk_size_text == nullptr)
		fatal_error(message::chunk_size_missing);
	const std::optional<std::int64_t> chunk_size = convert_chunk_size(chunk_size_text);
	if (!chunk_size)
		fatal_error(message::chunk_size_unreadable, {chunk_size_text});
	if (*chunk_size == chunk_size_not_given)
		fatal_error(message::chunk_size_missing);
	if (*chunk_size < 1)
		fatal_error(message::chunk_size_not_positive);
	if (*chunk_size > max_chunk_size)
		fatal_error(message::chunk_size_too_large);
	settings.chunk_size = static_cast<std::int32_t>(*chunk_size);
}

// K, M and G count in powers of 1024, as do KiB, MiB and GiB; KB, MB and
// GB in powers of 1000. Lower-case k, m and g are split's too.
std::optional<std::int64_t> suffix_multiplier(std::string_view suffix)
{
	constexpr std::string_view prefixes = "KMG";
	std::int64_t multiplier = 1;

	if (suffix.empty())
		return 1;
	const std::size_t power = prefixes.find(static_cast<char>(std::toupper(
	    static_cast<unsigned char>(suffix.front()))));
	if (power == std::string_view::npos)
		return std::nullopt;
	suffix.remove_prefix(1);
	if (!suffix.empty() && suffix != "B" && suffix != "iB")
		return std::nullopt;
	const std::int64_t base = suffix == "B" ? 1000 : 1024;
	for (std::size_t i = 0; i <= power; i++)
		multiplier *= base;
	return multiplier;
}

// Its status stays 255 where standard error has lost its reader.
[[noreturn]] void usage()
{
	static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
	static_cast<void>(std::fwrite(usage_text.data(), 1, usage_text.size(), stderr));
	std::exit(-1);
}

} // namespace
