// The way in batches. Each read takes what the input has, up to the room
// left in the batch; the complete chunks in the batch then go out at once,
// before the next read can wait, so a complete entry never waits for more
// input. The start of a chunk that is not complete yet moves to the front.
#include "ways/ways.h"
#include "plan/plan.h"

#include "producer/producer.h"
#include "run_end/run_end.h"
#include "stdin/stdin.h"
#include "archive/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace {

// Off the stack, which may be small; only touched as far as it is filled.
alignas(4096) std::array<unsigned char, batch_size> batch;

} // namespace

void archive_chunks_in_batches()
{
	const std::size_t chunk_size = archive_chunk_size();
	const std::span<unsigned char> room = std::span(batch).first(whole_chunks(batch_size,
	    chunk_size));
	std::size_t filled = 0;

	for (;;) {
		const std::optional<std::size_t> got = read_stdin(room.subspan(filled));

		if (!got)
			fatal_system_error(message::read_failed, errno);
		if (*got == 0)
			break;
		filled += *got;
		const std::size_t complete = whole_chunks(filled, chunk_size);
		if (complete == 0)
			continue;
		write_entries(room.first(complete));
		std::copy(room.begin() + complete, room.begin() + filled, room.begin());
		filled -= complete;
	}
	confirm_producer_succeeded();
	if (filled > 0)
		write_entries(room.first(filled));
}

std::size_t whole_chunks(std::size_t bytes, std::size_t chunk_size)
{
	return bytes / chunk_size * chunk_size;
}
