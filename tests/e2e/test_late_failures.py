"""Outputs that fail where a local file system would not: on the tests' FUSE
file system (fuse_mount.py), a close or an fsync that fails after the data
was taken, and a file that cannot be cut back."""

import contextlib
import errno
import os
import unittest

from fuse_mount import FAILED_CLOSES, MODES, fuse_faults, fuse_server
from helpers import END_FAILED, failure, parse_unfinished, pattern, read_file, readers_that_take, run


def outcome(call, *args):
    """The errno a call failed with, or 0."""
    try:
        call(*args)
        return 0
    except OSError as error:
        return error.errno


class TheFileSystem(unittest.TestCase):
    """Each mode fails just the calls it says, so that a test on it fails for
    the program, not for the file system."""

    def setUp(self):
        fuse_server()

    def test_each_mode_fails_its_calls_only(self):
        data = pattern(200000, seed=3)
        # mode: what ftruncate, fsync, the close of a dup and the last
        # close of a descriptor that wrote each fail with
        eio = errno.EIO
        expected = {None: (0, 0, 0, 0), "refuse-truncate": (errno.EPERM, 0, 0, 0),
                    "fail-flush": (0, eio, eio, eio), "fail-later-flush": (0, eio, 0, eio)}
        self.assertEqual(set(expected), set(MODES))
        for mode, (truncated, synced, first, last) in expected.items():
            with self.subTest(mode=mode), fuse_faults(mode) as directory:
                path = os.path.join(directory, "output")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, data + b"tail")
                self.assertEqual(outcome(os.ftruncate, fd, len(data)), truncated)
                self.assertEqual(outcome(os.fsync, fd), synced)
                self.assertEqual(outcome(os.close, os.dup(fd)), first)
                self.assertEqual(outcome(os.close, fd), last)
                self.assertEqual(read_file(path), data if truncated == 0 else data + b"tail")
                # A descriptor that only read closes well in every mode.
                reader = os.open(path, os.O_RDONLY)
                self.assertEqual(outcome(os.close, reader), 0)


class FailedCloseOnFuse(unittest.TestCase):
    """A write that the file system fails late, at fsync and at the flush of
    each close, or only of the last, as on FreeBSD: found before the last
    close, while the archive can still be cut inside an entry, whichever
    way the chunks went into the file."""

    def setUp(self):
        fuse_server()

    def test_found_while_the_archive_can_still_be_cut(self):
        # chunk size, input length, input: in batches, through the buffer
        # into a file with each head ahead, and between two files
        cases = [(1000, 3000, "pipe"), (100000, 250000, "pipe"), (600000, 1500000, "pipe"),
                 (600000, 1500000, "file")]
        for mode, unfound in FAILED_CLOSES.items():
            with self.subTest(mode=mode):
                if unfound:
                    self.skipTest(unfound)
                with fuse_faults(mode) as directory:
                    self.check_every_way(directory, cases, mode)

    def check_every_way(self, directory, cases, mode):
        for chunk, length, stdin in cases:
            with self.subTest(mode=mode, chunk=chunk, length=length, stdin=stdin):
                data = pattern(length, seed=chunk % 97)
                path = os.path.join(directory, "out.tar")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    result = run(["-f", "x", "-s", str(chunk)], data, stdin=stdin,
                                 stdout=fd)
                finally:
                    with contextlib.suppress(OSError):  # its flush fails too
                        os.close(fd)
                self.assertEqual((result.status, result.stderr),
                                 (1, failure(END_FAILED, errno.EIO)))
                archive = read_file(path)
                entries, open_entry = parse_unfinished(archive)
                self.assertEqual([e.body for e in entries],
                                 [data[n * chunk:(n + 1) * chunk]
                                  for n in range(len(entries))])
                self.assertEqual(readers_that_take(archive), [])
                os.unlink(path)


if __name__ == "__main__":
    unittest.main()
