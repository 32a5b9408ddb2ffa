// The per-entry work before the first byte of a chunk goes out: forming the
// name and building its header.
#include "pax_header.h"
#include "ustar_writer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void build_header_for(benchmark::State &state, const std::string &file_name)
{
	std::int64_t chunk_number = 1;

	for (auto _ : state) {
		const EntryName name = form_entry_name(file_name, chunk_number++);
		benchmark::DoNotOptimize(build_entry_header(name.view(), 1000000,
		    1700000000, regular_file_type));
	}
}

void BM_EntryHeader(benchmark::State &state)
{
	build_header_for(state, "dump.sql");
}

void BM_EntryHeaderLongestName(benchmark::State &state)
{
	build_header_for(state, std::string(max_file_name_length, 'n'));
}

void BM_PaxPathRecord(benchmark::State &state)
{
	const EntryName name = form_entry_name(std::string(max_file_name_length, 'p'),
	    1000000);

	for (auto _ : state)
		benchmark::DoNotOptimize(form_pax_path_record(name.view()));
}

} // namespace

BENCHMARK(BM_EntryHeader);
BENCHMARK(BM_EntryHeaderLongestName);
BENCHMARK(BM_PaxPathRecord);
BENCHMARK_MAIN();
