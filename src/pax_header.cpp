// Pax extended-header records (POSIX pax, "ustar Interchange Format"
// extended headers): "<length> <keyword>=<value>\n", where the length
// counts every byte of the record, its own digits too.
#include "pax_header.h"

#include <algorithm>
#include <charconv>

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

} // namespace

PaxRecords form_pax_path_record(std::string_view entry_name)
{
	constexpr std::string_view keyword = " path=";
	const std::size_t payload = keyword.size() + entry_name.size() + 1;
	std::size_t length = payload + decimal_digits(payload);
	PaxRecords records = {};

	length = payload + decimal_digits(length);
	char *out = std::to_chars(records.bytes.begin(), records.bytes.end(), length).ptr;
	out = std::copy(keyword.begin(), keyword.end(), out);
	out = std::copy(entry_name.begin(), entry_name.end(), out);
	*out++ = '\n';
	records.length = static_cast<std::size_t>(out - records.bytes.begin());
	return records;
}
