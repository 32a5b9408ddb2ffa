// Writes the given number of bytes of a fixed non-zero pattern to standard
// output in 1 MiB writes: a producer that costs next to nothing.
#include <array>
#include <cstdint>
#include <cstdlib>

#include <err.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	static std::array<unsigned char, 1 << 20> block;
	if (argc != 2)
		errx(2, "usage: produce bytes");
	auto remaining = std::strtoull(argv[1], nullptr, 10);

	for (std::size_t i = 0; i < block.size(); i++)
		block[i] = static_cast<unsigned char>(i * 131 % 251 + 1);
	while (remaining > 0) {
		const std::size_t want = remaining < block.size() ? remaining : block.size();
		const ssize_t done = write(STDOUT_FILENO, block.data(), want);
		if (done <= 0)
			err(1, "write");
		remaining -= static_cast<std::uint64_t>(done);
	}
	return 0;
}
