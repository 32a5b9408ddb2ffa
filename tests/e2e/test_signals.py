"""SIGUSR1 asks for a status line on standard error and changes nothing
else: not the archive, not the status. Its handler lets blocked reads and
writes return EINTR, which the program must retry."""

import os
import pty
import select
import signal
import socket
import subprocess
import sys
import time
import tty
import unittest

from freebsd_tools import procstat, require_procstat, thread_masks
from helpers import (BINARY, BLOCK, END_MARKER, FREEBSD, SANITIZERS, STATUS, TIMEOUT, MiB,
                     archive_length, bodies, drain_slowly, feed_slowly, fill_pipe,
                     parse_archive, parse_unfinished, pattern, read_exactly, read_line_within,
                     read_to_end, readers_that_take, require_signal_view, run,
                     scratch_directory, start, start_thread, status_once_read,
                     wait_for_handler, without_times, write_and_hold)

CHUNK = 100000
# Wider than the program makes a pipe at either end (1 MiB), so that an
# output nobody reads cannot take a whole entry.
WIDER_THAN_A_PIPE = 3 << 20


class StatusLine(unittest.TestCase):
    def test_line_while_the_input_pauses_inside_a_chunk(self):
        data = pattern(CHUNK + 333, seed=1)
        program = start(["-f", "u", "-s", str(CHUNK)], feed=write_and_hold(data), drain=False,
                        stderr=False)
        early = read_exactly(program.stdout, archive_length([CHUNK]) - len(END_MARKER), 10)
        line = status_once_read(program, len(data))
        self.assertEqual(STATUS.fullmatch(line).groups(), (b"%d" % len(data), b"1"))
        program.close_input()
        result = program.finish()
        self.assertEqual((result.status, result.stderr), (0, b""))
        plain = run(["-f", "u", "-s", str(CHUNK)], data)
        self.assertEqual(without_times(early + result.stdout), without_times(plain.stdout))

    def test_line_while_the_output_waits(self):
        # Nobody reads the output: the program waits in a write, or in the
        # kernel's copy from a file, when the signal comes.
        chunk = WIDER_THAN_A_PIPE
        data = pattern(3 * chunk, seed=2)
        for stdin in ("pipe", "file"):
            with self.subTest(stdin=stdin):
                if stdin == "file" and "thread" in SANITIZERS:
                    self.skipTest("ThreadSanitizer holds a signal back until its next "
                                  "intercepted call, and sendfile is none")
                program = start(["-f", "w", "-s", str(chunk)], data, stdin=stdin, drain=False,
                                stderr=False)
                early = read_exactly(program.stdout, BLOCK, 10)
                time.sleep(0.3)
                program.send_signal(signal.SIGUSR1)
                line = STATUS.fullmatch(read_line_within(program.stderr, 10))
                # From a file the kernel's copy has filled the output pipe
                # behind the header; from a pipe the first chunk was read
                # whole before its header went out. No entry is complete yet.
                bytes_read, entries = (int(n) for n in line.groups())
                self.assertGreaterEqual(bytes_read, 4096 if stdin == "file" else chunk)
                self.assertLessEqual(bytes_read, len(data))
                self.assertEqual(entries, 0)
                result = program.finish()
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(bodies(early + result.stdout), data)

    def test_line_in_one_write_counts_packets_read(self):
        # On a sequenced-packet standard error each write is a packet: one
        # recv must give the whole line, which counts the bytes of the
        # packet read so far.
        require_signal_view()
        in_ours, in_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        err_ours, err_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with in_ours, in_theirs, err_ours, err_theirs:
            program = start(["-f", "k", "-s", str(CHUNK)], stdin=in_theirs, stderr=err_theirs)
            in_ours.send(b"k" * 50)
            wait_for_handler(program)

            def read_packet(seconds):
                err_ours.settimeout(seconds)
                return err_ours.recv(4096)
            line = status_once_read(program, 50, read_line=read_packet)
            in_ours.shutdown(socket.SHUT_WR)
            result = program.finish()
        self.assertEqual(result.status, 0)
        self.assertEqual(STATUS.fullmatch(line).groups(), (b"50", b"0"), line)
        self.assertEqual(parse_archive(result.stdout)[0].body, b"k" * 50)


class StalledStandardError(unittest.TestCase):
    """A status line is a courtesy: with standard error a full pipe that
    nobody reads, as a log collector that stalls, the line is dropped and
    the run goes on as fast as without the signal. A line written anyway
    would wait until the next signal, and without one for ever."""

    def test_run_ends_whole_while_standard_error_is_full(self):
        data = pattern(24 * 1024 * 1024, seed=5)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fill_pipe(write_end, 4096)
        timings = {}
        for signals in (0, 3):
            began = time.monotonic()
            result = run_signalled(["-f", "e", "-s", str(1 << 20)], data,
                                   lambda p, n=signals: signal_a_few_times(p, n),
                                   stderr=write_end)
            timings[signals] = time.monotonic() - began
            self.assertEqual(result.status, 0)
            self.assertEqual(result.signals > 0, signals > 0, result.signals)
            self.assertEqual(bodies(result.stdout), data)
        os.close(write_end)
        self.assertLess(timings[3], 3 * timings[0] + 2, timings)


    def test_line_dropped_while_stalled_never_comes_later(self):
        # Lines asked for while nobody reads standard error are dropped,
        # not left waiting to come out, stale, once the reader resumes.
        require_signal_view()
        read_end, write_end = os.pipe()
        fill_pipe(write_end, 4096)
        data = pattern(CHUNK + 7, seed=6)
        program = start(["-f", "d", "-s", str(CHUNK)], feed=write_and_hold(data),
                        stderr=write_end)
        os.close(write_end)
        wait_for_handler(program)
        for _ in range(3):
            program.send_signal(signal.SIGUSR1)
            time.sleep(0.1)
        # The reader resumes while the run goes on, and reads all there is.
        with open(read_end, "rb") as stderr:
            drained = stderr.read1(65536)
            time.sleep(0.5)
            program.close_input()
            result = program.finish()
            drained += stderr.read()
        self.assertEqual(result.status, 0)
        self.assertEqual(bodies(result.stdout), data)
        self.assertEqual(drained.strip(b"x"), b"")


class StatusLineChangesNothing(unittest.TestCase):
    """Standard errors that would take a line badly: the line is dropped,
    and the archive and the status are as without the signals."""

    DATA = pattern(6 * 1024 * 1024, seed=8)

    def run_through_storm(self, stderr, signals=None, step=1 << 18, **kwargs):
        """The program's Result, with signals until it ends, or only so many
        while the input comes in steps."""
        return run_signalled(["-f", "q", "-s", str(1 << 20)], self.DATA,
                             signal_until_done if signals is None
                             else lambda p: signal_a_few_times(p, signals),
                             step, stderr=stderr, **kwargs)

    def check(self, result):
        self.assertEqual(result.status, 0)
        self.assertGreater(result.signals, 0, "no signal was sent")
        self.assertEqual(bodies(result.stdout), self.DATA)

    def test_standard_error_whose_reader_has_gone(self):
        # A line written there would bring SIGPIPE, and end the run.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            self.check(self.run_through_storm(write_end))
        finally:
            os.close(write_end)

    def test_terminal_with_less_room_than_the_line(self):
        # Nobody reads the terminal, and a long program name makes every
        # line longer than the room left at the end: a write of the whole
        # line would wait there for ever.
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            fill_pipe(slave, 470)
            os.read(master, 2000)
            self.check(self.run_through_storm(slave, signals=12, step=1 << 16,
                                              name="n" * 400))
        finally:
            os.close(master)
            os.close(slave)

    def test_standard_error_that_is_the_output(self):
        # With 2>&1 a line would land inside the archive: none is written.
        self.check(self.run_through_storm(subprocess.STDOUT))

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
        data = pattern(300000, seed=9)
        result = run(["-f", "x", "-s", "100000"], data, preload=_SIGNALLING_STRDUP)
        self.assertEqual(result.status, 0)
        self.assertEqual(bodies(result.stdout), data)


# Runs the program as a background job of a session whose terminal is
# slave, set to tostop, and prints how it ended. It starts the program
# itself: only a process of that session can make it a background job.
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
    thread.join(20)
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


def run_signalled(args, data, signal_it, step=1024 * 1024, **kwargs):
    """Runs the program with data fed in steps while signal_it(run) sends it
    signals, and returns its Result, with the number of signals sent in
    signals."""
    require_signal_view()
    program = start(args, data, feed=feed_in_steps(data, step), **kwargs)
    signaller = signalling(program, signal_it)
    try:
        result = program.finish(60)
    finally:
        signaller.join(TIMEOUT, "signaller")
    result.signals = signaller.result
    return result


def signalling(program, signal_it):
    """signal_it(program) in a thread of the test's, whose join raises what
    it raised and leaves in result the number of signals it sent. The
    thread waits for the program's handler, which only /proc tells: where
    it cannot, the test is skipped here, in its own thread, before the
    thread starts; a skip raised in that thread would skip nothing, and the
    test would go on without a signal."""
    require_signal_view()
    return start_thread(signal_it, program)


def feed_in_steps(data, step=1024 * 1024):
    """A step every 20 ms: a run long enough for the signals to fall inside."""
    def feed(stream):
        try:
            for offset in range(0, len(data), step):
                stream.write(data[offset:offset + step])
                stream.flush()
                time.sleep(0.02)
            stream.close()
        except BrokenPipeError:
            pass
    return feed


def signal_a_few_times(program, count):
    """Sends count signals, unless the program ends first; the number
    sent."""
    sent = 0
    if count:
        wait_for_handler(program)
    for _ in range(count):
        time.sleep(0.05)
        try:
            sent += program.send_signal(signal.SIGUSR1)
        except ProcessLookupError:
            break
    return sent


def signal_until_done(program):
    """Signals the program every few milliseconds until it ends; the number
    of signals sent."""
    # Before the handler is in place a signal would end the program.
    wait_for_handler(program)
    sent = 0
    while not program.ended:
        try:
            sent += program.send_signal(signal.SIGUSR1)
        except ProcessLookupError:
            break
        time.sleep(0.003)
    return sent


class SignalStorm(unittest.TestCase):
    """A signal every few milliseconds while both ends are slow: every read,
    write and copy they interrupt must be tried again."""

    def test_archive_whole_through_a_storm(self):
        require_signal_view()
        for stdin, stdout in (("pipe", "pipe"), ("pipe", "file"), ("file", "pipe")):
            with self.subTest(stdin=stdin, stdout=stdout):
                # From a file the kernel fills the output pipe at once: the
                # run lasts only while the archive is wider than the pipe.
                data = pattern(WIDER_THAN_A_PIPE if stdin == "file" else 600000, seed=4)
                program = start(["-f", "s", "-s", "70001"], data, stdin=stdin, stdout=stdout,
                                feed=feed_slowly(data, 4, 0.0002) if stdin == "pipe" else None,
                                drain=drain_slowly(4, 0.002) if stdout == "pipe" else None)
                storm = signalling(program, signal_until_done)
                result = program.finish()
                storm.join(TIMEOUT, "storm")
                self.assertGreater(storm.result, 0, "no signal was sent")
                lines = result.stderr.splitlines(keepends=True)
                self.assertEqual(result.status, 0, lines[-1:])
                self.assertTrue(lines)
                self.assertTrue(all(STATUS.fullmatch(line) for line in lines), lines[-1:])
                # The counts only grow, and count what the kernel copied too.
                counts = [[int(n) for n in STATUS.fullmatch(line).groups()] for line in lines]
                for column in zip(*counts):
                    self.assertEqual(list(column), sorted(column))
                self.assertGreater(counts[-1][0], 0)
                self.assertLessEqual(counts[-1][0], len(data))
                self.assertEqual(bodies(result.stdout), data)

    def test_storm_while_a_non_blocking_output_is_full(self):
        # The program waits in poll for an output inherited with O_NONBLOCK;
        # a signal that wakes it there is no failure.
        require_signal_view()
        data = pattern(3000000, seed=5)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        program = start(["-f", "n", "-s", "70001"], data, stdout=write_end)
        os.close(write_end)
        storm = signalling(program, signal_until_done)
        with os.fdopen(read_end, "rb") as stream:
            out = drain_slowly(5, 0.002)(stream)
        result = program.finish()
        storm.join(TIMEOUT, "storm")
        self.assertGreater(storm.result, 0, "no signal was sent")
        self.assertEqual(result.status, 0, result.stderr.splitlines()[-1:])
        self.assertEqual(bodies(out), data)


class InheritedDispositions(unittest.TestCase):
    """A signal the parent left ignored, as nohup leaves SIGHUP, stays
    ignored: a stop signal does not stop the run, a status signal prints no
    line, and neither reaches the archive."""

    def test_ignored_signal_changes_nothing(self):
        for number in (signal.SIGUSR1, signal.SIGHUP, signal.SIGINT, signal.SIGTERM,
                       signal.SIGQUIT):
            with self.subTest(signal=number.name):
                data = pattern(CHUNK + 5, seed=number)
                program = start(["-f", "i", "-s", str(CHUNK)], feed=write_and_hold(data),
                                drain=False,
                                preexec_fn=lambda n=number: signal.signal(n, signal.SIG_IGN))
                early = read_exactly(program.stdout, archive_length([CHUNK]) - len(END_MARKER),
                                     10)
                program.send_signal(number)
                time.sleep(0.3)
                program.close_input()
                result = program.finish()
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(bodies(early + result.stdout), data)


class HelperThreads(unittest.TestCase):
    """The threads beside the one that moves the data block every signal:
    FreeBSD may hand a signal sent to the process to any thread that does
    not block it, and a stop noted there would wait for the data thread's
    next call to be answered."""

    def test_prefault_helper_blocks_every_signal(self):
        if FREEBSD:
            require_procstat()
        elif not sys.platform.startswith("linux") or not os.path.exists("/proc/self/task"):
            self.skipTest("needs Linux's /proc or FreeBSD's procstat to read each thread's "
                          "signal mask")
        def feed(stream):
            try:
                stream.write(pattern(4 * 1024 * 1024, seed=8))
                stream.flush()
            except BrokenPipeError:
                pass
        program = start(["-f", "p", "-s", str(256 * 1024 * 1024)], feed=feed)
        # The helper comes with the first bytes of the first chunk, and is
        # read once.
        deadline = time.monotonic() + 5
        masks = {}
        while len(masks) < 1 and time.monotonic() < deadline:
            for task, mask in helper_thread_masks(program.pid).items():
                masks.setdefault(task, mask)
            time.sleep(0.001)
        program.send_signal(signal.SIGTERM)
        program.finish()
        if len(masks) < 1:
            self.skipTest("no helper thread in this build: the pages are not faulted in ahead")
        for mask in masks.values():
            for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                           signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
                self.assertIn(number, mask)


def helper_thread_masks(pid):
    """{thread: the signals it blocks} of each thread of the process but the
    data thread. On Linux, from /proc, where the data thread's id is the
    process's; on FreeBSD, from procstat -j, whose thread ids are not, so
    the one thread that leaves SIGTERM unblocked is taken for the data
    thread, and a second would be left among the others."""
    if FREEBSD:
        try:
            masks = thread_masks(procstat("-j", pid))
        except subprocess.CalledProcessError:
            return {}
        data = next((task for task, mask in sorted(masks.items())
                     if signal.SIGTERM not in mask), None)
        masks.pop(data, None)
        return masks
    masks = {}
    for task in threads_of(pid):
        mask = blocked_signals(pid, task) if int(task) != pid else None
        if mask is not None:
            masks[task] = mask
    return masks


class StopsWhereTheRunWaits(unittest.TestCase):
    """No thread signals another: a stop is answered where the data thread
    waits, on a silent input, a stalled output or after a helper thread has
    started, and a run that waits on a silent pipe is one thread."""

    def test_silent_run_is_one_thread(self):
        if not os.path.exists("/proc/self/task"):
            self.skipTest("needs /proc to count a process's threads")
        dump = os.path.join(self.scratch(), "dump")
        with open(dump, "wb") as f:
            f.write(pattern(CHUNK + 5, seed=41))
        # In batches, and through the buffer, whose first chunk has its
        # pages faulted in by a helper once bytes come.
        cases = [
            ("silent from the start", CHUNK, [], write_and_hold(b"")),
            ("silent after a chunk", CHUNK, [], write_and_hold(pattern(CHUNK + 5, seed=41))),
            ("a silent producer", CHUNK, ["--", "sh", "-c", 'cat "$0"; exec 2>&-; exec sleep 30',
                                          dump], None),
            ("through the buffer, silent from the start", 16 * MiB, [], write_and_hold(b"")),
            ("through the buffer, silent after a chunk", 2 * MiB, [],
             write_and_hold(pattern(2 * MiB + 5, seed=41))),
        ]
        for name, chunk, extra, feed in cases:
            with self.subTest(name):
                program = start(["-f", "o", "-s", str(chunk), *extra], feed=feed)
                time.sleep(0.3)
                threads = threads_of(program.pid)
                program.send_signal(signal.SIGTERM)
                result = program.finish(10)
                # ThreadSanitizer's runtime keeps a thread of its own once
                # the program has started one.
                if not SANITIZERS:
                    self.assertEqual(len(threads), 1, threads)
                self.assertEqual((result.status, result.stderr), (-signal.SIGTERM, b""))

    def test_stop_after_a_helper_thread_starts(self):
        # Starting the writer of standard error leaves the data thread's
        # signals as they were: a stop that came after it is answered.
        cases = [("--progress", ["--progress"], None),
                 ("a status line", [], signal.SIGUSR1),
                 ("a note", ["pg_dump"], None)]
        for name, extra, asked in cases:
            with self.subTest(name):
                data = pattern(CHUNK + 5, seed=42)
                program = start(["-f", "h", "-s", str(CHUNK), *extra], feed=write_and_hold(data))
                wait_for_handler(program, signal.SIGTERM)
                if asked:
                    program.send_signal(asked)
                time.sleep(0.3)
                program.send_signal(signal.SIGTERM)
                result = program.finish(5)
                self.assertEqual(result.status, -signal.SIGTERM)
                entries, _ = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries], [data[:CHUNK]])

    def test_stop_while_a_non_blocking_output_stalls(self):
        # The run waits in poll for an output inherited with O_NONBLOCK that
        # nobody reads; it stands inside the first body, so the stop ends it
        # at once, with nothing more to write.
        chunk = 4 * MiB
        data = pattern(2 * chunk, seed=43)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(write_end, False)
        program = start(["-f", "n", "-s", str(chunk)], data, stdout=write_end)
        os.close(write_end)
        time.sleep(0.5)
        self.assertFalse(program.ended)
        program.send_signal(signal.SIGTERM)
        status = program.wait(2)
        archive = read_to_end(open(read_end, "rb", buffering=0, closefd=False), TIMEOUT)
        result = program.finish()
        self.assertEqual((status, result.stderr), (-signal.SIGTERM, b""))
        self.assertEqual(parse_unfinished(archive)[1].body, data[:len(archive) - BLOCK])
        self.assertEqual(readers_that_take(archive), [])

    def scratch(self):
        return scratch_directory(self)


def threads_of(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def blocked_signals(pid, task):
    """The signals the thread blocks, or None once it has gone."""
    try:
        with open("/proc/%d/task/%s/status" % (pid, task)) as status:
            blocked = next(line for line in status if line.startswith("SigBlk:"))
    except (OSError, StopIteration):
        return None
    mask = int(blocked.split()[1], 16)
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


if __name__ == "__main__":
    unittest.main()
