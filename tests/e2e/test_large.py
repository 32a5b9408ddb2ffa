import os
import subprocess
import unittest

from helpers import (BLOCK, SANITIZERS, TIMEOUT, archive_length, parse_archive, pattern,
                     run, scratch_directory)


class LargeShapes(unittest.TestCase):
    """Shapes that need a lot of input: kept to sparse files and
    fixed-size entries, so they run in seconds."""

    def test_largest_chunk_survives_the_kernel_write_limit(self):
        # File to file, the kernel copies the body, and Linux moves at most
        # 2147479552 bytes per copy or write, 4095 short of the largest
        # chunk: the body must still come out whole.
        if "thread" in SANITIZERS:
            self.skipTest("ThreadSanitizer would shadow the 2 GiB chunk with 8 GiB more")
        chunk = 2147483647
        tmp = scratch_directory(self, need=chunk + (100 << 20))
        source = os.path.join(tmp, "input")
        with open(source, "wb") as f:
            f.truncate(chunk + 10)
            f.seek(chunk - 4096)
            f.write(b"T" * 4096 + b"0123456789")
        target = os.path.join(tmp, "output.tar")
        with open(source, "rb") as stdin, open(target, "wb") as stdout:
            result = run(["-f", "big", "-s", str(chunk)], stdin=stdin, stdout=stdout)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(os.path.getsize(target), archive_length([chunk, 10]))
        with open(target, "rb") as f:
            f.seek(BLOCK + chunk - 4096)
            self.assertEqual(f.read(4097), b"T" * 4096 + b"\0")
            second = f.read(2 * BLOCK)
        self.assertEqual(second[:9], b"big.00002")
        self.assertEqual(second[BLOCK:BLOCK + 10], b"0123456789")

    def test_long_names_travel_in_pax_headers(self):
        # A 93-byte file name fills the name field at chunk 100000 and
        # overflows it from chunk 1000000 on.
        base = "n" * 93
        count = 1000001
        tmp = scratch_directory(self, need=1100 << 20)
        source = os.path.join(tmp, "input")
        with open(source, "wb") as f:
            f.write(pattern(count))
        target = os.path.join(tmp, "output.tar")
        with open(source, "rb") as stdin, open(target, "wb") as stdout:
            result = run(["-f", base, "-s", "1"], stdin=stdin, stdout=stdout)
        self.assertEqual(result.status, 0)
        # Entries before the first long name take two blocks each.
        with open(target, "rb") as f:
            f.seek(99999 * 2 * BLOCK)
            self.assertEqual(f.read(100), (base + ".100000").encode())
            f.seek((count - 3) * 2 * BLOCK)
            tail = f.read()
        entries = parse_archive(tail)
        self.assertEqual([e.path for e in entries],
                         [(base + ".%d" % n).encode() for n in (999999, 1000000, 1000001)])
        self.assertEqual([e.name for e in entries[1:]],
                         [(base + ".100000").encode(), (base + ".100000").encode()])
        self.assertEqual(tail[2 * BLOCK:3 * BLOCK][:100], b"PaxHeader/" + b"n" * 90)
        listing = subprocess.run(["tar", "-tf", target], capture_output=True, check=True,
                                 timeout=TIMEOUT)
        names = listing.stdout.splitlines()
        self.assertEqual(len(names), count)
        self.assertEqual(len(set(names)), count)
        self.assertEqual(names[-2:], [(base + ".1000000").encode(),
                                      (base + ".1000001").encode()])


if __name__ == "__main__":
    unittest.main()
