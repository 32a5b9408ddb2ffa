"""--progress: the status line without a signal. On a terminal one line is
rewritten in place about once a second and ended by the totals; anywhere
else a whole line comes every few seconds, and the totals at the end. The
lines change nothing else: not the archive, not the status, and they never
go into the archive, nor hold the run up."""

import os
import pty
import re
import select
import subprocess
import time
import tty
import unittest

from helpers import (STATUS, TIMEOUT, fill_pipe, message, parse_archive, pattern, read_file,
                     readers_that_take, run, scratch_directory, start_thread, without_times)

CHUNK = 100000


def feed_in_bursts(data, bursts, pause):
    """A feed that gives data in bursts with pauses between them, so that
    the run lasts a while."""
    def feed(stream):
        step = -(-len(data) // bursts)
        for offset in range(0, len(data), step):
            stream.write(data[offset:offset + step])
            stream.flush()
            time.sleep(pause)
        stream.close()
    return feed


def run_on_a_terminal(test, args, **kwargs):
    """Runs the program with standard error a pseudo-terminal; its Result,
    and all that the terminal's other side showed."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    test.addCleanup(os.close, master)
    runner = start_thread(lambda: run(args, stderr=slave, **kwargs))
    shown = b""
    while runner.is_alive() or select.select([master], [], [], 0)[0]:
        if select.select([master], [], [], 0.1)[0]:
            try:
                shown += os.read(master, 4096)
            except OSError:
                break
    runner.join(TIMEOUT, "run on a terminal")
    os.close(slave)
    return runner.result, shown


class Progress(unittest.TestCase):
    def test_line_in_place_on_a_terminal_then_the_totals(self):
        data = pattern(30 * CHUNK + 7, seed=1)
        result, shown = run_on_a_terminal(self, ["-f", "p", "-s", str(CHUNK), "--progress"],
                                          feed=feed_in_bursts(data, 6, 0.5))
        self.assertEqual(result.status, 0)
        # Each line comes after a carriage return, without a newline, and
        # only the totals end in one.
        updates = re.findall(rb"\r(pipe_slice_bundler: [^\r\n]*?) *(?=\r|$)", shown)
        self.assertGreaterEqual(len(updates), 2, shown)
        self.assertTrue(all(STATUS.fullmatch(u + b"\n") for u in updates), shown)
        *_, last = shown.split(b"\r")
        said = STATUS.fullmatch(last.replace(b"\r", b""))
        self.assertIsNotNone(said, shown)
        self.assertEqual(said.groups(), (b"%d" % len(data), b"31"))
        self.assertEqual(shown.count(b"\n"), 1)
        plain = run(["-f", "p", "-s", str(CHUNK)], data)
        self.assertEqual(without_times(result.stdout), without_times(plain.stdout))

    def test_whole_lines_into_a_log_then_the_totals(self):
        data = pattern(14 * CHUNK, seed=2)
        log = os.path.join(scratch_directory(self), "log")
        with open(log, "wb") as errors:
            result = run(["-f", "p", "-s", str(CHUNK), "--progress"],
                         feed=feed_in_bursts(data, 14, 0.5), stderr=errors)
        self.assertEqual(result.status, 0)
        lines = read_file(log).splitlines(keepends=True)
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertTrue(all(STATUS.fullmatch(line) for line in lines), lines)
        counts = [int(STATUS.fullmatch(line).group(1)) for line in lines]
        self.assertEqual(counts, sorted(counts))
        self.assertLess(counts[0], len(data))
        self.assertEqual(STATUS.fullmatch(lines[-1]).groups(), (b"%d" % len(data), b"14"))
        self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)), data)

    def test_failure_ends_the_line_in_place_before_its_message(self):
        # A producer that fails once the line has been shown in place.
        dump = os.path.join(scratch_directory(self), "dump")
        with open(dump, "wb") as f:
            f.write(pattern(3 * CHUNK, seed=3))
        result, shown = run_on_a_terminal(self, ["-f", "p", "-s", str(CHUNK), "--progress",
                                                 "--", "sh", "-c", 'cat "$0"; sleep 1.5; exit 3',
                                                 dump])
        self.assertEqual(result.status, 1)
        line, _, said = shown.partition(b"\n")
        self.assertTrue(line.startswith(b"\r") and STATUS.fullmatch(line[1:].rstrip() + b"\n"),
                        shown)
        self.assertEqual(said, message("sh exited with status 3."))
        self.assertEqual(readers_that_take(result.stdout), [])

    def test_option_shortened_as_long_options_are(self):
        for option in ("--progress", "--prog", "--p"):
            with self.subTest(option=option):
                result = run(["-f", "p", "-s", "2", option], b"abc")
                self.assertEqual(result.status, 0)
                self.assertRegex(result.stderr, rb"^pipe_slice_bundler: 3 bytes read, 2 entries "
                                 rb"written, \d+\.\d s, \d+\.\d MB/s\n$")

    # Both runs last past the time of the first line into a log.
    def test_nothing_into_the_archive(self):
        # Standard error is the archive's output (2>&1).
        data = pattern(14 * CHUNK, seed=4)
        result = run(["-f", "p", "-s", str(CHUNK), "--progress"],
                     feed=feed_in_bursts(data, 14, 0.5), stderr=subprocess.STDOUT)
        self.assertEqual(result.status, 0)
        self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)), data)

    def test_stalled_log_never_holds_the_run(self):
        # A log reader that has stopped reading: the lines are dropped.
        data = pattern(14 * CHUNK, seed=5)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fill_pipe(write_end, 4096)
        began = time.monotonic()
        result = run(["-f", "p", "-s", str(CHUNK), "--progress"],
                     feed=feed_in_bursts(data, 14, 0.5), stderr=write_end, timeout=20)
        os.close(write_end)
        # The feed takes 7 s.
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(result.status, 0)
        self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)), data)


if __name__ == "__main__":
    unittest.main()
