// Pax extended-header records: the whole name of an entry whose name is
// longer than the ustar name field.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The records of one extended header; they fit one block for any entry
// name this program forms.
struct PaxRecords {
	std::array<char, 512> bytes;
	std::size_t length;
	std::string_view view() const { return {bytes.data(), length}; }
};

// "<length> path=<name>\n", its length counting its own digits.
PaxRecords form_pax_path_record(std::string_view entry_name);
