"""Reading the next chunk while the current one is written: both ends slow,
input that pauses, failures in the middle of a body, many tiny chunks, and
the first pass over a large chunk."""

import errno
import os
import pty
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from helpers import (BINARY, BLOCK, END_MARKER, archive_length, check_header,
                     drain_slowly, failure, feed_slowly, limit_file_size, parse_archive,
                     pattern, read_exactly, read_file, run, start, write_ignoring_pipe)

# The read-ahead: the most of a body written before the next chunk's
# bytes are read into the part already out.
PIECE = 64 * 1024


def archive_draining_slowly(chunk, seed, stdin, feed=None):
    """Runs the program, feeding its input pipe with feed if given, and
    drains its output slowly; returns the archive."""
    proc = start(["-f", "o", "-s", str(chunk)],
                 stdin=stdin, stdout=subprocess.PIPE)
    feeder = threading.Thread(target=feed, args=(proc.stdin,)) if feed else None
    if feeder:
        feeder.start()
    out = drain_slowly(proc.stdout, seed)
    if feeder:
        feeder.join()
    assert proc.wait() == 0
    return out


class SlowPipelines(unittest.TestCase):
    def check_slow_pipeline(self, chunk, length, seed, input_pause=0.00005):
        """Input in slow pieces of odd sizes, or, with no pause, from a
        regular file, which answers every read in full."""
        data = pattern(length, seed=seed)
        if input_pause is None:
            with tempfile.TemporaryFile() as source:
                source.write(data)
                source.seek(0)
                out = archive_draining_slowly(chunk, seed, source)
        else:
            out = archive_draining_slowly(
                chunk, seed, subprocess.PIPE,
                lambda stdin: feed_slowly(stdin, data, seed, input_pause))
        entries = parse_archive(out)
        sizes = [chunk] * (length // chunk) + ([length % chunk] if length % chunk else [])
        self.assertEqual([len(e.body) for e in entries], sizes)
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_chunks_of_several_pieces(self):
        # Bodies of two and a half pieces: the next chunk is read into the
        # buffer behind the body at odd offsets.
        self.check_slow_pipeline(PIECE * 5 // 2 + 7, 2000000, seed=21)

    def test_fast_input_never_overtakes_the_body(self):
        # No read may go past the part of the body already out, however
        # much input is waiting.
        self.check_slow_pipeline(PIECE * 3 + 1, 3000000, seed=23, input_pause=None)

    def test_chunk_of_exactly_one_piece(self):
        self.check_slow_pipeline(PIECE, 3 * PIECE + 1, seed=22)

    def test_bursts_with_silences_between(self):
        # Bursts end at odd places in a chunk, and the silences fall while a
        # body is still going out.
        def feed_in_bursts(stdin):
            data = pattern(9 * 1024 * 1024 + 17, seed=24)
            for offset in range(0, len(data), 1500007):
                stdin.write(data[offset:offset + 1500007])
                stdin.flush()
                time.sleep(0.05)
            stdin.close()

        chunk = 2 * 1024 * 1024 + 3
        out = archive_draining_slowly(chunk, 24, subprocess.PIPE, feed_in_bursts)
        data = pattern(9 * 1024 * 1024 + 17, seed=24)
        entries = parse_archive(out)
        self.assertEqual([len(e.body) for e in entries], [chunk] * 4 + [len(data) - 4 * chunk])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_thousands_of_tiny_chunks(self):
        for chunk in (1, 3, 511, 513):
            with self.subTest(chunk=chunk):
                self.check_slow_pipeline(chunk, 4000 if chunk < 10 else 200000, seed=chunk)


def nothing_more_within(stream, seconds):
    return not select.select([stream], [], [], seconds)[0]


class SilentInput(unittest.TestCase):
    """Every complete chunk goes out while the input is held open and says
    nothing: a body never waits for the next chunk's bytes."""

    CASES = [
        # chunk size, bytes sent before the silence
        (3 * PIECE + 5, 3 * PIECE + 5 + 7),
        (3 * PIECE + 5, 3 * PIECE + 5),
        (3 * 1024 * 1024 + 1, 3 * (3 * 1024 * 1024 + 1) + 100),
        (1000, 10500),
    ]

    def test_complete_entries_go_out_during_the_silence(self):
        for chunk, sent in self.CASES:
            with self.subTest(chunk=chunk, sent=sent):
                data = pattern(sent, seed=chunk % 251)
                proc = start(["-f", "q", "-s", str(chunk)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                feeder = threading.Thread(target=lambda: (proc.stdin.write(data),
                                                          proc.stdin.flush()))
                feeder.start()
                complete = sent // chunk
                ready = archive_length([chunk] * complete) - len(END_MARKER)
                early = read_exactly(proc.stdout, ready, timeout=10)
                self.assertTrue(nothing_more_within(proc.stdout, 0.2))
                feeder.join()
                proc.stdin.close()
                out = early + proc.stdout.read()
                self.assertEqual(proc.wait(), 0)
                entries = parse_archive(out)
                self.assertEqual(len(entries), -(-sent // chunk))
                self.assertEqual(b"".join(e.body for e in entries), data)


class TerminalInput(unittest.TestCase):
    def test_one_end_of_file_ends_the_run(self):
        # A terminal in canonical mode gives a line per read and the end of
        # input once, for one ^D; a second read would wait for another.
        chunk = 2 * PIECE + 300
        # Printable text: the line discipline acts on control characters.
        lines = [bytes(33 + (i * 7 + n) % 94 for i in range(999)) + b"\n" for n in range(400)]
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        proc = start(["-f", "t", "-s", str(chunk)], stdin=slave,
                     stdout=subprocess.PIPE)
        os.close(slave)
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
        try:
            for line in lines:
                os.write(master, line)
            os.write(master, bytes([attributes[6][termios.VEOF][0]]))
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)
            reader.join()
        data = b"".join(lines)
        entries = parse_archive(out[0])
        self.assertEqual([len(e.body) for e in entries],
                         [chunk] * (len(data) // chunk) + [len(data) % chunk])
        self.assertEqual(b"".join(e.body for e in entries), data)


class FirstChunk(unittest.TestCase):
    """Pages of the fresh buffer are faulted in a little ahead of the reads
    into the first chunk, a step of some MiB at a time."""

    def test_large_chunks_come_out_whole_from_a_pipe(self):
        chunk, length = 5 * 1024 * 1024 + 3, 12 * 1024 * 1024
        data = pattern(length, seed=41)
        out = archive_draining_slowly(chunk, 41, subprocess.PIPE,
                                      lambda stdin: write_ignoring_pipe(stdin, data))
        entries = parse_archive(out)
        self.assertEqual([len(e.body) for e in entries], [chunk, chunk, length - 2 * chunk])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_memory_follows_the_input_not_the_chunk(self):
        # 4 MiB held open in a 1 GiB chunk: the pages ahead of the input
        # must not all be faulted in while it waits. The bound leaves room
        # for the sanitizers' shadow memory and the pages Python's fork
        # left counted.
        data = pattern(4 * 1024 * 1024, seed=42)
        proc = start(["-f", "m", "-s", str(1 << 30)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        proc.stdin.write(data)
        proc.stdin.flush()
        time.sleep(1)
        proc.stdin.close()
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(parse_archive(out)[0].body, data)
        self.assertLess(usage.ru_maxrss * 1024, 256 * 1024 * 1024)


class FailureInsideABody(unittest.TestCase):
    def test_write_fails_between_pieces_of_a_body(self):
        chunk = 3 * PIECE
        data = pattern(3 * chunk, seed=31)
        entry = BLOCK + chunk
        # Inside the second entry's body, in its second piece.
        limit = entry + BLOCK + PIECE + 1000
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "out.tar")
            with open(target, "wb") as out:
                result = run(["-f", "x", "-s", str(chunk)], data, stdout=out,
                             preexec_fn=limit_file_size(limit))
            written = read_file(target)
        self.assertEqual((result.status, result.stderr),
                         (1, failure("Could not write TAR entry body.", errno.EFBIG)))
        self.assertEqual(len(written), limit)
        self.assertEqual(check_header(written[:BLOCK])[:2], (b"x.00001", chunk))
        self.assertEqual(written[BLOCK:entry], data[:chunk])
        self.assertEqual(check_header(written[entry:entry + BLOCK])[:2], (b"x.00002", chunk))
        self.assertEqual(written[entry + BLOCK:], data[chunk:chunk + PIECE + 1000])

    def test_reader_gone_in_the_middle_of_a_body(self):
        proc = start(["-f", "x", "-s", str(4 * PIECE)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
        # More than the output pipe holds once the program has widened it
        # to 1 MiB, so that the archive cannot all be in it before the
        # reader goes.
        feeder = threading.Thread(target=lambda: write_ignoring_pipe(proc.stdin,
                                                                      pattern(64 * PIECE)))
        feeder.start()
        proc.stdout.read(BLOCK + PIECE + 5)
        proc.stdout.close()
        feeder.join()
        self.assertEqual(proc.wait(), -signal.SIGPIPE)
        self.assertEqual(proc.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
