"""Between two files on XFS, a file system that takes the output's pages
whole as the writes land on them: the same archive as through pipes, the
descriptors left where the bytes end, and an output that fails at a head
or inside a body reported for it and left cut short there."""

import errno
import os
import unittest

from helpers import (BLOCK, BODY_FAILED, HEADER_FAILED, MiB, failure, limit_file_size,
                     parse_unfinished, pattern, readers_that_take, run, scratch_directory,
                     without_times, xfs_directory)

# Each row: chunk size, input length; every chunk goes straight from the file.
SIZES = [
    (300000, 1000000),
    (MiB, MiB),
    (3 * MiB + 1, 10 * MiB),
    (1 << 30, 300000),
]


def archive_between(source_directory, target_directory, args, data, **kwargs):
    """The program run from a file holding data in source_directory into one
    in target_directory; its result, with the archive read back and where
    it left the two descriptors."""
    source = os.path.join(source_directory, "input")
    target = os.path.join(target_directory, "output")
    with open(source, "wb") as f:
        f.write(data)
    with open(source, "rb") as stdin, open(target, "wb") as stdout:
        result = run(args, stdin=stdin, stdout=stdout, **kwargs)
        result.offsets = tuple(os.lseek(f.fileno(), 0, os.SEEK_CUR) for f in (stdin, stdout))
    with open(target, "rb") as f:
        result.stdout = f.read()
    return result


class IntoXfs(unittest.TestCase):
    def setUp(self):
        self.xfs = xfs_directory(self)

    def test_same_archive_as_through_pipes(self):
        elsewhere = scratch_directory(self)
        for chunk, length in SIZES:
            data = pattern(length, seed=chunk % 89)
            args = ["-f", "x", "-s", str(chunk)]
            through_pipes = run(args, data)
            for source in (self.xfs, elsewhere):
                with self.subTest(chunk=chunk, length=length, input_on_xfs=source == self.xfs):
                    result = archive_between(source, self.xfs, args, data)
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    self.assertEqual(without_times(result.stdout),
                                     without_times(through_pipes.stdout))
                    self.assertEqual(result.offsets, (length, len(result.stdout)))

    def test_file_size_limit(self):
        # Met at the third head, the file is cut back into the second body,
        # since nothing more can be written; met 100 bytes into the second
        # body, it stays cut short there.
        chunk = 300000
        entry = BLOCK + chunk + (-chunk % BLOCK)
        data = pattern(650000, seed=4)
        cases = [
            # where, the limit, the failed write, the whole entries left,
            # the bytes of the next
            ("at a boundary", 2 * entry, HEADER_FAILED, 1, chunk - 1),
            ("inside a body", entry + BLOCK + 100, BODY_FAILED, 1, 100),
        ]
        for where, limit, text, whole, came in cases:
            with self.subTest(where):
                result = archive_between(self.xfs, self.xfs, ["-f", "x", "-s", str(chunk)], data,
                                         preexec_fn=limit_file_size(limit))
                self.assertEqual((result.status, result.stderr), (1, failure(text, errno.EFBIG)))
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries],
                                 [data[n * chunk:(n + 1) * chunk] for n in range(whole)])
                self.assertEqual((open_entry.size, open_entry.body),
                                 (chunk, data[whole * chunk:whole * chunk + came]))
                self.assertEqual(readers_that_take(result.stdout), [])


if __name__ == "__main__":
    unittest.main()
