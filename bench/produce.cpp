// Writes the given number of bytes of a fixed non-zero pattern to standard
// output in 1 MiB writes: a producer that costs next to nothing. Given a
// burst size and a pause, it falls silent for the pause after each burst,
// as a dump does while it waits on a lock or builds an index.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <err.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	static std::array<unsigned char, 1 << 20> block;
	if (argc != 2 && argc != 4)
		errx(2, "usage: produce bytes [burst-bytes pause-milliseconds]");
	auto remaining = std::strtoull(argv[1], nullptr, 10);
	const auto burst = argc == 4 ? std::strtoull(argv[2], nullptr, 10) : remaining;
	const auto pause_ms = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
	std::uint64_t in_burst = 0;

	for (std::size_t i = 0; i < block.size(); i++)
		block[i] = static_cast<unsigned char>(i * 131 % 251 + 1);
	while (remaining > 0) {
		std::size_t want = remaining < block.size() ? remaining : block.size();
		if (want > burst - in_burst)
			want = burst - in_burst;
		const ssize_t done = write(STDOUT_FILENO, block.data(), want);
		if (done <= 0)
			err(1, "write");
		remaining -= static_cast<std::uint64_t>(done);
		in_burst += static_cast<std::uint64_t>(done);
		if (in_burst == burst && remaining > 0) {
			timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000000};
			while (nanosleep(&pause, &pause) != 0)
				continue;
			in_burst = 0;
		}
	}
	return 0;
}
