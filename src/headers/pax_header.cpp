// Pax extended-header records (POSIX pax, "ustar Interchange Format"
// extended headers): "<length> <keyword>=<value>\n", where the length
// counts every byte of the record, its own digits too. Values are UTF-8
// unless a hdrcharset record ahead of them in the same header says BINARY.
#include "headers/headers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace {

std::size_t decimal_digits(std::size_t value)
{
	std::size_t digits = 1;

	while (value >= 10) {
		value /= 10;
		digits++;
	}
	return digits;
}

void append_record(PaxRecords &records, std::string_view keyword, std::string_view value)
{
	const std::size_t payload = 1 + keyword.size() + 1 + value.size() + 1;
	std::size_t length = payload + decimal_digits(payload);

	length = payload + decimal_digits(length);
	char *out = records.bytes.begin() + records.length;
	out = std::to_chars(out, records.bytes.end(), length).ptr;
	*out++ = ' ';
	out = std::copy(keyword.begin(), keyword.end(), out);
	*out++ = '=';
	out = std::copy(value.begin(), value.end(), out);
	*out++ = '\n';
	records.length = static_cast<std::size_t>(out - records.bytes.begin());
}

// The length of the UTF-8 sequence that lead starts, and the bits it
// carries; a length of 0 where it starts none.
std::pair<std::size_t, char32_t> utf8_lead(unsigned char lead)
{
	if (lead < 0x80)
		return {1, lead};
	if ((lead & 0xe0) == 0xc0)
		return {2, lead & 0x1fu};
	if ((lead & 0xf0) == 0xe0)
		return {3, lead & 0x0fu};
	if ((lead & 0xf8) == 0xf0)
		return {4, lead & 0x07u};
	return {0, 0};
}

} // namespace

PaxRecords form_pax_records(std::string_view entry_name)
{
	PaxRecords records = {};

	if (!is_utf8(entry_name))
		append_record(records, "hdrcharset", "BINARY");
	append_record(records, "path", entry_name);
	return records;
}

bool is_utf8(std::string_view text)
{
	constexpr std::array<char32_t, 5> shortest = {0, 0, 0x80, 0x800, 0x10000};

	for (std::size_t i = 0; i < text.size();) {
		auto [length, code] = utf8_lead(static_cast<unsigned char>(text[i]));

		if (length == 0 || text.size() - i < length)
			return false;
		for (std::size_t k = 1; k < length; k++) {
			const auto next = static_cast<unsigned char>(text[i + k]);

			if ((next & 0xc0) != 0x80)
				return false;
			code = code << 6 | (next & 0x3fu);
		}
		if (code < shortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
			return false;
		i += length;
	}
	return true;
}
