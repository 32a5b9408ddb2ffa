import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

from helpers import (BINARY, archive_length, feed_slowly, message, parse_archive,
                     pattern, read_file, read_with_tarfile, run, start)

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
        for chunk_size, length, bodies in SHAPES:
            with self.subTest(chunk_size=chunk_size, length=length):
                data = pattern(length)
                result = run(["-f", "file", "-s", str(chunk_size)], data)
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(len(result.stdout), archive_length(bodies))
                entries = parse_archive(result.stdout)
                self.assertEqual([len(e.body) for e in entries], bodies)
                self.assertEqual([e.name for e in entries],
                                 [b"file.%05d" % n for n in range(1, len(bodies) + 1)])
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
        self.assertEqual(result.stderr, message("nothing to archive - empty stdin."))
        self.assertEqual((result.status, result.stdout), (1, b""))

    def test_slow_pieces_through_a_pipe(self):
        data = pattern(25000, seed=7)
        proc = start(["-f", "slow", "-s", "1000"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        feeder = threading.Thread(target=feed_slowly, args=(proc.stdin, data, 1))
        feeder.start()
        out = proc.stdout.read()
        feeder.join()
        self.assertEqual(proc.wait(), 0)
        entries = parse_archive(out)
        self.assertEqual([len(e.body) for e in entries], [1000] * 25)
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_stopped_and_continued_mid_stream(self):
        data = pattern(60000, seed=3)
        proc = start(["-f", "stop", "-s", "7000"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        feeder = threading.Thread(target=feed_slowly,
                                  args=(proc.stdin, data, 2, 0.001))
        feeder.start()
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
        for _ in range(10):
            time.sleep(0.02)
            proc.send_signal(signal.SIGSTOP)
            time.sleep(0.01)
            proc.send_signal(signal.SIGCONT)
        feeder.join()
        reader.join()
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(b"".join(e.body for e in parse_archive(out[0])), data)


class RealReaders(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.data = pattern(2500000, seed=5)
        self.archive = os.path.join(self.tmp, "result.tar")
        with open(self.archive, "wb") as out:
            result = run(["-f", "file", "-s", "1000000"], self.data, stdout=out)
        self.assertEqual(result.status, 0)

    def test_gnu_tar_lists_and_extracts(self):
        with open(self.archive, "rb") as stdin:
            listing = subprocess.run(["tar", "-tvf", "-"], stdin=stdin,
                                     capture_output=True, check=True)
        self.assertEqual(listing.stderr, b"")
        lines = listing.stdout.decode().splitlines()
        self.assertEqual([line.split()[-1] for line in lines],
                         ["file.00001", "file.00002", "file.00003"])
        self.assertTrue(all(line.startswith("-rw-r--r-- 0/0") for line in lines))
        with open(self.archive, "rb") as stdin:
            extracted = subprocess.run(["tar", "-xOf", "-"], stdin=stdin,
                                       capture_output=True, check=True)
        self.assertEqual(extracted.stdout, self.data)

    def test_gnu_tar_extract_then_cat_in_name_order(self):
        subprocess.run(["tar", "-xf", self.archive, "-C", self.tmp], check=True)
        names = sorted(n for n in os.listdir(self.tmp) if n.startswith("file."))
        joined = b"".join(read_file(os.path.join(self.tmp, n)) for n in names)
        self.assertEqual(joined, self.data)

    def test_python_tarfile(self):
        members = read_with_tarfile(self.archive)
        self.assertEqual([m[0] for m in members], ["file.00001", "file.00002", "file.00003"])
        self.assertEqual(b"".join(m[1] for m in members), self.data)
        with tarfile.open(self.archive) as archive:
            self.assertTrue(all(m.isreg() and m.mode == 0o644 for m in archive))


if __name__ == "__main__":
    unittest.main()
