// pipe_slice_bundler: cuts standard input, or the output of a producer
// named after --, into numbered chunks and writes them to standard output
// as a POSIX ustar archive. Here the two descriptors are looked at once and
// the way the chunks travel is chosen: small chunks in batches; straight
// from a regular file as long as its size can be trusted; then, or else,
// straight into a regular file, or through the chunk buffer. A run that
// ends before its end unwinds to here, and leaves the archive cut inside
// an entry.
#include "batch_way.h"
#include "buffer_way.h"
#include "command_line.h"
#include "descriptors.h"
#include "file_ways.h"
#include "kernel_copy.h"
#include "producer.h"
#include "run_end.h"
#include "status_line.h"
#include "stdin_reads.h"
#include "stdout_writes.h"
#include "ustar_writer.h"
#include "way.h"

#include <cstdlib>

namespace {

// Standard input and output, as the run reads and writes them, and
// standard error.
struct Ends {
	Descriptor input;
	Descriptor output;
	Descriptor errors;
};

void archive_stdin();
Ends accept_ends();
bool archive_chunks_straight_from_file(FromFile how, std::size_t chunk_size);
void archive_chunks(Way way, std::size_t chunk_size);
[[noreturn]] void end_run_early(const EarlyEnd &end);

} // namespace

int main(int argc, char *argv[])
{
	stop_on_signals();
	ask_for_status_on_signals();
	try {
		parse_command_line(argc, argv);
		archive_stdin();
	} catch (const EarlyEnd &end) {
		end_run_early(end);
	}
	end_progress(true);
	let_lines_finish();
	return 0;
}

namespace {

// The archive begins before a producer starts, so that one that cannot be
// run leaves an archive that no reader takes for an empty one; its pipe
// then takes the place of standard input.
void archive_stdin()
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	const auto [accepted_input, output, errors] = accept_ends();
	Descriptor input = accepted_input;

	if (settings.progress)
		show_progress(errors.terminal);
	if (settings.ignored_words != nullptr)
		print_note(message::words_ignored, settings.ignored_words);
	plan_stdout_writes(output);
	begin_archive(settings.file_name, chunk_size);
	if (settings.producer != nullptr) {
		start_producer(settings.producer);
		input = describe_stdin();
	}
	const ChosenWay chosen = choose_way(input, output, chunk_size,
	    choose_kernel_copy(output) != KernelCopy::none);
	widen_pipes(input, output, pipe_width(chosen.way));
	plan_stdin_reads(input);

	if (!archive_chunks_straight_from_file(chosen.first, chunk_size))
		archive_chunks(chosen.way, chunk_size);
	confirm_end_of_input();
	if (entries_begun() == 0) {
		forget_archive();
		fatal_error(message::empty_input);
	}
	write_end_of_archive();
	std::free(settings.file_name);
}

// Refuses the ends that no archive may start with, before anything is
// read or written. In the producer form standard input is the producer's,
// never read here.
Ends accept_ends()
{
	const Descriptor output = describe_stdout();
	const Descriptor errors = describe_stderr();
	const bool producer = settings.producer != nullptr;
	const Descriptor input = producer ? Descriptor{} : describe_stdin();

	keep_status_off_output(same_stream(errors, output));
	if (const char *why = refusal(input, output, errors, producer))
		fatal_error(why, {producer ? settings.producer[0] : ""});
	return {input, output, errors};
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

// Every failure and stop ends here. A stop first closes the producer's
// pipe and hands it the signal, so that it ends while the last words of
// the archive wait for the output; the archive is then left unfinished,
// however long the output takes, before a further stop may end the run.
void end_run_early(const EarlyEnd &end)
{
	hold_stop_signals();
	if (end.signal != 0)
		stop_producer(end.signal);
	leave_archive_unfinished();
	release_stop_signals(producer_pid());
	end_progress(false);
	let_lines_finish();
	if (end.signal == 0)
		exit_with_message(end.line);
	wait_for_stopped_producer();
	die_by(end.signal);
}

} // namespace
