#include "ustar_writer.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Past 2^31 chunks the numbers must go on, not wrap into negative names.
static_assert(std::is_same_v<decltype(entries_begun()), EntryNumber>);

} // namespace
