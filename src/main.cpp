// pipe_slice_bundler: cuts standard input into numbered chunks and writes
// them to standard output as a POSIX ustar archive. Here the two
// descriptors are looked at once and the way the chunks travel is chosen:
// small chunks in batches; straight from a regular file as long as its size
// can be trusted; then, or else, straight into a regular file, or through
// the chunk buffer.
#include "batch_way.h"
#include "buffer_way.h"
#include "command_line.h"
#include "descriptors.h"
#include "file_ways.h"
#include "status_line.h"
#include "stdin_reads.h"
#include "ustar_writer.h"

#include <cstdlib>

namespace {

void archive_stdin();

} // namespace

int main(int argc, char *argv[])
{
	ask_for_status_on_signals();
	parse_command_line(argc, argv);
	archive_stdin();
	return 0;
}

namespace {

void archive_stdin()
{
	const Descriptor input = describe_stdin();
	const Descriptor output = describe_stdout();
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);

	if (const char *why = refusal(input, output))
		fatal_error(why);
	keep_status_off_output(output.device, output.inode);
	widen_pipes(input, output);
	StdinReads reads = plan_stdin_reads(input);
	const Ways ways = choose_ways(input, output, chunk_size);
	begin_archive(settings.file_name);

	const bool input_ended = ways.from_file &&
	    archive_chunks_from_file(reads, chunk_size, ways);

	if (!input_ended && ways.in_batches)
		archive_chunks_in_batches(reads, chunk_size);
	else if (!input_ended && ways.head_ahead)
		archive_chunks_into_file(reads, chunk_size);
	else if (!input_ended)
		archive_chunks_through_buffer(reads, chunk_size);
	if (entries_begun() == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(settings.file_name);
}

} // namespace
