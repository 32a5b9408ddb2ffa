"""Regular files and pipes at either end: the same archive whichever they
are, offsets where the shell left them, appending outputs, inputs that
shrink, grow or say nothing of their size, one file at both ends, pipe
widths, and memory that does not follow the chunk size."""

import errno
import os
import re
import resource
import select
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

from freebsd_tools import md_disk, read_disk
from helpers import (BLOCK, DISK_OUTPUT, EMPTY_INPUT, END_MARKER, EXTRA_CALLS, FREEBSD, MiB,
                     READ_FAILED, REFUSED_PIPE_RESIZE, SAME_FILE, PreloadedCase, SANITIZERS,
                     TIMEOUT, archive_length, bodies, check_header, chunk_sizes, failure,
                     limit_file_size, message, parse_archive, parse_unfinished, pattern,
                     pipe_width, read_exactly, read_file, readers_that_take, run, loop_device,
                     scratch_directory, set_pipe_width, start, terminal_that_hangs_up,
                     without_times)

APPEND_ONTO_BYTES = message(
    "refusing to append the archive to a file that holds bytes: no reader would see it.")

# The kernel copies from a file into a pipe: Linux's sendfile does,
# FreeBSD's takes only a socket as its output (kern_sendfile,
# sys/kern/kern_sendfile.c: ENOTSOCK).
KERNEL_COPY_INTO_PIPE = EXTRA_CALLS and sys.platform.startswith("linux")

# Each row: chunk size, input length. Between two files the writes end on
# the output's megabytes: chunks of 300000 put several entries in one of
# them, the second head of MiB - 1024 ends on one, and entries of MiB - 512
# fill them exactly.
SIZES = [
    (1000, 3000),
    (512, 1536),
    (1000000, 1),
    (1 << 30, 300000),
    (3 * MiB + 1, 10 * MiB),
    (1, 3000),
    (300000, 2 * MiB + 3),
    (MiB - 1024, 5 * MiB),
    (MiB - 512, 3 * MiB + 7),
    (16384, 3 * MiB + 100),
    (65636, 2 * MiB + 9),
]
KINDS = ("pipe", "file")


class EveryPairOfEnds(unittest.TestCase):
    def test_same_archive_whatever_the_ends(self):
        for chunk, length in SIZES:
            with self.subTest(chunk=chunk, length=length):
                data = pattern(length, seed=chunk % 97)
                archives = {}
                for stdin in KINDS:
                    for stdout in KINDS:
                        result = run(["-f", "e", "-s", str(chunk)], data, stdin=stdin,
                                     stdout=stdout)
                        self.assertEqual((result.status, result.stderr), (0, b""))
                        archives[stdin, stdout] = result.stdout
                through_pipes = archives["pipe", "pipe"]
                entries = parse_archive(through_pipes)
                self.assertEqual(b"".join(e.body for e in entries), data)
                self.assertEqual(len(through_pipes),
                                 archive_length([len(e.body) for e in entries]))
                for ends, out in archives.items():
                    parse_archive(out)
                    self.assertEqual(without_times(out), without_times(through_pipes), ends)

    def test_every_way_runs_on_a_small_stack(self):
        # As cat does under ulimit -s 64: no large buffer lives on the stack.
        if SANITIZERS:
            self.skipTest("a sanitizer's runtime needs a larger stack of its own")
        data = pattern(3 * MiB + 5, seed=6)
        small_stack = lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 16, 1 << 16))
        for chunk in (MiB, 1000):
            for stdin in KINDS:
                for stdout in KINDS:
                    with self.subTest(chunk=chunk, stdin=stdin, stdout=stdout):
                        result = run(["-f", "e", "-s", str(chunk)], data, stdin=stdin,
                                     stdout=stdout, preexec_fn=small_stack)
                        self.assertEqual((result.status, result.stderr), (0, b""))
                        self.assertEqual(bodies(result.stdout), data)

    def test_empty_input_writes_nothing_at_every_end(self):
        for stdin in KINDS:
            for stdout in KINDS:
                result = run(["-f", "e", "-s", "10"], b"", stdin=stdin, stdout=stdout)
                self.assertEqual((result.status, result.stderr, result.stdout),
                                 (1, message("nothing to archive - empty stdin."), b""))


class Offsets(unittest.TestCase):
    """The shell may hand over the input anywhere in its file; both
    descriptors are left just past what was read and written, as read and
    write would."""

    def setUp(self):
        tmp = scratch_directory(self)
        self.source = os.path.join(tmp, "input")
        self.target = os.path.join(tmp, "output")
        self.data = pattern(2500100, seed=3)
        with open(self.source, "wb") as f:
            f.write(self.data)

    def run_at_offsets(self, input_is_file, mode):
        open(self.target, "wb").close()
        with open(self.source, "rb") as stdin, open(self.target, mode) as stdout:
            stdin.seek(100)
            stdout.seek(0, os.SEEK_END)
            result = run(["-f", "o", "-s", "1000000"], self.data[100:],
                         stdin=stdin if input_is_file else "pipe", stdout=stdout)
            if not input_is_file:
                self.assertEqual(stdin.tell(), 100)
            written = read_file(self.target)
            self.assertEqual((result.status, result.stderr), (0, b""))
            self.assertEqual(os.lseek(stdout.fileno(), 0, os.SEEK_CUR), len(written))
            if input_is_file:
                self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), len(self.data))
        self.assertEqual(bodies(written), self.data[100:])

    def test_both_descriptors_at_an_offset(self):
        # The output at its start, read-write, over nothing: past its start
        # it is refused (AppendOntoBytes).
        for input_is_file in (False, True):
            with self.subTest(input_is_file=input_is_file):
                self.run_at_offsets(input_is_file, "r+b")

    def test_appending_output(self):
        # With O_APPEND a positioned write would still append, so no header
        # is written ahead to be rewritten. Onto a file that holds bytes it
        # is refused (AppendOntoBytes).
        for input_is_file in (False, True):
            with self.subTest(input_is_file=input_is_file):
                self.run_at_offsets(input_is_file, "ab")


class AppendOntoBytes(unittest.TestCase):
    """>> onto a file that holds bytes puts the archive after them, where
    every reader stops first: the run is refused before it reads or writes
    anything, and the file stays as it was; with 2>&1, silently."""

    def test_refused_and_the_file_left_as_it_was(self):
        directory = scratch_directory(self)
        older = run(["-f", "old", "-s", "1000"], pattern(5000, seed=8)).stdout
        data = pattern(300000, seed=9)
        for held_name, held in (("an older archive", older), ("one byte", b"x"),
                                ("a text", b"backup of monday\n")):
            for errors in ("pipe", "the output"):
                with self.subTest(held=held_name, stderr=errors):
                    path = os.path.join(directory, "out.tar")
                    with open(path, "wb") as f:
                        f.write(held)
                    with open(path, "ab") as out:
                        result = run(["-f", "x", "-s", "1000"], data, stdout=out,
                                     stderr=out if errors == "the output" else "pipe")
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.stderr, APPEND_ONTO_BYTES if errors == "pipe"
                                     else b"")
                    self.assertEqual(read_file(path), held)

    def test_a_second_run_into_the_same_descriptor_is_refused(self):
        # { a; b; } > f, or for ... done > f: the second archive would
        # follow the first's end marker, where every reader stops, and
        # its entries would never be seen. Likewise after any bytes that
        # another command wrote there first.
        path = os.path.join(scratch_directory(self), "two.tar")
        first, second = pattern(10000, seed=21), pattern(300000, seed=22)
        for before in ("a run", "a command"):
            with self.subTest(before=before):
                with open(path, "wb") as out:
                    if before == "a run":
                        self.assertEqual(run(["-f", "a", "-s", "1000"], first,
                                             stdout=out).status, 0)
                    else:
                        out.write(b"dump of monday\n")
                        out.flush()
                    held = read_file(path)
                    result = run(["-f", "b", "-s", "1000"], second, stdout=out)
                self.assertEqual((result.status, result.stderr), (1, APPEND_ONTO_BYTES))
                self.assertEqual(read_file(path), held)


class InputThatFails(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch_directory(self)

    def test_input_file_shrinks_under_a_body(self):
        # The header of an 8 MiB chunk is out, and at most a pipe's worth
        # of its body, when the file is cut to 1 MiB.
        chunk = 8 * MiB
        source = os.path.join(self.tmp, "input")
        data = pattern(chunk + 1000, seed=8)
        with open(source, "wb") as f:
            f.write(data)
        with open(source, "rb") as stdin:
            program = start(["-f", "s", "-s", str(chunk)], stdin=stdin, drain=False)
            select.select([program.stdout], [], [], 30)
            os.truncate(source, MiB)
            result = program.finish()
        out = result.stdout
        # The file ended early: no call failed, so there is no reason to give.
        self.assertEqual((result.status, result.stderr),
                         (1, message("stdin shrank while it was read.")))
        self.assertEqual(check_header(out[:BLOCK])[:2], (b"s.00001", chunk))
        self.assertLessEqual(len(out), BLOCK + MiB)
        self.assertEqual(out[BLOCK:], data[:len(out) - BLOCK])
        listing = subprocess.run(["tar", "-tf", "-"], input=out, capture_output=True,
                                 timeout=TIMEOUT)
        self.assertNotEqual(listing.returncode, 0)

    def test_input_file_that_shrinks_fails_whatever_the_way(self):
        # Cut to a third while the output waits for a reader: in batches
        # (small chunks), a chunk at a time from a file whose size is
        # trusted, and straight from a file into a pipe. However far the
        # reads had come, the file is now shorter than it was seen to be.
        for chunk in (1000, 100000, 3 * MiB):
            with self.subTest(chunk=chunk):
                source = os.path.join(self.tmp, "input")
                data = pattern(6 * MiB, seed=chunk % 251)
                with open(source, "wb") as f:
                    f.write(data)
                with open(source, "rb") as stdin:
                    program = start(["-f", "s", "-s", str(chunk)], stdin=stdin, drain=False)
                    select.select([program.stdout], [], [], 30)
                    time.sleep(0.2)
                    os.truncate(source, 2 * MiB)
                    result = program.finish()
                self.assertEqual((result.status, result.stderr),
                                 (1, message("stdin shrank while it was read.")))
                entries, _ = parse_unfinished(result.stdout)
                self.assertEqual(b"".join(e.body for e in entries),
                                 data[:len(entries) * chunk])
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_output_over_a_longer_file_loses_none_of_its_old_bytes(self):
        # Opened read-write over a longer file (1<>f), the output is written
        # as a pipe is: nothing past what the program wrote is cut off, after
        # a read error as after a whole run.
        old = pattern(2000000, seed=77)
        chunk = 200000
        for hang_up in (True, False):
            with self.subTest(hang_up=hang_up):
                data = pattern(3 * chunk + 1000, seed=78)
                target = os.path.join(self.tmp, "longer")
                with open(target, "wb") as f:
                    f.write(old)
                with open(target, "r+b") as stdout:
                    if hang_up:
                        terminal, feed, reads = terminal_that_hangs_up(data)
                        result = run(["-f", "x", "-s", str(chunk)], stdin=terminal, feed=feed,
                                     stdout=stdout, **reads)
                        os.close(terminal)
                    else:
                        result = run(["-f", "x", "-s", str(chunk)], data, stdout=stdout)
                    offset = os.lseek(stdout.fileno(), 0, os.SEEK_CUR)
                written = read_file(target)
                self.assertEqual(len(written), len(old))
                if not hang_up:
                    archive_end = archive_length([chunk] * 3 + [1000])
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    self.assertEqual(offset, archive_end)
                    self.assertEqual(written[archive_end:], old[archive_end:])
                    self.assertEqual(bodies(written[:archive_end]), data)
                    continue
                # Three whole entries, then a head that promises more than the
                # old bytes past it, so that a reader runs out of file inside
                # that entry rather than take the old bytes for more of it.
                archive_end = archive_length([chunk] * 3) - len(END_MARKER)
                self.assertEqual((result.status, result.stderr),
                                 (1, failure(READ_FAILED, errno.EIO)))
                self.assertEqual(offset, archive_end + BLOCK)
                self.assertEqual(written[archive_end + BLOCK:], old[archive_end + BLOCK:])
                entries, open_entry = parse_unfinished(written)
                self.assertEqual(b"".join(e.body for e in entries), data[:3 * chunk])
                self.assertEqual(open_entry.name, b"x.00004")
                self.assertGreater(open_entry.size, len(written) - archive_end - BLOCK)
                self.assertEqual(readers_that_take(written), [])

    def test_files_whose_size_says_nothing_are_read_as_streams(self):
        # /proc gives a size of 0 and /sys one of a page, whatever they hold:
        # in batches, and from a file into a pipe and into a file, which
        # find out by reading that the size cannot be trusted.
        paths = [p for p in ("/proc/self/cmdline", "/sys/devices/system/cpu/online")
                 if os.path.exists(p)]
        if not paths:
            self.skipTest("no /proc or /sys here")
        for path in paths:
            for chunk in ("5", "1M"):
                for stdout in KINDS:
                    with self.subTest(path=path, chunk=chunk, stdout=stdout), \
                            open(path, "rb") as stdin:
                        expected = read_file(path)
                        result = run(["-f", "p", "-s", chunk], stdin=stdin, stdout=stdout)
                        self.assertEqual((result.status, result.stderr), (0, b""))
                        self.assertEqual(bodies(result.stdout), expected)


class InputThatGrows(unittest.TestCase):
    def test_file_that_grows_during_its_last_chunk_is_read_to_its_end(self):
        # The output pipe is not read until the file has grown, so the
        # growth comes while the program copies what was its last chunk.
        source = os.path.join(scratch_directory(self), "input")
        data = pattern(8000000, seed=21)
        with open(source, "wb") as f:
            f.write(data)
        with open(source, "rb") as stdin:
            program = start(["-f", "g", "-s", "100000000"], stdin=stdin, drain=False)
            early = read_exactly(program.stdout, BLOCK, 30)
            more = pattern(4000000, seed=22)
            with open(source, "ab") as f:
                f.write(more)
            result = program.finish()
        self.assertEqual((result.status, result.stderr), (0, b""))
        entries = parse_archive(early + result.stdout)
        self.assertEqual(b"".join(e.body for e in entries), data + more)
        # The bytes that came after the last chunk's header make an entry of
        # their own.
        self.assertEqual([len(e.body) for e in entries], [8000000, 4000000])


class OneFileAtBothEnds(unittest.TestCase):
    def test_refused_before_anything_is_read_or_written(self):
        path = os.path.join(scratch_directory(self), "f")
        with open(path, "wb") as f:
            f.write(pattern(5000))
        # As the shell opens < f >> f, and <> f >&0.
        for ends in ("appending", "one descriptor"):
            with self.subTest(ends=ends):
                with open(path, "rb") as reading, open(path, "ab") as appending, \
                        open(path, "r+b") as both:
                    stdin, stdout = (reading, appending) if ends == "appending" else (both, both)
                    # Without the refusal the first would grow the file
                    # until the disk is full: the limit stops it first.
                    result = run(["-f", "x", "-s", "1000"], stdin=stdin, stdout=stdout,
                                 preexec_fn=limit_file_size(MiB))
                self.assertEqual((result.status, result.stderr), (1, SAME_FILE))
                self.assertEqual(read_file(path), pattern(5000))

    def test_one_device_at_both_ends_is_refused(self):
        # Read and written through one descriptor, or through two nodes of
        # the same device.
        if FREEBSD:
            self.check_one_disk_at_both_ends()
            return
        device = loop_device(self, pattern(4 * MiB, seed=3))
        tmp = scratch_directory(self)
        other = os.path.join(tmp, "other-node")
        os.mknod(other, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
        for name, reading, writing in (("one descriptor", device, None),
                                       ("two nodes of a block device", device, other)):
            with self.subTest(name):
                with open(reading, "r+b") as both, open(writing or reading, "r+b") as second:
                    result = run(["-f", "x", "-s", "1000"], stdin=both,
                                 stdout=second if writing else both)
                self.assertEqual((result.status, result.stderr), (1, SAME_FILE))
        with open(device, "rb") as f:
            self.assertEqual(f.read(4 * MiB), pattern(4 * MiB, seed=3))

    def check_one_disk_at_both_ends(self):
        # FreeBSD has no block devices and makes no device nodes outside
        # devfs; a disk at both ends, through one descriptor or two, is
        # refused first as an output that takes only whole sectors.
        for sector in (512, 4096):
            data = pattern(4 * MiB, seed=sector % 251)
            device = md_disk(self, data, sector)
            for name, descriptors in (("one descriptor", 1), ("two descriptors", 2)):
                with self.subTest(name, sector=sector):
                    with open(device, "r+b") as both, open(device, "r+b") as second:
                        result = run(["-f", "x", "-s", "1000"], stdin=both,
                                     stdout=second if descriptors == 2 else both)
                    self.assertEqual((result.status, result.stderr), (1, DISK_OUTPUT))
            self.assertEqual(read_disk(device, len(data)), data)

    def test_devices_that_store_nothing_are_two_ends(self):
        # /dev/null at both ends, as cron and systemd jobs start: an empty
        # input, not one file; /dev/zero at both, one node of a device
        # that keeps nothing written to it, reads on until a stop.
        with open("/dev/null", "r+b") as null:
            result = run(["-f", "x", "-s", "1000"], stdin=null, stdout=null)
        self.assertEqual((result.status, result.stderr), (1, EMPTY_INPUT))
        with open("/dev/zero", "rb") as zeros, open("/dev/zero", "wb") as sink:
            program = start(["-f", "x", "-s", "1M"], stdin=zeros, stdout=sink)
            time.sleep(0.3)
            self.assertFalse(program.ended)
            program.send_signal(signal.SIGTERM)
            self.assertEqual(program.finish().status, -signal.SIGTERM)

    def test_producer_reads_what_the_program_does_not(self):
        # In the producer form the program never reads its standard input,
        # which is the producer's: /dev/null, or the output file itself.
        with open("/dev/null", "r+b") as null:
            result = run(["-f", "x", "-s", "1000", "--", "echo", "hi"], stdin=null, stdout=null)
        self.assertEqual((result.status, result.stderr), (0, b""))
        path = os.path.join(scratch_directory(self), "out.tar")
        with open(path, "wb") as out, open(path, "rb") as same:
            result = run(["-f", "x", "-s", "1000", "--", "echo", "hi"], stdin=same, stdout=out)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(bodies(read_file(path)), b"hi\n")

    def test_one_pipe_at_both_ends_is_refused(self):
        # A named pipe opened for both (<>fifo >&0), and the two ends of one
        # pipe: what is written would be read back for ever.
        fifo = os.path.join(scratch_directory(self), "fifo")
        os.mkfifo(fifo)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        os.write(write_end, b"abc")
        both = os.open(fifo, os.O_RDWR)
        self.addCleanup(os.close, both)
        os.write(both, b"abc")
        for name, stdin, stdout in (("a named pipe", both, both),
                                    ("the two ends of a pipe", read_end, write_end)):
            with self.subTest(name):
                result = run(["-f", "x", "-s", "1000"], stdin=stdin, stdout=stdout)
                self.assertEqual((result.status, result.stderr), (1, SAME_FILE))

    def test_one_socket_at_both_ends_is_allowed(self):
        # A socket read and written by the same program is not one file.
        ours, theirs = socket.socketpair()
        with ours, theirs:
            program = start(["-f", "x", "-s", "10"], stdin=theirs, stdout=theirs)
            ours.sendall(b"abc")
            ours.shutdown(socket.SHUT_WR)
            ours.settimeout(TIMEOUT)
            out = b""
            while piece := ours.recv(65536):
                out += piece
                if out.endswith(END_MARKER):
                    break
            self.assertEqual(program.finish().status, 0)
        self.assertEqual(parse_archive(out)[0].body, b"abc")


class PipeWidths(unittest.TestCase):
    """A pipe at either end is widened, never narrowed: to 1 MiB for
    batches, to 256 KiB for the way through the buffer. Where the system
    refuses, or a build for other systems lacks the call, the run goes on
    with the pipe as it was."""

    def test_pipes_widened_never_narrowed(self):
        data = pattern(3 * MiB + 5, seed=8)
        cases = [
            # chunk size, width before, whether fcntl refuses, the width
            # after: 1 MiB in batches, 256 KiB through the buffer
            (4096, 4096, False, MiB),
            (4096, 64 * 1024, False, MiB),
            (4096, 2 * MiB, False, 2 * MiB),
            (4096, 64 * 1024, True, 64 * 1024),
            (MiB, 64 * 1024, False, 256 * 1024),
            (MiB, 512 * 1024, False, 512 * 1024),
        ]
        for chunk, before, refused, after in cases:
            after = after if EXTRA_CALLS else before
            with self.subTest(chunk=chunk, before=before, refused=refused):
                in_read, in_write = os.pipe()
                out_read, out_write = os.pipe()
                self.addCleanup(os.close, in_read)
                self.addCleanup(os.close, out_read)
                for fd in (in_write, out_read):
                    set_pipe_width(self, fd, before)
                # The read end of the input stays open here to be asked its
                # width; the write end's close ends the input.
                program = start(["-f", "w", "-s", str(chunk)], stdin=in_read, stdout=out_write,
                                preload=REFUSED_PIPE_RESIZE if refused else None,
                                feed=lambda fd=in_write: write_and_close(fd, data))
                os.close(out_write)
                with open(out_read, "rb", closefd=False) as stream:
                    out = stream.read()
                result = program.finish()
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual([pipe_width(fd) for fd in (in_read, out_read)], [after, after])
                self.assertEqual(bodies(out), data)


# Logs the length of every write asked of descriptor 1, one to a line, in
# the file named by PSB_WRITE_LOG.
LOGGED_WRITES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);

static void note(size_t length)
{
	char line[32];
	int n = snprintf(line, sizeof line, "%zu\n", length);
	int fd = open(getenv("PSB_WRITE_LOG"), O_WRONLY | O_APPEND | O_CREAT, 0600);

	if (fd < 0)
		return;
	(void)!real_write(fd, line, (size_t)n);
	close(fd);
}

static size_t total(const struct iovec *iov, int count)
{
	size_t sum = 0;

	for (int i = 0; i < count; i++)
		sum += iov[i].iov_len;
	return sum;
}

ssize_t write(int fd, const void *buffer, size_t length)
{
	if (real_write == 0)
		real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	if (fd == 1)
		note(length);
	return real_write(fd, buffer, length);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
	static ssize_t (*real)(int, const struct iovec *, int);

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
	if (real_write == 0)
		real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	if (fd == 1)
		note(total(iov, count));
	return real(fd, iov, count);
}
"""


class FileIntoPipeWrites(PreloadedCase):
    """From a regular file into a pipe, where the kernel does not copy into
    a pipe (FreeBSD's sendfile takes only a socket, and a build without the
    calls beyond POSIX), an entry's head goes in one write with the first
    piece of its body, and small chunks go in batches of whole entries: a
    head alone or an entry to a write would cost a slow consumer a wakeup
    each. With Linux's sendfile the head goes alone, ahead of the kernel's
    copy of the body."""

    SOURCE = LOGGED_WRITES

    def writes_on_stdout(self, chunk, data):
        log = os.path.join(scratch_directory(self), "writes")
        result = self.run_preloaded(["-f", "w", "-s", str(chunk)], data, stdin="file",
                                    env=dict(os.environ, PSB_WRITE_LOG=log))
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(bodies(result.stdout), data)
        with open(log) as f:
            return [int(line) for line in f]

    def test_head_goes_with_the_first_piece(self):
        data = pattern(3 * MiB + 5, seed=12)
        writes = self.writes_on_stdout(MiB, data)
        if KERNEL_COPY_INTO_PIPE:
            self.assertEqual(writes[0], BLOCK, writes[:4])
        else:
            self.assertGreater(writes[0], BLOCK, writes[:4])
            self.assertNotIn(BLOCK, writes, "a head went alone")

    def test_small_chunks_go_in_batches(self):
        chunk, length = 64 * 1024, 8 * MiB
        writes = self.writes_on_stdout(chunk, pattern(length, seed=13))
        entries = length // chunk
        if KERNEL_COPY_INTO_PIPE:
            self.assertGreaterEqual(len(writes), entries)
        else:
            # Two calls at most for each 512 KiB, and the end marker.
            self.assertLessEqual(len(writes), 2 * (length // (512 * 1024)) + 1, writes)


class Memory(unittest.TestCase):
    """With a regular file at either end no chunk is held: 1 GiB chunks
    over 256 MiB of input stay small."""

    def test_no_chunk_in_memory_with_a_file_at_either_end(self):
        tmp = scratch_directory(self, need=600 * MiB)
        source = os.path.join(tmp, "input")
        with open(source, "wb") as f:
            for n in range(256):
                f.write(pattern(MiB, seed=n))
        for stdin, stdout in (("file", "pipe"), ("file", "file"), ("pipe", "file")):
            with self.subTest(stdin=stdin, stdout=stdout):
                target = os.path.join(tmp, "output")
                with open(source, "rb") as input_file, open(target, "wb") as output_file:
                    result = run(["-f", "m", "-s", str(1 << 30)], peak=True,
                                 stdin=input_file if stdin == "file" else "pipe",
                                 feed=None if stdin == "file" else copy_from(input_file),
                                 stdout=output_file if stdout == "file" else "pipe",
                                 drain=None if stdout == "file" else copy_to(output_file))
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertLess(result.peak, 64 * MiB, "peak %d MiB" % (result.peak // MiB))
                self.assertEqual(os.path.getsize(target), archive_length([256 * MiB]))
                with open(source, "rb") as data, open(target, "rb") as archive:
                    archive.seek(BLOCK)
                    for _ in range(256):
                        self.assertEqual(archive.read(MiB), data.read(MiB))


def write_and_close(fd, data):
    with open(fd, "wb") as stream:
        stream.write(data)


def copy_from(source):
    """A feed that copies the file source into the program a MiB at a time."""
    def feed(stream):
        while piece := source.read(MiB):
            stream.write(piece)
        stream.close()
    return feed


def copy_to(target):
    """A drain that copies the program's output into the file target."""
    def drain(stream):
        while piece := stream.read1(MiB):
            target.write(piece)
        return b""
    return drain


def readme_dd_options():
    """The options after of= of the dd command the README gives for a disk
    as output."""
    with open(os.path.join(os.environ["PSB_SOURCE_DIR"], "README.md")) as readme:
        return re.search(r"`dd of=\S+ ([^`]+)`", readme.read()).group(1).split()


class DiskThroughDd(unittest.TestCase):
    """A disk as output through dd, as the README says: every write of dd
    whole sectors, and the last block filled with zeros by conv=osync
    (bin/dd/dd.c, dd_close), so the archive reads back from the disk and
    what the disk held past that block stays. GNU dd has no osync, and a
    Linux block device takes writes of any size."""

    def test_archive_onto_disks_of_both_sector_sizes(self):
        if not FREEBSD:
            self.skipTest("FreeBSD's disks take only whole sectors, and its dd has conv=osync")
        options = readme_dd_options()
        self.assertIn("conv=osync", options)
        block = int(re.search(r"\bobs=(\d+)m\b", " ".join(options)).group(1)) * MiB
        data = pattern(2 * MiB + 777, seed=21)
        length = archive_length(chunk_sizes(100000, len(data)))
        padded = length + (-length % block)
        for sector in (512, 4096):
            with self.subTest(sector=sector):
                old = pattern(padded + MiB, seed=sector % 251)
                device = md_disk(self, old, sector)
                dd = subprocess.Popen(["dd", "of=" + device, *options], stdin=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                try:
                    result = run(["-f", "x", "-s", "100000"], data, stdout=dd.stdin)
                finally:
                    dd.stdin.close()
                    said = dd.communicate(timeout=TIMEOUT)[1]
                self.assertEqual((result.status, result.stderr, dd.returncode), (0, b"", 0),
                                 said)
                written = read_disk(device, len(old))
                self.assertEqual(bodies(written[:length]), data)
                self.assertEqual(written[length:padded], bytes(padded - length))
                self.assertEqual(written[padded:], old[padded:])


if __name__ == "__main__":
    unittest.main()
