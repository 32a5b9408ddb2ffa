// Ending the run before its end, as err(3) and errx(3) end a BSD utility.
// A failure is thrown where it is found and unwinds to main, which leaves
// the archive unfinished.
#include "run_end/run_end.h"

#include <array>
#include <cstdio>
#include <cstring>

void fatal_error(const char *message, std::initializer_list<std::string_view> shown)
{
	throw EarlyEnd{0, fill_message(message, {shown.begin(), shown.size()})};
}

void fatal_system_error(const char *message, int error,
    std::initializer_list<std::string_view> shown)
{
	throw EarlyEnd{0, line_with_reason(message, {shown.begin(), shown.size()},
	    std::strerror(error))};
}

// The reason stands where the sentence's period stood; a text without one
// loses nothing, and neither does an argument that ends in a period.
std::string line_with_reason(std::string_view message, std::span<const std::string_view> shown,
    std::string_view reason)
{
	if (message.ends_with('.'))
		message.remove_suffix(1);
	return fill_message(message, shown).append(": ").append(reason);
}

std::string fill_message(std::string_view message, std::span<const std::string_view> shown)
{
	std::string line(message);
	std::size_t at = 0;

	for (const std::string_view argument : shown) {
		std::string printable;

		for (const char c : argument) {
			const auto byte = static_cast<unsigned char>(c);
			std::array<char, 5> octal;

			if (byte >= 0x20 && byte != 0x7f) {
				printable += c;
				continue;
			}
			std::snprintf(octal.data(), octal.size(), "\\%03o", byte);
			printable += octal.data();
		}
		at = line.find("%s", at);
		if (at == std::string::npos)
			break;
		line.replace(at, 2, printable);
		at += printable.size();
	}
	return line;
}

std::string add_not_left_unfinished(std::string_view line)
{
	if (line.empty())
		return message::not_left_unfinished;
	if (line.back() == '.')
		line.remove_suffix(1);
	return std::string(line) + "; " + message::not_left_unfinished;
}
