// Builds entry headers from arbitrary names, lengths, time stamps and chunk
// numbers, and reads each back the way a tar reader does.
#include "headers/headers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Input {
	const std::uint8_t *data;
	std::size_t size;

	std::uint64_t take(std::size_t bytes)
	{
		std::uint64_t value = 0;

		for (; bytes > 0 && size > 0; bytes--, size--)
			value = value << 8 | *data++;
		return value;
	}
};

void check(bool condition, const char *what)
{
	if (!condition) {
		std::fprintf(stderr, "check failed: %s\n", what);
		std::abort();
	}
}

std::string field(const HeaderBlock &block, std::size_t offset, std::size_t length)
{
	return {reinterpret_cast<const char *>(block.data()) + offset, length};
}

// Octal digits followed by exactly the given terminator.
std::uint64_t read_octal(const HeaderBlock &block, std::size_t offset,
    std::size_t length, std::string_view terminator)
{
	const std::string raw = field(block, offset, length);
	const std::size_t digits = length - terminator.size();
	std::uint64_t value = 0;

	check(raw.substr(digits) == terminator, "numeric field terminator");
	for (std::size_t i = 0; i < digits; i++) {
		check(raw[i] >= '0' && raw[i] <= '7', "octal digit");
		value = value * 8 + static_cast<std::uint64_t>(raw[i] - '0');
	}
	return value;
}

void check_header(const HeaderBlock &block, std::string_view name,
    std::uint64_t length, std::uint32_t mtime, char typeflag)
{
	unsigned sum = 8 * ' ';

	for (std::size_t i = 0; i < block.size(); i++)
		if (i < 148 || i >= 156)
			sum += block[i];
	check(read_octal(block, 148, 8, {" \0", 2}) == sum, "checksum");
	check(read_octal(block, 124, 12, " ") == length, "size");
	check(read_octal(block, 136, 12, " ") == mtime, "mtime");
	check(read_octal(block, 100, 8, {" \0", 2}) == 0644, "mode");
	check(block[156] == static_cast<unsigned char>(typeflag), "typeflag");
	check(field(block, 257, 8) == std::string("ustar\0" "00", 8), "magic");
	const std::string stored = field(block, 0, 100);
	const std::size_t kept = std::min<std::size_t>(name.size(), 100);
	check(stored.substr(0, kept) == name.substr(0, kept), "name bytes");
	check(stored.substr(kept) == std::string(100 - kept, '\0'), "name padding");
}

void check_pax_record(std::string_view record, std::string_view name)
{
	const std::size_t space = record.find(' ');

	check(space != std::string_view::npos, "record length separator");
	check(std::stoul(std::string(record.substr(0, space))) == record.size(),
	    "record length");
	check(record.substr(space) == " path=" + std::string(name) + "\n", "record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Input in = {data, size};
	const auto length = static_cast<std::size_t>(in.take(4) % INT32_MAX + 1);
	const auto mtime = static_cast<std::uint32_t>(in.take(4));
	const EntryNumber number = in.take(8) % UINT64_MAX + 1;
	const std::size_t name_length = std::min<std::size_t>(in.take(1) % 94, in.size);
	// Command-line arguments cannot hold a NUL byte.
	const std::string file_name(reinterpret_cast<const char *>(in.data), name_length);
	if (file_name.find('\0') != std::string::npos)
		return 0;

	const EntryName name = form_entry_name(file_name, number);
	char digits[32];
	std::snprintf(digits, sizeof digits, ".%05llu", static_cast<unsigned long long>(number));
	check(name.view() == file_name + digits, "entry name");

	check_header(form_header_block(name.view(), length, mtime, regular_file_type),
	    name.view(), length, mtime, regular_file_type);
	if (name.length > name_field_length) {
		// Ahead of a path that is not UTF-8, and only there, the record
		// that says so; the path record last.
		constexpr std::string_view binary = "21 hdrcharset=BINARY\n";
		const PaxRecords records = form_pax_records(name.view());
		const bool marked = records.view().starts_with(binary);
		check(marked == !is_utf8(name.view()), "hdrcharset");
		check_pax_record(records.view().substr(marked ? binary.size() : 0), name.view());
		check_header(form_header_block("PaxHeader/x", records.length, mtime, pax_header_type),
		    "PaxHeader/x", records.length, mtime, pax_header_type);
	}
	check((fill_length(length) + length) % block_size == 0 &&
	    fill_length(length) < block_size, "fill");
	return 0;
}
