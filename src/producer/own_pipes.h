// Pipes of the program's own: the producer's, and the one that tells a
// failed exec. Both ends lie above the standard descriptors, so
// that one the program was started without is never taken by a pipe, to
// be written as the archive's output, and are closed on exec, so that no
// producer holds them.
#pragma once

// False, with errno, where the pipe cannot be made.
bool open_own_pipe(int ends[2]);
