// Reads standard input to its end in 1 MiB reads and drops it: a consumer
// that costs next to nothing.
#include <array>

#include <err.h>
#include <unistd.h>

int main()
{
	static std::array<unsigned char, 1 << 20> block;
	ssize_t got;

	while ((got = read(STDIN_FILENO, block.data(), block.size())) > 0)
		continue;
	if (got < 0)
		err(1, "read");
	return 0;
}
