"""The parsers of freebsd_tools.py on what FreeBSD 14's procstat(1) and
mdconfig(8) print, laid out as their sources print it, so that the FreeBSD
branches of the other tests are not left untested where they cannot run:
usr.bin/procstat/procstat_sigs.c (procstat_sigs, procstat_threads_sigs:
"%5d %-16s %-7s  " then a letter or '-' for each flag), procstat_files.c
(procstat_files: "%5d %-16s %5d %1s %1s %-8s %3d %7jd %-3s %-18s") and
sbin/mdconfig/mdconfig.c (main and md_list), in freebsd/freebsd-src. The
command's name runs past its 16 columns, as ki_comm holds 19 bytes."""

import unittest

from freebsd_tools import (caught_signals, descriptor_offset, ignored_signals, md_unit,
                           md_units, signal_flags, signal_number, thread_masks)

# procstat -i of a program that ignores SIGPIPE, catches SIGTERM, SIGINFO,
# SIGUSR1 and SIGLIBRT (33, past sys_nsig, so printed as its number), has
# SIGHUP pending and caught, and leaves the rest as they were. Only the rows
# that differ from "--" and two that do not are given; procstat prints
# all 128.
PROCSTAT_I = """\
  PID COMM             SIG     FLAGS
 4711 pipe_slice_bundler HUP      P-C
 4711 pipe_slice_bundler INT      ---
 4711 pipe_slice_bundler PIPE     -I-
 4711 pipe_slice_bundler TERM     --C
 4711 pipe_slice_bundler INFO     --C
 4711 pipe_slice_bundler USR1     --C
 4711 pipe_slice_bundler 32       ---
 4711 pipe_slice_bundler 33       --C
"""

# procstat -j of two threads: the data thread blocks nothing, the watcher
# blocks SIGTERM, SIGINT and SIGTHR (32), and has SIGUSR2 pending.
PROCSTAT_J = """\
  PID    TID COMM             SIG     FLAGS
 4711 100123 pipe_slice_bundler HUP      --
 4711 100123 pipe_slice_bundler INT      --
 4711 100123 pipe_slice_bundler TERM     --
 4711 100124 pipe_slice_bundler HUP      --
 4711 100124 pipe_slice_bundler INT      -B
 4711 100124 pipe_slice_bundler TERM     -B
 4711 100124 pipe_slice_bundler USR2     P-
 4711 100124 pipe_slice_bundler 32       -B
"""

# procstat -f with the output at descriptor 1 past 2 GiB, descriptor 10 a
# pipe at 0, descriptor 11 a socket, which has no offset, and the rows for
# the text, the working directory and the root that come first.
PROCSTAT_F = """\
  PID COMM                FD T V FLAGS    REF  OFFSET PRO NAME        
 4711 pipe_slice_bundler  text v r r-------   -       - -   /usr/local/bin/pipe_slice_bundler
 4711 pipe_slice_bundler   cwd v d r-------   -       - -   /home/dba     
 4711 pipe_slice_bundler  root v d r-------   -       - -   /             
 4711 pipe_slice_bundler     0 v r r-------   1    1536 -   /home/dba/dump.sql
 4711 pipe_slice_bundler     1 v r -w------   1 2147484160 -   /backup/shop.tar
 4711 pipe_slice_bundler     2 v c rw------   3 1048576 -   /dev/pts/0    
 4711 pipe_slice_bundler    10 p - rw------   1       0 -   -                 
 4711 pipe_slice_bundler    11 s - rw------   1       - UDS /var/run/x
"""


class SignalDispositions(unittest.TestCase):
    def test_each_flag_of_each_signal(self):
        self.assertEqual(signal_flags(PROCSTAT_I),
                         {1: "PC", 2: "", 13: "I", 15: "C", 29: "C", 30: "C", 32: "", 33: "C"})

    def test_caught_and_ignored(self):
        self.assertEqual(caught_signals(PROCSTAT_I), {1, 15, 29, 30, 33})
        self.assertEqual(ignored_signals(PROCSTAT_I), {13})

    def test_names_are_freebsds_numbers(self):
        # Linux numbers these otherwise (SIGUSR1 is 10 there).
        for field, number in (("HUP", 1), ("EMT", 7), ("URG", 16), ("CHLD", 20), ("INFO", 29),
                              ("USR1", 30), ("USR2", 31), ("32", 32), ("65", 65)):
            with self.subTest(field):
                self.assertEqual(signal_number(field), number)

    def test_other_text_is_refused(self):
        for text in (" 4711 pipe_slice_bundler TERM     --X\n",
                     " 4711 pipe_slice_bundler TERM     C--\n",
                     " 4711 pipe_slice_bundler SIGTERM  --C\n",
                     "procstat: sysctl: kern.proc.pid: 4711: No such process\n"):
            with self.subTest(text), self.assertRaises(ValueError):
                signal_flags(text)


class ThreadMasks(unittest.TestCase):
    def test_each_threads_blocked_signals(self):
        self.assertEqual(thread_masks(PROCSTAT_J), {100123: set(), 100124: {2, 15, 32}})

    def test_the_flags_of_dispositions_are_refused(self):
        with self.assertRaises(ValueError):
            thread_masks(" 4711 100124 pipe_slice_bundler TERM     --C\n")


class DescriptorOffsets(unittest.TestCase):
    def test_offsets_by_descriptor(self):
        for fd, offset in ((0, 1536), (1, 2147484160), (2, 1048576), (10, 0), (11, None)):
            with self.subTest(fd=fd):
                self.assertEqual(descriptor_offset(PROCSTAT_F, fd), offset)

    def test_a_descriptor_not_listed(self):
        with self.assertRaises(LookupError):
            descriptor_offset(PROCSTAT_F, 3)


class MemoryDisks(unittest.TestCase):
    def test_the_unit_made(self):
        self.assertEqual(md_unit("md0\n"), "md0")
        self.assertEqual(md_unit("md12\n"), "md12")
        for text in ("", "12\n", "mdconfig: ioctl(/dev/mdctl): Operation not permitted\n"):
            with self.subTest(text), self.assertRaises(ValueError):
                md_unit(text)

    def test_the_units_listed(self):
        self.assertEqual(md_units("md0 md3 md12 \n"), ["md0", "md3", "md12"])
        self.assertEqual(md_units(""), [])


if __name__ == "__main__":
    unittest.main()
