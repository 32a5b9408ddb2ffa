"""The producer named after --: the program runs it, archives its output,
and makes its failure the run's, so that a dump that dies never leaves an
archive that looks finished."""

import errno
import os
import re
import signal
import time
import unittest

from helpers import (EMPTY_INPUT, END_MARKER, archive_length, failure, message,
                     parse_unfinished, pattern, promise_only, read_exactly, read_file,
                     readers_that_take,
                     run, scratch_directory, start, status_once_read, without_times)

DATA = pattern(2500000, seed=31)


class Producer(unittest.TestCase):
    def setUp(self):
        self.dump = os.path.join(scratch_directory(self), "dump")
        with open(self.dump, "wb") as f:
            f.write(DATA)

    def test_success_gives_the_archive_that_stdin_gives(self):
        for chunk in ("1000", "1000000"):
            with self.subTest(chunk=chunk):
                produced = run(["-f", "d", "-s", chunk, "--", "cat", self.dump])
                piped = run(["-f", "d", "-s", chunk], DATA)
                self.assertEqual((produced.status, produced.stderr), (0, b""))
                self.assertEqual(without_times(produced.stdout), without_times(piped.stdout))

    def test_failure_of_the_producer_is_the_runs(self):
        cases = [
            ("exit 3", message("sh exited with status 3.")),
            ("kill -9 $$", message("sh was killed by signal 9 (%s)." % signal.strsignal(9))),
            ("kill -15 $$", message("sh was killed by signal 15 (%s)." % signal.strsignal(15))),
        ]
        for ending, said in cases:
            with self.subTest(ending=ending):
                result = run(["-f", "d", "-s", "1000", "--", "sh", "-c",
                              'head -c 2500 "$0"; ' + ending, self.dump])
                self.assertEqual((result.status, result.stderr), (1, said))
                # The whole chunks went out as they came; the part of the
                # last is not taken for the end of the dump.
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries], [DATA[:1000], DATA[1000:2000]])
                self.assertEqual((open_entry.name, open_entry.body), (b"d.00003", b""))
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_producer_that_writes_nothing(self):
        result = run(["-f", "d", "-s", "10", "--", "true"])
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", EMPTY_INPUT))
        result = run(["-f", "d", "-s", "10", "--", "false"])
        self.assertEqual((result.status, result.stderr),
                         (1, message("false exited with status 1.")))
        self.assertEqual(promise_only(result.stdout), (b"d.00001", 10))

    def test_producer_that_cannot_be_started(self):
        result = run(["-f", "d", "-s", "10", "--", "psb-no-such-command", "x"])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", failure("Could not run psb-no-such-command.", errno.ENOENT)))

    def test_words_after_the_double_dash_are_the_producers(self):
        result = run(["-f", "d", "-s", "100", "--", "sh", "-c", 'printf "%s " "$@"', "sh",
                      "-f", "y", "-s", "5", "--", "z"])
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(len(result.stdout), archive_length([15]))
        self.assertEqual(result.stdout[:7], b"d.00001")
        self.assertEqual(result.stdout[512:527], b"-f y -s 5 -- z ")

    def test_producer_has_the_default_signal_handling(self):
        # Neither the program's ignored SIGXFSZ nor a parent's ignored
        # SIGPIPE reaches it, and no signal is blocked.
        if not os.path.exists("/proc/self/status"):
            self.skipTest("needs /proc to read a process's signal masks")
        result = run(["-f", "d", "-s", "100000", "--", "cat", "/proc/self/status"],
                     preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        self.assertEqual(result.status, 0)
        status = result.stdout[512:result.stdout.index(b"\0", 512)].decode()
        masks = dict(re.findall(r"^(Sig\w+):\s+([0-9a-f]+)$", status, re.MULTILINE))
        ignored = int(masks["SigIgn"], 16)
        self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1)), 0)
        self.assertEqual(int(masks["SigBlk"], 16), 0)

    def test_status_line_while_the_producer_is_silent(self):
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         'head -c 150000 "$0"; sleep 2', self.dump], drain=False, stderr=False)
        early = read_exactly(program.stdout, 512 + 100000, 10)
        line = status_once_read(program, 150000, timeout=1.5)
        self.assertRegex(line, rb"^pipe_slice_bundler: 150000 bytes \(150 kB, 146 KiB\) read, "
                         rb"1 entry written, ")
        result = program.finish()
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertTrue((early + result.stdout).endswith(END_MARKER))

    def test_stopped_run_stops_its_producer(self):
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         'echo $$ > "$0"; exec sleep 30', pid_file])
        deadline = time.monotonic() + 10
        while not os.path.exists(pid_file) or not read_file(pid_file).strip():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        time.sleep(0.1)
        program.send_signal(signal.SIGTERM)
        result = program.finish(10)
        self.assertEqual(result.status, -signal.SIGTERM)
        self.assertEqual(promise_only(result.stdout), (b"d.00001", 100000))
        # It got the signal and was waited for: it is gone, not a zombie.
        with self.assertRaises(ProcessLookupError):
            os.kill(int(read_file(pid_file)), 0)


if __name__ == "__main__":
    unittest.main()
