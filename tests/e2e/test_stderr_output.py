"""Standard error as the output: with > file 2>&1, or under nohup started
from a terminal, which appends to nohup.out and sends standard error there
too. No message, note or status line is written, before the run or after
a failure or a stop: its first byte would complete the body the archive
was left inside. The status alone tells, and every reader refuses what a
failed run left."""

import contextlib
import itertools
import os
import pty
import select
import shutil
import signal
import tempfile
import unittest

from fuse_mount import FAILED_CLOSES, fuse_faults, fuse_server
from helpers import (BLOCK, OUTPUT_FAILURES, SANITIZERS, TIMEOUT, limit_file_size, parse_archive,
                     parse_unfinished, pattern, read_file, readers_that_take, require, run,
                     start)
from test_unfinished import STOP_AT, small_file_system

# Three entries of 1000 bytes: heads at 0, 1536 and 3072, and the end marker
# at 4608, 5632 bytes in all.
SMALL = 1000
DATA = pattern(3 * SMALL, seed=31)
ARCHIVE_LENGTH = 3 * (BLOCK + 1024) + 2 * BLOCK
# Any of the program's lines would hold one of these.
MESSAGE_BYTES = [b"pipe_slice_bundler", b"ignoring"] + [text[:-1].encode()
                                                         for text in OUTPUT_FAILURES]
HOW = ("2>&1", "nohup")


def with_errors_as_output(how, directory, args, data=b"", **kwargs):
    """Runs the program with standard output a new file in directory and
    standard error the same open file: through a dup of it (2>&1), or as
    nohup makes it from a terminal, appending to nohup.out. Its result,
    with the file's bytes as stdout."""
    return start_with_errors_as_output(how, directory, args, data, **kwargs)()


def start_with_errors_as_output(how, directory, args, data=b"", **kwargs):
    """The same, started: returns what waits for the run and gives its
    result, so that many runs can go at once."""
    if how == "2>&1":
        path = os.path.join(directory, "out.tar")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            program = start(args, data, stdout=fd, stderr=fd, **kwargs)
        except BaseException:
            os.close(fd)
            raise

        def finish():
            try:
                result = program.finish()
            finally:
                with contextlib.suppress(OSError):  # a file system that fails it
                    os.close(fd)
            result.stdout = read_file(path)
            return result
        return finish
    return start_under_nohup(directory, args, data, **kwargs)


def start_under_nohup(directory, args, data, **kwargs):
    """nohup, its output and error on a terminal, in directory: it opens
    nohup.out there to append, and puts standard error on it too."""
    nohup = shutil.which("nohup")
    if nohup is None:
        raise unittest.SkipTest("nohup is not installed")
    master, slave = pty.openpty()
    try:
        program = start([os.environ["PSB_BINARY"], *args], data, stdout=slave, stderr=slave,
                        binary=nohup, cwd=directory, **kwargs)
    except BaseException:
        os.close(master)
        raise
    finally:
        os.close(slave)

    def finish():
        try:
            result = program.finish()
            # What nohup said of itself went to the terminal; the program,
            # ended, holds it no more.
            said = b""
            with contextlib.suppress(OSError):  # EIO once all of it is read
                while select.select([master], [], [], 1)[0]:
                    piece = os.read(master, 4096)
                    if not piece:
                        break
                    said += piece
        finally:
            os.close(master)
        assert b"nohup.out" in said, said
        result.stdout = read_file(os.path.join(directory, "nohup.out"))
        return result
    return finish


def results_of_many(directory, cases, start_case, at_once=8):
    """Runs start_case(case, its_directory) for each of cases, at_once at a
    time, each in a directory of its own under directory; the result of
    each case, in order."""
    results = []
    for first in range(0, len(cases), at_once):
        finishes = []
        for number, case in enumerate(cases[first:first + at_once], first):
            own = os.path.join(directory, str(number))
            os.mkdir(own)
            finishes.append(start_case(case, own))
        results += [finish() for finish in finishes]
    return results


class ErrorsIntoTheOutput(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="psb-errors-")
        self.addCleanup(shutil.rmtree, self.directory, True)

    def check_silent_and_refused(self, result, status):
        self.assertEqual(result.status, status)
        for text in MESSAGE_BYTES:
            self.assertNotIn(text, result.stdout)
        # A limit inside the first head leaves only the start of it.
        if len(result.stdout) >= BLOCK:
            parse_unfinished(result.stdout)
        self.assertEqual(readers_that_take(result.stdout), [])

    def clear(self):
        for name in os.listdir(self.directory):
            os.unlink(os.path.join(self.directory, name))

    def test_a_run_that_ends_well_and_its_note(self):
        # Words before -- are ignored with a note, which is not written.
        for how in HOW:
            with self.subTest(how=how):
                self.clear()
                result = with_errors_as_output(how, self.directory,
                                               ["-f", "x", "-s", str(SMALL), "extra"], DATA)
                self.assertEqual(result.status, 0)
                self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)), DATA)

    def test_file_size_limit_at_every_offset(self):
        # From inside the first head to inside the end marker: each cut
        # would be completed by the message's first byte. The runs go
        # eight at a time, each slow under sanitizers.
        limits = sorted(set(range(1, ARCHIVE_LENGTH, 89)) |
                        {511, 512, 513, 1535, 1536, 1537, 3072, 4607, 4608, 4609, 5631})
        cases = list(itertools.product(HOW, limits))
        results = results_of_many(
            self.directory, cases, lambda case, directory: start_with_errors_as_output(
                case[0], directory, ["-f", "x", "-s", str(SMALL)], DATA,
                preexec_fn=limit_file_size(case[1])))
        for (how, limit), result in zip(cases, results):
            with self.subTest(how=how, limit=limit):
                self.check_silent_and_refused(result, 1)

    def test_stop_at_every_offset(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")
        for how in HOW:
            for stop_at in (1, 100, 512, 1000, 1511, 1512, 1536, 2100, 3100, 4000, 4608):
                with self.subTest(how=how, stop_at=stop_at):
                    self.clear()
                    result = with_errors_as_output(how, self.directory,
                                                   ["-f", "x", "-s", str(SMALL)], DATA,
                                                   preload=STOP_AT,
                                                   env=dict(os.environ, STOP_AT=str(stop_at)))
                    self.check_silent_and_refused(result, -signal.SIGTERM)

    def test_full_file_system(self):
        # 512-byte chunks fill it at an entry boundary, larger ones inside
        # a body.
        data = pattern(3 << 20, seed=32)
        for how in HOW:
            for chunk in (512, 300000):
                with self.subTest(how=how, chunk=chunk), small_file_system() as mount:
                    result = with_errors_as_output(how, mount, ["-f", "x", "-s", str(chunk)],
                                                   data)
                    self.check_silent_and_refused(result, 1)

    def test_failed_close(self):
        fuse_server()
        data = pattern(250000, seed=33)
        # Every close fails, or only the last, as on FreeBSD.
        for how, mode, chunk in itertools.product(HOW, FAILED_CLOSES, (1000, 100000)):
            with self.subTest(how=how, mode=mode, chunk=chunk):
                if FAILED_CLOSES[mode]:
                    self.skipTest(FAILED_CLOSES[mode])
                with fuse_faults(mode) as mount:
                    result = with_errors_as_output(how, mount, ["-f", "x", "-s", str(chunk)],
                                                   data)
                self.check_silent_and_refused(result, 1)


if __name__ == "__main__":
    unittest.main()
