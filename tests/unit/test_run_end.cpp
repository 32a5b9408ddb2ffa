#include "run_end/run_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FillCase {
	std::string name;
	const char *message;
	std::vector<std::string_view> shown;
	std::string line;
};

TEST(FillMessage, EachArgumentInTurnAndOnOneLine)
{
	const std::vector<FillCase> cases = {
	    {"no argument", message::read_failed, {}, "Could not read stdin."},
	    {"as given", message::chunk_size_unreadable, {"12abc"},
		"invalid chunk size '12abc': digits with an optional K, M, G, KB, MB or GB suffix."},
	    {"control bytes in octal", message::producer_not_run, {"a\nb\x7f\x01"},
		"Could not run a\\012b\\177\\001."},
	    {"bytes above 0x7f as they are", message::producer_not_run, {"d\xc3\xa9"},
		"Could not run d\xc3\xa9."},
	    {"arguments in turn, one holding %s", message::producer_exited, {"%s", "3"},
		"%s exited with status 3."},
	    {"three", message::producer_killed, {"pg_dump", "9", "Killed"},
		"pg_dump was killed by signal 9 (Killed)."},
	    {"more arguments than places", message::same_file, {"pg_dump"},
		"stdin and stdout are the same file."},
	};

	for (const FillCase &c : cases)
		EXPECT_EQ(fill_message(c.message, c.shown), c.line) << c.name;
}

struct ReasonCase {
	std::string name;
	std::string_view message;
	std::vector<std::string_view> shown;
	std::string line;
};

// The reason takes the place of the sentence's period, and of nothing else.
TEST(LineWithReason, EveryCharacterButThePeriodKept)
{
	const std::vector<ReasonCase> cases = {
	    {"a sentence", message::read_failed, {}, "Could not read stdin: Broken pipe"},
	    {"filled", message::producer_not_run, {"pg_dump"},
		"Could not run pg_dump: Broken pipe"},
	    {"an argument that ends in a period", message::producer_not_run, {"dump."},
		"Could not run dump.: Broken pipe"},
	    {"an argument that is a period", message::producer_not_waited, {"."},
		"Could not wait for .: Broken pipe"},
	    {"a text without a period", "Could not read stdin", {},
		"Could not read stdin: Broken pipe"},
	    {"a text that ends in %s", "Could not run %s", {"a.b."},
		"Could not run a.b.: Broken pipe"},
	    {"a period only", ".", {}, ": Broken pipe"},
	    {"no text", "", {}, ": Broken pipe"},
	};

	for (const ReasonCase &c : cases)
		EXPECT_EQ(line_with_reason(c.message, c.shown, "Broken pipe"), c.line) << c.name;
}

TEST(AddNotLeftUnfinished, AfterTheLineOrAlone)
{
	const std::string said = message::not_left_unfinished;
	const std::vector<std::pair<std::string_view, std::string>> cases = {
	    {"Could not write end of TAR: File too large",
		"Could not write end of TAR: File too large; " + said},
	    {"sh exited with status 3.", "sh exited with status 3; " + said},
	    {"", said},
	};

	for (const auto &[line, formed] : cases)
		EXPECT_EQ(add_not_left_unfinished(line), formed) << line;
}

} // namespace
