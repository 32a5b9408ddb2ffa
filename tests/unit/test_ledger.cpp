// The writer's ledger, where a run that ends early finds the output
// standing: the writer's calls made on a file in place of standard output,
// stopped or failed at every byte, as a signal, a file size limit that Linux
// cuts a write at, or one that ZFS refuses a write whole at, and outputs
// that refuse the cut. What each run leaves is read as a strict reader
// reads it and checked against the bytes written.
#include "output_faults.h"
#include "run_end/run_end.h"
#include "stdout/stdout.h"
#include "headers/headers.h"
#include "archive/archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t chunk = 1000;

std::string pattern(std::size_t length, unsigned seed)
{
	std::string bytes(length, '\0');

	for (char &byte : bytes) {
		seed = seed * 1103515245 + 12345;
		byte = static_cast<char>(seed >> 16);
	}
	return bytes;
}

std::span<const unsigned char> as_bytes(const std::string &text, std::size_t from = 0,
    std::size_t length = std::string::npos)
{
	const std::string_view part = std::string_view(text).substr(from, length);

	return {reinterpret_cast<const unsigned char *>(part.data()), part.size()};
}

// How standard output is opened: a file that ends with the archive, written
// at offsets (>); one that appends (>>); one over an older, longer archive
// (1<>); a pipe, which is neither cut nor written at offsets, and for which
// a file stands in.
enum class Output { file, appending, over, pipe };

WritePlan plan_for(Output output)
{
	return {output != Output::pipe, output == Output::file || output == Output::over, 0, 0,
	    KernelCopy::none, false};
}

// What a run left: the output's bytes, whether it ended early, and what
// leave_archive_unfinished said.
struct Left {
	std::string bytes;
	std::uint64_t archive_end; // how far the run wrote, last words too
	bool early;
	bool unfinished;
};

// Runs the writer's calls on a file that held before, with faults; a run
// that ends early has its archive left unfinished, as main leaves it.
Left run_writer(Output output, const std::string &before, const OutputFaults &faults,
    const std::function<void()> &calls)
{
	std::FILE *file = std::tmpfile();
	const int fd = fileno(file);
	const int saved = dup(STDOUT_FILENO);
	Left left = {"", 0, false, true};

	EXPECT_EQ(pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
	if (output == Output::appending)
		fcntl(fd, F_SETFL, O_APPEND);
	dup2(fd, STDOUT_FILENO);
	plan_stdout_writes(plan_for(output));
	begin_archive("x", chunk);
	set_output_faults(faults);
	try {
		calls();
	} catch (const EarlyEnd &) {
		left.early = true;
		left.unfinished = leave_archive_unfinished();
	}
	set_output_faults(no_faults);
	left.archive_end = stdout_position();
	dup2(saved, STDOUT_FILENO);
	close(saved);
	struct stat status;
	fstat(fd, &status);
	left.bytes.resize(static_cast<std::size_t>(status.st_size));
	EXPECT_EQ(pread(fd, left.bytes.data(), left.bytes.size(), 0), status.st_size);
	std::fclose(file);
	return left;
}

// The writer's calls of a run, on the input data; into_file: made only
// into a file that ends with the archive, as the way into a file is.
struct Calls {
	std::string name;
	std::string data;
	std::function<void()> make;
	bool into_file = false;
};

// Three entries in one call.
Calls one_call()
{
	const std::string data = pattern(3 * chunk, 1);

	return {"one call", data, [data] {
		write_entries(as_bytes(data));
		write_end_of_archive();
	}};
}

// The same bytes in two calls, the second beginning with the rest of a
// body of the first: its first head is its own first, not the ledger's.
Calls two_calls()
{
	const std::string data = pattern(3 * chunk, 2);

	return {"two calls", data, [data] {
		const OpenEntry open = write_chunk_bytes({}, as_bytes(data, 0, 1500), 3000);

		write_chunk_bytes(open, as_bytes(data, 1500), 1500);
		write_end_of_archive();
	}};
}

// The same, an entry to a call, so that a call ends at each boundary.
Calls entry_by_entry()
{
	const std::string data = pattern(3 * chunk, 5);

	return {"an entry to a call", data, [data] {
		for (std::size_t at = 0; at < data.size(); at += chunk)
			write_entries(as_bytes(data, at, chunk));
		write_end_of_archive();
	}};
}

// Into a file, a whole chunk's head ahead, written again for the 100 bytes
// the input held.
Calls head_rewritten()
{
	const std::string data = pattern(100, 3);

	return {"a head rewritten", data, [data] {
		write_entry_head(chunk, as_bytes(data));
		rewrite_last_head(data.size());
		write_entry_body(data.size(), data.size(), {});
		write_end_of_archive();
	}, true};
}

std::uint64_t octal(const std::string &bytes, std::size_t at, std::size_t length)
{
	return std::strtoull(bytes.substr(at, length).c_str(), nullptr, 8);
}

// A header's size: eleven octal digits, or base 256 past them.
std::uint64_t size_of(const std::string &block)
{
	if ((static_cast<unsigned char>(block[124]) & 0x80) == 0)
		return octal(block, 124, 12);
	std::uint64_t size = 0;
	for (std::size_t at = 125; at < 136; at++)
		size = size << 8 | static_cast<unsigned char>(block[at]);
	return size;
}

bool checksum_holds(const std::string &block)
{
	unsigned sum = 0;

	for (std::size_t at = 0; at < block_size; at++)
		sum += at >= 148 && at < 156 ? ' ' : static_cast<unsigned char>(block[at]);
	return sum == octal(block, 148, 8);
}

// How a strict reader reads bytes: each head's checksum and its name, the
// entries' bodies, as far as the run wrote them, the chunks of data in
// turn. unfinished: it ends inside
// the first head, a body or a fill, where every reader fails; not at a
// boundary, inside the end marker or inside a head after whole entries,
// which every reader takes for a finished archive. fault: what is wrong.
struct Reading {
	std::size_t whole;
	bool unfinished;
	std::string fault;
};

Reading read_archive(const std::string &bytes, const std::string &data,
    std::uint64_t archive_end)
{
	std::size_t at = 0;

	for (std::size_t entry = 0;; entry++) {
		if (bytes.size() - at < block_size)
			return {entry, entry == 0 && at < bytes.size(), ""};
		const std::string block = bytes.substr(at, block_size);
		if (block == std::string(block_size, '\0'))
			return {entry, false, ""};
		if (!checksum_holds(block))
			return {entry, false, "a wrong checksum at " + std::to_string(at)};
		char name[16];
		std::snprintf(name, sizeof name, "x.%05zu", entry + 1);
		if (block.substr(0, block.find('\0')) != name)
			return {entry, false, "a head not named " + std::string(name)};
		const std::uint64_t size = size_of(block);
		const std::size_t body = at + block_size;
		const std::string expected = data.substr(std::min(entry * chunk, data.size()), chunk);
		const std::string came = bytes.substr(body, std::min<std::uint64_t>({size,
		    expected.size(), archive_end > body ? archive_end - body : 0}));
		if (came != expected.substr(0, came.size()))
			return {entry, false, "another body in " + std::string(name)};
		if (body + size + fill_length(size) > bytes.size())
			return {entry, true, ""};
		if (size != expected.size())
			return {entry, false, "a whole entry of another size"};
		at = body + size + fill_length(size);
	}
}

// Where the heads of a run that ran whole lie.
std::vector<std::size_t> heads_of(const std::string &archive)
{
	std::vector<std::size_t> heads;

	for (std::size_t at = 0; archive.substr(at, block_size) != std::string(block_size, '\0');) {
		heads.push_back(at);
		const std::uint64_t size = size_of(archive.substr(at, block_size));
		at += block_size + size + fill_length(size);
	}
	return heads;
}

// The first length bytes of an output, with each head's size, time and
// checksum blanked: what a head written again or as a promise may change.
std::string blanked(const std::string &bytes, std::size_t length,
    const std::vector<std::size_t> &heads)
{
	std::string part = bytes.substr(0, length);

	for (const std::size_t head : heads)
		for (std::size_t at = head + 124; at < head + 156 && at < part.size(); at++)
			part[at] = ' ';
	return part;
}

struct FaultKind {
	std::string name;
	Output output;
	bool stop;	// a stop at the byte, rather than a file size limit
	bool whole;	// the limit refuses a write whole
	bool refuse_cut;
};

OutputFaults faults_at(const FaultKind &kind, std::uint64_t byte)
{
	return {kind.stop ? never : byte, kind.whole, kind.stop ? byte : never, kind.refuse_cut};
}

// An older archive of other data, longer than the new one, made by the
// same writer.
std::string old_archive()
{
	const std::string data = pattern(8 * chunk, 4);

	return run_writer(Output::file, "", no_faults, [&] {
		begin_archive("old", chunk);
		write_entries(as_bytes(data));
		write_end_of_archive();
	}).bytes;
}

TEST(Ledger, StoppedOrFailedAtEveryByte)
{
	const std::vector<FaultKind> kinds = {
	    {"a stop into a file", Output::file, true, false, false},
	    {"a stop into a pipe", Output::pipe, true, false, false},
	    {"a stop over an older archive", Output::over, true, false, false},
	    {"a limit that cuts a write", Output::file, false, false, false},
	    {"a limit that refuses a write whole", Output::file, false, true, false},
	    {"a limit, appending", Output::appending, false, false, false},
	    {"a limit over an older archive", Output::over, false, false, false},
	    {"a limit that refuses whole, over an older archive", Output::over, false, true, false},
	    {"a limit, the cut refused", Output::file, false, false, true},
	    {"a limit refusing whole, the cut refused", Output::file, false, true, true},
	    {"a limit, appending, the cut refused", Output::appending, false, false, true},
	};
	const std::string old = old_archive();

	for (const Calls &calls : {one_call(), two_calls(), entry_by_entry(), head_rewritten()}) {
		const std::string whole = run_writer(Output::file, "", no_faults, calls.make).bytes;
		const std::vector<std::size_t> heads = heads_of(whole);

		for (const FaultKind &kind : kinds) {
			if (calls.into_file && kind.output != Output::file)
				continue;
			const std::string before = kind.output == Output::over ? old : "";
			const std::size_t end_marker = whole.size() - 2 * block_size;

			// A stop at byte 0 would come before the run.
			for (std::size_t byte = kind.stop; byte < whole.size(); byte++) {
				const Left left = run_writer(kind.output, before, faults_at(kind, byte),
				    calls.make);
				const std::string where = calls.name + ", " + kind.name + ", at " +
				    std::to_string(byte);

				ASSERT_TRUE(left.early) << where;
				// Where a write is refused whole, the run wrote less
				// than the byte, and over the old archive what it did
				// not write is the old archive's.
				const std::size_t written = kind.whole ?
				    (kind.output == Output::over ? 0 : left.bytes.size()) :
				    std::min(byte, left.bytes.size());
				ASSERT_EQ(blanked(left.bytes, written, heads), blanked(whole, written, heads))
				    << where;
				// Inside the end marker nothing helps a pipe, and
				// nothing more goes into it; a real pipe, wider than
				// the end marker, takes it whole.
				if (kind.output == Output::pipe && byte > end_marker) {
					ASSERT_EQ(left.bytes.size(), byte) << where;
					continue;
				}
				// Over the old archive, where not even the first
				// head's checksum went, the message says so.
				if (kind.output == Output::over && !left.unfinished) {
					ASSERT_LT(byte, varying_fields_length) << where;
					ASSERT_EQ(left.bytes.substr(varying_fields_length),
					    old.substr(varying_fields_length)) << where;
					continue;
				}
				const Reading reading = read_archive(left.bytes, calls.data,
				    left.archive_end);
				ASSERT_EQ(reading.fault, "") << where;
				// The message says so exactly where a reader takes
				// it for finished, which only an appending file that
				// refuses the cut, or one that took nothing, leaves.
				ASSERT_EQ(left.unfinished, reading.unfinished) << where;
				ASSERT_TRUE(left.unfinished || byte == 0 ||
				    (kind.output == Output::appending && kind.refuse_cut))
				    << where;
			}
		}
	}
}

// The output where the run ends, each a byte the ledger could take for
// another: the length left, and whether it is left unfinished.
struct CutCase {
	std::string name;
	Calls calls;
	Output output;
	OutputFaults faults;
	std::size_t length;
	bool unfinished;
};

TEST(Ledger, WhereTheOutputIsCut)
{
	const std::vector<CutCase> cases = {
	    {"a head rewritten for a shorter entry, the end marker refused whole",
		head_rewritten(), Output::file, {1024, true, never, false}, 611, true},
	    {"the same where a limit cuts writes", head_rewritten(), Output::file,
		{1024, false, never, false}, 611, true},
	    {"a head rewritten, then a stop inside the end marker", head_rewritten(),
		Output::file, {never, false, 1500, false}, 611, true},
	    {"a stop at a boundary, its promise refused whole", entry_by_entry(), Output::file,
		{3072, true, 3072, false}, 3047, true},
	    {"the same where a limit cuts writes", one_call(), Output::file,
		{1536, false, 1536, false}, 1511, true},
	    {"a stop at the end marker, its promise refused whole", one_call(), Output::file,
		{4608, true, 4608, false}, 4583, true},
	    {"a stop inside a head of a second call: its rest", two_calls(), Output::pipe,
		{never, false, 3072 + 100, false}, 3584, true},
	    {"a stop inside a head of a second call, its rest refused", two_calls(),
		Output::file, {3172, false, 3072 + 100, false}, 3047, true},
	    {"the cut refused at a boundary: the head before promises more", one_call(),
		Output::file, {1536, false, never, true}, 1536, true},
	    {"the cut refused inside the end marker", one_call(), Output::file,
		{5000, false, never, true}, 5000, true},
	    {"appending, the cut refused at a boundary", one_call(), Output::appending,
		{1536, false, never, true}, 1536, false},
	    {"appending, the cut refused inside a body", one_call(), Output::appending,
		{1000, false, never, true}, 1000, true},
	};

	for (const CutCase &c : cases) {
		const Left left = run_writer(c.output, "", c.faults, c.calls.make);
		const Reading reading = read_archive(left.bytes, c.calls.data, left.archive_end);

		EXPECT_TRUE(left.early) << c.name;
		EXPECT_EQ(left.bytes.size(), c.length) << c.name;
		EXPECT_EQ(left.unfinished, c.unfinished) << c.name;
		EXPECT_EQ(reading.unfinished, c.unfinished) << c.name;
		EXPECT_EQ(reading.fault, "") << c.name;
	}
}

// The first call refused whole, and the promise head after it, at every
// limit under a head: its fields through the checksum go, or one byte of
// it into a file that held nothing; over an older archive of this
// program's those fields make a whole head that promises more than the
// file holds, and a shorter write could leave the older archive whole.
TEST(Ledger, PromiseRefusedWholeAtEverySizeUnderAHead)
{
	const std::string old = old_archive();

	for (std::size_t limit = 0; limit < block_size; limit++) {
		const std::string at = "at " + std::to_string(limit);
		const Left file = run_writer(Output::file, "", {limit, true, never, false},
		    one_call().make);
		const std::size_t fits = limit >= varying_fields_length ? varying_fields_length :
		    std::min<std::size_t>(limit, 1);

		EXPECT_EQ(file.bytes.size(), fits) << at;
		EXPECT_EQ(file.unfinished, fits > 0) << at;
		EXPECT_EQ(file.bytes.substr(0, 7), std::string("x.00001").substr(0, fits)) << at;

		const Left over = run_writer(Output::over, old, {limit, true, never, false},
		    one_call().make);
		EXPECT_EQ(over.unfinished, limit >= varying_fields_length) << at;
		EXPECT_EQ(over.bytes.substr(varying_fields_length), old.substr(varying_fields_length))
		    << at;
		if (limit < varying_fields_length) {
			EXPECT_EQ(over.bytes, old) << at;
			continue;
		}
		const std::string head = over.bytes.substr(0, block_size);
		EXPECT_TRUE(checksum_holds(head)) << at;
		EXPECT_EQ(head.substr(0, 8), std::string("x.00001", 8)) << at;
		EXPECT_EQ(size_of(head), old.size() + 1) << at;
	}
}

} // namespace
