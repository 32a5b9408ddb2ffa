// How an archive is left when the run ends before its end marker. GNU tar,
// bsdtar, busybox tar and Python's tarfile all take an archive that ends at
// an entry boundary, or inside a header or an end marker, for a finished
// one; only a body cut short, or a fill, makes each of them fail.
#include "archive_cut.h"

#include "ustar_header.h"

namespace {

// One byte short of the whole body of entry: the cut that every reader
// finds short, whatever the body's length.
std::uint64_t inside_body(const EntryPlace &entry)
{
	return entry.start + entry.head + entry.body - 1;
}

} // namespace

UnfinishedEnd plan_unfinished_end(const Ledger &ledger, std::uint64_t position)
{
	const std::span<const EntryPlace> places = ledger.places;
	std::size_t begun = 0;

	while (begun < places.size() && places[begun].start < position)
		begun++;
	if (begun == 0)
		return {0, 0, 0, true, nowhere};
	const std::size_t last = begun - 1;
	const EntryPlace &entry = places[last];
	if (ledger.end_marker != nowhere && position > ledger.end_marker)
		return {last, 0, 0, false, inside_body(entry)};
	const std::uint64_t written = position - entry.start;
	const std::uint64_t body_end = entry.head + entry.body;
	if (written < entry.head)
		return {last, entry.head - static_cast<std::size_t>(written), 0, false,
		    last > 0 ? inside_body(places[last - 1]) : nowhere};
	if (written < body_end)
		return {last, 0, 0, false, nowhere};
	const std::uint64_t fill_left = body_end + fill_length(entry.body) - written;
	return {last, 0, static_cast<std::size_t>(fill_left), true, inside_body(entry)};
}
