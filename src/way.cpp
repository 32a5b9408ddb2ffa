// Which way the chunks travel. Small chunks go in batches even from or
// into a file, since a kernel copy and a head for each would cost more than
// the bytes. An output that holds bytes past where it stands (opened
// read-write over a longer file) is written as a pipe is: nothing the
// program did not write may be cut off.
#include "way.h"

#include "batch_way.h"

// Without the kernel's copy, a chunk from a file into a pipe is read and
// written as from any other input, and batches pay as far.
ChosenWay choose_way(const Descriptor &input, const Descriptor &output, std::size_t chunk_size,
    bool kernel_copy)
{
	const bool from_file = is_regular(input) && !input.direct;
	const bool into_file = written_at_offsets(output);
	const std::size_t limit = !from_file ? batch_limit : into_file ? batch_limit_file_to_file :
	    kernel_copy ? batch_limit_file_to_pipe : batch_limit;

	if (chunk_size < limit)
		return {Way::in_batches, FromFile::no};
	return {into_file && holds_nothing_past(output) ? Way::into_file : Way::through_buffer,
	    !from_file ? FromFile::no :
	    is_regular(output) ? FromFile::into_file : FromFile::into_stream};
}

int pipe_width(Way way)
{
	return way == Way::in_batches ? 1024 * 1024 : 256 * 1024;
}
