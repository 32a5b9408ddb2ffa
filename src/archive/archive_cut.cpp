// How an archive is left when the run ends before its end marker. GNU tar,
// bsdtar, busybox tar and Python's tarfile all take an archive that ends at
// an entry boundary, or inside a header or an end marker, for a finished
// one; only a body cut short, or a fill, makes each of them fail. What
// follows the archive in the output counts too: a reader reads on into the
// bytes of a longer file or a device as though they were the archive's.
#include "archive/archive.h"

#include <algorithm>

namespace {

std::uint64_t body_start(const EntryPlace &entry)
{
	return entry.start + entry.head;
}

std::uint64_t entry_end(const EntryPlace &entry)
{
	return body_start(entry) + entry.body + fill_length(entry.body);
}

// One byte short of the whole body of entry: the cut that every reader
// finds short, whatever the body's length.
std::uint64_t inside_body(const EntryPlace &entry)
{
	return body_start(entry) + entry.body - 1;
}

// A reader of entry, whose head is out whole, reads all it promises and
// its fill from what the output holds, and goes on past it.
bool read_past(const EntryPlace &entry, std::uint64_t output_end)
{
	return entry_end(entry) <= output_end;
}

// A reader that meets the output standing at position, inside or past
// entry, the last begun of places, takes it for a finished archive: at a
// boundary, inside the end marker, or inside a head after a whole entry.
// A head cut short before any, a body or a fill make it fail.
bool reads_as_finished(const EntryPlace &entry, std::size_t last, std::uint64_t position)
{
	return position < body_start(entry) ? last > 0 : position >= entry_end(entry);
}

// Over old bytes, the first head out short of its checksum may leave the
// head of an older archive standing for this one: the bytes that did go
// may be those of the older head, as its name is where the same name was
// given.
bool older_head_may_stand(const OutputEnd &output, const EntryPlace &first)
{
	return output.bytes_past > 0 && output.position < first.start + varying_fields_length;
}

// The head of places[index] written again, to promise one byte more than
// the output holds behind it.
UnfinishedEnd rewrite(std::span<const EntryPlace> places, std::size_t index,
    std::uint64_t output_end)
{
	return {index, 0, 0, 0, 0, 0, index, output_end - body_start(places[index]) + 1, nowhere,
	    false};
}

UnfinishedEnd nothing(std::size_t entry, bool stranded = false)
{
	return {entry, 0, 0, 0, 0, 0, no_entry, 0, nowhere, stranded};
}

UnfinishedEnd promise_head(std::size_t entry, std::size_t fill_left, std::uint64_t promise,
    EntryNumber number, std::size_t length = all_taken)
{
	return {entry, 0, fill_left, promise, number, length, no_entry, 0, nowhere, false};
}

// How much of a promise head may still go where nothing of the archive is
// out: all of it, until the output refuses it whole, as ZFS on FreeBSD
// refuses a write that crosses the file size limit (zfs_write, in
// sys/contrib/openzfs/module/zfs/zfs_vnops.c, calls zn_rlimit_fsize_uio,
// vn_rlimit_fsize there, include/os/freebsd/zfs/sys/zfs_znode_impl.h; given
// no resid_adj, vn_rlimit_fsizex in sys/kern/vfs_vnops.c fails the write
// rather than cut it at the limit). Then, in a file or device, its fields
// through the checksum: over an older head of this program's, whose bytes
// past them are those of every head it writes, they make a whole head that
// promises more than the output holds; over any other, they spoil its
// checksum. Over nothing, one byte: a head cut short. Any shorter write
// over an older head might leave its checksum right. 0 where nothing is
// left to try.
std::size_t promise_length(const OutputEnd &output)
{
	if (output.refused == all_taken)
		return all_taken;
	if (!output.keeps)
		return 0;
	if (output.refused > varying_fields_length)
		return varying_fields_length;
	return output.refused > 1 && output.bytes_past == 0 ? 1 : 0;
}

// The number of the entry that would begin after the first begun of
// places.
EntryNumber number_after(const Ledger &ledger, std::size_t begun)
{
	return begun < ledger.places.size() ? ledger.places[begun].number : ledger.next_number;
}

// Where nothing more can be written after it: back into the last body, or
// the head of the last entry out whole written again.
UnfinishedEnd without_writing(const Ledger &ledger, const OutputEnd &output, std::size_t last)
{
	const std::span<const EntryPlace> places = ledger.places;
	const EntryPlace &entry = places[last];
	const std::uint64_t output_end = output.position + output.bytes_past;
	const bool in_head = output.position < body_start(entry);
	const bool in_body = !in_head && output.position < body_start(entry) + entry.body;

	if (output.cuts_back) {
		UnfinishedEnd end = nothing(last);

		if (!in_head && !in_body)
			end.cut_to = inside_body(entry);
		else if (in_head && last > 0)
			end.cut_to = inside_body(places[last - 1]);
		return end;
	}
	if (!output.rewrites)
		return nothing(last, output.keeps && (reads_as_finished(entry, last, output.position) ||
		    (last == 0 && older_head_may_stand(output, entry))));
	// Inside the first head there is no whole head before it: that head is
	// written again, as far as the output takes it; its size and checksum
	// come first, and the old bytes behind it spoil the checksum or leave
	// it promising more than the output holds.
	if (in_head && last == 0)
		return rewrite(places, 0, std::max(output_end, body_start(entry)));
	const std::size_t whole = in_head ? last - 1 : last;
	return read_past(places[whole], output_end) ? rewrite(places, whole, output_end) :
	    nothing(last);
}

} // namespace

UnfinishedEnd plan_unfinished_end(const Ledger &ledger, const OutputEnd &output,
    std::size_t chunk_size)
{
	const std::span<const EntryPlace> places = ledger.places;
	const std::uint64_t position = output.position;
	const std::uint64_t output_end = position + output.bytes_past;
	const std::uint64_t promise = std::max<std::uint64_t>(chunk_size, output.bytes_past + 1);
	std::size_t begun = 0;

	while (begun < places.size() && places[begun].start < position)
		begun++;
	// Nothing of the archive is out: a head alone may still go where the
	// write that failed was larger, as on ZFS, which refuses whole a write
	// that crosses the file size limit.
	if (begun == 0) {
		const std::size_t length = promise_length(output);

		return length == 0 ? nothing(0, output.keeps) :
		    promise_head(0, 0, promise, number_after(ledger, 0), length);
	}
	const std::size_t last = begun - 1;
	const EntryPlace &entry = places[last];
	const bool in_marker = ledger.end_marker != nowhere && position > ledger.end_marker;
	if (!output.takes_more || in_marker)
		return without_writing(ledger, output, last);
	const std::uint64_t written = position - entry.start;
	if (written < entry.head + entry.body) {
		if (output.rewrites && read_past(entry, output_end))
			return rewrite(places, last, output_end);
		UnfinishedEnd end = nothing(last);
		if (written < entry.head)
			end.head_left = entry.head - static_cast<std::size_t>(written);
		return end;
	}
	const auto fill_left = static_cast<std::size_t>(entry_end(entry) - position);
	return promise_head(last, fill_left, promise, number_after(ledger, begun));
}
