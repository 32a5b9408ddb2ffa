// The per-entry work before the first byte of a chunk goes out: forming the
// name and its head.
#include "headers/headers.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void form_head_for(benchmark::State &state, const std::string &file_name)
{
	// Counts on from pass to pass, so each forms a name with a new number instead of repeating
	// one.
	EntryNumber number = 1;
	EntryHead head;

	for (auto _ : state) {
		const EntryName name = form_entry_name(file_name, number++);

		form_entry_head(head, name.view(), 1000000, 1700000000);
		// Keeps the compiler from dropping the forming of a head that nothing reads.
		benchmark::DoNotOptimize(head);
	}
}

void BM_EntryHeader(benchmark::State &state)
{
	form_head_for(state, "dump.sql");
}

void BM_EntryHeaderLongestName(benchmark::State &state)
{
	// The longest name the command line accepts; one byte more ends the run there.
	form_head_for(state, std::string(max_file_name_length, 'n'));
}

void BM_PaxRecords(benchmark::State &state)
{
	const EntryName name = form_entry_name(std::string(max_file_name_length, 'p'),
	    1000000);

	for (auto _ : state)
		benchmark::DoNotOptimize(form_pax_records(name.view()));
}

} // namespace

BENCHMARK(BM_EntryHeader);
BENCHMARK(BM_EntryHeaderLongestName);
BENCHMARK(BM_PaxRecords);
BENCHMARK_MAIN();
