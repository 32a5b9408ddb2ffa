// Archive headers (POSIX ustar, with the "ustar\0" magic and version "00"):
// every byte of a header block is set here, field by field.
#include "headers/headers.h"


#include <algorithm>
#include <charconv>
#include <numeric>

namespace {

// Offset and width of each header field; nothing else knows a raw offset.
struct Field {
	std::size_t offset;
	std::size_t length;
};

constexpr Field name_field = {0, name_field_length};
constexpr Field mode_field = {100, 8};
constexpr Field uid_field = {108, 8};
constexpr Field gid_field = {116, 8};
constexpr Field size_field = {124, 12};
constexpr Field mtime_field = {136, 12};
constexpr Field chksum_field = {148, 8};
constexpr Field typeflag_field = {156, 1};
constexpr Field magic_field = {257, 6};
constexpr Field version_field = {263, 2};
constexpr Field devmajor_field = {329, 8};
constexpr Field devminor_field = {337, 8};
// linkname (157), uname (265), gname (297), prefix (345) and the last 12
// bytes of the block stay zero.
static_assert(chksum_field.offset + chksum_field.length == varying_fields_length &&
    typeflag_field.offset == varying_fields_length);

// Numeric fields end in a space and a NUL, except size and mtime, which
// spend their last byte on an eleventh digit instead.
constexpr std::string_view space_nul = {" \0", 2};
constexpr std::string_view space = " ";

constexpr std::string_view pax_header_prefix = "PaxHeader/";

using BlockSpan = std::span<unsigned char, block_size>;

// Each put returns the sum of the bytes it put, for the checksum.
constexpr unsigned put_text(BlockSpan block, Field field, std::string_view text)
{
	const std::size_t count = std::min(text.size(), field.length);
	unsigned sum = 0;

	for (std::size_t i = 0; i < count; i++) {
		block[field.offset + i] = static_cast<unsigned char>(text[i]);
		sum += block[field.offset + i];
	}
	return sum;
}

// Zero-padded octal digits filling the field up to its terminator; no
// numeric field is wider than the size field.
constexpr unsigned put_octal(BlockSpan block, Field field, std::uint64_t value,
    std::string_view terminator)
{
	std::array<char, size_field.length> digits = {};
	const std::size_t count = field.length - terminator.size();

	for (std::size_t i = count; i > 0; i--, value >>= 3)
		digits[i - 1] = static_cast<char>('0' + (value & 7));
	return put_text(block, {field.offset, count}, {digits.data(), count}) +
	    put_text(block, {field.offset + count, terminator.size()}, terminator);
}

// A size past what eleven octal digits hold, which only a head whose body
// never follows promises, in GNU tar's base-256 form: a first byte of
// 0x80, then the value's bytes, the last the lowest. GNU tar, bsdtar and
// Python's tarfile read it.
constexpr unsigned put_size(BlockSpan block, std::uint64_t value)
{
	unsigned sum = 0;

	if (value <= largest_octal_size)
		return put_octal(block, size_field, value, space);
	block[size_field.offset] = 0x80;
	for (std::size_t i = size_field.length; i > 1; i--, value >>= 8) {
		block[size_field.offset + i - 1] = static_cast<unsigned char>(value & 0xff);
		sum += block[size_field.offset + i - 1];
	}
	return sum + 0x80;
}

// The fields that are the same in every header, formed when the program is
// built; each header starts as a copy.
constexpr HeaderBlock fixed_fields = [] {
	HeaderBlock block = {};

	put_octal(block, mode_field, 0644, space_nul);
	put_octal(block, uid_field, 0, space_nul);
	put_octal(block, gid_field, 0, space_nul);
	put_text(block, magic_field, {"ustar\0", 6});
	put_text(block, version_field, "00");
	put_octal(block, devmajor_field, 0, space_nul);
	put_octal(block, devminor_field, 0, space_nul);
	return block;
}();

constexpr bool is_zero(const HeaderBlock &block, Field field)
{
	return std::all_of(block.begin() + field.offset,
	    block.begin() + field.offset + field.length, [](unsigned char b) { return b == 0; });
}

// The fields that differ between headers are put over zeros, so the sum of
// a header's bytes is that of the fixed fields plus what each put adds.
static_assert(is_zero(fixed_fields, name_field) && is_zero(fixed_fields, size_field) &&
    is_zero(fixed_fields, mtime_field) && is_zero(fixed_fields, chksum_field) &&
    is_zero(fixed_fields, typeflag_field));

// The checksum is the unsigned sum of every byte of the block, its own
// field counted as eight spaces.
constexpr unsigned fixed_fields_sum =
    std::accumulate(fixed_fields.begin(), fixed_fields.end(), 0u) +
    static_cast<unsigned>(chksum_field.length) * ' ';

unsigned char *append(unsigned char *out, std::span<const unsigned char> bytes);
HeaderBlock pax_header_block(std::string_view entry_name, std::size_t record_length,
    std::uint32_t mtime);
std::span<const unsigned char> as_bytes(std::string_view text);

} // namespace

// The ustar header, and ahead of it, for a name longer than the name field,
// a pax header with the whole name: its block, its record and the record's
// fill. Formed in place, since a batch forms hundreds of heads a call.
void form_entry_head(EntryHead &head, std::string_view entry_name, std::uint64_t length,
    std::uint32_t mtime)
{
	unsigned char *out = head.bytes.begin();

	if (entry_name.size() > name_field_length) {
		const PaxRecords records = form_pax_records(entry_name);

		out = append(out, pax_header_block(entry_name, records.length, mtime));
		out = append(out, as_bytes(records.view()));
		out = std::fill_n(out, fill_length(records.length), 0);
	}
	form_header_block(BlockSpan(out, block_size), entry_name, length, mtime,
	    regular_file_type);
	head.length = static_cast<std::size_t>(out + block_size - head.bytes.begin());
}

EntryName form_entry_name(std::string_view file_name, EntryNumber number)
{
	constexpr std::size_t min_digits = 5;
	EntryName name;
	std::array<char, 20> digits;
	char *digits_end = std::to_chars(digits.begin(), digits.end(), number).ptr;
	const auto digit_count = static_cast<std::size_t>(digits_end - digits.begin());
	const std::size_t zeros = digit_count < min_digits ? min_digits - digit_count : 0;

	char *out = std::copy(file_name.begin(), file_name.end(), name.bytes.begin());
	*out++ = '.';
	out = std::fill_n(out, zeros, '0');
	out = std::copy(digits.begin(), digits_end, out);
	name.length = static_cast<std::size_t>(out - name.bytes.begin());
	return name;
}

// Names longer than the name field are stored cut to it; the whole name
// travels in a pax header ahead of the entry. Formed in place, over
// whatever the block held.
void form_header_block(BlockSpan block, std::string_view entry_name, std::uint64_t length,
    std::uint32_t mtime, char typeflag)
{
	unsigned sum = fixed_fields_sum;

	std::copy(fixed_fields.begin(), fixed_fields.end(), block.begin());
	sum += put_text(block, name_field, entry_name);
	sum += put_size(block, length);
	sum += put_octal(block, mtime_field, mtime, space);
	sum += put_text(block, typeflag_field, {&typeflag, 1});
	put_octal(block, chksum_field, sum, space_nul);
}

HeaderBlock form_header_block(std::string_view entry_name, std::uint64_t length,
    std::uint32_t mtime, char typeflag)
{
	HeaderBlock block;

	form_header_block(block, entry_name, length, mtime, typeflag);
	return block;
}

// Zero bytes from the end of a body to the next block boundary.
std::size_t fill_length(std::size_t length)
{
	return -length & (block_size - 1);
}

namespace {

unsigned char *append(unsigned char *out, std::span<const unsigned char> bytes)
{
	return std::copy(bytes.begin(), bytes.end(), out);
}

// Named "PaxHeader/" and the start of the entry's name.
HeaderBlock pax_header_block(std::string_view entry_name, std::size_t record_length,
    std::uint32_t mtime)
{
	std::array<char, name_field_length> name;

	char *out = std::copy(pax_header_prefix.begin(), pax_header_prefix.end(),
	    name.begin());
	std::copy_n(entry_name.begin(), name_field_length - pax_header_prefix.size(),
	    out);
	return form_header_block({name.data(), name.size()}, record_length, mtime,
	    pax_header_type);
}

std::span<const unsigned char> as_bytes(std::string_view text)
{
	return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

} // namespace
