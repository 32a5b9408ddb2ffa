// pipe_slice_bundler: cuts standard input, or the output of a producer
// named after --, into numbered chunks and writes them to standard output
// as a POSIX ustar archive. Here the two descriptors are looked at once and
// the way the chunks travel is chosen: small chunks in batches; straight
// from a regular file as long as its size can be trusted; then, or else,
// straight into a regular file, or through the chunk buffer. A run that
// ends before its end leaves the archive cut inside an entry.
#include "batch_way.h"
#include "buffer_way.h"
#include "command_line.h"
#include "descriptors.h"
#include "file_ways.h"
#include "producer.h"
#include "run_end.h"
#include "status_line.h"
#include "stdin_reads.h"
#include "stdout_writes.h"
#include "ustar_writer.h"
#include "way.h"

#include <cstdlib>

namespace {

void archive_stdin(char *const environment[]);
bool archive_chunks_straight_from_file(FromFile how, std::size_t chunk_size);
void archive_chunks(Way way, std::size_t chunk_size);
void end_early(int signal);

} // namespace

// The environment comes as main's third argument, as on every Unix, for
// the producer: FreeBSD's libc, unlike its start-up code, has no environ.
int main(int argc, char *argv[], char *envp[])
{
	stop_on_signals();
	ask_for_status_on_signals();
	parse_command_line(argc, argv);
	archive_stdin(envp);
	return 0;
}

namespace {

// The ends are refused before a producer starts, and its pipe then takes
// the place of standard input.
void archive_stdin(char *const environment[])
{
	Descriptor input = describe_stdin();
	const Descriptor output = describe_stdout();
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);

	if (const char *why = refusal(input, output))
		fatal_error(why);
	if (settings.producer != nullptr) {
		start_producer(settings.producer, environment);
		input = describe_stdin();
	}
	const ChosenWay chosen = choose_way(input, output, chunk_size);
	keep_status_off_output(output.device, output.inode);
	widen_pipes(input, output, pipe_width(chosen.way));
	plan_stdin_reads(input);
	plan_stdout_writes(output);
	begin_archive(settings.file_name, chunk_size);
	end_early_with(end_early);

	if (!archive_chunks_straight_from_file(chosen.first, chunk_size))
		archive_chunks(chosen.way, chunk_size);
	confirm_end_of_input();
	if (entries_begun() == 0) {
		end_early_with(nullptr);
		fatal_error(message::empty_input);
	}
	write_end_of_archive();
	std::free(settings.file_name);
}

// True where the input ended; false where the way goes on.
bool archive_chunks_straight_from_file(FromFile how, std::size_t chunk_size)
{
	switch (how) {
	case FromFile::no:
		return false;
	case FromFile::into_stream:
		return archive_chunks_from_file(chunk_size);
	case FromFile::into_file:
		return archive_chunks_between_files(chunk_size);
	}
	return false;
}

void archive_chunks(Way way, std::size_t chunk_size)
{
	switch (way) {
	case Way::in_batches:
		archive_chunks_in_batches(chunk_size);
		return;
	case Way::through_buffer:
		archive_chunks_through_buffer(chunk_size);
		return;
	case Way::into_file:
		archive_chunks_into_file(chunk_size);
		return;
	}
}

// The producer first, so that it is not left running while the last words
// of the archive wait for the output.
void end_early(int signal)
{
	if (signal != 0)
		stop_producer(signal);
	leave_archive_unfinished();
}

} // namespace
