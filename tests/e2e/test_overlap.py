"""Reading the next chunk while the current one is written: both ends slow,
input that pauses, failures in the middle of a body, many tiny chunks, and
the first pass over a large chunk."""

import errno
import os
import pty
import signal
import tempfile
import termios
import time
import unittest

from helpers import (BLOCK, END_MARKER, MiB, PIECE, archive_length, check_cut_before_the_limit,
                     check_header, chunk_sizes, drain_slowly, failure, feed_slowly,
                     limit_file_size, nothing_more_within, parse_archive, pattern, read_exactly,
                     run, start, write_and_hold, writes_reach_the_limit)


class SlowPipelines(unittest.TestCase):
    def check_slow_pipeline(self, chunk, length, seed, input_pause=0.00005):
        """Input in slow pieces of odd sizes, or, with no pause, from a
        regular file, which answers every read in full; the output drained
        slowly."""
        data = pattern(length, seed=seed)
        result = run(["-f", "o", "-s", str(chunk)], data,
                     stdin="file" if input_pause is None else "pipe",
                     feed=None if input_pause is None else feed_slowly(data, seed, input_pause),
                     drain=drain_slowly(seed))
        self.assertEqual(result.status, 0)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, length))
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
        data = pattern(9 * MiB + 17, seed=24)

        def feed_in_bursts(stdin):
            for offset in range(0, len(data), 1500007):
                stdin.write(data[offset:offset + 1500007])
                stdin.flush()
                time.sleep(0.05)
            stdin.close()

        chunk = 2 * MiB + 3
        result = run(["-f", "o", "-s", str(chunk)], feed=feed_in_bursts,
                     drain=drain_slowly(24))
        self.assertEqual(result.status, 0)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [chunk] * 4 + [len(data) - 4 * chunk])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_thousands_of_tiny_chunks(self):
        for chunk in (1, 3, 511, 513):
            with self.subTest(chunk=chunk):
                self.check_slow_pipeline(chunk, 4000 if chunk < 10 else 200000, seed=chunk)


class SilentInput(unittest.TestCase):
    """Every complete chunk goes out while the input is held open and says
    nothing: a body never waits for the next chunk's bytes."""

    CASES = [
        # chunk size, bytes sent before the silence
        (3 * PIECE + 5, 3 * PIECE + 5 + 7),
        (3 * PIECE + 5, 3 * PIECE + 5),
        (3 * MiB + 1, 3 * (3 * MiB + 1) + 100),
        (1000, 10500),
    ]

    def test_complete_entries_go_out_during_the_silence(self):
        for chunk, sent in self.CASES:
            with self.subTest(chunk=chunk, sent=sent):
                data = pattern(sent, seed=chunk % 251)
                program = start(["-f", "q", "-s", str(chunk)], feed=write_and_hold(data),
                                drain=False)
                complete = sent // chunk
                ready = archive_length([chunk] * complete) - len(END_MARKER)
                early = read_exactly(program.stdout, ready, timeout=10)
                self.assertTrue(nothing_more_within(program.stdout, 0.2))
                program.close_input()
                result = program.finish()
                self.assertEqual(result.status, 0)
                entries = parse_archive(early + result.stdout)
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

        def type_lines():
            for line in lines:
                os.write(master, line)
            os.write(master, bytes([attributes[6][termios.VEOF][0]]))

        try:
            program = start(["-f", "t", "-s", str(chunk)], stdin=slave, feed=type_lines)
            os.close(slave)
            result = program.finish(30)
        finally:
            os.close(master)
        self.assertEqual(result.status, 0)
        data = b"".join(lines)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, len(data)))
        self.assertEqual(b"".join(e.body for e in entries), data)


class FirstChunk(unittest.TestCase):
    """Pages of the fresh buffer are faulted in a little ahead of the reads
    into the first chunk, a step of some MiB at a time."""

    def test_large_chunks_come_out_whole_from_a_pipe(self):
        chunk, length = 5 * MiB + 3, 12 * MiB
        data = pattern(length, seed=41)
        result = run(["-f", "o", "-s", str(chunk)], data, drain=drain_slowly(41))
        self.assertEqual(result.status, 0)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [chunk, chunk, length - 2 * chunk])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def test_memory_follows_the_input_not_the_chunk(self):
        # 4 MiB held open in a 1 GiB chunk: the pages ahead of the input
        # must not all be faulted in while it waits. The bound leaves room
        # for the sanitizers' shadow memory.
        data = pattern(4 * MiB, seed=42)

        def feed_then_wait(stream):
            stream.write(data)
            stream.flush()
            time.sleep(1)
            stream.close()

        result = run(["-f", "m", "-s", str(1 << 30)], feed=feed_then_wait, peak=True)
        self.assertEqual(result.status, 0)
        self.assertEqual(parse_archive(result.stdout)[0].body, data)
        self.assertLess(result.peak, 256 * MiB)


class FailureInsideABody(unittest.TestCase):
    def test_write_fails_between_pieces_of_a_body(self):
        chunk = 3 * PIECE
        data = pattern(3 * chunk, seed=31)
        entry = BLOCK + chunk
        # Inside the second entry's body, in its second piece.
        limit = entry + BLOCK + PIECE + 1000
        result = run(["-f", "x", "-s", str(chunk)], data, stdout="file",
                     preexec_fn=limit_file_size(limit))
        written = result.stdout
        if not writes_reach_the_limit(tempfile.gettempdir(), limit):
            # The piece that crosses the limit is refused whole: the body
            # stays cut short where the last whole write ended.
            self.assertEqual(result.status, 1)
            check_cut_before_the_limit(self, written, data, chunk, limit, limit, result.stderr)
            return
        self.assertEqual((result.status, result.stderr),
                         (1, failure("Could not write TAR entry body.", errno.EFBIG)))
        self.assertEqual(len(written), limit)
        self.assertEqual(check_header(written[:BLOCK])[:2], (b"x.00001", chunk))
        self.assertEqual(written[BLOCK:entry], data[:chunk])
        self.assertEqual(check_header(written[entry:entry + BLOCK])[:2], (b"x.00002", chunk))
        self.assertEqual(written[entry + BLOCK:], data[chunk:chunk + PIECE + 1000])

    def test_reader_gone_in_the_middle_of_a_body(self):
        # More than the output pipe holds once the program has widened it
        # to 1 MiB, so that the archive cannot all be in it before the
        # reader goes.
        program = start(["-f", "x", "-s", str(4 * PIECE)], pattern(64 * PIECE), drain=False)
        program.stdout.read(BLOCK + PIECE + 5)
        program.stdout.close()
        program.stdout = None
        result = program.finish()
        self.assertEqual((result.status, result.stderr), (-signal.SIGPIPE, b""))


if __name__ == "__main__":
    unittest.main()
