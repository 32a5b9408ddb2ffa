"""Between two files on XFS, where a body goes through a pipe of the
program's own: the same archive as through pipes, the descriptors left
where the bytes end, and each failure of the pipe's calls reported for the
end it happened at, or met by reading and writing instead."""

import errno
import os
import unittest

from helpers import (BLOCK, BODY_FAILED, EXTRA_CALLS, HEADER_FAILED, REFUSED_PIPE_RESIZE,
                     PreloadedCase, MiB, failure, limit_file_size, parse_unfinished, pattern,
                     readers_that_take, run, scratch_directory, without_times, xfs_directory)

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


# splice into standard output passes at most SPLICE_OUT_AT_MOST bytes a
# call, and fails with SPLICE_OUT_ERRNO once SPLICE_OUT_FAIL_AFTER bytes
# have passed; splice from standard input fails with SPLICE_IN_ERRNO.
FAULTY_SPLICES = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

static size_t setting(const char *name, size_t otherwise)
{
	const char *value = getenv(name);
	return value ? strtoul(value, 0, 10) : otherwise;
}

ssize_t splice(int in, loff_t *in_at, int out, loff_t *out_at, size_t length, unsigned flags)
{
	static ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned);
	static size_t passed;
	size_t fail_after = setting("SPLICE_OUT_FAIL_AFTER", (size_t)-1);
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned))
		    dlsym(RTLD_NEXT, "splice");
	if (in == 0 && getenv("SPLICE_IN_ERRNO")) {
		errno = (int)setting("SPLICE_IN_ERRNO", 0);
		return -1;
	}
	if (out != 1)
		return real(in, in_at, out, out_at, length, flags);
	if (passed >= fail_after) {
		errno = (int)setting("SPLICE_OUT_ERRNO", EIO);
		return -1;
	}
	if (length > setting("SPLICE_OUT_AT_MOST", length))
		length = setting("SPLICE_OUT_AT_MOST", length);
	if (length > fail_after - passed)
		length = fail_after - passed;
	got = real(in, in_at, out, out_at, length, flags);
	if (got > 0)
		passed += (size_t)got;
	return got;
}
"""


class FaultySplices(PreloadedCase):
    SOURCE = FAULTY_SPLICES
    CHUNK = 300000

    def setUp(self):
        super().setUp()
        if not EXTRA_CALLS:
            self.skipTest("built without splice, bodies are read and written")
        self.xfs = xfs_directory(self)
        self.data = pattern(1000005, seed=7)
        self.args = ["-f", "x", "-s", str(self.CHUNK)]

    def test_archive_whole_where_the_pipe_takes_part_or_none(self):
        # Where no splice can be had the run reads and writes instead: the
        # splices into the output that would fail are never made.
        cases = [
            ("splices of 100 bytes into the output", self.SOURCE, {"SPLICE_OUT_AT_MOST": "100"}),
            ("no splice from the input", self.SOURCE, {"SPLICE_IN_ERRNO": str(errno.EINVAL),
                                                       "SPLICE_OUT_FAIL_AFTER": "0"}),
            ("no pipe as wide", REFUSED_PIPE_RESIZE + self.SOURCE, {"SPLICE_OUT_FAIL_AFTER": "0"}),
        ]
        through_pipes = run(self.args, self.data)
        for name, source, settings in cases:
            with self.subTest(name):
                result = archive_between(self.xfs, self.xfs, self.args, self.data,
                                         preload=source, env=dict(os.environ, **settings))
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(without_times(result.stdout),
                                 without_times(through_pipes.stdout))

    def test_output_that_fails_inside_a_body(self):
        # The first body passes whole, the second 100000 bytes of its own,
        # and the archive stays cut there, no reader taking it.
        for error in (errno.ENOSPC, errno.EIO):
            with self.subTest(os.strerror(error)):
                settings = {"SPLICE_OUT_FAIL_AFTER": str(self.CHUNK + 100000),
                            "SPLICE_OUT_ERRNO": str(error)}
                result = archive_between(self.xfs, self.xfs, self.args, self.data,
                                         preload=self.SOURCE, env=dict(os.environ, **settings))
                self.assertEqual((result.status, result.stderr), (1, failure(BODY_FAILED, error)))
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries], [self.data[:self.CHUNK]])
                self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                                 (b"x.00002", self.CHUNK,
                                  self.data[self.CHUNK:self.CHUNK + 100000]))
                self.assertEqual(readers_that_take(result.stdout), [])


if __name__ == "__main__":
    unittest.main()
