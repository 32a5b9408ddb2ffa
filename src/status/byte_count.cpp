// Byte counts as GNU dd gives them: a scaled count keeps one decimal below
// 10 and none from there, each rounded to the nearest, and moves to the
// next unit where that rounding reaches a whole one of it.
#include "status/status.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::array<const char *, 6> si_units = {"kB", "MB", "GB", "TB", "PB", "EB"};
constexpr std::array<const char *, 6> binary_units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// bytes in the largest unit of base that keeps it at 1 or more.
int format_scaled(char *out, std::size_t room, std::uint64_t bytes, double base,
    const std::array<const char *, 6> &units)
{
	double value = static_cast<double>(bytes) / base;
	std::size_t unit = 0;

	while (value >= base && unit + 1 < units.size()) {
		value /= base;
		unit++;
	}
	if (std::round(value * 10) < 100)
		return std::snprintf(out, room, "%.1f %s", std::round(value * 10) / 10, units[unit]);
	if (std::round(value) < base || unit + 1 == units.size())
		return std::snprintf(out, room, "%.0f %s", std::round(value), units[unit]);
	return std::snprintf(out, room, "%.1f %s", value / base, units[unit + 1]);
}

} // namespace

ByteCount format_byte_count(std::uint64_t bytes)
{
	ByteCount count = {};
	char *out = count.bytes.data();
	const std::size_t room = count.bytes.size();
	int length = std::snprintf(out, room, "%llu byte%s",
	    static_cast<unsigned long long>(bytes), bytes == 1 ? "" : "s");

	if (bytes >= 1000) {
		length += std::snprintf(out + length, room - static_cast<std::size_t>(length), " (");
		length += format_scaled(out + length, room - static_cast<std::size_t>(length), bytes,
		    1000, si_units);
		if (bytes >= 1024) {
			length += std::snprintf(out + length, room - static_cast<std::size_t>(length), ", ");
			length += format_scaled(out + length, room - static_cast<std::size_t>(length),
			    bytes, 1024, binary_units);
		}
		length += std::snprintf(out + length, room - static_cast<std::size_t>(length), ")");
	}
	count.length = static_cast<std::size_t>(length);
	return count;
}
