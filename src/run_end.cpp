// Ending the run on a failure, as err(3) and errx(3) end a BSD utility.
#include "run_end.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <err.h>

void fatal_error(const char *message)
{
	errx(1, "%s", message);
}

void fatal_error(const char *message, std::string_view shown)
{
	std::string line = message;

	line.replace(line.find("%s"), 2, shown);
	errx(1, "%s", line.c_str());
}

void fatal_system_error(const char *message, int error)
{
	errno = error;
	err(1, "%.*s", static_cast<int>(std::strlen(message) - 1), message);
}
