// Archive output: forms the ustar headers, names, fill and end marker, and
// writes each part of an entry as the chunking asks for it. It never reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "command_line.h"

inline constexpr std::size_t block_size = 512;
using HeaderBlock = std::array<unsigned char, block_size>;

inline constexpr char regular_file_type = '0';
inline constexpr char pax_header_type = 'x';
inline constexpr std::size_t name_field_length = 100;

// The file name, a dot and the chunk number: at least five digits, and up to
// the 19 of a 64-bit number.
inline constexpr std::size_t max_entry_name_length = max_file_name_length + 1 + 19;

struct EntryName {
	std::array<char, max_entry_name_length> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};

// A ustar header block, with the pax header block and records ahead of it
// when the name does not fit the name field.
struct EntryHead {
	std::array<unsigned char, 3 * block_size> bytes;
	std::size_t length;
	std::span<const unsigned char> view() const { return {bytes.data(), length}; }
};

EntryName form_entry_name(std::string_view file_name, std::int64_t chunk_number);
HeaderBlock build_entry_header(std::string_view entry_name, std::int64_t length,
    std::uint32_t mtime, char typeflag);
unsigned header_checksum(const HeaderBlock &block);
std::size_t fill_length(std::int64_t length);
EntryHead form_entry_head(std::string_view entry_name, std::int64_t length,
    std::uint32_t mtime);

// The parts of one entry, in the order they go out: its head, its body in
// pieces of any size, its fill. Then, once, the end marker and the close of
// the output.
void write_entry_header(std::int64_t chunk_number, std::int64_t length);
void write_body(std::span<const unsigned char> piece);
void write_entry_fill(std::int64_t length);
void write_end_of_archive();

// Writes the head of an entry again, where it began in a regular file, for
// the length the entry turned out to have.
void rewrite_entry_header(off_t at, std::int64_t chunk_number, std::int64_t length);
