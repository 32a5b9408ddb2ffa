"""Outputs that fail where a local file system would not: on the tests' FUSE
file system (fuse_mount.py), a close or an fsync that fails after the data
was taken, and a file that cannot be cut back."""

import errno
import os
import unittest

from fuse_mount import MODES, fuse_faults, fuse_server
from helpers import pattern, read_file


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
        # mode: what ftruncate, fsync and the last close of a descriptor
        # that wrote each fail with
        expected = {None: (0, 0, 0), "refuse-truncate": (errno.EPERM, 0, 0),
                    "fail-flush": (0, errno.EIO, errno.EIO)}
        self.assertEqual(set(expected), set(MODES))
        for mode, (truncated, synced, closed) in expected.items():
            with self.subTest(mode=mode), fuse_faults(mode) as directory:
                path = os.path.join(directory, "output")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.write(fd, data + b"tail")
                self.assertEqual(outcome(os.ftruncate, fd, len(data)), truncated)
                self.assertEqual(outcome(os.fsync, fd), synced)
                self.assertEqual(outcome(os.close, fd), closed)
                self.assertEqual(read_file(path), data if truncated == 0 else data + b"tail")
                # A descriptor that only read closes well in every mode.
                reader = os.open(path, os.O_RDONLY)
                self.assertEqual(outcome(os.close, reader), 0)


if __name__ == "__main__":
    unittest.main()
