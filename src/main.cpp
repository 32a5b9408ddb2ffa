// pipe_slice_bundler: cuts standard input into numbered chunks and writes
// them to standard output as a POSIX ustar archive. Here the two ends are
// looked at once and the way the chunks travel is chosen: straight from a
// regular file as long as its size can be trusted; then, or else, straight
// into a regular file, or through the chunk buffer.
#include "buffer_way.h"
#include "command_line.h"
#include "ends.h"
#include "file_ways.h"
#include "status_line.h"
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
	const EndFacts input = look_at_stdin();
	const EndFacts output = look_at_stdout();
	StdinReads reads = plan_stdin_reads(input);
	std::int64_t chunk_number = 0; // of the last entry begun

	// More than 2147483647 tiny chunks can really arrive.
	static_assert(sizeof(chunk_number) == 8);
	if (const char *why = refusal(input, output))
		fatal_error(why);
	keep_status_off_output(output.device, output.inode);
	const Ends ends = choose_ends(input, output);
	const bool input_ended = ends.input_is_file &&
	    copy_chunks_from_file(chunk_number, ends, reads);

	if (!input_ended && ends.output_takes_header_back)
		stream_chunks_to_file(chunk_number, reads);
	else if (!input_ended)
		pump_chunks_through_buffer(chunk_number, reads);
	if (chunk_number == 0)
		fatal_error("nothing to archive - empty stdin.");
	write_end_of_archive();
	std::free(settings.file_name);
}

} // namespace
