// pipe_slice_bundler: cuts standard input, or the output of a producer
// named after --, into numbered chunks and writes them to standard output
// as a POSIX ustar archive. Here the two descriptors are looked at once and
// the way the chunks travel is chosen: small chunks in batches; straight
// from a regular file as long as its size can be trusted; then, or else,
// straight into a regular file, or through the chunk buffer. A run that
// ends before its end unwinds to here, and leaves the archive cut inside
// an entry.
#include "ways/ways.h"
#include "command_line/command_line.h"
#include "plan/plan.h"
#include "producer/producer.h"
#include "signals/signals.h"
#include "run_end/run_end.h"
#include "status/status.h"
#include "stdin/stdin.h"
#include "stdout/stdout.h"
#include "archive/archive.h"

#include <cstdlib>

namespace {

void archive_stdin();
void archive_chunks(Way way);
[[noreturn]] void end_run_early(const EarlyEnd &end);

} // namespace

int main(int argc, char *argv[])
{
	start_status_clock();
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

// The ends are looked at once, before anything is read or written, and the
// plan made of them; each unit is handed its part. The archive begins
// before a producer starts, so that one that cannot be run leaves an
// archive that no reader takes for an empty one; its pipe then takes the
// place of standard input.
void archive_stdin()
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	const bool producer = settings.producer != nullptr;
	const Ends ends = describe_ends(producer);
	const RunPlan plan = plan_run(ends, chunk_size, producer, what_the_system_offers());

	keep_lines_off_output(plan.errors_silent);
	if (plan.refusal != nullptr)
		fatal_error(plan.refusal, {producer ? settings.producer[0] : ""});
	if (settings.progress)
		show_progress(ends.errors.terminal);
	if (settings.ignored_words != nullptr)
		print_note(message::words_ignored, settings.ignored_words);
	plan_stdout_writes(plan.writes);
	begin_archive(settings.file_name, chunk_size);
	std::free(settings.file_name);
	settings.file_name = nullptr;
	if (producer)
		start_producer(settings.producer);
	widen_pipes(plan.pipes.input, plan.pipes.output);
	plan_stdin_reads(plan.reads);

	archive_chunks(plan.way);
	confirm_producer_succeeded();
	// An empty input writes nothing, but over the bytes of a longer file
	// or a device, which may hold an older archive that every reader would
	// take for this one: there a head whose body never follows.
	if (entries_begun() == 0) {
		if (!stdout_holds_old_bytes())
			forget_archive();
		fatal_error(message::empty_input);
	}
	write_end_of_archive();
}

// The ways straight from a file go on as a stream where the file's size
// can no longer be trusted.
void archive_chunks(Way way)
{
	switch (way) {
	case Way::in_batches:
		archive_chunks_in_batches();
		return;
	case Way::through_buffer:
		archive_chunks_through_buffer();
		return;
	case Way::into_file:
		archive_chunks_into_file();
		return;
	case Way::from_file:
		if (!archive_chunks_from_file())
			archive_chunks_through_buffer();
		return;
	case Way::between_files:
		if (!archive_chunks_between_files())
			archive_chunks_into_file();
		return;
	case Way::between_files_then_buffer:
		if (!archive_chunks_between_files())
			archive_chunks_through_buffer();
		return;
	}
}

// Every failure and stop ends here. The producer's pipe is closed first and
// the producer handed the signal, or SIGTERM after a failure, so that it
// ends while the last words of the archive wait for the output; the
// archive is then left unfinished, however long the output takes, before a
// further stop may end the run; the producer is given a moment to end.
// A failure's message goes as errx prints it, SIGPIPE ignored since the
// stop signals were held, so that a standard error without a reader only
// fails the message and the status stays 1; where standard error is the
// output, the status alone tells.
void end_run_early(const EarlyEnd &end)
{
	hold_stop_signals();
	stop_producer(end.signal != 0 ? end.signal : SIGTERM);
	const bool unfinished = leave_archive_unfinished();
	release_stop_signals(producer_pid());
	end_progress(false);
	wait_for_stopped_producer();
	stop_forwarding();
	let_lines_finish();
	print_last_line(unfinished ? end.line : add_not_left_unfinished(end.line));
	if (end.signal == 0)
		std::exit(1);
	die_by(end.signal);
}

} // namespace
