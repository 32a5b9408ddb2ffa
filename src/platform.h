// The calls beyond POSIX that the program uses where the system has them,
// one switch for each, all Linux's: copies in the kernel from a file into
// a pipe or a socket (sendfile; FreeBSD's writes only to stream sockets and
// takes other arguments), reads that do not wait (RWF_NOWAIT), faulting
// pages in ahead (MADV_POPULATE_WRITE), wider pipes (F_SETPIPE_SZ) and the
// kind of a file's file system (fstatfs's f_type); and
// whether the system demands aligned blocks of a file or device opened
// with O_DIRECT, as Linux does and FreeBSD, where it is a hint to the
// cache, does not. Built with PSB_WITHOUT_EXTRA_CALLS the program does
// without the calls, so that the paths other systems take are built and
// tested here.
#pragma once

#if defined(__linux__) && !defined(PSB_WITHOUT_EXTRA_CALLS)
#define PSB_SENDFILE 1
#define PSB_RWF_NOWAIT 1
#define PSB_MADV_POPULATE_WRITE 1
#define PSB_SETPIPE_SZ 1
#define PSB_STATFS_TYPE 1
#else
#define PSB_SENDFILE 0
#define PSB_RWF_NOWAIT 0
#define PSB_MADV_POPULATE_WRITE 0
#define PSB_SETPIPE_SZ 0
#define PSB_STATFS_TYPE 0
#endif

#if defined(__linux__)
inline constexpr bool direct_io_takes_whole_blocks = true;
#else
inline constexpr bool direct_io_takes_whole_blocks = false;
#endif
