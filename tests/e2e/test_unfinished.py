"""A run that did not finish never looks finished. Every reader takes an
archive cut at an entry boundary for a complete one, so each way a run can
fail leaves the archive ending inside an entry's body, through a pipe and
into a file, and GNU tar, bsdtar and Python's tarfile each refuse it."""

import contextlib
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

from helpers import (BLOCK, BODY_FAILED, HEADER_FAILED, MiB, READ_FAILED, TIMEOUT, failure,
                     limit_file_size, parse_unfinished, pattern, read_exactly, readers_that_take,
                     run, start, terminal_that_hangs_up, write_and_hold)

CHUNK = 200000
ENTRY = BLOCK + CHUNK + (-CHUNK % BLOCK)


@dataclass
class Left:
    """What a failed run must leave: its status and message, the input's
    whole chunks before the open entry, and of the open entry, its number,
    the size its header promises and how much of its body came."""
    status: int
    stderr: bytes
    whole: int
    promised: int
    came: int


def stopped_by(number, inside_body):
    """A run stopped by signal number while the input is silent: between
    entries, after two whole chunks, or inside a body: into a file, with a
    head that went out ahead; through a pipe, while nobody reads a body
    wider than the pipe."""
    def make(output):
        if output == "pipe" and inside_body:
            chunk = 3 * MiB
            data = pattern(chunk, seed=number)
            program = start(["-f", "x", "-s", str(chunk)], feed=write_and_hold(data),
                            drain=False)
            early = read_exactly(program.stdout, BLOCK, 10)
            time.sleep(0.3)
            program.send_signal(number)
            result = program.finish()
            result.stdout = early + result.stdout
            return data, result, Left(-number, b"", 0, chunk, None)
        sent = 2 * CHUNK + (CHUNK // 2 if inside_body else 0)
        data = pattern(sent, seed=number)
        program = start(["-f", "x", "-s", str(CHUNK)], feed=write_and_hold(data),
                        stdout=output, drain=False)
        early = wait_for_output(program, 2 * ENTRY + (BLOCK + CHUNK // 2 if inside_body else 0))
        program.send_signal(number)
        result = program.finish()
        result.stdout = early + result.stdout
        return data, result, Left(-number, b"", 2, CHUNK, CHUNK // 2 if inside_body else 0)
    return make


def wait_for_output(program, length):
    """Waits until length bytes of the archive are out: read from the pipe,
    and returned, or in the file."""
    if program.output_path is None:
        return read_exactly(program.stdout, length, 10)
    deadline = time.monotonic() + 10
    while os.path.getsize(program.output_path) < length:
        if time.monotonic() > deadline:
            raise AssertionError("the archive never reached %d bytes" % length)
        time.sleep(0.01)
    return b""


def read_error(inside_chunk):
    """A read that fails with EIO after two whole chunks, or after a part of
    a third: into a file its head went out ahead with that part; through a
    pipe the part waits in the buffer for the rest of its chunk."""
    def make(output):
        data = pattern(2 * CHUNK + (1000 if inside_chunk else 0), seed=7)
        terminal, hang_up = terminal_that_hangs_up(data)
        try:
            result = run(["-f", "x", "-s", str(CHUNK)], stdin=terminal, feed=hang_up,
                         stdout=output)
        finally:
            os.close(terminal)
        came = 1000 if inside_chunk and output == "file" else 0
        return data, result, Left(1, failure(READ_FAILED, errno.EIO), 2, CHUNK, came)
    return make


def too_large(at_boundary):
    """A file grown to its limit (ulimit -f) at an entry boundary, where
    nothing more fits and the file is cut back into its last entry, or
    inside a body, which stays cut short."""
    def make(output):
        chunk = 1000
        entry = BLOCK + 1024
        limit = 2 * entry if at_boundary else 2 * entry + BLOCK + 100
        data = pattern(5 * chunk, seed=9)
        result = run(["-f", "x", "-s", str(chunk)], data, stdout=output,
                     preexec_fn=limit_file_size(limit))
        message = failure(HEADER_FAILED if at_boundary else BODY_FAILED, errno.EFBIG)
        if at_boundary:
            return data, result, Left(1, message, 1, chunk, chunk - 1)
        return data, result, Left(1, message, 2, chunk, 100)
    return make


def disk_full(at_boundary):
    """A small file system that fills: with 512-byte chunks the file fills
    it at an entry boundary and is cut back into its last entry; with larger
    ones a body is cut short."""
    def make(output):
        chunk = 512 if at_boundary else 300000
        data = pattern(3 * MiB, seed=11)
        with small_file_system() as mount:
            path = os.path.join(mount, "archive.tar")
            with open(path, "wb") as target:
                result = run(["-f", "x", "-s", str(chunk)], data, stdout=target)
            with open(path, "rb") as written:
                result.stdout = written.read()
        if at_boundary:
            return data, result, Left(1, failure(HEADER_FAILED, errno.ENOSPC), MiB // 1024 - 1,
                                      chunk, chunk - 1)
        body = MiB - 3 * (BLOCK + chunk + (-chunk % BLOCK)) - BLOCK
        return data, result, Left(1, failure(BODY_FAILED, errno.ENOSPC), 3, chunk, body)
    return make


@contextlib.contextmanager
def small_file_system():
    """A tmpfs of 1 MiB of its own; skipped without the root and the mount
    that make one."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise unittest.SkipTest("mounting a small tmpfs needs root and mount")
    point = tempfile.mkdtemp(prefix="psb-small-")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point],
                          capture_output=True, text=True, timeout=TIMEOUT)
    try:
        if made.returncode != 0:
            raise unittest.SkipTest("mount: " + made.stderr.strip())
        yield point
    finally:
        if made.returncode == 0:
            subprocess.run(["umount", point], timeout=TIMEOUT)
        os.rmdir(point)


# Each row: what fails, then the ends it fails through.
FAILURES = [
    ("SIGTERM between entries", stopped_by(signal.SIGTERM, False), ("pipe", "file")),
    ("SIGINT between entries", stopped_by(signal.SIGINT, False), ("pipe", "file")),
    ("SIGHUP between entries", stopped_by(signal.SIGHUP, False), ("pipe", "file")),
    ("SIGTERM inside a body", stopped_by(signal.SIGTERM, True), ("pipe", "file")),
    ("SIGINT inside a body", stopped_by(signal.SIGINT, True), ("pipe", "file")),
    ("SIGHUP inside a body", stopped_by(signal.SIGHUP, True), ("pipe", "file")),
    ("a read error on a boundary", read_error(False), ("pipe", "file")),
    ("a read error inside a chunk", read_error(True), ("pipe", "file")),
    ("EFBIG on a boundary", too_large(True), ("file",)),
    ("EFBIG inside a body", too_large(False), ("file",)),
    ("ENOSPC at a header", disk_full(True), ("file",)),
    ("ENOSPC inside a body", disk_full(False), ("file",)),
]


class FailedRuns(unittest.TestCase):
    def test_every_failure_ends_inside_an_entry(self):
        for name, make, ends in FAILURES:
            for output in ends:
                with self.subTest(name, output=output):
                    data, result, left = make(output)
                    self.check_left(data, result, left)
                    self.assertEqual(readers_that_take(result.stdout), [])

    def check_left(self, data, result, left):
        self.assertEqual((result.status, result.stderr), (left.status, left.stderr))
        entries, open_entry = parse_unfinished(result.stdout)
        chunk = left.promised
        self.assertEqual([e.body for e in entries],
                         [data[n * chunk:(n + 1) * chunk] for n in range(left.whole)])
        self.assertEqual(open_entry.name, b"x.%05d" % (left.whole + 1))
        self.assertEqual(open_entry.size, chunk)
        start = left.whole * chunk
        if left.came is None:
            self.assertLess(len(open_entry.body), chunk)
        else:
            self.assertEqual(len(open_entry.body), left.came)
        self.assertEqual(open_entry.body, data[start:start + len(open_entry.body)])


if __name__ == "__main__":
    unittest.main()
