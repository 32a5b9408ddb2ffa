"""SIGUSR1 asks for a status line on standard error and changes nothing
else: not the archive, not the status. Its handler lets blocked reads and
writes return EINTR, which the program must retry."""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

from helpers import (BINARY, BLOCK, END_MARKER, SANITIZERS, archive_length,
                     drain_slowly, feed_slowly, parse_archive, pattern, preload_library,
                     read_exactly, read_file, scratch_directory, start, without_times,
                     write_ignoring_pipe)

STATUS = re.compile(rb"pipe_slice_bundler: (\d+) bytes read, (\d+) entries written, "
                    rb"\d+\.\d s, \d+\.\d MB/s\n")
CHUNK = 100000
# Wider than the program makes a pipe at either end (1 MiB), so that an
# output nobody reads cannot take a whole entry.
WIDER_THAN_A_PIPE = 3 << 20


def read_line_within(stream, seconds):
    """One line from stream, or fails once seconds have passed."""
    line, deadline = b"", time.monotonic() + seconds
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError("no line within %s s, got %r" % (seconds, line))
        piece = os.read(stream.fileno(), 1)
        if not piece:
            raise AssertionError("standard error ended, got %r" % line)
        line += piece
    return line


class StatusLine(unittest.TestCase):
    def test_line_while_the_input_pauses_inside_a_chunk(self):
        data = pattern(CHUNK + 333, seed=1)
        proc = start(["-f", "u", "-s", str(CHUNK)], stdin=subprocess.PIPE)
        proc.stdin.write(data)
        proc.stdin.flush()
        early = read_exactly(proc.stdout, archive_length([CHUNK]) - len(END_MARKER), 10)
        proc.send_signal(signal.SIGUSR1)
        line = read_line_within(proc.stderr, 10)
        self.assertEqual(STATUS.fullmatch(line).groups(), (b"%d" % len(data), b"1"))
        proc.stdin.close()
        out = early + proc.stdout.read()
        self.assertEqual((proc.wait(), proc.stderr.read()), (0, b""))
        plain = subprocess.run([BINARY, "-f", "u", "-s", str(CHUNK)], input=data,
                               capture_output=True, check=True).stdout
        self.assertEqual(without_times(out), without_times(plain))

    def test_line_while_the_output_waits(self):
        # Nobody reads the output: the program waits in a write, or in the
        # kernel's copy from a file, when the signal comes.
        chunk = WIDER_THAN_A_PIPE
        data = pattern(3 * chunk, seed=2)
        with tempfile.TemporaryFile() as source:
            source.write(data)
            source.seek(0)
            for stdin in (subprocess.PIPE, source):
                with self.subTest(input_is_file=stdin is source):
                    if stdin is source and "thread" in SANITIZERS:
                        self.skipTest("ThreadSanitizer holds a signal back until its next "
                                      "intercepted call, and sendfile is none")
                    proc = start(["-f", "w", "-s", str(chunk)], stdin=stdin)
                    feeder = None
                    if stdin is subprocess.PIPE:
                        feeder = threading.Thread(target=write_ignoring_pipe, args=(proc.stdin, data))
                        feeder.start()
                    early = read_exactly(proc.stdout, BLOCK, 10)
                    time.sleep(0.3)
                    proc.send_signal(signal.SIGUSR1)
                    line = STATUS.fullmatch(read_line_within(proc.stderr, 10))
                    # From a file the kernel's copy has filled the output
                    # pipe behind the header; from a pipe the first chunk
                    # was read whole before its header went out. No entry
                    # is complete yet.
                    bytes_read, entries = (int(n) for n in line.groups())
                    self.assertGreaterEqual(bytes_read, 4096 if stdin is source else chunk)
                    self.assertLessEqual(bytes_read, len(data))
                    self.assertEqual(entries, 0)
                    out = early + proc.stdout.read()
                    if feeder:
                        feeder.join()
                    self.assertEqual((proc.wait(), proc.stderr.read()), (0, b""))
                    self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)

    def test_line_in_one_write_counts_packets_read(self):
        # On a sequenced-packet standard error each write is a packet: one
        # recv must give the whole line, which counts the bytes of the
        # packet read so far.
        in_ours, in_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        err_ours, err_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with in_ours, in_theirs, err_ours, err_theirs:
            proc = start(["-f", "k", "-s", str(CHUNK)], stdin=in_theirs,
                         stdout=subprocess.PIPE, stderr=err_theirs)
            in_ours.send(b"k" * 50)
            while not _catches_sigusr1(proc.pid):
                time.sleep(0.001)
            time.sleep(0.3)
            proc.send_signal(signal.SIGUSR1)
            err_ours.settimeout(10)
            line = err_ours.recv(4096)
            in_ours.shutdown(socket.SHUT_WR)
            out = proc.stdout.read()
            self.assertEqual(proc.wait(), 0)
        self.assertEqual(STATUS.fullmatch(line).groups(), (b"50", b"0"), line)
        self.assertEqual(parse_archive(out)[0].body, b"k" * 50)

    def test_ignored_signal_stays_ignored(self):
        data = pattern(CHUNK + 5, seed=3)
        proc = start(["-f", "i", "-s", str(CHUNK)], stdin=subprocess.PIPE,
          preexec_fn=lambda: signal.signal(signal.SIGUSR1, signal.SIG_IGN))
        proc.stdin.write(data)
        proc.stdin.flush()
        early = read_exactly(proc.stdout, archive_length([CHUNK]) - len(END_MARKER), 10)
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        proc.stdin.close()
        out = early + proc.stdout.read()
        self.assertEqual((proc.wait(), proc.stderr.read()), (0, b""))
        self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)


class StalledStandardError(unittest.TestCase):
    """A status line is a courtesy: with standard error a full pipe that
    nobody reads, as a log collector that stalls, the line is dropped and
    the run goes on as fast as without the signal. A line written anyway
    would wait until the next signal, and without one for ever."""

    def test_run_ends_whole_while_standard_error_is_full(self):
        data = pattern(24 * 1024 * 1024, seed=5)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        _fill(write_end, 4096)
        timings = {}
        for signals in (0, 3):
            began = time.monotonic()
            proc = start(["-f", "e", "-s", str(1 << 20)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=write_end)
            status, out = _run_signalled(proc, data,
                                         lambda p, n=signals: _signal_a_few_times(p, n))
            timings[signals] = time.monotonic() - began
            self.assertEqual(status, 0)
            self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)
        os.close(write_end)
        self.assertLess(timings[3], 3 * timings[0] + 2, timings)


class StatusLineChangesNothing(unittest.TestCase):
    """Standard errors that would take a line badly: the line is dropped,
    and the archive and the status are as without the signals."""

    DATA = pattern(6 * 1024 * 1024, seed=8)

    def run_through_storm(self, stderr, name=BINARY, signals=None, step=1 << 18, **kwargs):
        """The program's status and archive, with signals until it ends, or
        only so many while the input comes in steps; name is the name it is
        invoked under."""
        proc = subprocess.Popen([name, "-f", "q", "-s", str(1 << 20)], executable=BINARY,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=stderr, **kwargs)
        return _run_signalled(proc, self.DATA, _signal_until_done if signals is None
                              else lambda p: _signal_a_few_times(p, signals), step)

    def check(self, status, out):
        self.assertEqual(status, 0)
        self.assertEqual(b"".join(e.body for e in parse_archive(out)), self.DATA)

    def test_standard_error_whose_reader_has_gone(self):
        # A line written there would bring SIGPIPE, and end the run.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            self.check(*self.run_through_storm(write_end))
        finally:
            os.close(write_end)

    def test_terminal_with_less_room_than_the_line(self):
        # Nobody reads the terminal, and a long program name makes every
        # line longer than the room left at the end: a write of the whole
        # line would wait there for ever.
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            _fill_nearly(master, slave)
            self.check(*self.run_through_storm(slave, name="n" * 400, signals=12,
                                               step=1 << 16))
        finally:
            os.close(master)
            os.close(slave)

    def test_standard_error_that_is_the_output(self):
        # With 2>&1 a line would land inside the archive: none is written.
        proc = start(["-f", "q", "-s", str(1 << 20)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT)
        feeder = threading.Thread(target=_feed_in_steps, args=(proc.stdin, self.DATA))
        feeder.start()
        storm = threading.Thread(target=_signal_until_done, args=(proc,))
        storm.start()
        out = proc.stdout.read()
        feeder.join()
        storm.join()
        self.check(proc.wait(), out)

    def test_background_job_on_a_terminal_set_to_tostop(self):
        # A write there would stop the job, and stop it again after SIGCONT.
        master, slave = pty.openpty()
        try:
            helper = subprocess.run([sys.executable, "-c", _BACKGROUND_JOB, BINARY, str(slave)],
                                    pass_fds=(slave,), capture_output=True, timeout=60)
            self.assertEqual(helper.stdout.decode(), "exited 0, archive whole\n", helper.stderr)
            # Nothing reached the terminal.
            self.assertEqual(select.select([master], [], [], 0.2)[0], [])
        finally:
            os.close(master)
            os.close(slave)

    def test_signal_while_the_command_line_is_read(self):
        # A library loaded ahead of the C library raises SIGUSR1 from
        # strdup, as pkill at start-up may: the handler is already there.
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")
        with tempfile.TemporaryDirectory() as tmp:
            library = preload_library(tmp, _SIGNALLING_STRDUP)
            data = pattern(300000, seed=9)
            result = subprocess.run([BINARY, "-f", "x", "-s", "100000"], input=data,
                                    capture_output=True, timeout=60,
                                    env=dict(os.environ, LD_PRELOAD=library))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)), data)


def _fill(fd, piece):
    """Writes to fd in pieces of piece bytes until it takes no more."""
    os.set_blocking(fd, False)
    try:
        while True:
            os.write(fd, b"x" * piece)
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)


def _fill_nearly(master, slave):
    """Fills the terminal that slave writes to, then frees a little room."""
    _fill(slave, 470)
    os.read(master, 2000)


# Runs the program as a background job of a session whose terminal is
# slave, set to tostop; prints how it ended.
_BACKGROUND_JOB = """
import fcntl, os, signal, subprocess, sys, termios, threading, time
binary, slave = sys.argv[1], int(sys.argv[2])
os.setsid()
fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
attributes = termios.tcgetattr(slave)
attributes[3] |= termios.TOSTOP
termios.tcsetattr(slave, termios.TCSANOW, attributes)
data = bytes(range(256)) * 4096
proc = subprocess.Popen([binary, "-f", "b", "-s", "100000"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=slave, process_group=0)
def feed():
    for start in range(0, len(data), 65536):
        proc.stdin.write(data[start:start + 65536])
        proc.stdin.flush()
        time.sleep(0.01)
    proc.stdin.close()
def signal_it():
    time.sleep(0.1)
    for _ in range(5):
        os.kill(proc.pid, signal.SIGUSR1)
        time.sleep(0.05)
out = []
threads = [threading.Thread(target=feed), threading.Thread(target=signal_it),
           threading.Thread(target=lambda: out.append(proc.stdout.read()))]
for thread in threads:
    thread.start()
deadline = time.monotonic() + 20
while True:
    pid, status = os.waitpid(proc.pid, os.WUNTRACED | os.WNOHANG)
    if pid and os.WIFSTOPPED(status):
        print("stopped by", signal.Signals(os.WSTOPSIG(status)).name)
        os.kill(proc.pid, signal.SIGKILL)
        os._exit(0)
    if pid:
        break
    if time.monotonic() > deadline:
        print("still running")
        os.kill(proc.pid, signal.SIGKILL)
        os._exit(0)
    time.sleep(0.01)
for thread in threads:
    thread.join()
archive = out[0]
whole = archive.endswith(bytes(1024)) and len(archive) > len(data)
print("exited %d, archive %s" % (os.waitstatus_to_exitcode(status), "whole" if whole else "cut"))
"""

_SIGNALLING_STRDUP = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>

char *strdup(const char *s)
{
	static char *(*real)(const char *);

	if (real == 0)
		real = (char *(*)(const char *))dlsym(RTLD_NEXT, "strdup");
	raise(SIGUSR1);
	return real(s);
}
"""


def _run_signalled(proc, data, signal_it, step=1024 * 1024):
    """Feeds data to proc in steps while signal_it(proc) sends it signals,
    and returns its status and archive; a program that hangs is killed
    after 30 s."""
    feeder = threading.Thread(target=_feed_in_steps, args=(proc.stdin, data, step))
    feeder.start()
    signaller = threading.Thread(target=signal_it, args=(proc,))
    signaller.start()
    out = []
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    try:
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        feeder.join()
        signaller.join()
        reader.join()
    return status, out[0]


def _feed_in_steps(stream, data, step=1024 * 1024):
    """A MiB every 20 ms: a run long enough for the signals to fall inside."""
    try:
        for offset in range(0, len(data), step):
            stream.write(data[offset:offset + step])
            stream.flush()
            time.sleep(0.02)
        stream.close()
    except BrokenPipeError:
        pass


def _signal_a_few_times(proc, count):
    while count and proc.poll() is None and not _catches_sigusr1(proc.pid):
        time.sleep(0.001)
    for _ in range(count):
        time.sleep(0.05)
        try:
            proc.send_signal(signal.SIGUSR1)
        except ProcessLookupError:
            return


class SignalStorm(unittest.TestCase):
    """A signal every few milliseconds while both ends are slow: every read,
    write and copy they interrupt must be tried again."""

    def setUp(self):
        self.tmp = scratch_directory()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_archive_whole_through_a_storm(self):
        source = os.path.join(self.tmp, "input")
        target = os.path.join(self.tmp, "output")
        for input_is_file, output_is_file in ((False, False), (False, True), (True, False)):
            with self.subTest(input_is_file=input_is_file, output_is_file=output_is_file):
                # From a file the kernel fills the output pipe at once: the
                # run lasts only while the archive is wider than the pipe.
                data = pattern(WIDER_THAN_A_PIPE if input_is_file else 600000, seed=4)
                with open(source, "wb") as f:
                    f.write(data)
                with open(source, "rb") as stdin_file, open(target, "wb") as stdout_file:
                    proc = subprocess.Popen(
                        [BINARY, "-f", "s", "-s", "70001"],
                        stdin=stdin_file if input_is_file else subprocess.PIPE,
                        stdout=stdout_file if output_is_file else subprocess.PIPE,
                        stderr=subprocess.PIPE)
                    status_lines = []
                    reader = threading.Thread(
                        target=lambda: status_lines.append(proc.stderr.read()))
                    reader.start()
                    feeder = None
                    if not input_is_file:
                        feeder = threading.Thread(target=feed_slowly,
                                                  args=(proc.stdin, data, 4, 0.0002))
                        feeder.start()
                    storm = threading.Thread(target=_signal_until_done, args=(proc,))
                    storm.start()
                    out = b"" if output_is_file else drain_slowly(proc.stdout, 4, 0.002)
                    if feeder:
                        feeder.join()
                    status = proc.wait()
                    storm.join()
                    reader.join()
                if output_is_file:
                    out = read_file(target)
                lines = status_lines[0].splitlines(keepends=True)
                self.assertEqual(status, 0, lines[-1:])
                self.assertTrue(lines)
                self.assertTrue(all(STATUS.fullmatch(line) for line in lines), lines[-1:])
                # The counts only grow, and count what the kernel copied too.
                counts = [[int(n) for n in STATUS.fullmatch(line).groups()] for line in lines]
                for column in zip(*counts):
                    self.assertEqual(list(column), sorted(column))
                self.assertGreater(counts[-1][0], 0)
                self.assertLessEqual(counts[-1][0], len(data))
                self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)


def _signal_until_done(proc):
    # Before the handler is in place a signal would end the program.
    while proc.poll() is None and not _catches_sigusr1(proc.pid):
        time.sleep(0.001)
    while proc.poll() is None:
        try:
            proc.send_signal(signal.SIGUSR1)
        except ProcessLookupError:
            return
        time.sleep(0.003)


def _catches_sigusr1(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            caught = next(line for line in status if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return int(caught.split()[1], 16) >> (signal.SIGUSR1 - 1) & 1 == 1


if __name__ == "__main__":
    unittest.main()
