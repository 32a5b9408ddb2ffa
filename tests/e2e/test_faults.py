"""Failing ends: outputs that fail at each part of an entry, inputs that
fail after data, calls made to fail by a library loaded ahead of the C
library, and descriptors inherited with O_NONBLOCK."""

import errno
import os
import pty
import resource
import select
import shutil
import signal
import sys
import tempfile
import time
import unittest

from helpers import (BLOCK, BODY_FAILED, CHECKSUM_END, MiB, END_FAILED, FILL_FAILED, HEADER_FAILED, READ_FAILED,
                     SANITIZERS, PreloadedCase, parse_unfinished, promise_only, readers_that_take,
                     archive_length, bodies, chunk_sizes, failure, feed_slowly,
                     check_cut_before_the_limit, limit_file_size, message,
                     not_left_unfinished, parse_archive,
                     pattern, read_file, run, scratch_directory, start,
                     terminal_that_hangs_up, writes_reach_the_limit)


class OutputFailures(unittest.TestCase):
    def test_each_write_reports_its_own_failure(self):
        # One 1000-byte entry: header 0-511, body 512-1511, fill 1512-1535,
        # end marker 1536-2559. The limit cuts the output inside each in
        # turn; where it cuts a body the file stays so, and past the body
        # it is cut back into it, since nothing more can be written. A
        # first header that cannot be written whole is left as it is. A
        # file that takes not one byte is an empty archive to bsdtar, and
        # the message says so.
        cases = [
            # limit, message, the length of the file left
            (0, HEADER_FAILED, 0),
            (100, HEADER_FAILED, 100),
            (512, BODY_FAILED, 512),
            (612, BODY_FAILED, 612),
            (1512, FILL_FAILED, 1511),
            (1536, END_FAILED, 1511),
            (2000, END_FAILED, 1511),
        ]
        data = pattern(1000)
        self.check_limits(data, cases)
        # Two entries: the second head out whole is not taken for one still
        # open, and the cut never reaches back into the entry before it.
        self.check_limits(pattern(2000), [(2048, BODY_FAILED, 2048), (1600, HEADER_FAILED, 1511),
                                          (3060, FILL_FAILED, 3047), (3100, END_FAILED, 3047)])

    def check_limits(self, data, cases):
        """Each row: the file size limit, the message, the length left,
        where writes reach the limit; where a write that crosses it is
        refused whole, the file ends at most there, as an archive cut short
        (see check_cut_before_the_limit)."""
        for limit, text, left in cases:
            with self.subTest(limit=limit):
                if limit == 0 and "thread" in SANITIZERS:
                    self.skipTest("ThreadSanitizer's runtime writes a file of its own before "
                                  "main, which a limit of 0 forbids")
                result = run(["-f", "x", "-s", "1000"], data, stdout="file",
                             preexec_fn=limit_file_size(limit))
                if not writes_reach_the_limit(tempfile.gettempdir(), limit):
                    self.assertEqual(result.status, 1)
                    check_cut_before_the_limit(self, result.stdout, data, 1000, limit, left,
                                               result.stderr)
                    continue
                said = failure(text, errno.EFBIG)
                self.assertEqual((result.status, result.stderr),
                                 (1, said if left else not_left_unfinished(said)))
                self.assertEqual(len(result.stdout), left)
                first_body = result.stdout[BLOCK:BLOCK + 1000]
                self.assertEqual(first_body, data[:max(left - BLOCK, 0)][:1000])
                if left:
                    self.assertEqual(readers_that_take(result.stdout), [])

    def test_descriptor_stands_where_the_archive_was_cut(self):
        # A later writer on the same descriptor, as the shell's next
        # command in { ...; echo; } > f, writes where the archive ends, not
        # past a hole where it stood before the cut.
        data = pattern(3000)
        path = os.path.join(tempfile.mkdtemp(), "out.tar")
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        with open(path, "wb") as out:
            result = run(["-f", "x", "-s", "1000"], data, stdout=out,
                         preexec_fn=limit_file_size(3072))
            os.write(out.fileno(), b"after")
        self.assertEqual(result.status, 1)
        if writes_reach_the_limit(os.path.dirname(path), 3072):
            self.assertEqual(read_file(path)[3047:], b"after")
            return
        # Where the write that crosses the limit is refused whole, the
        # archive ends earlier, and "after" follows it with no hole.
        written = read_file(path)
        self.assertEqual(written[-5:], b"after")
        check_cut_before_the_limit(self, written[:-5], data, 1000, 3072, 3047,
                                   result.stderr)

    def test_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        with open("/dev/full", "wb") as out:
            result = run(["-f", "x", "-s", "10"], b"abc", stdout=out)
        self.assertEqual((result.status, result.stderr),
                         (1, failure(HEADER_FAILED, errno.ENOSPC)))

    def test_closed_standard_output(self):
        result = run(["-f", "x", "-s", "10"], b"abc", preexec_fn=lambda: os.close(1))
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
        # Linux takes only whole aligned blocks of such a file; elsewhere
        # O_DIRECT is a hint to the cache, and the archive goes out.
        if not sys.platform.startswith("linux"):
            self.skipTest("O_DIRECT asks for whole blocks only on Linux")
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

    def test_reader_gone(self):
        # As for cat: the signal ends the run, unless the parent left it
        # ignored, when the write fails with its message.
        for ignored in (False, True):
            with self.subTest(ignored=ignored):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = run(["-f", "x", "-s", "4096"], pattern(100000), stdout=write_end,
                             preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
                             if ignored else None)
                os.close(write_end)
                expected = (1, failure(HEADER_FAILED, errno.EPIPE)) if ignored else \
                    (-signal.SIGPIPE, b"")
                self.assertEqual((result.status, result.stderr), expected)


class InputFailures(unittest.TestCase):
    def test_directory_as_input(self):
        fd = os.open(tempfile.gettempdir(), os.O_RDONLY | os.O_DIRECTORY)
        try:
            result = run(["-f", "x", "-s", "10"], stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual((result.status, result.stderr), (1, failure(READ_FAILED, errno.EISDIR)))
        # No byte came: the archive is one head whose body never follows.
        self.assertEqual(promise_only(result.stdout), (b"x.00001", 10))

    def test_error_after_data_leaves_no_finished_archive(self):
        # Reading a pseudo-terminal master fails with EIO once the other
        # side has hung up: a read error that comes after some data. With
        # the larger chunk it comes while the complete first chunk's body is
        # still going out, between its pieces, or, into a file, with the
        # head of the next chunk already out with the rest.
        for chunk, extra in ((2, 1), (600000, 1000)):
            for output in ("pipe", "file"):
                with self.subTest(chunk=chunk, output=output):
                    data = pattern(chunk + extra, seed=chunk % 251)
                    terminal, hang_up, reads = terminal_that_hangs_up(data)
                    with tempfile.TemporaryFile() as target:
                        try:
                            result = run(["-f", "x", "-s", str(chunk)], stdin=terminal,
                                         stdout=target if output == "file" else "pipe",
                                         feed=hang_up, **reads)
                        finally:
                            os.close(terminal)
                        if output == "file":
                            # Left just past what it holds.
                            offset = target.tell()
                            target.seek(0)
                            result.stdout = target.read()
                            self.assertEqual(offset, len(result.stdout))
                    self.assertEqual((result.status, result.stderr),
                                     (1, failure(READ_FAILED, errno.EIO)))
                    # The complete first chunk went out whole; the next
                    # entry is cut short, with the rest if its head went
                    # out ahead of it.
                    entries, open_entry = parse_unfinished(result.stdout)
                    self.assertEqual([e.body for e in entries], [data[:chunk]])
                    ahead = chunk > 2 and output == "file"
                    self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                                     (b"x.00002", chunk, data[chunk:] if ahead else b""))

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
        self.assertEqual(result.status, 1)
        self.assertEqual(promise_only(result.stdout), (b"x.00001", 2000000000))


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
#if defined(__linux__)
off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
#endif
"""


class FailedLseek(PreloadedCase):
    """A regular file at either end always has an offset: lseek failing on it
    is a failure of that end, never a sign to write another way. The output
    is asked once, before anything is written; the program keeps where the
    archive stands from then on."""

    SOURCE = FAILING_LSEEK
    # Chunks large enough to go through the ways from and into files, which
    # ask lseek where the files stand.
    CHUNK = 300000

    def test_failure_ends_the_run_with_that_ends_message(self):
        data = pattern(1650000)
        # Between two files the input is looked at before each write that
        # may begin an entry: its second look follows the first megabyte of
        # the output, three entries and the start of a fourth.
        first_megabyte = 3 * self.CHUNK + MiB - 3 * (BLOCK + self.CHUNK + 32) - BLOCK
        cases = [
            # end, lseek calls that succeed, whether the input is a file,
            # message, complete entries before it, the bytes of the next;
            # with none, the failure came as the ends were looked at,
            # before the archive began
            (1, 0, False, HEADER_FAILED, None, 0),
            (1, 0, True, HEADER_FAILED, None, 0),
            (0, 0, True, READ_FAILED, None, 0),
            (0, 2, True, READ_FAILED, 3, first_megabyte - 3 * self.CHUNK),
        ]
        for fd, after, input_is_file, text, complete, came in cases:
            with self.subTest(fd=fd, after=after, input_is_file=input_is_file):
                env = dict(os.environ, FAIL_LSEEK_FD=str(fd), FAIL_LSEEK_AFTER=str(after))
                result = self.run_preloaded(["-f", "x", "-s", str(self.CHUNK)], data,
                                            stdin="file" if input_is_file else "pipe",
                                            stdout="file", env=env)
                self.assertEqual((result.status, result.stderr),
                                 (1, failure(text, errno.ESPIPE)))
                if complete is None:
                    self.assertEqual(result.stdout, b"")
                    continue
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries],
                                 [data[n * self.CHUNK:(n + 1) * self.CHUNK]
                                  for n in range(complete)])
                self.assertEqual((open_entry.name, open_entry.body),
                                 (b"x.%05d" % (complete + 1),
                                  data[complete * self.CHUNK:complete * self.CHUNK + came]))


# read on descriptor 0 gives at most READ_AT_MOST bytes a call, as a
# network file system may, and FAIL_READ_AFTER bytes in all, then fails
# with EIO, as a disk does at a bad sector, or with END_READ_AFTER set,
# reads as the end, as a file does that shrinks; with SHRINK_AFTER set, the
# file at SHRINK_PATH is then cut to half of what was read, and read on.
# The kernel's copy from it into a pipe is refused with either, as where
# the system has none.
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
	const char *end = getenv("END_READ_AFTER");
	const char *shrink = getenv("SHRINK_AFTER");
	size_t limit = after ? strtoul(after, 0, 10) : end ? strtoul(end, 0, 10) :
	    shrink ? strtoul(shrink, 0, 10) : (size_t)-1;
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	if (fd != 0)
		return real(fd, buf, count);
	if (given >= limit && shrink) {
		truncate(getenv("SHRINK_PATH"), (off_t)(given / 2));
		return real(fd, buf, count);
	}
	if (given >= limit && end)
		return 0;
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

/* Linux's sendfile; FreeBSD's takes other arguments, and the program
   calls it only on Linux. */
#if defined(__linux__)
ssize_t sendfile(int out, int in, off_t *at, size_t count)
{
	static ssize_t (*real)(int, int, off_t *, size_t);

	if (real == 0)
		real = (ssize_t (*)(int, int, off_t *, size_t))dlsym(RTLD_NEXT, "sendfile");
	if (getenv("END_READ_AFTER") || getenv("SHRINK_AFTER")) {
		errno = ENOSYS;
		return -1;
	}
	return real(out, in, at, count);
}
ssize_t sendfile64(int out, int in, off_t *at, size_t count)
{
	return sendfile(out, in, at, count);
}
#endif
"""


class FaultyReads(PreloadedCase):
    """Reads that give less than asked lose nothing: the start of an
    incomplete chunk moves to the front of the batch. A read that fails in
    the middle of the input ends the run once the complete chunks before it
    are out, with a head for the chunk that could not be read, whose body
    never follows. Chunks under 16 KiB go in batches of 512 KiB, and the
    failure may come at the start of a batch or inside one. Between two
    files larger chunks go out as they are read, a megabyte of the output
    at a time, so the entry open at the failure holds what was read of it;
    the failure may come inside a megabyte, on its boundary, or after a
    write that completed one entry and then others."""

    SOURCE = FAULTY_READ

    def test_archive_holds_what_the_reads_gave(self):
        data = pattern(2000000)
        cases = [
            # whether the input is a file, chunk size, the most a read
            # gives, bytes read before the failure (None: no failure)
            (True, 4096, None, 0),
            (True, 4096, None, 10000),
            (True, 4096, None, 1024 * 1024),
            (True, 4096, None, 1024 * 1024 + 4096),
            (True, 1, None, 3),
            (True, 16384, None, 1024 * 1024),
            (True, 100000, None, 1400000),
            (True, 300000, None, 1800000),
            (False, 4096, None, 10000),
            (True, 4096, 3000, None),
            (True, 1000, 2500, None),
            (True, 100000, 65536, None),
            (True, 511, 100003, None),
            (True, 4096, 3000, 200000),
            (True, 16384, 3000, 200000),
        ]
        for input_is_file, chunk, at_most, after in cases:
            as_read = input_is_file and chunk >= 16384
            with self.subTest(input_is_file=input_is_file, chunk=chunk, at_most=at_most,
                              after=after):
                env = dict(os.environ)
                env.update({"READ_AT_MOST": str(at_most)} if at_most else {})
                env.update({"FAIL_READ_AFTER": str(after)} if after is not None else {})
                result = self.run_preloaded(["-f", "x", "-s", str(chunk)], data,
                                            stdin="file" if input_is_file else "pipe",
                                            stdout="file", env=env)
                written = result.stdout
                lengths = [data[n:n + chunk] for n in range(0, len(data), chunk)]
                if after is None:
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    self.assertEqual(len(written), archive_length(map(len, lengths)))
                    self.assertEqual([e.body for e in parse_archive(written)], lengths)
                    continue
                complete = after // chunk
                self.assertEqual((result.status, result.stderr),
                                 (1, failure(READ_FAILED, errno.EIO)))
                entries, open_entry = parse_unfinished(written)
                self.assertEqual([e.body for e in entries], lengths[:complete])
                self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                                 (b"x.%05d" % (complete + 1), chunk,
                                  data[complete * chunk:after] if as_read else b""))


# writev and pwritev on descriptor 1 write at most WRITE_AT_MOST bytes a
# call, as a FUSE or network file system may take them.
SHORT_WRITES = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/uio.h>

static int clip(const struct iovec *iov, int count, struct iovec *out)
{
	size_t left = strtoul(getenv("WRITE_AT_MOST"), 0, 10);
	int n = 0;

	for (; n < count && n < 1024 && left > 0; n++) {
		out[n] = iov[n];
		if (out[n].iov_len > left)
			out[n].iov_len = left;
		left -= out[n].iov_len;
	}
	return n;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
	static ssize_t (*real)(int, const struct iovec *, int);
	struct iovec clipped[1024];

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
	return fd == 1 ? real(fd, clipped, clip(iov, count, clipped)) : real(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
	static ssize_t (*real)(int, const struct iovec *, int, off_t);
	struct iovec clipped[1024];

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
	return fd == 1 ? real(fd, clipped, clip(iov, count, clipped), offset) :
	    real(fd, iov, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec *iov, int count, off_t offset)
{
	return pwritev(fd, iov, count, offset);
}
"""


class ShortWrites(PreloadedCase):
    """Writes that take fewer bytes than asked, gathered or at an offset, go
    on from just past what they wrote."""

    SOURCE = SHORT_WRITES

    def test_archive_whole_through_writes_of_100_bytes(self):
        cases = [
            # what goes through the short writes, chunk size, input length
            ("batches into a pipe", "pipe", 1000, 5500),
            # the input ends inside the second chunk, whose head, written
            # ahead, is written again in place
            ("a head rewritten in a file", "file", 300000, 450000),
        ]
        for name, stdout, chunk, length in cases:
            with self.subTest(name):
                data = pattern(length, seed=chunk % 251)
                result = self.run_preloaded(["-f", "x", "-s", str(chunk)], data, stdout=stdout,
                                            env=dict(os.environ, WRITE_AT_MOST="100"))
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual([len(e.body) for e in parse_archive(result.stdout)],
                                 chunk_sizes(chunk, length))
                self.assertEqual(bodies(result.stdout), data)


class FileThatShrinks(PreloadedCase):
    """An input file cut to half of what was read, while it is read, by each
    way from a file: in batches, a chunk at a time between two files, and
    straight into a pipe. The run fails, and its archive ends inside an
    entry, whose body is no longer in the file."""

    SOURCE = FAULTY_READ

    def test_run_fails_whatever_the_way(self):
        data = pattern(1300000, seed=13)
        for chunk in (1000, 100000, 600000):
            for stdout in ("pipe", "file"):
                with self.subTest(chunk=chunk, stdout=stdout):
                    path = os.path.join(scratch_directory(self), "input")
                    with open(path, "wb") as f:
                        f.write(data)
                    with open(path, "rb") as stdin:
                        result = self.run_preloaded(
                            ["-f", "x", "-s", str(chunk)], stdin=stdin, stdout=stdout,
                            env=dict(os.environ, SHRINK_AFTER="800000", SHRINK_PATH=path))
                    self.assertEqual((result.status, result.stderr),
                                     (1, message("stdin shrank while it was read.")))
                    entries, _ = parse_unfinished(result.stdout)
                    self.assertEqual(b"".join(e.body for e in entries),
                                     data[:len(entries) * chunk])
                    self.assertEqual(readers_that_take(result.stdout), [])


# read on descriptor 0 gives at most 65536 bytes a call; once it has given
# GROW_AFTER bytes, the file at GROW_PATH grows by GROW_BY bytes of "g",
# and once it has given SHRINK_AFTER, the file is cut back to SHRINK_TO
# bytes. The kernel's copy from it is refused, so that every byte is read.
GROWING_READ = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static size_t setting(const char *name)
{
	return strtoul(getenv(name), 0, 10);
}

static void grow(void)
{
	static char bytes[65536];
	size_t left = setting("GROW_BY");
	int fd = open(getenv("GROW_PATH"), O_WRONLY | O_APPEND);

	memset(bytes, 'g', sizeof(bytes));
	while (fd != -1 && left > 0) {
		ssize_t written = write(fd, bytes, left < sizeof(bytes) ? left : sizeof(bytes));

		if (written <= 0)
			break;
		left -= (size_t)written;
	}
	if (fd != -1)
		close(fd);
}

ssize_t read(int fd, void *buf, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	static size_t given;
	static int grown, shrunk;
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	if (fd != 0)
		return real(fd, buf, count);
	got = real(fd, buf, count < 65536 ? count : 65536);
	if (got > 0)
		given += (size_t)got;
	if (!grown && given >= setting("GROW_AFTER")) {
		grown = 1;
		grow();
	}
	if (!shrunk && given >= setting("SHRINK_AFTER")) {
		shrunk = 1;
		truncate(getenv("GROW_PATH"), (off_t)setting("SHRINK_TO"));
	}
	return got;
}

#if defined(__linux__)
ssize_t sendfile(int out, int in, off_t *at, size_t count)
{
	(void)out, (void)in, (void)at, (void)count;
	errno = ENOSYS;
	return -1;
}
ssize_t sendfile64(int out, int in, off_t *at, size_t count)
{
	return sendfile(out, in, at, count);
}
#endif
"""


class FileThatGrowsThenShrinksBack(PreloadedCase):
    """An input file of two chunks grows to four while it is read, and is
    then cut back to three, more than it first held: it has lost bytes the
    program saw it hold, and the run fails, straight from the file into a
    pipe and between two files, the ways that look at its size as they
    go. Its archive ends inside an entry."""

    SOURCE = GROWING_READ

    def test_run_fails_whatever_the_way(self):
        # Too large for batches into a pipe, which look at the file only at
        # its end, with the kernel's copy or without.
        chunk = 600000
        data = pattern(2 * chunk, seed=17)
        grown = data + b"g" * (2 * chunk)
        for stdout in ("pipe", "file"):
            with self.subTest(stdout=stdout):
                path = os.path.join(scratch_directory(self), "input")
                with open(path, "wb") as f:
                    f.write(data)
                with open(path, "rb") as stdin:
                    result = self.run_preloaded(
                        ["-f", "x", "-s", str(chunk)], stdin=stdin, stdout=stdout,
                        env=dict(os.environ, GROW_PATH=path, GROW_AFTER="65536",
                                 GROW_BY=str(2 * chunk), SHRINK_AFTER=str(2 * chunk + 100000),
                                 SHRINK_TO=str(3 * chunk)))
                self.assertEqual((result.status, result.stderr),
                                 (1, message("stdin shrank while it was read.")))
                entries, _ = parse_unfinished(result.stdout)
                self.assertEqual(b"".join(e.body for e in entries),
                                 grown[:len(entries) * chunk])
                self.assertEqual(readers_that_take(result.stdout), [])


class FileThatEndsEarly(PreloadedCase):
    """An input file that reads as ended before the size it gave, as one
    does that shrinks while it is read, into a pipe and into a file: the
    chunk whose head went out stays cut short. No call failed, so no
    reason follows the message."""

    SOURCE = FAULTY_READ

    def test_chunk_it_ends_in_stays_cut_short(self):
        # Large enough to go straight from the file, whether or not the
        # kernel copies a body into a pipe.
        chunk = 600000
        data = pattern(1300000, seed=12)
        for stdout in ("pipe", "file"):
            with self.subTest(stdout=stdout):
                result = self.run_preloaded(["-f", "x", "-s", str(chunk)], data, stdin="file",
                                            stdout=stdout,
                                            env=dict(os.environ, END_READ_AFTER="800000"))
                self.assertEqual((result.status, result.stderr),
                                 (1, message("stdin shrank while it was read.")))
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertEqual([e.body for e in entries], [data[:chunk]])
                self.assertEqual((open_entry.name, open_entry.size, open_entry.body),
                                 (b"x.00002", chunk, data[chunk:800000]))
                self.assertEqual(readers_that_take(result.stdout), [])


# fstat on descriptor 0 says, from its call number LIE_AFTER + 1 on, that
# the file holds a megabyte more than it does, as a file that is growing
# while it is looked at.
LYING_FSTAT = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

int fstat(int fd, struct stat *status)
{
	static int (*real)(int, struct stat *);
	static int calls;
	int result;

	if (real == 0)
		real = (int (*)(int, struct stat *))dlsym(RTLD_NEXT, "fstat");
	result = real(fd, status);
	if (result == 0 && fd == 0 && calls++ >= atoi(getenv("LIE_AFTER")))
		status->st_size += 1000000;
	return result;
}
/* glibc's; FreeBSD has no struct stat64, its off_t being 64 bits wide. */
#if defined(__linux__)
int fstat64(int fd, struct stat64 *status) { return fstat(fd, (struct stat *)status); }
#endif
"""


class FileThatCannotBeTrusted(PreloadedCase):
    """Between two files, a file whose size can no longer be trusted in the
    middle of an entry is read as a stream from then on, once that entry
    is complete: the entry begun keeps its head's promise."""

    SOURCE = LYING_FSTAT

    def test_entry_begun_is_completed_before_the_stream(self):
        data = pattern(1650000, seed=12)
        for lie_after in (1, 2, 3, 5):
            with self.subTest(lie_after=lie_after):
                result = self.run_preloaded(["-f", "x", "-s", "300000"], data, stdin="file",
                                            stdout="file",
                                            env=dict(os.environ, LIE_AFTER=str(lie_after)))
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual([e.body for e in parse_archive(result.stdout)],
                                 [data[n:n + 300000] for n in range(0, len(data), 300000)])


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


# A write to descriptor 1 that would reach past the file size limit is
# refused whole, with EFBIG, as ZFS refuses it (zfs_write calls
# vn_rlimit_fsize, which does not cut the write to the limit), where Linux
# writes up to the limit first.
WHOLE_WRITES_ONLY = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int crosses_limit(int fd, off_t at, size_t length)
{
	struct rlimit limit;
	struct stat status;

	if (fd != 1 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
	    getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return 0;
	if (at < 0)
		at = (fcntl(fd, F_GETFL) & O_APPEND) ? status.st_size : lseek(fd, 0, SEEK_CUR);
	return (unsigned long long)at + length > limit.rlim_cur;
}

static size_t total(const struct iovec *iov, int count)
{
	size_t sum = 0;

	while (count-- > 0)
		sum += iov[count].iov_len;
	return sum;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
	static ssize_t (*real)(int, const struct iovec *, int);

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
	if (crosses_limit(fd, -1, total(iov, count))) {
		errno = EFBIG;
		return -1;
	}
	return real(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t at)
{
	static ssize_t (*real)(int, const struct iovec *, int, off_t);

	if (real == 0)
		real = (ssize_t (*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
	if (crosses_limit(fd, at, total(iov, count))) {
		errno = EFBIG;
		return -1;
	}
	return real(fd, iov, count, at);
}
"""


class WholeWritesRefused(PreloadedCase):
    """Where a write that would cross the file size limit is refused whole
    (ZFS), a failure lands on a write boundary, which in batches is an entry
    boundary, and the first write may take nothing: the archive is still
    left inside an entry. One head alone goes where a batch of entries did
    not."""

    SOURCE = WHOLE_WRITES_ONLY

    def test_every_output_file_ends_inside_an_entry(self):
        data = pattern(3000, seed=14)
        old = pattern(8000, seed=15)
        # How the file is opened, what it held, and the limit: the first
        # batch of three entries does not fit; whatever the reads gave,
        # no whole entry is left before the open one.
        cases = [("wb", b"", 2000), ("ab", b"", 2000), ("r+b", old, 2000)]
        whole = 0
        for mode, held, limit in cases:
            with self.subTest(mode=mode, limit=limit):
                path = os.path.join(tempfile.mkdtemp(), "out.tar")
                self.addCleanup(shutil.rmtree, os.path.dirname(path))
                with open(path, "wb") as f:
                    f.write(held)
                with open(path, mode) as out:
                    result = self.run_preloaded(["-f", "x", "-s", "1000"], data, stdout=out,
                                                preexec_fn=limit_file_size(limit))
                self.assertEqual(result.status, 1)
                self.assertTrue(result.stderr.endswith(b"File too large\n"), result.stderr)
                left = read_file(path)
                entries, open_entry = parse_unfinished(left)
                self.assertEqual([e.body for e in entries],
                                 [data[n * 1000:(n + 1) * 1000] for n in range(whole)])
                self.assertEqual(open_entry.name, b"x.%05d" % (whole + 1))
                self.assertEqual(readers_that_take(left), [])


    def test_a_head_refused_whole_leaves_its_first_bytes(self):
        # Not even a head fits under the limit: its fields through the
        # checksum go, or one byte of it, which no reader takes; where not
        # a byte fits, the message says the archive could not be left
        # unfinished.
        data = pattern(3000, seed=16)
        for limit, left in ((300, CHECKSUM_END), (CHECKSUM_END, CHECKSUM_END),
                            (CHECKSUM_END - 1, 1), (1, 1), (0, 0)):
            with self.subTest(limit=limit):
                result = self.run_preloaded(["-f", "x", "-s", "1000"], data, stdout="file",
                                            preexec_fn=limit_file_size(limit))
                said = failure(HEADER_FAILED, errno.EFBIG)
                self.assertEqual((result.status, result.stderr),
                                 (1, said if left else not_left_unfinished(said)))
                self.assertEqual(len(result.stdout), left)
                self.assertEqual(result.stdout[:7], b"x.00001"[:left])
                if left:
                    self.assertEqual(readers_that_take(result.stdout), [])


class FailedClose(PreloadedCase):
    """The file system's last word comes at close: a failure there is a
    failure of the end of the archive, which is then left unfinished as
    any other, through a descriptor kept open until the close is judged.
    EINTR is not one: the descriptor is closed all the same."""

    SOURCE = FAILING_CLOSE

    def test_close_decides_the_status(self):
        data = pattern(250000)
        for error in (errno.ENOSPC, errno.EIO, errno.EINTR):
            for input_is_file in (False, True):
                with self.subTest(error=errno.errorcode[error], input_is_file=input_is_file):
                    result = self.run_preloaded(
                        ["-f", "x", "-s", "100000"], data,
                        stdin="file" if input_is_file else "pipe", stdout="file",
                        env=dict(os.environ, FAIL_CLOSE_ERRNO=str(error)))
                    if error == errno.EINTR:
                        self.assertEqual((result.status, result.stderr), (0, b""))
                        self.assertEqual(bodies(result.stdout), data)
                        continue
                    self.assertEqual((result.status, result.stderr),
                                     (1, failure("Could not write end of TAR.", error)))
                    entries, open_entry = parse_unfinished(result.stdout)
                    self.assertEqual([e.body for e in entries],
                                     [data[:100000], data[100000:200000]])
                    self.assertEqual(open_entry.body, data[200000:249999])
                    self.assertEqual(readers_that_take(result.stdout), [])


# close fails with FAIL_KEPT_CLOSE_ERRNO, after doing its work, on any
# descriptor but 1 that stands for the file descriptor 1 stood for when it
# was closed: the descriptor kept for the early end, whose close is the
# program's last of the output, where FreeBSD's NFS reports a write that
# failed late (nfs_close).
FAILING_KEPT_CLOSE = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

int close(int fd)
{
	static int (*real)(int);
	static struct stat output;
	static int output_closed;
	struct stat status;
	int kept;
	int result;

	if (real == 0)
		real = (int (*)(int))dlsym(RTLD_NEXT, "close");
	if (fd == 1 && fstat(1, &output) == 0)
		output_closed = 1;
	kept = fd != 1 && output_closed && fstat(fd, &status) == 0 &&
	    status.st_dev == output.st_dev && status.st_ino == output.st_ino;
	result = real(fd);
	if (kept) {
		errno = atoi(getenv("FAIL_KEPT_CLOSE_ERRNO"));
		return -1;
	}
	return result;
}
"""


class FailedLastClose(PreloadedCase):
    """Where the close of descriptor 1 succeeds and the last close of the
    output, that of the descriptor kept for the early end, fails, the run
    fails with the end's message. That close has ended the file's last
    descriptor, leaving nothing to cut the archive back with, and the
    message says so. EINTR is no failure."""

    SOURCE = FAILING_KEPT_CLOSE

    def test_last_close_decides_the_status(self):
        data = pattern(250000, seed=16)
        for error in (errno.EIO, errno.ENOSPC, errno.EINTR):
            for stdin in ("pipe", "file"):
                with self.subTest(error=errno.errorcode[error], stdin=stdin):
                    result = self.run_preloaded(
                        ["-f", "x", "-s", "100000"], data, stdin=stdin, stdout="file",
                        env=dict(os.environ, FAIL_KEPT_CLOSE_ERRNO=str(error)))
                    if error == errno.EINTR:
                        self.assertEqual((result.status, result.stderr), (0, b""))
                        self.assertEqual(bodies(result.stdout), data)
                    else:
                        self.assertEqual((result.status, result.stderr),
                                         (1, not_left_unfinished(failure(END_FAILED, error))))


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
            with self.subTest(input_is_file=input_is_file):
                data = pattern(3000000, seed=11)
                read_end, write_end = os.pipe()
                os.set_blocking(write_end, False)
                began = time.monotonic()
                program = start(["-f", "nb", "-s", "100000"], data,
                                stdin="file" if input_is_file else "pipe",
                                feed=None if input_is_file else feed_slowly(data, 9, 0),
                                stdout=write_end)
                chunks = []
                while not program.ended or select.select([read_end], [], [], 0)[0]:
                    if select.select([read_end], [], [], 0.1)[0]:
                        chunks.append(os.read(read_end, 4096))
                        time.sleep(0.0005)
                os.close(read_end)
                self.check_slept_and_left_flag(program, began, write_end)
                self.assertEqual(bodies(b"".join(chunks)), data)

    def test_input_fed_slowly(self):
        # More than a pipe holds, even widened to 1 MiB, so that a wait for
        # the wrong event would never end; and the program must sleep while
        # it waits, not spin.
        data = pattern(1200000, seed=13)
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        began = time.monotonic()
        feed = feed_slowly(data, 5, 0.0001)
        program = start(["-f", "nb", "-s", "70000"], stdin=read_end,
                        feed=lambda: feed(open(write_end, "wb")))
        result = self.check_slept_and_left_flag(program, began, read_end)
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [70000] * 17 + [10000])
        self.assertEqual(b"".join(e.body for e in entries), data)

    def check_slept_and_left_flag(self, program, began, end):
        """Finishes the run, which must have succeeded with less than a fifth
        of the wall time since began spent on the CPU, and left O_NONBLOCK on
        its end of the pipe; closes that end and returns the Result."""
        result = program.finish()
        wall = time.monotonic() - began
        self.assertEqual(result.status, 0)
        self.assertFalse(os.get_blocking(end))
        os.close(end)
        self.assertLess(result.cpu, wall / 5)
        return result

    def test_flags_are_left_alone(self):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        result = run(["-f", "x", "-s", "10"], b"abc", stdout=write_end)
        self.assertEqual(result.status, 0)
        self.assertFalse(os.get_blocking(write_end))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as stream:
            self.assertEqual(parse_archive(stream.read())[0].body, b"abc")


if __name__ == "__main__":
    unittest.main()
