"""A run that did not finish never looks finished. Every reader takes an
archive cut at an entry boundary for a complete one, and reads on into
whatever follows the archive in a longer file or a device, so each way a
run can fail, through each kind of output, leaves the archive ending
inside an entry's body, and GNU tar, bsdtar and Python's tarfile each
refuse it: a pipe, a socket, a file opened with >, >> onto an empty file
(onto bytes it is refused) and 1<> over a longer file, a block device
holding an older archive, and files that refuse to be cut back: one that
takes writes in place, and an append-only one, which cannot be written in
place either, and where that leaves the archive at a boundary the message
says so."""

import contextlib
import errno
import os
import pty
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
from dataclasses import dataclass

from freebsd_tools import descriptor_offset, procstat
from helpers import (BLOCK, BODY_FAILED, CHECKSUM_END, END_FAILED, FREEBSD, HEADER_FAILED, MiB,
                     OUTPUT_FAILURES, READ_FAILED, SANITIZERS, TIMEOUT, failure, fill_pipe,
                     hung_up_terminal_fails, limit_file_size, loop_device, message,
                     not_left_unfinished, parse_unfinished, pattern, read_exactly, read_file,
                     read_to_end, readers_that_take, require, run, scratch_directory, start,
                     start_thread, terminal_that_hangs_up, write_and_hold, write_ignoring_pipe,
                     writes_reach_the_limit)
from fuse_mount import fuse_faults
from test_faults import FAILING_CLOSE, WHOLE_WRITES_ONLY

# Large enough to go a chunk at a time rather than in batches: into a file
# with its head ahead, through the buffer otherwise.
CHUNK = 600000
ENTRY = BLOCK + CHUNK + (-CHUNK % BLOCK)
SMALL = 1000
SMALL_ENTRY = BLOCK + SMALL + (-SMALL % BLOCK)

# ftruncate fails with EPERM, as on a FUSE file system that refuses to
# truncate but takes writes: the program truncates nothing but its output.
REFUSED_CUT = """
#include <errno.h>
#include <sys/types.h>

int ftruncate(int fd, off_t length)
{
	(void)fd;
	(void)length;
	errno = EPERM;
	return -1;
}
"""


def old_archive(length=3 * MiB):
    """An older archive, of other data, that a longer file or a device
    still holds past where a new run writes: a reader that reads on into
    it would take its entries for the new archive's."""
    made = run(["-f", "old", "-s", "100000"], pattern(length, seed=99))
    assert made.status == 0
    return made.stdout


class Output:
    """An output of one kind for a run: what start() is given, how far the
    archive has come in it, and what the run left there. A pipe or socket
    is drained by a thread of the test's, which can be held at a count of
    bytes, as a reader that stops reading."""

    def __init__(self, test, kind):
        self.kind, self.test = kind, test
        self.path, self.opened, self.old = None, None, b""
        self.got, self.hold_at, self.resume = bytearray(), None, threading.Event()
        self.ours, self.drainer = None, None
        if kind == "socket":
            self.ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            test.addCleanup(self.ours.close)
            test.addCleanup(theirs.close)
            self.stdout = theirs
        elif kind == "pipe":
            self.stdout = "pipe"
        elif kind == "fuse":
            directory = test.enterContext(fuse_faults("refuse-truncate"))
            self.path = os.path.join(directory, "out.tar")
            # Made new, since opening it with O_TRUNC would ask for a cut.
            self.stdout = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            test.addCleanup(os.close, self.stdout)
        elif kind in ("append-only", "uncut"):
            self.path = os.path.join(scratch_directory(test), "out.tar")
            open(self.path, "wb").close()
            if kind == "append-only":
                make_append_only(test, self.path)
            elif SANITIZERS:
                test.skipTest("the sanitizer runtime must be loaded first")
            self.stdout = self.open("ab" if kind == "append-only" else "wb")
        elif kind == "device":
            if FREEBSD:
                test.skipTest("a disk on FreeBSD takes only whole sectors and is refused as "
                              "output, before anything is written")
            self.old = old_archive()
            self.path = loop_device(test, self.old + bytes(4 * MiB - len(self.old)))
            self.old = read_file(self.path)
            self.stdout = self.open("r+b")
        else:
            self.path = os.path.join(scratch_directory(test), "out.tar")
            self.old = old_archive() if kind == "over" else b""
            with open(self.path, "wb") as f:
                f.write(self.old)
            self.stdout = self.open({"file": "wb", "append": "ab", "over": "r+b"}[kind])

    def open(self, mode):
        self.opened = open(self.path, mode)
        self.test.addCleanup(self.opened.close)
        return self.opened

    def start(self, args, data=b"", **kwargs):
        if self.kind == "uncut":
            kwargs["preload"] = (kwargs.get("preload") or "") + REFUSED_CUT
        if self.kind == "pipe":
            return start(args, data, drain=self.drain, **kwargs)
        program = start(args, data, stdout=self.stdout, **kwargs)
        if self.kind == "socket":
            self.drainer = start_thread(self.drain, self.ours)
        return program

    def run(self, args, data=b"", **kwargs):
        return self.finish(self.start(args, data, **kwargs))

    def drain(self, source):
        read = source.recv if self.kind == "socket" else source.read1
        while True:
            if self.hold_at is not None and len(self.got) >= self.hold_at:
                self.resume.wait(TIMEOUT)
            piece = read(65536)
            if not piece:
                return bytes(self.got)
            self.got += piece

    def position(self, program):
        """The bytes of the archive out so far."""
        if self.kind in ("pipe", "socket"):
            return len(self.got)
        if self.kind in ("file", "append") + UNCUT:
            return os.path.getsize(self.path)
        # Over a longer file or on a device the size says nothing; the
        # program's offset does.
        try:
            return output_offset(program.pid)
        except (OSError, ValueError, IndexError):
            program.proc.kill()
            program.finish()
            self.test.skipTest(NO_OFFSET)

    def require_position(self):
        """Skips the test, before a run is started, where position() could
        not tell how far the archive has come."""
        if self.kind not in ("pipe", "socket", "file", "append") + UNCUT:
            try:
                output_offset(os.getpid())
            except (OSError, ValueError, IndexError):
                self.test.skipTest(NO_OFFSET)

    def wait_for(self, program, length):
        deadline = time.monotonic() + 10
        while self.position(program) < length:
            if program.ended or time.monotonic() > deadline:
                raise AssertionError("the archive never reached %d bytes" % length)
            time.sleep(0.005)

    def finish(self, program):
        self.resume.set()
        if self.kind == "socket":
            self.stdout.close()
        result = program.finish()
        if self.drainer is not None:
            self.drainer.join(TIMEOUT, "drainer of the socket")
        result.stdout = self.archive()
        return result

    def archive(self):
        """The whole output, as a reader given it meets it: the archive
        begins at its start."""
        if self.kind in ("pipe", "socket"):
            return bytes(self.got)
        return read_file(self.path)

    def check_kept(self, tail_kept):
        """Nothing the run did not write is lost: what a file held past
        the archive, unless the run wrote over it all."""
        if self.kind in ("over", "device") and tail_kept:
            now = read_file(self.path)
            self.test.assertEqual(len(now), len(self.old))
            self.test.assertEqual(now[-100000:], self.old[-100000:])


def make_append_only(test, path):
    """Makes path append-only, as chattr +a does, for the rest of the test:
    it then opens only to append, and refuses to be cut back. Skipped
    where its file system or the user cannot."""
    if not sys.platform.startswith("linux"):
        test.skipTest("chattr +a is Linux's; FreeBSD's chflags sappnd is not tried here")
    require("chattr")
    made = subprocess.run(["chattr", "+a", path], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if made.returncode != 0:
        test.skipTest("chattr +a: " + made.stderr.strip())
    test.addCleanup(subprocess.run, ["chattr", "-a", path], timeout=TIMEOUT)


NO_OFFSET = ("needs Linux's /proc/<pid>/fdinfo or FreeBSD's procstat -f to see where the "
             "program's output stands")


def output_offset(pid):
    """The offset of a process's descriptor 1, as Linux's /proc tells it, or
    on FreeBSD, which mounts no /proc by default and whose procfs(4) has no
    fdinfo, procstat -f."""
    if FREEBSD:
        try:
            offset = descriptor_offset(procstat("-f", pid), 1)
        except (unittest.SkipTest, subprocess.CalledProcessError, LookupError) as error:
            raise OSError(str(error)) from error
        if offset is None:
            raise ValueError("procstat -f shows no offset of descriptor 1")
        return offset
    with open("/proc/%d/fdinfo/1" % pid) as info:
        pos, offset = info.readline().split()
    if pos != "pos:":
        raise ValueError(pos)
    return int(offset)


@dataclass
class Left:
    """What a failed run must leave: its status and message, the input's
    whole chunks of chunk bytes before the open entry, and how much of the
    open entry's body came, or None where its body runs on into bytes that
    the output held before. earlier: a file size limit cut it where the
    file system refuses a write that crosses the limit whole, and the run
    may have stopped at an earlier write than where writes reach the limit:
    on any write's EFBIG, with at most whole whole chunks, and of the open
    entry's body, where came is not None, any start of it. as_seen: the
    run ends where the producer's end is seen, which may come before its
    last bytes are read: at most whole whole chunks, the message as said.
    stranded: the output could be neither cut back nor written in place,
    and the message says that readers may take what it holds for a
    finished archive."""
    status: int
    stderr: bytes
    whole: int
    came: object
    chunk: int = CHUNK
    tail_kept: bool = True
    earlier: bool = False
    as_seen: bool = False
    stranded: bool = False


def stopped_by(number, inside_body=False):
    """A run stopped by signal number while the input is silent: between
    entries, after two whole chunks, or inside a body: into a file, with a
    head that went out ahead; through a pipe, while nobody reads a body
    wider than the pipe."""
    def make(output):
        output.require_position()
        if inside_body and output.kind == "pipe":
            chunk = 3 * MiB
            data = pattern(chunk, seed=number)
            output.hold_at = BLOCK
            program = output.start(["-f", "x", "-s", str(chunk)], feed=write_and_hold(data))
            output.wait_for(program, BLOCK)
            time.sleep(0.3)
            program.send_signal(number)
            return data, output.finish(program), Left(-number, b"", 0, None, chunk)
        sent = 2 * CHUNK + (CHUNK // 2 if inside_body else 0)
        data = pattern(sent, seed=number)
        program = output.start(["-f", "x", "-s", str(CHUNK)], feed=write_and_hold(data))
        output.wait_for(program, 2 * ENTRY + (BLOCK + CHUNK // 2 if inside_body else 0))
        program.send_signal(number)
        came = CHUNK // 2 if inside_body else 0
        return data, output.finish(program), Left(-number, b"", 2, came if output_ends(output)
                                                  else None)
    return make


def output_ends(output):
    """The output ends where the archive does: a reader runs out inside
    the open entry's body, having read what came of it."""
    return output.kind not in ("over", "device")


def read_error(inside_chunk):
    """A read that fails with EIO after two whole chunks, or after a part of
    a third: into a file its head went out ahead with that part; through a
    pipe the part waits in the buffer for the rest of its chunk."""
    def make(output):
        data = pattern(2 * CHUNK + (1000 if inside_chunk else 0), seed=7)
        terminal, hang_up, reads = terminal_that_hangs_up(data)
        try:
            result = output.run(["-f", "x", "-s", str(CHUNK)], stdin=terminal, feed=hang_up,
                                **reads)
        finally:
            os.close(terminal)
        came = 1000 if inside_chunk and output.kind == "file" else 0
        return data, result, Left(1, failure(READ_FAILED, errno.EIO), 2,
                                  came if output_ends(output) else None)
    return make


# Where a file size limit cuts the run: the bytes of the archive it
# allows, the message, and what is left: the whole chunks, and how much of
# the open body came into a file that ends with the archive (over a longer
# file the open body runs on into the old bytes).
LIMITS = {
    "boundary": (2 * SMALL_ENTRY, HEADER_FAILED, 1, SMALL - 1),
    "body": (2 * SMALL_ENTRY + BLOCK + 100, BODY_FAILED, 2, 100),
    "end marker": (5 * SMALL_ENTRY + 300, END_FAILED, 4, SMALL - 1),
}


def too_large(where):
    """A file grown to its limit (ulimit -f) at an entry boundary, where
    nothing more fits, inside a body, or inside the end marker: a file that
    ends with the archive is cut back into its last entry, and one opened
    over a longer file, or that refuses the cut, has the head of its last
    whole entry promise more than the file holds; an append-only one is
    left as it is, and the message says so."""
    allowed, failed, whole, came = LIMITS[where]

    def make(output):
        limit = allowed
        data = pattern(5 * SMALL, seed=9)
        earlier = not writes_reach_the_limit(os.path.dirname(output.path), limit)
        result = output.run(["-f", "x", "-s", str(SMALL)], data,
                            preexec_fn=limit_file_size(limit))
        return data, result, past_the_limit(output, where != "body",
                                            failure(failed, errno.EFBIG), whole, came, SMALL,
                                            earlier=earlier)
    return make


def past_the_limit(output, outside_body, said, whole, came, chunk, **left):
    """What a file left that can take nothing more, the run having failed
    with the line said, or been stopped where said is empty: where it stands
    outside a body, one that refuses the cut has a head promise more than it
    holds, or, appending, is left as it is and the message says so; over a
    longer file the last body runs on into the old bytes."""
    stranded = outside_body and output.kind == "append-only"
    runs_on = output.kind == "over" or (outside_body and output.kind in ("uncut", "fuse"))
    return Left(1 if said else -signal.SIGTERM,
                not_left_unfinished(said) if stranded else said, whole,
                None if runs_on else came, chunk, stranded=stranded, **left)


def head_rewritten_then_too_large(output):
    """Into a file, a whole chunk's head goes out ahead and is written again
    for the 100 bytes the input held; the end marker then meets the file
    size limit at the end of that entry. The ledger knows the entry for the
    shorter one it turned out to be, and the archive stands at its end, not
    512 bytes on: the file is cut back into its body."""
    limit = len(output.old) * (output.kind == "append") + 2 * BLOCK
    data = pattern(100, seed=31)
    result = output.run(["-f", "x", "-s", str(CHUNK)], data, preexec_fn=limit_file_size(limit))
    return data, result, past_the_limit(output, True, failure(END_FAILED, errno.EFBIG), 0,
                                        99, CHUNK)


def stopped_at_the_limit(output):
    """A stop at an entry boundary, where the output has reached its file
    size limit: the promise head that would follow is refused, and the end
    is planned again, as for a file that can take nothing more."""
    if SANITIZERS:
        raise unittest.SkipTest("the sanitizer runtime must be loaded first")
    at = 2 * SMALL_ENTRY
    limit = len(output.old) * (output.kind == "append") + at
    if not writes_reach_the_limit(os.path.dirname(output.path), limit):
        raise unittest.SkipTest("where a write that crosses the limit is refused whole, the "
                                "run fails at the limit before the stop comes")
    data = pattern(5 * SMALL, seed=33)
    result = output.run(["-f", "x", "-s", str(SMALL)], data, preload=STOP_AT,
                        env=dict(os.environ, STOP_AT=str(at)), preexec_fn=limit_file_size(limit))
    return data, result, past_the_limit(output, True, b"", 1, SMALL - 1, SMALL)


def first_head_cut(limit, refused_whole=False):
    """A file over a longer one that reaches its size limit inside the first
    head: the head is written again as far as the limit lets it, its size
    and checksum first, so that the old bytes behind it are never read as
    the archive's. Where the file system refuses a write that crosses the
    limit whole, as ZFS does (refused_whole has a library refuse so here),
    nothing goes until the first call and a whole head are refused, and then
    the head's fields through its checksum: over an older head of this
    program's they make a whole head that promises more than the file
    holds. Either way the old bytes from where the new ones end are kept."""
    def make(output):
        data = pattern(5 * SMALL, seed=10)
        result = output.run(["-f", "x", "-s", str(SMALL)], data,
                            preexec_fn=limit_file_size(limit),
                            preload=WHOLE_WRITES_ONLY if refused_whole else None)
        cut_at_limit = not refused_whole and writes_reach_the_limit(
            os.path.dirname(output.path), limit)
        new = limit if cut_at_limit else CHECKSUM_END
        output.test.assertEqual(output.archive()[new:], output.old[new:])
        return data, result, Left(1, failure(HEADER_FAILED, errno.EFBIG), 0, None, SMALL)
    return make


def disk_full(at_boundary):
    """A small file system that fills: with 512-byte chunks the file fills
    it at an entry boundary and is cut back into its last entry; with larger
    ones a body is cut short."""
    def make(output):
        chunk = 512 if at_boundary else 300000
        data = pattern(3 * MiB, seed=11)
        with small_file_system() as mount:
            path = os.path.join(mount, "archive.tar")
            with open(path, "ab" if output.kind == "append" else "wb") as target:
                result = run(["-f", "x", "-s", str(chunk)], data, stdout=target)
            left_there = read_file(path)
        # What the run left, kept where the output's checks look.
        with open(output.path, "wb") as kept:
            kept.write(left_there)
        result.stdout = output.archive()
        room = MiB
        if at_boundary:
            return data, result, Left(1, failure(HEADER_FAILED, errno.ENOSPC),
                                      room // 1024 - 1, chunk - 1, chunk)
        body = room - 3 * (BLOCK + chunk + (-chunk % BLOCK)) - BLOCK
        return data, result, Left(1, failure(BODY_FAILED, errno.ENOSPC), 3, body, chunk)
    return make


def device_full(output):
    """A device that fills exactly at an entry boundary: the head of its
    last entry is written again to promise more than the device holds."""
    data = pattern(6 * 10**6, seed=13)
    result = output.run(["-f", "x", "-s", "512"], data)
    return data, result, Left(1, failure(HEADER_FAILED, errno.ENOSPC),
                              4 * MiB // 1024 - 1, None, 512, tail_kept=False)


def close_fails(output):
    """The output's last word, its close, fails as NFS reports a write that
    failed late: the end marker is out, and still the archive is left
    unfinished, through a descriptor kept for it."""
    if SANITIZERS:
        raise unittest.SkipTest("the sanitizer runtime must be loaded first")
    data = pattern(250000, seed=15)
    result = output.run(["-f", "x", "-s", "100000"], data, preload=FAILING_CLOSE,
                        env=dict(os.environ, FAIL_CLOSE_ERRNO=str(errno.EIO)))
    return data, result, past_the_limit(output, True, failure(END_FAILED, errno.EIO), 2,
                                        49999 if output_ends(output) else None, 100000)


def producer_fails(how):
    """A producer that ends with a status other than 0, or by a signal,
    after two whole chunks."""
    def make(output):
        data = pattern(2 * CHUNK, seed=17)
        dump = os.path.join(scratch_directory(output.test), "dump")
        with open(dump, "wb") as f:
            f.write(data)
        result = output.run(["-f", "x", "-s", str(CHUNK), "--", "sh", "-c",
                             'cat "$0"; ' + how, dump])
        said = message("sh exited with status 3.") if how == "exit 3" else \
            message("sh was killed by signal 9 (%s)." % signal.strsignal(9))
        return data, result, Left(1, said, 2, 0 if output_ends(output) else None,
                                  as_seen=True)
    return make


@contextlib.contextmanager
def small_file_system():
    """A tmpfs of 1 MiB of its own; skipped without the root and the mount
    that make one, and off Linux: the lengths expected follow Linux's tmpfs,
    which counts the file's pages against the size, and mount -t tmpfs -o
    size=1m is Linux's way to make one."""
    if not sys.platform.startswith("linux"):
        raise unittest.SkipTest("the lengths expected are those a full 1 MiB tmpfs leaves on "
                                "Linux, made with Linux's mount -t tmpfs")
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise unittest.SkipTest("mounting a small tmpfs needs root and mount")
    point = tempfile.mkdtemp(prefix="psb-small-")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point],
                          capture_output=True, text=True, timeout=TIMEOUT)
    try:
        if made.returncode != 0:
            raise unittest.SkipTest("mount: " + made.stderr.strip())
        yield point
    finally:
        if made.returncode == 0:
            subprocess.run(["umount", point], timeout=TIMEOUT)
        os.rmdir(point)


EVERY = ("pipe", "socket", "file", "append", "over", "device")
FILES = ("file", "append", "over")
# Files that refuse to be cut back: through a library that fails ftruncate,
# on the tests' FUSE file system, and append-only.
UNCUT = ("uncut", "fuse", "append-only")

# Each row: what fails, then the outputs it fails through. The signals that
# end a run in the default way all stop it as SIGTERM does.
FAILURES = [
    ("SIGTERM between entries", stopped_by(signal.SIGTERM), EVERY + UNCUT),
    ("SIGTERM inside a body", stopped_by(signal.SIGTERM, True), ("pipe", "file")),
    ("a read error on a boundary", read_error(False), EVERY),
    ("a read error inside a chunk", read_error(True), ("pipe", "file")),
    ("EFBIG on a boundary", too_large("boundary"), FILES + UNCUT),
    ("EFBIG one byte short of the first head", first_head_cut(511), ("over",)),
    ("EFBIG one byte short of the first head, refused whole", first_head_cut(511, True),
     ("over",)),
    ("EFBIG inside a body", too_large("body"), FILES + UNCUT),
    ("EFBIG inside the end marker", too_large("end marker"), FILES + UNCUT),
    ("EFBIG at the end of a head written again", head_rewritten_then_too_large,
     FILES + UNCUT),
    ("SIGTERM on a boundary at the file size limit", stopped_at_the_limit, FILES + UNCUT),
    ("ENOSPC at a header", disk_full(True), ("file", "append")),
    ("ENOSPC inside a body", disk_full(False), ("file",)),
    ("a device full on a boundary", device_full, ("device",)),
    ("a failed close", close_fails, FILES + UNCUT),
    ("a producer that fails", producer_fails("exit 3"), ("pipe", "file", "over")),
    ("a producer that is killed", producer_fails("kill -9 $$"), ("pipe", "socket")),
] + [("%s between entries" % signal.Signals(number).name, stopped_by(number), ("pipe", "file"))
     for number in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR2,
                    signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF)] + [
    ("SIGRTMIN+3 between entries", stopped_by(signal.SIGRTMIN + 3), ("pipe",)),
    ("SIGINT inside a body", stopped_by(signal.SIGINT, True), ("pipe", "file")),
]


class FailedRuns(unittest.TestCase):
    def test_every_failure_ends_inside_an_entry(self):
        for name, make, outputs in FAILURES:
            for kind in outputs:
                with self.subTest(name, output=kind):
                    output = Output(self, kind)
                    data, result, left = make(output)
                    self.check_left(output, data, result, left)

    def check_left(self, output, data, result, left):
        if left.stranded:
            # What the message says holds: a reader takes the file.
            self.assertEqual((result.status, result.stderr), (left.status, left.stderr))
            self.assertNotEqual(readers_that_take(output.archive()), [])
            return
        if left.earlier:
            self.assertEqual(result.status, left.status)
            self.assertIn(result.stderr, [failure(text, errno.EFBIG) for text in OUTPUT_FAILURES])
        else:
            self.assertEqual((result.status, result.stderr), (left.status, left.stderr))
        entries, open_entry = parse_unfinished(result.stdout)
        chunk = left.chunk
        whole = len(entries) if left.earlier or left.as_seen else left.whole
        self.assertLessEqual(whole, left.whole)
        self.assertEqual([e.body for e in entries],
                         [data[n * chunk:(n + 1) * chunk] for n in range(whole)])
        self.assertEqual(open_entry.name, b"x.%05d" % (whole + 1))
        start = whole * chunk
        if left.came is not None:
            came = len(open_entry.body) if left.earlier or left.as_seen else left.came
            self.assertEqual(open_entry.body, data[start:start + came])
        output.check_kept(left.tail_kept)
        self.assertEqual(readers_that_take(output.archive()), [])


# The writes to descriptor 1 stop at byte STOP_AT of the output, and the
# program is sent SIGTERM there: a stop that comes between any two bytes.
STOP_AT = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

static unsigned long long written;
static int stopped;

/* The parts of a write that end at STOP_AT, or all of them. */
static int clip(const struct iovec *iov, int count, struct iovec *out)
{
	unsigned long long left = strtoull(getenv("STOP_AT"), 0, 10) - written;
	int n = 0;

	for (; n < count && n < 1024; n++) {
		out[n] = iov[n];
		if (!stopped && out[n].iov_len >= left) {
			out[n].iov_len = left;
			return n + 1;
		}
		left -= out[n].iov_len;
	}
	return n;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
	static ssize_t (*real)(int, const struct iovec *, int);
	struct iovec clipped[1024];
	ssize_t done;

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
	if (fd != 1)
		return real(fd, iov, count);
	done = real(fd, clipped, clip(iov, count, clipped));
	if (done > 0)
		written += done;
	if (!stopped && written == strtoull(getenv("STOP_AT"), 0, 10)) {
		stopped = 1;
		kill(getpid(), SIGTERM);
	}
	return done;
}
"""


class StoppedAtEveryByte(unittest.TestCase):
    """A stop that comes anywhere in an entry: the rest of an open head is
    written from where it stopped, a body stays cut short, and a fill is
    completed and followed by one more head, so that the output always
    ends inside a body. Three entries of 1000 bytes: heads at 0, 1536 and
    3072, bodies 512 bytes after them, fills of 24 bytes."""

    def setUp(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")

    def test_archive_ends_inside_a_body_whatever_the_byte(self):
        data = pattern(3 * SMALL, seed=19)
        cases = [
            # the byte the stop comes at, the whole entries before the
            # open one, the bytes of the open one's body that came
            (1, 0, 0),
            (100, 0, 0),
            (511, 0, 0),
            (512, 0, 0),
            (1000, 0, 488),
            (1511, 0, 999),
            (1512, 1, 0),
            (1530, 1, 0),
            (1536, 1, 0),
            (1600, 1, 0),
            (2048, 1, 0),
            (2100, 1, 52),
            (3100, 2, 0),
        ]
        for stop_at, whole, came in cases:
            for stdout in ("pipe", "file"):
                with self.subTest(stop_at=stop_at, stdout=stdout):
                    result = run(["-f", "x", "-s", str(SMALL)], data, stdout=stdout,
                                 preload=STOP_AT, env=dict(os.environ, STOP_AT=str(stop_at)))
                    self.assertEqual((result.status, result.stderr), (-signal.SIGTERM, b""))
                    entries, open_entry = parse_unfinished(result.stdout)
                    self.assertEqual([e.body for e in entries],
                                     [data[n * SMALL:(n + 1) * SMALL] for n in range(whole)])
                    self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                                     (b"x.%05d" % (whole + 1), SMALL,
                                      data[whole * SMALL:whole * SMALL + came]))
                    self.assertEqual(readers_that_take(result.stdout), [])


    def test_stop_inside_the_first_head_of_a_later_write(self):
        # Two chunks go out in one write, and the third in the next, as the
        # input gives them: a stop 100 bytes into the third head has the
        # rest of that head written, the one the later write formed, not
        # one of the write before.
        data = pattern(3 * SMALL, seed=20)
        path = os.path.join(scratch_directory(self), "out.tar")

        def feed(stream):
            stream.write(data[:2 * SMALL])
            stream.flush()
            deadline = time.monotonic() + 10
            while os.path.getsize(path) < 2 * SMALL_ENTRY:
                if time.monotonic() > deadline:
                    raise AssertionError("the first two entries never came")
                time.sleep(0.005)
            stream.write(data[2 * SMALL:])
            stream.close()
        with open(path, "wb") as out:
            result = run(["-f", "x", "-s", str(SMALL)], stdout=out, feed=feed, preload=STOP_AT,
                         env=dict(os.environ, STOP_AT=str(2 * SMALL_ENTRY + 100)))
        archive = read_file(path)
        self.assertEqual((result.status, result.stderr), (-signal.SIGTERM, b""))
        entries, open_entry = parse_unfinished(archive)
        self.assertEqual([e.body for e in entries], [data[:SMALL], data[SMALL:2 * SMALL]])
        self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                         (b"x.00003", SMALL, b""))
        self.assertEqual(readers_that_take(archive), [])


class FurtherStops(unittest.TestCase):
    """A stop that comes while the archive is being left unfinished waits
    for it, however long the output takes, then ends the run at once: the
    archive is never left at a boundary by a second signal, or a burst."""

    def test_second_stops_wait_for_the_output(self):
        for stops in (2, 20):
            with self.subTest(stops=stops):
                data = pattern(2 * CHUNK, seed=21)
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                output = open(read_end, "rb", buffering=0, closefd=False)
                program = start(["-f", "x", "-s", str(CHUNK)], feed=write_and_hold(data),
                                stdout=write_end)
                early = read_exactly(output, 2 * ENTRY, TIMEOUT)
                # Nobody reads, and the pipe is full: the head that leaves
                # the archive unfinished must wait for room.
                filler = fill_pipe(write_end, 4096)
                os.close(write_end)
                program.send_signal(signal.SIGTERM)
                for _ in range(stops - 1):
                    time.sleep(0.3 / stops)
                    program.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                self.assertFalse(program.ended)
                rest = read_to_end(output, TIMEOUT)
                result = program.finish()
                self.assertEqual(result.status, -signal.SIGTERM)
                self.assertEqual(rest[:filler], b"x" * filler)
                archive = early + rest[filler:]
                entries, open_entry = parse_unfinished(archive)
                self.assertEqual([e.body for e in entries], [data[:CHUNK], data[CHUNK:]])
                self.assertEqual((open_entry.name, open_entry.body), (b"x.00003", b""))
                self.assertEqual(readers_that_take(archive), [])

    def test_reader_gone_during_the_early_end(self):
        # The write of the last words meets a reader that has gone: it
        # fails, unsaid, and the run ends with the failure it had, not by
        # SIGPIPE.
        data = pattern(2 * CHUNK, seed=23)
        reads = hung_up_terminal_fails()
        master, slave = pty.openpty()
        tty.setraw(slave)
        read_end, write_end = os.pipe()

        def feed():
            # The terminal takes little at a time: it is written while the
            # output is read.
            writer = start_thread(os.write, slave, data)
            read_exactly(open(read_end, "rb", buffering=0, closefd=False), 2 * ENTRY, TIMEOUT)
            # The output's reader goes, then the input fails.
            os.close(read_end)
            writer.join(TIMEOUT, "the terminal's writer")
            os.close(slave)
        try:
            result = run(["-f", "x", "-s", str(CHUNK)], stdin=master, stdout=write_end,
                         feed=feed, **reads)
        finally:
            os.close(master)
            os.close(write_end)
        self.assertEqual((result.status, result.stderr), (1, failure(READ_FAILED, errno.EIO)))


# SIGTERM comes at a chosen moment: STOP_AT_END, as a read of descriptor 0
# finds the end of the input; STOP_BEFORE, just before the first read of
# descriptor 0 or write of descriptor 1 that will wait, or the first
# waitpid, after the program last looked for signals, so that the call
# would wait with the stop unanswered.
STOP_AT_A_MOMENT = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int stopped_before;

/* The stop, and in STOP_TIME_FILE the moment it was sent. */
static void stop_if(const char *name)
{
	const char *before = getenv("STOP_BEFORE");
	const char *time_file = getenv("STOP_TIME_FILE");
	struct timespec now;
	FILE *told;

	if (!before || strcmp(before, name) != 0 || stopped_before++)
		return;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (time_file && (told = fopen(time_file, "w"))) {
		fprintf(told, "%lld.%09ld\\n", (long long)now.tv_sec, now.tv_nsec);
		fclose(told);
	}
	kill(getpid(), SIGTERM);
}

ssize_t read(int fd, void *into, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	static int stopped;
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	if (fd == 0) {
		struct pollfd input = {0, POLLIN, 0};

		if (poll(&input, 1, 0) == 0)
			stop_if("read");
	}
	got = real(fd, into, count);
	if (fd == 0 && got == 0 && count > 0 && getenv("STOP_AT_END") && !stopped++)
		kill(getpid(), SIGTERM);
	return got;
}

/* What the output pipe takes now without waiting. */
static long room_in_output(void)
{
	int room = 0;
#ifdef F_GETPIPE_SZ
	int queued = 0;
	const int size = fcntl(1, F_GETPIPE_SZ);

	if (size > 0 && ioctl(1, FIONREAD, &queued) == 0)
		room = size - queued;
#elif defined(FIONSPACE)
	ioctl(1, FIONSPACE, &room);
#endif
	return room;
}

static long length_of(const struct iovec *parts, int count)
{
	long length = 0;

	for (int n = 0; n < count; n++)
		length += (long)parts[n].iov_len;
	return length;
}

ssize_t writev(int fd, const struct iovec *parts, int count)
{
	static ssize_t (*real)(int, const struct iovec *, int);

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
	if (fd == 1 && room_in_output() < length_of(parts, count))
		stop_if("writev");
	return real(fd, parts, count);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
	static pid_t (*real)(pid_t, int *, int);

	if (real == 0)
		real = (pid_t (*)(pid_t, int *, int))dlsym(RTLD_NEXT, "waitpid");
	stop_if("waitpid");
	return real(pid, status, options);
}
"""


class StopsAtAwkwardMoments(unittest.TestCase):
    def setUp(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")

    def test_stop_as_the_input_ends_inside_a_head_written_ahead(self):
        # Into a file a whole chunk's head goes out ahead, and is written
        # again when the input ends inside the chunk: a stop that comes
        # then leaves the head out as it was, its body cut short.
        chunk = MiB
        for length in (chunk - 600, chunk - 1000, chunk - 100, 2 * chunk - 600):
            with self.subTest(length=length):
                data = pattern(length, seed=length % 251)
                result = run(["-f", "x", "-s", str(chunk)], data, stdout="file",
                             preload=STOP_AT_A_MOMENT, env=dict(os.environ, STOP_AT_END="1"))
                self.assertEqual(result.status, -signal.SIGTERM)
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries], [data[:chunk]] * (length > chunk))
                self.assertEqual(open_entry.size, chunk)
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_stop_just_before_a_call_that_waits(self):
        # The stop comes after the program last looked for signals: a read
        # of a silent input, a write to an output nobody reads, inside the
        # first body, or the wait for a producer that has closed its output
        # and sleeps. It is answered at once all the same, and the signal
        # that interrupts the call asks for no status line.
        dump = os.path.join(scratch_directory(self), "dump")
        with open(dump, "wb") as f:
            f.write(pattern(150000, seed=29))
        cases = [
            ("read", ["-f", "x", "-s", "100000"], write_and_hold(pattern(150000, seed=29)), None),
            ("writev", ["-f", "x", "-s", str(4 * MiB)],
             lambda stream: write_ignoring_pipe(stream, pattern(5 * MiB, seed=30)), False),
            ("waitpid", ["-f", "x", "-s", "100000", "--", "sh", "-c",
                         'cat "$0"; exec >&- 2>&-; sleep 20', dump], None, None),
        ]
        told = os.path.join(scratch_directory(self), "stopped at")
        for call, args, feed, drain in cases:
            with self.subTest(call=call):
                program = start(args, feed=feed, drain=drain, preload=STOP_AT_A_MOMENT,
                                env=dict(os.environ, STOP_BEFORE=call, STOP_TIME_FILE=told))
                status = program.wait(15)
                # time.monotonic is CLOCK_MONOTONIC, as the library reads it.
                self.assertLess(time.monotonic() - float(read_file(told)), 0.05)
                result = program.finish()
                self.assertEqual((status, result.stderr), (-signal.SIGTERM, b""))
                self.assertEqual(readers_that_take(result.stdout), [])


class EmptyInput(unittest.TestCase):
    """An empty input writes nothing, but over the bytes of a longer file or
    a device, which may hold an older archive that every reader would take
    for this run's: there one head whose body never follows."""

    def test_nothing_written_unless_old_bytes_are_there(self):
        for kind in ("pipe", "file", "append", "over", "device"):
            with self.subTest(output=kind):
                output = Output(self, kind)
                result = output.run(["-f", "x", "-s", "1000"], b"")
                self.assertEqual((result.status, result.stderr),
                                 (1, message("nothing to archive - empty stdin.")))
                if kind in ("over", "device"):
                    self.assertEqual(readers_that_take(output.archive()), [])
                    self.assertEqual(output.archive()[BLOCK:], output.old[BLOCK:])
                else:
                    self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
