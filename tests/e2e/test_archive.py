"""The layout of the archive: every header, body and fill at its place for
the shapes around the chunk size and the block size, and the input back."""

import signal
import time
import unittest

from helpers import (EMPTY_INPUT, archive_length, bodies, feed_slowly, parse_archive,
                     pattern, run, start)

# Each row: chunk size, input length, then the body length of every entry.
SHAPES = [
    (1000000, 1, [1]),
    (1000, 2000, [1000, 1000]),
    (1000, 2500, [1000, 1000, 500]),
    (512, 1000, [512, 488]),
    (512, 1536, [512, 512, 512]),
    (513, 1026, [513, 513]),
    (511, 1023, [511, 511, 1]),
    (1, 5, [1, 1, 1, 1, 1]),
    (1000000, 3000000, [1000000] * 3),
    (4096, 10000, [4096, 4096, 1808]),
]


class ArchiveLayout(unittest.TestCase):
    def test_shapes_have_exact_layout_and_give_back_the_input(self):
        for chunk_size, length, lengths in SHAPES:
            with self.subTest(chunk_size=chunk_size, length=length):
                data = pattern(length)
                result = run(["-f", "file", "-s", str(chunk_size)], data)
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(len(result.stdout), archive_length(lengths))
                entries = parse_archive(result.stdout)
                self.assertEqual([len(e.body) for e in entries], lengths)
                self.assertEqual([e.name for e in entries],
                                 [b"file.%05d" % n for n in range(1, len(lengths) + 1)])
                self.assertEqual(b"".join(e.body for e in entries), data)

    def test_time_stamps_fall_within_the_run(self):
        began = int(time.time())
        result = run(["-f", "t", "-s", "100"], pattern(1000))
        end = int(time.time()) + 1
        for entry in parse_archive(result.stdout):
            mtime = int(entry.header[136:147], 8)
            self.assertTrue(began <= mtime <= end, (began, mtime, end))

    def test_empty_input_writes_nothing(self):
        result = run(["-f", "file", "-s", "10"], b"")
        self.assertEqual((result.status, result.stdout, result.stderr), (1, b"", EMPTY_INPUT))

    def test_slow_pieces_through_a_pipe(self):
        data = pattern(25000, seed=7)
        result = run(["-f", "slow", "-s", "1000"], feed=feed_slowly(data, 1))
        self.assertEqual(result.status, 0)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [1000] * 25)
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_stopped_and_continued_mid_stream(self):
        data = pattern(60000, seed=3)
        program = start(["-f", "stop", "-s", "7000"], feed=feed_slowly(data, 2, 0.001))
        for _ in range(10):
            time.sleep(0.02)
            program.send_signal(signal.SIGSTOP)
            time.sleep(0.01)
            program.send_signal(signal.SIGCONT)
        result = program.finish()
        self.assertEqual(result.status, 0)
        self.assertEqual(bodies(result.stdout), data)


if __name__ == "__main__":
    unittest.main()
