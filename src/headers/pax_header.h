// Pax extended-header records: the whole name of an entry whose name is
// longer than the ustar name field, and, where that name is not UTF-8, the
// record that says so.
#pragma once

#include <string_view>

#include "headers/fixed_text.h"

// The records of one extended header; they fit one block for any entry
// name this program forms.
using PaxRecords = FixedText<512>;

// The records of an entry's extended header: its path, and ahead of it
// "hdrcharset=BINARY" when the name is not UTF-8, which a path record
// must be otherwise.
PaxRecords form_pax_records(std::string_view entry_name);

// The pure decisions of this unit, pinned by its unit tests and fuzzed.

// The path record alone: "<length> path=<name>\n", its length counting
// its own digits. form_pax_records ends with it.
PaxRecords form_pax_path_record(std::string_view entry_name);

// Valid UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text);
