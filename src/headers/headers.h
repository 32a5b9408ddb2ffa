// The header formats: entry names, ustar header blocks, pax records and
// an entry's head, formed into texts of a fixed size. Pure formatting:
// nothing here reads or writes, and its unit tests pin and fuzz all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "command_line/command_line.h"

// Text formed into an array of a fixed size, and how much of it is used:
// what the formatting units hand back, so that nothing is allocated.

template <std::size_t Size>
struct FixedText {
	std::array<char, Size> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};

// Pax extended-header records: the whole name of an entry whose name is
// longer than the ustar name field, and, where that name is not UTF-8, the
// record that says so.

// The records of one extended header; they fit one block for any entry
// name this program forms.
using PaxRecords = FixedText<512>;

// The records of an entry's extended header: its path, and ahead of it
// "hdrcharset=BINARY" when the name is not UTF-8, which a path record
// must be otherwise.
PaxRecords form_pax_records(std::string_view entry_name);

// Valid UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text);

// Archive headers: the entry names, the ustar header blocks and the head of
// an entry (with a pax header ahead of a name longer than the name field),
// and the fill. Pure formatting: nothing here reads or writes.

inline constexpr std::size_t block_size = 512;
using HeaderBlock = std::array<unsigned char, block_size>;

inline constexpr char regular_file_type = '0';
inline constexpr char pax_header_type = 'x';
inline constexpr std::size_t name_field_length = 100;
// A header block's fields up to its type flag, the checksum last: the only
// bytes in which two plain heads of this program's can differ.
inline constexpr std::size_t varying_fields_length = 156;
// The largest size that the size field holds in eleven octal digits; a
// larger one goes in base 256.
inline constexpr std::uint64_t largest_octal_size = 077777777777;

// The number of an entry, 1 for the first. More than 2147483647 tiny
// chunks can really arrive, so it is never narrower than 64 bits.
using EntryNumber = std::uint64_t;

// The file name, a dot and the entry number: at least five digits, and up
// to the 20 of a 64-bit number.
inline constexpr std::size_t max_entry_name_length = max_file_name_length + 1 + 20;

using EntryName = FixedText<max_entry_name_length>;

// A ustar header block, with the pax header block and records ahead of it
// when the name does not fit the name field.
struct EntryHead {
	std::array<unsigned char, 3 * block_size> bytes;
	std::size_t length;
	std::span<const unsigned char> view() const { return {bytes.data(), length}; }
};

EntryName form_entry_name(std::string_view file_name, EntryNumber number);
// A header block, formed in place over whatever the block held, or as a
// block of its own.
void form_header_block(std::span<unsigned char, block_size> block,
    std::string_view entry_name, std::uint64_t length, std::uint32_t mtime, char typeflag);
HeaderBlock form_header_block(std::string_view entry_name, std::uint64_t length,
    std::uint32_t mtime, char typeflag);
std::size_t fill_length(std::size_t length);
void form_entry_head(EntryHead &head, std::string_view entry_name, std::uint64_t length,
    std::uint32_t mtime);
