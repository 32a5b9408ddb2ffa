// Chunking: reads standard input into one chunk buffer and hands every
// complete chunk to the archive writer.
#include "pipe_slice_bundler.h"

#include <cstdlib>

#include <unistd.h>

namespace {

void archive_stdin();
std::span<unsigned char> allocate_chunk_buffer(std::size_t size);
std::size_t read_stdin(std::span<unsigned char> into);

} // namespace

int main(int argc, char *argv[])
{
	parse_command_line(argc, argv);
	archive_stdin();
	return 0;
}

namespace {

// A read never asks for more than the current chunk still misses, so chunk
// boundaries fall at exact multiples of the chunk size however the input
// arrives.
void archive_stdin()
{
	const auto chunk_size = static_cast<std::size_t>(settings.chunk_size);
	const std::span<unsigned char> chunk = allocate_chunk_buffer(chunk_size);
	std::int64_t chunk_number = 0;
	std::size_t filled = 0;
	std::size_t got;

	while ((got = read_stdin(chunk.subspan(filled))) > 0) {
		filled += got;
		if (filled == chunk_size) {
			write_chunk_entry(++chunk_number, chunk);
			filled = 0;
		}
	}
	if (chunk_number == 0 && filled == 0)
		fatal_error("nothing to archive - empty stdin.");
	if (filled > 0)
		write_chunk_entry(++chunk_number, chunk.first(filled));
	write_end_of_archive();
	std::free(chunk.data());
	std::free(settings.file_name);
}

// Left uninitialised: touching it would cost a whole chunk of memory even
// for a tiny input.
std::span<unsigned char> allocate_chunk_buffer(std::size_t size)
{
	auto *buffer = static_cast<unsigned char *>(std::malloc(size));

	if (buffer == nullptr)
		fatal_error("Could not allocate chunk buffer.");
	return {buffer, size};
}

// The only place that reads standard input: returns the byte count, 0 at
// end of input. A read error ends the run before the partial chunk and the
// end marker are written, so a damaged archive never looks complete.
std::size_t read_stdin(std::span<unsigned char> into)
{
	for (;;) {
		const ssize_t got = read(STDIN_FILENO, into.data(), into.size());

		if (got >= 0)
			return static_cast<std::size_t>(got);
		if (!may_retry(STDIN_FILENO, POLLIN))
			fatal_error("Could not read stdin.");
	}
}

} // namespace
