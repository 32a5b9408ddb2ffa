// Checks the chunk-size conversion against a plain model of its rules:
// C-locale white space, one optional sign, decimal digits up to the first
// other character, 0 without digits, and no wrapping past the 32-bit range.
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition, const char *what)
{
	if (!condition) {
		std::fprintf(stderr, "check failed: %s\n", what);
		std::abort();
	}
}

struct Model {
	bool negative = false;
	std::string digits; // without leading zeros
};

Model model_of(const std::string &text)
{
	Model model;
	std::size_t i = 0;

	while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr)
		i++;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		model.negative = text[i++] == '-';
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
		if (!model.digits.empty() || text[i] != '0')
			model.digits += text[i];
	return model;
}

// Compares two digit strings without leading zeros as numbers.
int compare_digits(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return a.size() < b.size() ? -1 : 1;
	return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// A command-line argument ends at its first NUL.
	const std::string text(reinterpret_cast<const char *>(data),
	    strnlen(reinterpret_cast<const char *>(data), size));
	const Model model = model_of(text);
	const std::int64_t value = convert_chunk_size(text.c_str());
	const std::string limit = model.negative ? "2147483648" : "2147483647";

	if (compare_digits(model.digits, limit) <= 0) {
		const std::int64_t magnitude = model.digits.empty() ? 0 : std::stoll(model.digits);
		check(value == (model.negative ? -magnitude : magnitude), "value in range");
		check(value == std::atoi(text.c_str()), "agrees with atoi in range");
	} else if (model.negative) {
		check(value < INT32_MIN, "below the range stays below");
	} else {
		check(value > INT32_MAX, "above the range stays above");
	}
	return 0;
}
