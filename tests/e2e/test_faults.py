import errno
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from helpers import (BINARY, BLOCK, END_MARKER, SANITIZERS, archive_length,
                     check_header, failure, feed_slowly, limit_file_size, message,
                     parse_archive, pattern, preload_library, read_file, run,
                     run_until_hang_up, start)

HEADER_FAILED = "Could not write TAR entry header."


class OutputFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_each_write_reports_its_own_failure(self):
        # One 1000-byte entry: header 0-511, body 512-1511, fill 1512-1535,
        # end marker 1536-2559. The limit cuts the output inside each in turn.
        cases = [
            (0, "Could not write TAR entry header."),
            (100, "Could not write TAR entry header."),
            (512, "Could not write TAR entry body."),
            (612, "Could not write TAR entry body."),
            (1512, "Could not write TAR entry padding."),
            (1536, "Could not write end of TAR."),
            (2000, "Could not write end of TAR."),
        ]
        data = pattern(1000)
        for limit, text in cases:
            with self.subTest(limit=limit):
                target = os.path.join(self.tmp, "out%d.tar" % limit)
                with open(target, "wb") as out:
                    result = run(["-f", "x", "-s", "1000"], data, stdout=out,
                                 preexec_fn=limit_file_size(limit))
                self.assertEqual((result.status, result.stderr), (1, failure(text, errno.EFBIG)))
                written = read_file(target)
                # Everything up to the limit went out; nothing beyond it.
                self.assertEqual(len(written), limit)
                if limit >= 1512:
                    self.assertEqual(written[BLOCK:1512], data)

    def test_full_device(self):
        with open("/dev/full", "wb") as out:
            result = run(["-f", "x", "-s", "10"], b"abc", stdout=out)
        self.assertEqual((result.status, result.stderr),
                         (1, failure(HEADER_FAILED, errno.ENOSPC)))

    def test_closed_standard_output(self):
        result = run(["-f", "x", "-s", "10"], b"abc", stdout=subprocess.DEVNULL,
                     preexec_fn=lambda: os.close(1))
        self.assertEqual((result.status, result.stderr), (1, failure(HEADER_FAILED, errno.EBADF)))

    def test_terminal_is_refused_before_anything_is_read(self):
        master, slave = pty.openpty()
        read_end, write_end = os.pipe()
        os.write(write_end, b"abc")
        os.close(write_end)
        try:
            result = run(["-f", "x", "-s", "10"], stdin=read_end, stdout=slave)
            self.assertEqual((result.status, result.stderr),
                             (1, message("refusing to write the archive to a terminal.")))
            # The input is left whole, and nothing reached the terminal.
            self.assertEqual(os.read(read_end, 10), b"abc")
            self.assertEqual(select.select([master], [], [], 0.2)[0], [])
        finally:
            for fd in (master, slave, read_end):
                os.close(fd)

    def test_direct_io_file_is_refused_before_anything_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "out.tar")
            try:
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o644)
            except OSError as error:
                self.skipTest("%s refuses O_DIRECT: %s" % (tmp, error))
            try:
                result = run(["-f", "x", "-s", "1000"], pattern(5000), stdout=fd)
            finally:
                os.close(fd)
            self.assertEqual((result.status, result.stderr),
                             (1, message("refusing to write the archive to stdout opened "
                                         "with O_DIRECT.")))
            self.assertEqual(os.path.getsize(target), 0)

    def test_reader_gone_ends_by_the_signal(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = run(["-f", "x", "-s", "4096"], pattern(100000), stdout=write_end)
        os.close(write_end)
        self.assertEqual((result.status, result.stderr), (-signal.SIGPIPE, b""))

    def test_reader_gone_with_the_signal_ignored(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = run(["-f", "x", "-s", "4096"], pattern(100000), stdout=write_end,
                     preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        os.close(write_end)
        self.assertEqual((result.status, result.stderr), (1, failure(HEADER_FAILED, errno.EPIPE)))


class InputFailures(unittest.TestCase):
    def test_directory_as_input(self):
        fd = os.open(tempfile.gettempdir(), os.O_RDONLY | os.O_DIRECTORY)
        try:
            result = run(["-f", "x", "-s", "10"], stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual(result.stderr, failure("Could not read stdin.", errno.EISDIR))
        self.assertEqual((result.status, result.stdout), (1, b""))

    def test_error_after_data_leaves_no_finished_archive(self):
        # Reading a pseudo-terminal master fails with EIO once the other
        # side has hung up: a read error that comes after some data. With
        # the larger chunk it comes while the complete first chunk's body is
        # still going out, between its pieces.
        for chunk, extra in ((2, 1), (200000, 1000)):
            with self.subTest(chunk=chunk):
                data = pattern(chunk + extra, seed=chunk)
                returncode, out, err = run_until_hang_up(["-f", "x", "-s", str(chunk)], data)
                self.assertEqual((returncode, err), (1, failure("Could not read stdin.", errno.EIO)))
                # The complete first chunk went out whole; the pending rest
                # and the end marker did not.
                self.assertEqual(len(out), archive_length([chunk]) - len(END_MARKER))
                self.assertEqual(check_header(out[:BLOCK])[:2], (b"x.00001", chunk))
                self.assertEqual(out[BLOCK:BLOCK + chunk], data[:chunk])
                self.assertFalse(out.endswith(END_MARKER))

    def test_chunk_buffer_that_cannot_be_had(self):
        if SANITIZERS:
            # A sanitizer's own allocator ignores the address-space limit.
            options = "allocator_may_return_null=1:max_allocation_size_mb=512"
            env = dict(os.environ, ASAN_OPTIONS=options, TSAN_OPTIONS=options)
            limit = None
        else:
            env = None
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        result = run(["-f", "x", "-s", "2000000000"], b"abc", env=env, preexec_fn=limit)
        # A sanitizer warns of the refused allocation on a line of its own.
        last_line = result.stderr.splitlines(keepends=True)[-1:]
        refused = failure("Could not allocate chunk buffer.", errno.ENOMEM)
        self.assertEqual(last_line, [refused])
        if not env:
            self.assertEqual(result.stderr, refused)
        self.assertEqual((result.status, result.stdout), (1, b""))


# lseek on descriptor FAIL_LSEEK_FD fails with ESPIPE, the answer of a
# descriptor that has no offset, from its call number FAIL_LSEEK_AFTER + 1 on.
FAILING_LSEEK = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>

off_t lseek(int fd, off_t offset, int whence)
{
	static off_t (*real)(int, off_t, int);
	static int calls;
	const char *fail_fd = getenv("FAIL_LSEEK_FD");

	if (real == 0)
		real = (off_t (*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
	if (fail_fd && fd == atoi(fail_fd) && calls++ >= atoi(getenv("FAIL_LSEEK_AFTER"))) {
		errno = ESPIPE;
		return -1;
	}
	return real(fd, offset, whence);
}
off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
"""


class PreloadedCase(unittest.TestCase):
    """Cases that run the program with SOURCE built into a library loaded
    ahead of the C library, in a directory of their own."""

    SOURCE = ""

    def setUp(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.library = preload_library(self.tmp, self.SOURCE)


class FailedLseek(PreloadedCase):
    """A regular file at either end always has an offset: lseek failing on it
    is a failure of that end, never a sign to write another way. Before,
    a failure in the middle of a run into a file turned the header rewrite
    into a plain write after the body: status 0 and an archive no reader
    takes."""

    SOURCE = FAILING_LSEEK
    # Chunks large enough to go through the ways from and into files, which
    # ask lseek where the files stand.
    CHUNK = 300000

    def test_failure_ends_the_run_with_that_ends_message(self):
        data = pattern(1650000)
        entry = archive_length([self.CHUNK]) - len(END_MARKER)
        cases = [
            # end, lseek calls that succeed, whether the input is a file,
            # message, complete entries before it
            (1, 0, False, "Could not write TAR entry header.", 0),
            (1, 2, False, "Could not write TAR entry header.", 1),
            (1, 3, True, "Could not write TAR entry header.", 2),
            (0, 0, True, "Could not read stdin.", 0),
            (0, 2, True, "Could not read stdin.", 1),
        ]
        for fd, after, input_is_file, text, complete in cases:
            with self.subTest(fd=fd, after=after, input_is_file=input_is_file):
                source = os.path.join(self.tmp, "input")
                target = os.path.join(self.tmp, "output")
                with open(source, "wb") as f:
                    f.write(data)
                env = dict(os.environ, LD_PRELOAD=self.library, FAIL_LSEEK_FD=str(fd),
                           FAIL_LSEEK_AFTER=str(after))
                with open(source, "rb") as stdin, open(target, "wb") as stdout:
                    result = run(["-f", "x", "-s", str(self.CHUNK)], data,
                                 stdin=stdin if input_is_file else None, stdout=stdout,
                                 env=env)
                written = read_file(target)
                self.assertEqual((result.status, result.stderr),
                                 (1, failure(text, errno.ESPIPE)))
                self.assertEqual(len(written), complete * entry)
                self.assertEqual([e.body for e in parse_archive(written + END_MARKER)],
                                 [data[n * self.CHUNK:(n + 1) * self.CHUNK]
                                  for n in range(complete)])


# read on descriptor 0 gives at most READ_AT_MOST bytes a call, as a
# network file system may, and FAIL_READ_AFTER bytes in all, then fails
# with EIO, as a disk does at a bad sector.
FAULTY_READ = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

ssize_t read(int fd, void *buf, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	static size_t given;
	const char *at_most = getenv("READ_AT_MOST");
	const char *after = getenv("FAIL_READ_AFTER");
	size_t limit = after ? strtoul(after, 0, 10) : (size_t)-1;
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	if (fd != 0)
		return real(fd, buf, count);
	if (given >= limit) {
		errno = EIO;
		return -1;
	}
	if (count > limit - given)
		count = limit - given;
	if (at_most && count > strtoul(at_most, 0, 10))
		count = strtoul(at_most, 0, 10);
	got = real(fd, buf, count);
	if (got > 0)
		given += got;
	return got;
}
"""


class FaultyReads(PreloadedCase):
    """Reads that give less than asked lose nothing: the start of an
    incomplete chunk moves to the front of the batch. A read that fails in
    the middle of the input ends the run once the complete chunks before it
    are out, with no partial chunk and no end marker. Into a file, chunks
    this small go in batches of 512 KiB, and the failure may come at the
    start of a batch or inside one."""

    SOURCE = FAULTY_READ

    def test_archive_holds_what_the_reads_gave(self):
        data = pattern(1500000)
        cases = [
            # whether the input is a file, chunk size, the most a read
            # gives, bytes read before the failure (None: no failure)
            (True, 4096, None, 0),
            (True, 4096, None, 10000),
            (True, 4096, None, 1024 * 1024),
            (True, 4096, None, 1024 * 1024 + 4096),
            (True, 1, None, 3),
            (True, 100000, None, 1400000),
            (False, 4096, None, 10000),
            (True, 4096, 3000, None),
            (True, 1000, 2500, None),
            (True, 100000, 65536, None),
            (True, 511, 100003, None),
            (True, 4096, 3000, 200000),
        ]
        source = os.path.join(self.tmp, "input")
        target = os.path.join(self.tmp, "output")
        with open(source, "wb") as f:
            f.write(data)
        for input_is_file, chunk, at_most, after in cases:
            with self.subTest(input_is_file=input_is_file, chunk=chunk, at_most=at_most,
                              after=after):
                env = dict(os.environ, LD_PRELOAD=self.library)
                env.update({"READ_AT_MOST": str(at_most)} if at_most else {})
                env.update({"FAIL_READ_AFTER": str(after)} if after is not None else {})
                with open(source, "rb") as stdin, open(target, "wb") as stdout:
                    result = run(["-f", "x", "-s", str(chunk)], data,
                                 stdin=stdin if input_is_file else None, stdout=stdout,
                                 env=env)
                written = read_file(target)
                bodies = [data[n:n + chunk] for n in range(0, len(data), chunk)]
                if after is None:
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    self.assertEqual(len(written), archive_length(map(len, bodies)))
                    self.assertEqual([e.body for e in parse_archive(written)], bodies)
                    continue
                complete = after // chunk
                self.assertEqual((result.status, result.stderr),
                                 (1, failure("Could not read stdin.", errno.EIO)))
                self.assertEqual(len(written),
                                 archive_length([chunk] * complete) - len(END_MARKER))
                self.assertEqual([e.body for e in parse_archive(written + END_MARKER)],
                                 bodies[:complete])


# close on descriptor 1 fails with FAIL_CLOSE_ERRNO after doing its work,
# as NFS reports a write that failed late.
FAILING_CLOSE = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

int close(int fd)
{
	static int (*real)(int);
	int result;

	if (real == 0)
		real = (int (*)(int))dlsym(RTLD_NEXT, "close");
	result = real(fd);
	if (fd == 1 && getenv("FAIL_CLOSE_ERRNO")) {
		errno = atoi(getenv("FAIL_CLOSE_ERRNO"));
		return -1;
	}
	return result;
}
"""


class FailedClose(unittest.TestCase):
    """The file system's last word comes at close: a failure there is a
    failure of the end of the archive. EINTR is not one: the descriptor is
    closed all the same."""

    def test_close_decides_the_status(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")
        with tempfile.TemporaryDirectory() as tmp:
            library = preload_library(tmp, FAILING_CLOSE)
            target = os.path.join(tmp, "out.tar")
            data = pattern(250000)
            for error, expected in ((errno.ENOSPC, (1, failure("Could not write end of TAR.",
                                                                 errno.ENOSPC))),
                                    (errno.EIO, (1, failure("Could not write end of TAR.",
                                                              errno.EIO))),
                                    (errno.EINTR, (0, b""))):
                for input_is_file in (False, True):
                    with self.subTest(error=errno.errorcode[error], input_is_file=input_is_file):
                        env = dict(os.environ, LD_PRELOAD=library, FAIL_CLOSE_ERRNO=str(error))
                        source = os.path.join(tmp, "input")
                        with open(source, "wb") as f:
                            f.write(data)
                        with open(source, "rb") as stdin, open(target, "wb") as stdout:
                            result = run(["-f", "x", "-s", "100000"], data, stdout=stdout,
                                         stdin=stdin if input_is_file else None, env=env)
                        self.assertEqual((result.status, result.stderr), expected)
                        entries = parse_archive(read_file(target))
                        self.assertEqual(b"".join(e.body for e in entries), data)


class NonBlockingDescriptors(unittest.TestCase):
    """A parent may hand over descriptors with O_NONBLOCK set; the program
    must sleep in poll while they are not ready, and leave their flags, which
    the parent shares, as it found them. Each test keeps its own end of the
    pipe open until the program has ended, to see the flag afterwards."""

    def test_output_drained_slowly(self):
        # From a pipe and from a file, whose bytes the kernel copies: the
        # program must sleep while the output is full, not spin. The archive
        # is longer than the 1 MiB the program widens the pipe to.
        for input_is_file in (False, True):
            with self.subTest(input_is_file=input_is_file), tempfile.TemporaryFile() as source:
                data = pattern(3000000, seed=11)
                source.write(data)
                source.seek(0)
                read_end, write_end = os.pipe()
                os.set_blocking(write_end, False)
                began = time.monotonic()
                proc = start(["-f", "nb", "-s", "100000"],
                             stdin=source if input_is_file else subprocess.PIPE,
                             stdout=write_end)
                watchdog = _kill_after(proc, 60)
                feeder = None
                if not input_is_file:
                    feeder = threading.Thread(target=feed_slowly, args=(proc.stdin, data, 9, 0))
                    feeder.start()
                chunks = []
                while not _ended(proc) or select.select([read_end], [], [], 0)[0]:
                    if select.select([read_end], [], [], 0.1)[0]:
                        chunks.append(os.read(read_end, 4096))
                        time.sleep(0.0005)
                if feeder:
                    feeder.join()
                os.close(read_end)
                self.check_slept_and_left_flag(proc, began, watchdog, write_end)
                self.assertEqual(b"".join(e.body for e in parse_archive(b"".join(chunks))),
                                 data)

    def test_input_fed_slowly(self):
        # More than a pipe holds, even widened to 1 MiB, so that a wait for
        # the wrong event would never end; and the program must sleep while
        # it waits, not spin.
        data = pattern(1200000, seed=13)
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        proc = start(["-f", "nb", "-s", "70000"],
                     stdin=read_end, stdout=subprocess.PIPE)
        watchdog = _kill_after(proc, 60, read_end)
        began = time.monotonic()
        feeder = threading.Thread(target=feed_slowly,
                                  args=(open(write_end, "wb"), data, 5, 0.0001))
        feeder.start()
        out = proc.stdout.read()
        feeder.join()
        self.check_slept_and_left_flag(proc, began, watchdog, read_end)
        entries = parse_archive(out)
        self.assertEqual([len(e.body) for e in entries], [70000] * 17 + [10000])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def check_slept_and_left_flag(self, proc, began, watchdog, end):
        """Reaps proc, which must have succeeded with less than a fifth of
        the wall time since began spent on the CPU, and left O_NONBLOCK on
        its end of the pipe; closes that end."""
        cpu = _reap_counting_cpu(proc)
        wall = time.monotonic() - began
        watchdog.cancel()
        self.assertEqual(proc.returncode, 0)
        self.assertFalse(os.get_blocking(end))
        os.close(end)
        self.assertLess(cpu, wall / 5)

    def test_flags_are_left_alone(self):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        result = run(["-f", "x", "-s", "10"], b"abc", stdout=write_end)
        self.assertEqual(result.status, 0)
        self.assertFalse(os.get_blocking(write_end))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            self.assertEqual(parse_archive(stream.read())[0].body, b"abc")


def _reap_counting_cpu(proc):
    """Reaps proc, sets its returncode and returns the CPU seconds it used."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def _ended(proc):
    """Whether proc has ended, leaving it to be reaped with wait4."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def _kill_after(proc, seconds, *held_open):
    """Ends a program that hangs, and closes the descriptors that would keep
    its feeder waiting, so that its test fails instead of hanging too."""
    def end():
        proc.kill()
        for fd in held_open:
            os.close(fd)

    timer = threading.Timer(seconds, end)
    timer.start()
    return timer


if __name__ == "__main__":
    unittest.main()
