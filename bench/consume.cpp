// Reads standard input to its end in 1 MiB reads and drops it: a consumer
// that costs next to nothing. Given a rate in bytes per second, it sleeps
// n / rate after each read of n bytes, as an uploader with a fixed bandwidth
// does: time spent idle is never made up.
#include <array>
#include <cstdlib>
#include <ctime>

#include <err.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	static std::array<unsigned char, 1 << 20> block;
	const double rate = argc == 2 ? std::strtod(argv[1], nullptr) : 0;
	ssize_t got;

	if (argc > 2)
		errx(2, "usage: consume [bytes-per-second]");
	while ((got = read(STDIN_FILENO, block.data(), block.size())) > 0) {
		if (rate <= 0)
			continue;
		const auto ns = static_cast<long long>(static_cast<double>(got) * 1e9 / rate);
		timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
		while (nanosleep(&pause, &pause) != 0)
			continue;
	}
	if (got < 0)
		err(1, "read");
	return 0;
}
