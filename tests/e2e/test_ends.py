"""Regular files and pipes at either end: the same archive whichever they
are, offsets where the shell left them, appending outputs, inputs that
shrink or fail, one file at both ends, and memory that does not follow the
chunk size."""

import errno
import fcntl
import os
import resource
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

from helpers import (BINARY, BLOCK, END_MARKER, LINUX_CALLS, SANITIZERS, archive_length,
                     check_header, failure, limit_file_size, message, parse_archive,
                     pattern, preload_library, read_exactly, read_file, read_peak,
                     run_until_hang_up,
                     scratch_directory, start, start_measuring_peak, without_times,
                     write_ignoring_pipe)

MiB = 1 << 20
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
SAME_FILE = message("stdin and stdout are the same file.")

# Each row: chunk size, input length.
SIZES = [
    (1000, 3000),
    (512, 1536),
    (1000000, 1),
    (1 << 30, 300000),
    (3 * MiB + 1, 10 * MiB),
    (1, 3000),
]


class Ends:
    """Runs the program with a regular file or a pipe at each end and
    returns its status, standard error and the archive it wrote."""

    def __init__(self, directory):
        self.directory = directory

    def run(self, args, data, input_is_file, output_is_file, preexec_fn=None):
        source = os.path.join(self.directory, "input")
        target = os.path.join(self.directory, "output")
        with open(source, "wb") as f:
            f.write(data)
        with open(source, "rb") as stdin_file, open(target, "wb") as stdout_file:
            proc = subprocess.Popen(
                [BINARY, *args],
                stdin=stdin_file if input_is_file else subprocess.PIPE,
                stdout=stdout_file if output_is_file else subprocess.PIPE,
                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
            feeder = None
            if not input_is_file:
                feeder = threading.Thread(target=write_ignoring_pipe, args=(proc.stdin, data))
                feeder.start()
            out = b"" if output_is_file else proc.stdout.read()
            err = proc.stderr.read()
            if feeder:
                feeder.join()
            status = proc.wait()
        return status, err, read_file(target) if output_is_file else out


class EveryPairOfEnds(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch_directory()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.ends = Ends(self.tmp)

    def test_same_archive_whatever_the_ends(self):
        for chunk, length in SIZES:
            with self.subTest(chunk=chunk, length=length):
                data = pattern(length, seed=chunk % 97)
                archives = {}
                for input_is_file in (False, True):
                    for output_is_file in (False, True):
                        status, err, out = self.ends.run(
                            ["-f", "e", "-s", str(chunk)], data, input_is_file, output_is_file)
                        self.assertEqual((status, err), (0, b""))
                        archives[input_is_file, output_is_file] = out
                through_pipes = archives[False, False]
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
            for input_is_file in (False, True):
                for output_is_file in (False, True):
                    with self.subTest(chunk=chunk, input_is_file=input_is_file,
                                      output_is_file=output_is_file):
                        status, err, out = self.ends.run(["-f", "e", "-s", str(chunk)], data,
                                                         input_is_file, output_is_file,
                                                         small_stack)
                        self.assertEqual((status, err), (0, b""))
                        self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)

    def test_empty_input_writes_nothing_at_every_end(self):
        for input_is_file in (False, True):
            for output_is_file in (False, True):
                status, err, out = self.ends.run(["-f", "e", "-s", "10"], b"",
                                                 input_is_file, output_is_file)
                self.assertEqual((status, err, out),
                                 (1, message("nothing to archive - empty stdin."), b""))


class Offsets(unittest.TestCase):
    """The shell may hand over descriptors anywhere in their files; both
    are left just past what was read and written, as read and write would."""

    def setUp(self):
        self.tmp = scratch_directory()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.source = os.path.join(self.tmp, "input")
        self.target = os.path.join(self.tmp, "output")
        self.data = pattern(2500100, seed=3)
        with open(self.source, "wb") as f:
            f.write(self.data)
        self.before = b"earlier contents " * 60

    def run_at_offsets(self, input_is_file, mode):
        with open(self.target, "wb") as f:
            f.write(self.before)
        with open(self.source, "rb") as stdin, open(self.target, mode) as stdout:
            stdin.seek(100)
            stdout.seek(0, os.SEEK_END)
            if input_is_file:
                proc = subprocess.run([BINARY, "-f", "o", "-s", "1000000"], stdin=stdin,
                                      stdout=stdout, stderr=subprocess.PIPE)
            else:
                proc = subprocess.run([BINARY, "-f", "o", "-s", "1000000"],
                                      input=self.data[100:], stdout=stdout,
                                      stderr=subprocess.PIPE)
                self.assertEqual(stdin.tell(), 100)
            written = read_file(self.target)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            self.assertEqual(os.lseek(stdout.fileno(), 0, os.SEEK_CUR), len(written))
            if input_is_file:
                self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), len(self.data))
        self.assertTrue(written.startswith(self.before))
        entries = parse_archive(written[len(self.before):])
        self.assertEqual(b"".join(e.body for e in entries), self.data[100:])

    def test_both_descriptors_at_an_offset(self):
        for input_is_file in (False, True):
            with self.subTest(input_is_file=input_is_file):
                self.run_at_offsets(input_is_file, "r+b")

    def test_appending_output(self):
        # With O_APPEND a positioned write would still append, so no header
        # is written ahead to be rewritten.
        for input_is_file in (False, True):
            with self.subTest(input_is_file=input_is_file):
                self.run_at_offsets(input_is_file, "ab")


class InputThatFails(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch_directory()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_input_file_shrinks_under_a_body(self):
        # The header of an 8 MiB chunk is out, and at most a pipe's worth
        # of its body, when the file is cut to 1 MiB.
        chunk = 8 * MiB
        source = os.path.join(self.tmp, "input")
        data = pattern(chunk + 1000, seed=8)
        with open(source, "wb") as f:
            f.write(data)
        with open(source, "rb") as stdin:
            proc = start(["-f", "s", "-s", str(chunk)], stdin=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        select.select([proc.stdout], [], [], 30)
        os.truncate(source, MiB)
        out, err = proc.communicate(timeout=60)
        # The file ended early: no call failed, so there is no reason to give.
        self.assertEqual((proc.returncode, err), (1, message("Could not read stdin.")))
        self.assertEqual(check_header(out[:BLOCK])[:2], (b"s.00001", chunk))
        self.assertLessEqual(len(out), BLOCK + MiB)
        self.assertEqual(out[BLOCK:], data[:len(out) - BLOCK])
        listing = subprocess.run(["tar", "-tf", "-"], input=out, capture_output=True)
        self.assertNotEqual(listing.returncode, 0)

    def test_read_error_inside_a_chunk_cuts_a_file_back(self):
        # A pseudo-terminal whose other side has hung up fails with EIO: the
        # output file keeps the complete entries and nothing of the one
        # whose header went out ahead.
        for chunk, extra in ((2, 1), (200000, 1000)):
            with self.subTest(chunk=chunk):
                data = pattern(chunk + extra, seed=chunk % 251)
                target = os.path.join(self.tmp, "out%d.tar" % chunk)
                with open(target, "wb") as stdout:
                    status, _, err = run_until_hang_up(["-f", "x", "-s", str(chunk)], data,
                                                       stdout)
                    offset = os.lseek(stdout.fileno(), 0, os.SEEK_CUR)
                written = read_file(target)
                self.assertEqual((status, err), (1, failure("Could not read stdin.", errno.EIO)))
                self.assertEqual(len(written), archive_length([chunk]) - len(END_MARKER))
                self.assertEqual(offset, len(written))
                self.assertEqual(check_header(written[:BLOCK])[:2], (b"x.00001", chunk))
                self.assertEqual(written[BLOCK:BLOCK + chunk], data[:chunk])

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
                        status, _, err = run_until_hang_up(["-f", "x", "-s", str(chunk)],
                                                           data, stdout)
                    else:
                        proc = subprocess.run([BINARY, "-f", "x", "-s", str(chunk)],
                                              input=data, stdout=stdout,
                                              stderr=subprocess.PIPE)
                        status, err = proc.returncode, proc.stderr
                    offset = os.lseek(stdout.fileno(), 0, os.SEEK_CUR)
                written = read_file(target)
                archive_end = archive_length([chunk] * 3 + ([1000] if not hang_up else []))
                if hang_up:
                    archive_end -= len(END_MARKER)
                    self.assertEqual((status, err), (1, failure("Could not read stdin.", errno.EIO)))
                else:
                    self.assertEqual((status, err), (0, b""))
                self.assertEqual(len(written), len(old))
                self.assertEqual(offset, archive_end)
                self.assertEqual(written[archive_end:], old[archive_end:])
                archive = written[:archive_end] + (END_MARKER if hang_up else b"")
                entries = parse_archive(archive)
                self.assertEqual(b"".join(e.body for e in entries),
                                 data[:3 * chunk] if hang_up else data)

    def test_files_whose_size_says_nothing_are_read_as_streams(self):
        # /proc gives a size of 0 and /sys one of a page, whatever they hold.
        for path in ("/proc/self/cmdline", "/sys/devices/system/cpu/online"):
            if not os.path.exists(path):
                continue
            with self.subTest(path=path), open(path, "rb") as stdin:
                expected = read_file(path)
                proc = subprocess.run([BINARY, "-f", "p", "-s", "5"], stdin=stdin,
                                      capture_output=True)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            self.assertEqual(b"".join(e.body for e in parse_archive(proc.stdout)), expected)


class InputThatGrows(unittest.TestCase):
    def test_file_that_grows_during_its_last_chunk_is_read_to_its_end(self):
        # The output pipe is not read until the file has grown, so the
        # growth comes while the program copies what was its last chunk.
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "input")
            data = pattern(8000000, seed=21)
            with open(source, "wb") as f:
                f.write(data)
            with open(source, "rb") as stdin:
                proc = start(["-f", "g", "-s", "100000000"], stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            early = read_exactly(proc.stdout, BLOCK, 30)
            more = pattern(4000000, seed=22)
            with open(source, "ab") as f:
                f.write(more)
            out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        entries = parse_archive(early + out)
        self.assertEqual(b"".join(e.body for e in entries), data + more)
        # The bytes that came after the last chunk's header make an entry of
        # their own.
        self.assertEqual([len(e.body) for e in entries], [8000000, 4000000])


class OneFileAtBothEnds(unittest.TestCase):
    def test_refused_before_anything_is_read_or_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "f")
            with open(path, "wb") as f:
                f.write(pattern(5000))
            for command in ('"$0" -f x -s 1000 < "$1" >> "$1"',
                            '"$0" -f x -s 1000 <> "$1" >&0'):
                with self.subTest(command=command):
                    # Without the refusal the first would grow the file
                    # until the disk is full: the limit stops it first.
                    proc = subprocess.run(["sh", "-c", command, BINARY, path],
                                          capture_output=True, timeout=60,
                                          preexec_fn=limit_file_size(MiB))
                    self.assertEqual((proc.returncode, proc.stderr), (1, SAME_FILE))
                    self.assertEqual(read_file(path), pattern(5000))

    def test_one_block_device_at_both_ends_is_refused(self):
        # Read and written through one descriptor, or through two nodes of
        # the same device.
        if shutil.which("losetup") is None or os.geteuid() != 0:
            self.skipTest("no loop devices without losetup and root")
        with tempfile.TemporaryDirectory() as tmp:
            backing = os.path.join(tmp, "disk")
            with open(backing, "wb") as f:
                f.write(pattern(4 * MiB, seed=3))
            attach = subprocess.run(["losetup", "-f", "--show", backing],
                                    capture_output=True, text=True)
            if attach.returncode != 0:
                self.skipTest("losetup: " + attach.stderr.strip())
            device = attach.stdout.strip()
            self.addCleanup(subprocess.run, ["losetup", "-d", device])
            other = os.path.join(tmp, "other-node")
            os.mknod(other, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
            for command in ('"$0" -f x -s 1000 <> "$1" >&0',
                            '"$0" -f x -s 1000 < "$1" 1<> "$2"'):
                with self.subTest(command=command):
                    proc = subprocess.run(["sh", "-c", command, BINARY, device, other],
                                          capture_output=True, timeout=60)
                    self.assertEqual((proc.returncode, proc.stderr), (1, SAME_FILE))
            with open(device, "rb") as f:
                self.assertEqual(f.read(4 * MiB), pattern(4 * MiB, seed=3))

    def test_one_pipe_at_both_ends_is_allowed(self):
        # A socket read and written by the same program is not one file.
        ours, theirs = socket.socketpair()
        with ours, theirs:
            proc = start(["-f", "x", "-s", "10"], stdin=theirs,
                         stdout=theirs, stderr=subprocess.PIPE)
            ours.sendall(b"abc")
            ours.shutdown(socket.SHUT_WR)
            out = b""
            while piece := ours.recv(65536):
                out += piece
                if out.endswith(END_MARKER):
                    break
            self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(parse_archive(out)[0].body, b"abc")


# fcntl refuses to resize a pipe, as it does for a user over the limit of
# their pipes.
REFUSED_PIPE_RESIZE = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

int fcntl(int fd, int cmd, ...)
{
	static int (*real)(int, int, ...);
	va_list arguments;
	long argument;

	if (real == 0)
		real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
	va_start(arguments, cmd);
	argument = va_arg(arguments, long);
	va_end(arguments);
	if (cmd == F_SETPIPE_SZ) {
		errno = EPERM;
		return -1;
	}
	return real(fd, cmd, argument);
}
"""


class PipeWidths(unittest.TestCase):
    """A pipe at either end is widened to 1 MiB, never narrowed; where the
    system refuses, or a build for other systems lacks the call, the run
    goes on with the pipe as it was."""

    def test_pipes_widened_never_narrowed(self):
        data = pattern(3 * MiB + 5, seed=8)
        cases = [
            # width before, whether fcntl refuses, whether it is widened
            (4096, False, True),
            (64 * 1024, False, True),
            (2 * MiB, False, False),
            (64 * 1024, True, False),
        ]
        for before, refused, widened in cases:
            after = MiB if widened and LINUX_CALLS else before
            with self.subTest(before=before, refused=refused):
                env = None
                if refused:
                    if SANITIZERS:
                        self.skipTest("the sanitizer runtime must be loaded first")
                    tmp = tempfile.mkdtemp()
                    self.addCleanup(shutil.rmtree, tmp)
                    env = dict(os.environ, LD_PRELOAD=preload_library(tmp, REFUSED_PIPE_RESIZE))
                in_read, in_write = os.pipe()
                out_read, out_write = os.pipe()
                for fd in (in_write, out_read):
                    try:
                        fcntl.fcntl(fd, F_SETPIPE_SZ, before)
                    except OSError:
                        for end in (in_read, in_write, out_read, out_write):
                            os.close(end)
                        self.skipTest("pipes cannot be made %d bytes wide here" % before)
                proc = start(["-f", "w", "-s", "4096"], stdin=in_read, stdout=out_write,
                             env=env)
                # The read end of the input stays open here to be asked its
                # width; the write end's close ends the input.
                os.close(out_write)
                feeder = threading.Thread(target=write_ignoring_pipe,
                                          args=(open(in_write, "wb"), data))
                feeder.start()
                with open(out_read, "rb", closefd=False) as stream:
                    out = stream.read()
                feeder.join()
                self.assertEqual((proc.wait(), proc.stderr.read()), (0, b""))
                proc.stderr.close()
                widths = [fcntl.fcntl(fd, F_GETPIPE_SZ) for fd in (in_read, out_read)]
                os.close(in_read)
                os.close(out_read)
                self.assertEqual(widths, [after, after])
                self.assertEqual(b"".join(e.body for e in parse_archive(out)), data)


class Memory(unittest.TestCase):
    """With a regular file at either end no chunk is held: 1 GiB chunks
    over 256 MiB of input stay small, read with wait4."""

    def test_no_chunk_in_memory_with_a_file_at_either_end(self):
        tmp = scratch_directory()
        self.addCleanup(shutil.rmtree, tmp)
        source = os.path.join(tmp, "input")
        with open(source, "wb") as f:
            for n in range(256):
                f.write(pattern(MiB, seed=n))
        for input_is_file, output_is_file in ((True, False), (True, True), (False, True)):
            with self.subTest(input_is_file=input_is_file, output_is_file=output_is_file):
                target = os.path.join(tmp, "output")
                peak = self.peak_memory(source, target, input_is_file, output_is_file)
                self.assertLess(peak, 64 * MiB, "peak %d MiB" % (peak // MiB))
                self.assertEqual(os.path.getsize(target), archive_length([256 * MiB]))
                with open(source, "rb") as data, open(target, "rb") as archive:
                    archive.seek(BLOCK)
                    for _ in range(256):
                        self.assertEqual(archive.read(MiB), data.read(MiB))

    @staticmethod
    def peak_memory(source, target, input_is_file, output_is_file):
        with open(source, "rb") as stdin_file, open(target, "wb") as stdout_file:
            feeder = None if input_is_file else subprocess.Popen(
                ["cat"], stdin=stdin_file, stdout=subprocess.PIPE)
            proc = start_measuring_peak(
                [BINARY, "-f", "m", "-s", str(1 << 30)],
                stdin=stdin_file if input_is_file else feeder.stdout,
                stdout=stdout_file if output_is_file else subprocess.PIPE)
            drain = None if output_is_file else subprocess.Popen(
                ["cat"], stdin=proc.stdout, stdout=stdout_file)
            for stream in (feeder and feeder.stdout, proc.stdout):
                if stream:
                    stream.close()
            status, peak = read_peak(proc)
            for helper in (feeder, drain):
                if helper:
                    assert helper.wait() == 0
        assert status == 0
        return peak


if __name__ == "__main__":
    unittest.main()
