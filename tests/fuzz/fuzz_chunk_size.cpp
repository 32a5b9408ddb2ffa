// Checks the chunk-size conversion against a plain model of its rules:
// C-locale white space, one optional sign, decimal digits, then nothing or
// one of the listed suffixes; 0 without digits, and no wrapping past the
// 32-bit range.
#include "command_line/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

void check(bool condition, const char *what)
{
	if (!condition) {
		std::fprintf(stderr, "check failed: %s\n", what);
		std::abort();
	}
}

const std::map<std::string, std::uint64_t> multipliers = {
	{"", 1},
	{"K", 1024}, {"k", 1024}, {"KiB", 1024}, {"kiB", 1024},
	{"KB", 1000}, {"kB", 1000},
	{"M", 1u << 20}, {"m", 1u << 20}, {"MiB", 1u << 20}, {"miB", 1u << 20},
	{"MB", 1000000}, {"mB", 1000000},
	{"G", 1u << 30}, {"g", 1u << 30}, {"GiB", 1u << 30}, {"giB", 1u << 30},
	{"GB", 1000000000}, {"gB", 1000000000},
};

struct Model {
	bool negative = false;
	bool any_digit = false;
	std::string digits; // without leading zeros
	std::string rest;   // after the digits
};

Model model_of(const std::string &text)
{
	Model model;
	std::size_t i = 0;

	while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr)
		i++;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		model.negative = text[i++] == '-';
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
		model.any_digit = true;
		if (!model.digits.empty() || text[i] != '0')
			model.digits += text[i];
	}
	model.rest = text.substr(i);
	return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// A command-line argument ends at its first NUL.
	const std::string text(reinterpret_cast<const char *>(data),
	    strnlen(reinterpret_cast<const char *>(data), size));
	const Model model = model_of(text);
	const std::optional<std::int64_t> value = convert_chunk_size(text.c_str());

	if (!model.any_digit) {
		check(value == 0, "no digits read as 0");
		return 0;
	}
	const auto multiplier = multipliers.find(model.rest);
	if (multiplier == multipliers.end()) {
		check(!value, "anything else after the digits is refused");
		return 0;
	}
	check(value.has_value(), "a listed suffix is taken");
	// Past 2^31 before the suffix, every value is past the range.
	const bool small = model.digits.size() <= 10 &&
	    (model.digits.empty() ? 0 : std::stoull(model.digits)) <= (1ull << 31);
	const std::uint64_t magnitude = small ?
	    (model.digits.empty() ? 0 : std::stoull(model.digits)) * multiplier->second : UINT64_MAX;

	if (!model.negative && magnitude <= INT32_MAX)
		check(*value == static_cast<std::int64_t>(magnitude), "value in range");
	else if (model.negative && magnitude <= 1ull << 31)
		check(*value == -static_cast<std::int64_t>(magnitude), "negative value in range");
	else if (model.negative)
		check(*value < INT32_MIN, "below the range stays below");
	else
		check(*value > INT32_MAX, "above the range stays above");
	return 0;
}
