// The Linux calls used where the system has them: reads that do not wait
// (RWF_NOWAIT), faulting pages in ahead (MADV_POPULATE_WRITE), copies in
// the kernel (copy_file_range, sendfile) and wider pipes (F_SETPIPE_SZ).
// Built with PSB_WITHOUT_LINUX_CALLS the program does without them, as on
// other systems, so that those paths are built and tested here too.
#pragma once

#if defined(__linux__) && !defined(PSB_WITHOUT_LINUX_CALLS)
#define PSB_LINUX_CALLS 1
#else
#define PSB_LINUX_CALLS 0
#endif
