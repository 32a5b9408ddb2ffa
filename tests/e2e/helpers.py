"""Runs the built binary and reads its archives back strictly.

Every end-to-end test starts the program through run() or start() here,
with the input and the output of the kind it needs (a pipe, a regular file,
a socket, or a descriptor of its own), and every wait on it or on a thread
that feeds or drains it is bounded: a program that hangs fails its test
instead of stalling the suite."""

import atexit
import errno
import fcntl
import functools
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import tty
import unittest
from dataclasses import dataclass, field

import freebsd_tools

BINARY = os.environ["PSB_BINARY"]
# A core file limit of 0 for every process the tests start, inherited: a run
# ended by SIGQUIT, or by any signal that dumps core, leaves no core file
# (FreeBSD's kern.corefile, %N.core, would put it in tests/e2e).
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
SANITIZERS = os.environ.get("PSB_SANITIZE", "")
# Built with the calls beyond POSIX, such as F_SETPIPE_SZ, where the system
# has them; without, as for other systems.
EXTRA_CALLS = os.environ.get("PSB_EXTRA_CALLS", "ON") != "OFF"
BLOCK = 512
END_MARKER = bytes(2 * BLOCK)
MiB = 1 << 20
# The body piece of the way through the chunk buffer: the most of a body
# written before the next chunk's bytes are read into the part already out.
PIECE = 64 * 1024
# The longest any one run of the program may take before its test fails.
TIMEOUT = 60


def message(text):
    """A fatal_error line as the program prints it."""
    return f"pipe_slice_bundler: {text}\n".encode()


def failure(text, error):
    """The line of a call that failed with error, as err(3) prints it: the
    sentence without its period, then the system's reason."""
    return message("%s: %s" % (text[:-1], os.strerror(error)))


def not_left_unfinished(line=b""):
    """The line of a run whose archive could not be left unfinished: the
    failure's line without its period, then the reason after a semicolon;
    after a stop, whose line is empty, the reason alone."""
    said = NOT_LEFT_UNFINISHED
    if line:
        said = line.decode()[len("pipe_slice_bundler: "):-1].rstrip(".") + "; " + said
    return message(said)


NOT_LEFT_UNFINISHED = ("the archive could not be left unfinished, so readers may take it "
                       "for complete.")
READ_FAILED = "Could not read stdin."
HEADER_FAILED = "Could not write TAR entry header."
BODY_FAILED = "Could not write TAR entry body."
FILL_FAILED = "Could not write TAR entry padding."
END_FAILED = "Could not write end of TAR."
EMPTY_INPUT = message("nothing to archive - empty stdin.")
SAME_FILE = message("stdin and stdout are the same file.")
DISK_OUTPUT = message("refusing to write the archive to a disk, which takes only whole sectors.")
DISK_BETWEEN_SECTORS = message("stdin is a disk that stands between two sectors.")
# The disks here are md(4) disks, the signals and offsets read by procstat.
FREEBSD = sys.platform.startswith("freebsd")


# Where each thing the suite needs comes from on FreeBSD 14: the base
# system, or the package that doc/testing.md's pkg install line names.
# On Linux, .ci/run installs all that the suite asks for.
FREEBSD_SOURCES = {
    "cc": "base", "c++": "base", "bsdtar": "base", "pax": "base", "mandoc": "base",
    "make": "base", "procstat": "base", "mdconfig": "base", "dd": "base",
    "cmake": "cmake", "googletest": "googletest", "python3": "python3", "git": "git",
    "ninja": "ninja", "gtar": "gtar", "busybox": "busybox", "7zz": "7-zip",
    "borg": "py311-borgbackup", "dpkg-deb": "dpkg",
}


def require(program):
    """Skips a test whose tool is missing here; under CI, where it is
    installed, fails instead."""
    if shutil.which(program) is None:
        missing(program)


def missing(program, what=None):
    """What require() does for a program that is not here, said as what:
    under CI a failure where the program is one that CI installs (on
    FreeBSD, one of FREEBSD_SOURCES), a skip otherwise."""
    said = "%s is not installed" % (what or program)
    installed = not FREEBSD or program in FREEBSD_SOURCES
    if os.environ.get("CI") and installed:
        raise AssertionError(said)
    raise unittest.SkipTest(said)


def require_git_checkout(test, directory):
    """Skips test unless directory is the top of a git checkout, as a tree
    unpacked from a tarball, or a port's WRKSRC inside a ports tree that
    git tracks, is not."""
    require("git")
    top = subprocess.run(["git", "-C", directory, "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True, timeout=TIMEOUT)
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(directory):
        test.skipTest("%s is not the top of a git checkout" % directory)


def gnu_tar():
    """The command that runs GNU tar here, for every test that gives it GNU
    tar's options: tar where it is GNU tar, as on Linux, or gtar, as the
    gtar package installs it on FreeBSD, whose own tar is bsdtar
    (usr.bin/tar is libarchive's) and takes none of them. Missing, as
    require() does."""
    found = _find_gnu_tar()
    if found is None:
        missing("gtar", "GNU tar (a tar or gtar whose --version says GNU tar)")
    return found


@functools.lru_cache(maxsize=None)
def _find_gnu_tar():
    for program in ("tar", "gtar"):
        if shutil.which(program) is None:
            continue
        try:
            said = subprocess.run([program, "--version"], capture_output=True,
                                  timeout=TIMEOUT).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        if b"GNU tar" in said.split(b"\n", 1)[0]:
            return program
    return None


@dataclass
class Result:
    status: int
    stdout: bytes  # the archive, from the pipe or read back from the file
    stderr: bytes
    peak: int = 0  # the program's peak resident set in bytes, when measured
    cpu: float = 0.0  # the CPU seconds it used, user and system


class Run:
    """A run of the program begun by start(): proc is its Popen, stdout and
    stderr the ends this side holds where the test drains them itself, and
    output_path the file it writes to, for stdout="file". finish() waits for
    it and returns its Result."""

    def __init__(self, proc, stdout, stderr, threads, collect, cleanup, peak):
        self.proc, self.stdout, self.stderr = proc, stdout, stderr
        self._threads, self._collect, self._cleanup = threads, collect, cleanup
        self._peak = peak
        self.cpu = 0.0
        self._reaping = threading.Lock()

    @property
    def pid(self):
        return self.proc.pid

    def send_signal(self, number):
        """Sends the signal unless the program has been reaped; whether it
        was sent."""
        # Popen.send_signal polls first, and a poll from another thread
        # would reap the program under wait(); the lock keeps the two apart.
        with self._reaping:
            if self.proc.returncode is None:
                os.kill(self.proc.pid, number)
                return True
            return False

    @property
    def ended(self):
        """Whether the program has ended, reaped as wait() reaps it."""
        with self._reaping:
            if self.proc.returncode is None:
                pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
                if pid:
                    self.proc.returncode = os.waitstatus_to_exitcode(status)
                    self.cpu = usage.ru_utime + usage.ru_stime
            return self.proc.returncode is not None

    def close_input(self, timeout=TIMEOUT):
        """Waits for the feeder, which left the input open, and closes it."""
        feeder = self._threads.pop("feeder")
        feeder.join(timeout, "feeder")
        self.proc.stdin.close()

    def wait(self, timeout=TIMEOUT):
        """The program's status once it has ended, reaped with wait4 for the
        CPU it used; a failure if it has not ended within timeout seconds."""
        deadline = time.monotonic() + timeout
        while not self.ended:
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the program did not end within %s s" % timeout)
            time.sleep(0.002)
        return self.proc.returncode

    def finish(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        try:
            for name, stream in (("stdout", self.stdout), ("stderr", self.stderr)):
                if stream is not None and not stream.closed and name not in self._threads:
                    self._threads[name] = _Worker(_read_all, stream)
            status = self.wait(timeout)
            for name, worker in self._threads.items():
                worker.join(max(deadline - time.monotonic(), 5), name)
            if self.proc.stdin is not None and not self.proc.stdin.closed:
                try:
                    self.proc.stdin.close()
                except BrokenPipeError:
                    pass
            out, err = self._collect(self._threads)
        finally:
            self._cleanup()
        peak = 0
        if self._peak:
            *lines, last = err.splitlines(keepends=True) or [b"0 0\n"]
            status, peak = (int(n) for n in last.split())
            err = b"".join(lines)
        return Result(status, out, err, peak, self.cpu)


class _Worker(threading.Thread):
    """A thread that feeds or drains the program; join() fails the test when
    it has not ended in time, and raises what the thread raised."""

    def __init__(self, target, *args):
        super().__init__(daemon=True)
        self._target_call, self._args = target, args
        self.result, self.error = None, None
        self.start()

    def run(self):
        try:
            self.result = self._target_call(*self._args)
        except BaseException as error:  # handed to the test's thread
            self.error = error

    def join(self, timeout=None, name="thread"):
        super().join(timeout)
        if self.is_alive():
            raise AssertionError("the %s did not end within %s s" % (name, timeout))
        if self.error is not None:
            raise self.error


def start_thread(target, *args):
    """Runs target(*args) in a thread of the test's; its join(timeout, name)
    fails the test when it has not ended in time, raises in the test's
    thread what the thread raised, and leaves what target returned in
    result."""
    return _Worker(target, *args)


def _read_all(stream):
    data = stream.read()
    stream.close()
    return data


def write_ignoring_pipe(stream, data):
    """Writes all of data and closes stream, unless its reader has gone."""
    try:
        if isinstance(stream, socket.socket):
            stream.sendall(data)
            stream.shutdown(socket.SHUT_WR)
        else:
            stream.write(data)
            stream.close()
    except (BrokenPipeError, ConnectionResetError):
        pass


def start(args, data=b"", *, stdin="pipe", stdout="pipe", stderr="pipe", feed=None,
          drain=None, preload=None, env=None, name=None, peak=False, binary=BINARY, **popen):
    """Starts the program with args.

    stdin: "pipe" or "socket" (a stream socket), fed by feed(stream), by
    default data all at once; "file", a regular file holding data; or a
    descriptor or file object of the test's own, with feed() run beside it
    stdout: "pipe", drained by drain(stream), by default all at once;
    "file", a regular file read back at the end; or the test's own.
    drain=False leaves the pipe to the test, through Run.stdout, and finish
    reads what it left; stderr=False does the same for standard error,
    through Run.stderr. preload: C source built into a library loaded
    ahead of the C library (the test is skipped under sanitizers, whose
    runtime must come first). name: what the program is invoked as. peak:
    measure its peak resident set. binary: another build of the program,
    such as an installed one."""
    scratch = tempfile.mkdtemp(prefix="psb-run-")
    opened, threads = [], {}

    def cleanup():
        for f in opened:
            f.close()
        shutil.rmtree(scratch, ignore_errors=True)

    try:
        env = _preloaded(env, preload) if preload else env
        command = [sys.executable, "-c", _PEAK_LAUNCHER, binary] if peak else [name or binary]
        child_in, ours_in = _input_end(stdin, data, scratch, opened)
        child_out, out_path = _output_end(stdout, scratch, opened)
        proc = subprocess.Popen([*command, *args], executable=None if peak else binary,
                                stdin=child_in, stdout=child_out,
                                stderr=subprocess.PIPE if stderr == "pipe" or stderr is False
                                else stderr,
                                env=env, **popen)
    except BaseException:
        cleanup()
        raise
    if stdin == "socket":
        child_in.close()
    ours_in = proc.stdin if stdin == "pipe" else ours_in
    if ours_in is not None:
        threads["feeder"] = _Worker(feed or (lambda stream: write_ignoring_pipe(stream, data)),
                                    ours_in)
    elif ours_in is None and feed:
        threads["feeder"] = _Worker(feed)
    ours_out = proc.stdout if stdout == "pipe" else None
    if ours_out is not None and drain is not False:
        threads["stdout"] = _Worker(drain or _read_all, ours_out)
    if proc.stderr is not None and stderr is not False:
        threads["stderr"] = _Worker(_read_all, proc.stderr)

    def collect(workers):
        if out_path:
            out = read_file(out_path)
        else:
            out = workers["stdout"].result if "stdout" in workers else b""
        err = workers["stderr"].result if "stderr" in workers else b""
        return out or b"", err or b""

    program = Run(proc, ours_out if drain is False else None,
                  proc.stderr if stderr is False else None, threads, collect, cleanup, peak)
    program.output_path = out_path
    return program


def run(args, data=b"", *, timeout=TIMEOUT, **kwargs):
    """Runs the program to its end (see start) and returns its Result."""
    return start(args, data, **kwargs).finish(timeout)


def _input_end(kind, data, scratch, opened):
    """The program's standard input, and the end this side feeds, if any."""
    if kind == "pipe":
        return subprocess.PIPE, None
    if kind == "file":
        path = os.path.join(scratch, "input")
        with open(path, "wb") as f:
            f.write(data)
        stream = open(path, "rb")
        opened.append(stream)
        return stream, None
    if kind == "socket":
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        opened.append(ours)
        return theirs, ours
    return kind, None


def _output_end(kind, scratch, opened):
    """The program's standard output, and the file it writes, if any."""
    if kind == "pipe":
        return subprocess.PIPE, None
    if kind == "file":
        path = os.path.join(scratch, "output")
        stream = open(path, "wb")
        opened.append(stream)
        return stream, path
    return kind, None


_libraries = {}


def _preloaded(env, source):
    if SANITIZERS:
        raise unittest.SkipTest("the sanitizer runtime must be loaded first")
    if source not in _libraries:
        # Built once for every test of the process, and removed at its end.
        directory = tempfile.mkdtemp(prefix="psb-preload-")
        atexit.register(shutil.rmtree, directory, True)
        _libraries[source] = preload_library(directory, source)
    return dict(env or os.environ, LD_PRELOAD=_libraries[source])


def preload_library(directory, source):
    """Builds C source into a library to load ahead of the C library, and
    returns its path."""
    require("cc")
    source_path = os.path.join(directory, "preload.c")
    library = os.path.join(directory, "preload.so")
    with open(source_path, "w") as f:
        f.write(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source_path, "-ldl"], check=True,
                   timeout=TIMEOUT)
    return library


# fcntl refuses to resize a pipe, as it does for a user over the limit of
# their pipes; the benchmark loads it too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "refused_pipe_resize.c")) as _source:
    REFUSED_PIPE_RESIZE = _source.read()


class PreloadedCase(unittest.TestCase):
    """Cases that run the program with SOURCE built into a library loaded
    ahead of the C library: run() and start() here load it."""

    SOURCE = ""

    def setUp(self):
        if SANITIZERS:
            self.skipTest("the sanitizer runtime must be loaded first")

    def run_preloaded(self, args, data=b"", **kwargs):
        return run(args, data, preload=self.SOURCE, **kwargs)

    def start_preloaded(self, args, data=b"", **kwargs):
        return start(args, data, preload=self.SOURCE, **kwargs)


# Starts a command from a fresh interpreter and prints its exit status and
# peak resident set in bytes on the last line of standard error: a child's
# peak counts the pages its parent held when it forked, and the test
# process may hold many.
_PEAK_LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024, file=sys.stderr)
"""


@dataclass
class Entry:
    name: bytes
    header: bytes
    body: bytes
    pax: dict = field(default_factory=dict)

    @property
    def path(self):
        return self.pax.get(b"path", self.name)


def octal_field(header, offset, length, terminator):
    raw = header[offset:offset + length]
    digits = raw[:length - len(terminator)]
    assert raw.endswith(terminator), (offset, raw)
    assert digits.isdigit() and len(digits) == length - len(terminator), raw
    return int(digits, 8)


def check_header(header):
    """Asserts every byte of one header block and returns (name, size, type)."""
    assert len(header) == BLOCK
    stored = octal_field(header, 148, 8, b" \0")
    assert stored == sum(header[:148]) + 8 * 32 + sum(header[156:]), "checksum"
    for offset in (100, 108, 116, 329, 337):
        expected = b"000644 \0" if offset == 100 else b"000000 \0"
        assert header[offset:offset + 8] == expected, (offset, header[offset:offset + 8])
    assert header[257:265] == b"ustar\x0000"
    assert header[156:157] in (b"0", b"x")
    for offset, length in ((157, 100), (265, 32), (297, 32), (345, 155), (500, 12)):
        assert header[offset:offset + length] == bytes(length), offset
    name = header[:100].split(b"\0", 1)[0]
    assert header[len(name):100] == bytes(100 - len(name)), "name padding"
    size = octal_field(header, 124, 12, b" ")
    octal_field(header, 136, 12, b" ")
    return name, size, header[156:157]


def parse_pax(body):
    records = {}
    while body:
        length = int(body.split(b" ", 1)[0])
        record, body = body[:length], body[length:]
        assert record.endswith(b"\n") and len(record) == length, record
        key, value = record[:-1].split(b" ", 1)[1].split(b"=", 1)
        records[key] = value
    return records


def parse_archive(data):
    """Reads an archive as this program must write it: ustar headers that
    verify, zero fill, exactly two zero blocks at the end and nothing after."""
    entries, end = _read_entries(data, unfinished=False)
    assert data[end:] == END_MARKER, "end marker"
    return entries


def parse_unfinished(data):
    """Reads an archive that a failed run left: whole entries as
    parse_archive reads them, then one entry whose body the data ends
    inside, as every reader that checks reports, and no end marker.
    Returns the whole entries and the open one, whose body is what came of
    it; its header's size is in open.size."""
    return _read_entries(data, unfinished=True)


def _read_entries(data, unfinished):
    """The whole entries of data, and where they stop: the offset of the end
    marker, or for an unfinished archive the entry whose body data ends
    inside."""
    entries, offset, pax = [], 0, {}
    while True:
        header = data[offset:offset + BLOCK]
        if header == bytes(BLOCK) and not unfinished:
            return entries, offset
        assert len(header) == BLOCK and header != bytes(BLOCK), \
            "the archive ends at %d, outside an entry's body" % offset
        name, size, typeflag = check_header(header)
        body_end = offset + BLOCK + size
        padded_end = body_end + (-size % BLOCK)
        body = data[offset + BLOCK:body_end]
        if padded_end > len(data):
            assert unfinished, "archive cut short"
            assert len(data) < body_end, "the archive ends inside a fill"
            open_entry = Entry(name, header, body, pax)
            open_entry.size = size
            return entries, open_entry
        assert data[body_end:padded_end] == bytes(padded_end - body_end), "fill"
        if typeflag == b"x":
            pax = parse_pax(body)
        else:
            entries.append(Entry(name, header, body, pax))
            pax = {}
        offset = padded_end


def promise_only(archive):
    """The name and size of the one head an archive holds, whose body never
    follows."""
    entries, open_entry = parse_unfinished(archive)
    assert entries == [] and open_entry.body == b"", (entries, open_entry)
    return open_entry.name, open_entry.size


def readers_that_take(archive):
    """The readers among GNU tar, bsdtar and Python's tarfile that extract
    archive without an error: none, for an archive that did not finish."""
    path = tempfile.mktemp(prefix="psb-unfinished-", suffix=".tar")
    with open(path, "wb") as f:
        f.write(archive)
    try:
        taken = []
        for reader in ([gnu_tar(), "-xOf", path], ["bsdtar", "-xOf", path]):
            require(reader[0])
            proc = subprocess.run(reader, capture_output=True, timeout=TIMEOUT)
            if proc.returncode == 0:
                taken.append(reader[0])
        try:
            with tarfile.open(path, "r:") as members:
                for member in members:
                    members.extractfile(member).read()
            taken.append("tarfile")
        except tarfile.TarError:
            pass
        return taken
    finally:
        os.unlink(path)


def bodies(archive):
    """The bodies of a whole archive's entries, joined: the input back."""
    return b"".join(e.body for e in parse_archive(archive))


def without_times(archive):
    """The archive with every header's mtime and checksum blanked: the only
    bytes that may differ between two runs."""
    data, offset = bytearray(archive), 0
    while data[offset:offset + BLOCK] != bytes(BLOCK):
        size = int(data[offset + 124:offset + 135], 8)
        data[offset + 136:offset + 156] = bytes(20)
        offset += BLOCK + size + (-size % BLOCK)
    return bytes(data)


def archive_length(body_lengths):
    return sum(BLOCK + n + (-n % BLOCK) for n in body_lengths) + len(END_MARKER)


def chunk_sizes(chunk, length):
    """The body lengths of the entries that length bytes in chunks give."""
    return [chunk] * (length // chunk) + ([length % chunk] if length % chunk else [])


def read_with_tarfile(path):
    """(name, bytes) of every member, as Python's tarfile reads them."""
    with tarfile.open(path, "r:") as archive:
        return [(m.name, archive.extractfile(m).read()) for m in archive]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def pattern(length, seed=0):
    """Bytes that differ from one position to the next, so a lost or moved
    byte shows."""
    block = bytes((i * 131 + seed) % 251 for i in range(251 * 16))
    return (block * (length // len(block) + 1))[:length]


def write_and_hold(data):
    """A feed that writes data and leaves the input open, silent, until the
    test calls Run.close_input."""
    def feed(stream):
        stream.write(data)
        stream.flush()
    return feed


def feed_slowly(data, seed, pause=0.0005):
    """A feed that writes data in pieces of odd, random sizes with pauses in
    between, so the program sees many short reads."""
    def feed(stream):
        rng = random.Random(seed)
        offset = 0
        try:
            while offset < len(data):
                piece = rng.randint(1, 700)
                stream.write(data[offset:offset + piece])
                stream.flush()
                offset += piece
                time.sleep(pause)
            stream.close()
        except BrokenPipeError:
            pass
    return feed


def drain_slowly(seed, pause=0.0002):
    """A drain that reads in pieces of odd sizes with pauses, as a slow
    consumer does."""
    def drain(stream):
        rng = random.Random(seed)
        pieces = []
        while piece := stream.read1(rng.randint(1, 9000)):
            pieces.append(piece)
            time.sleep(pause)
        return b"".join(pieces)
    return drain


def read_exactly(stream, count, timeout):
    """count bytes from stream, or fails once timeout seconds have passed."""
    pieces, got, deadline = [], 0, time.monotonic() + timeout
    while got < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError("%d of %d bytes after %s s" % (got, count, timeout))
        piece = os.read(stream.fileno(), count - got)
        if not piece:
            raise AssertionError("output ended after %d of %d bytes" % (got, count))
        pieces.append(piece)
        got += len(piece)
    return b"".join(pieces)


def read_to_end(stream, timeout):
    """All that stream gives until its end, or fails once timeout seconds
    have passed."""
    pieces, deadline = [], time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError("no end after %d bytes in %s s" % (sum(map(len, pieces)),
                                                                    timeout))
        piece = os.read(stream.fileno(), 1 << 20)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)


def nothing_more_within(stream, seconds):
    return not select.select([stream], [], [], seconds)[0]


def scratch_directory(test, need=0):
    """A directory for large files, removed after test: under $TMPDIR when
    it is set, and under the build tree otherwise. The test is skipped, with
    the reason, when it has less than need bytes free."""
    if os.environ.get("TMPDIR") or not os.environ.get("PSB_BUILD_DIR"):
        base = tempfile.gettempdir()
    else:
        base = os.path.join(os.environ["PSB_BUILD_DIR"], "scratch")
        os.makedirs(base, exist_ok=True)
    if need:
        status = os.statvfs(base)
        free = status.f_bavail * status.f_frsize
        if free < need:
            test.skipTest("needs %d MB free in %s, which has %d MB" %
                          (need // 10**6, base, free // 10**6))
    directory = tempfile.mkdtemp(dir=base)
    test.addCleanup(shutil.rmtree, directory, True)
    return directory


def loop_device(test, data):
    """A loop device holding data, detached when test ends; the test is
    skipped without root and losetup."""
    if shutil.which("losetup") is None or os.geteuid() != 0:
        test.skipTest("no loop devices without losetup and root")
    backing = os.path.join(scratch_directory(test, need=len(data) + MiB), "disk")
    with open(backing, "wb") as f:
        f.write(data)
    attach = subprocess.run(["losetup", "-f", "--show", backing], capture_output=True,
                            text=True, timeout=TIMEOUT)
    if attach.returncode != 0:
        test.skipTest("losetup: " + attach.stderr.strip())
    device = attach.stdout.strip()
    test.addCleanup(subprocess.run, ["losetup", "-d", device], timeout=TIMEOUT)
    return device


def xfs_directory(test):
    """The root of a fresh XFS of its own, in a sparse image mounted through a
    loop device, unmounted when test ends; the test is skipped without root
    or mount, and without mkfs.xfs (xfsprogs) but under CI; and off Linux,
    whose mount -o loop and XFS FreeBSD has neither of."""
    if not sys.platform.startswith("linux"):
        test.skipTest("XFS through a loop device is Linux's")
    if os.geteuid() != 0 or shutil.which("mount") is None:
        test.skipTest("mounting an XFS image needs root and mount")
    require("mkfs.xfs")
    image = os.path.join(scratch_directory(test, need=64 * MiB), "xfs.img")
    with open(image, "wb") as f:
        f.truncate(300 * MiB)  # the least mkfs.xfs makes
    made = subprocess.run(["mkfs.xfs", "-q", image], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if made.returncode != 0:
        test.skipTest("mkfs.xfs: " + made.stderr.strip())
    point = tempfile.mkdtemp(prefix="psb-xfs-")
    test.addCleanup(os.rmdir, point)
    mounted = subprocess.run(["mount", "-o", "loop", image, point], capture_output=True,
                             text=True, timeout=TIMEOUT)
    if mounted.returncode != 0:
        test.skipTest("mount: " + mounted.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", point], timeout=TIMEOUT)
    return point


def terminal_that_hangs_up(data):
    """A pseudo-terminal to read data from, whose other side then hangs up,
    so that the next read fails with EIO: a read error that comes after
    data. Returns the descriptor for standard input, which the caller
    closes, the feed that writes data and hangs up, and what else run()
    must be given for the read to fail: see hung_up_terminal_fails()."""
    reads = hung_up_terminal_fails()
    master, slave = pty.openpty()
    tty.setraw(slave)

    def feed():
        with os.fdopen(slave, "wb") as terminal:
            terminal.write(data)
            terminal.flush()
            time.sleep(0.5)
    return master, feed, reads


# read on descriptor 0 that finds the end fails with EIO instead, as a
# read of a pseudo-terminal's master does on Linux once the other side has
# hung up.
HUNG_UP_READ = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

ssize_t read(int fd, void *buf, size_t count)
{
	static ssize_t (*real)(int, void *, size_t);
	ssize_t got;

	if (real == 0)
		real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	got = real(fd, buf, count);
	if (fd == 0 && got == 0 && count > 0) {
		errno = EIO;
		return -1;
	}
	return got;
}
"""


def hung_up_terminal_fails():
    """What run() and start() must be given for a read of a pseudo-terminal
    whose other side has hung up to fail with EIO: nothing where the
    system's own read fails so, as Linux's does; elsewhere HUNG_UP_READ,
    loaded ahead of the C library. FreeBSD ends such a read as the end of
    input: sys/kern/tty_pts.c, ptsdev_read breaks out of its loop on
    PTS_FINISHED with error 0. Under sanitizers, which must be loaded
    first, the test is skipped there."""
    if hang_up_fails_reads():
        return {}
    if SANITIZERS:
        raise unittest.SkipTest("a pseudo-terminal reads as ended here once its other side "
                                "hangs up, and the library that makes the read fail with EIO "
                                "cannot be loaded under sanitizers")
    return {"preload": HUNG_UP_READ}


@functools.lru_cache(maxsize=None)
def hang_up_fails_reads():
    """Whether a read of a pseudo-terminal's master fails with EIO here once
    its other side has hung up, rather than reading as the end."""
    master, slave = pty.openpty()
    try:
        os.close(slave)
        if not select.select([master], [], [], 5)[0]:
            return False
        os.read(master, 1)
        return False
    except OSError as error:
        return error.errno == errno.EIO
    finally:
        os.close(master)


def make_room_for_packets(sender, size):
    """Lets a sequenced-packet socket send packets of size bytes. FreeBSD
    gives a local one a send space of 8 KiB (net.local.seqpacket.maxseqpacket:
    sys/kern/uipc_usrreq.c, unpsp_sendspace = PIPSIZ) and refuses a packet
    larger than it with EMSGSIZE (sys/kern/uipc_socket.c, sosend_generic:
    atomic && resid > so_snd.sb_hiwat); Linux's default is far wider, and
    is left as it is."""
    if sender.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < size + 1024:
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * size + 1024)


def limit_file_size(limit):
    """A preexec_fn that sets the file size limit, as ulimit -f does."""

    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


# Writes limit + 1 bytes in one call to a new file, under a file size
# limit of limit, and prints what the call wrote, or minus its errno.
_LIMIT_PROBE = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
try:
    print(os.write(fd, bytes(int(sys.argv[2]) + 1)))
except OSError as error:
    print(-error.errno)
"""

_writes_reach = {}


def writes_reach_the_limit(directory, limit):
    """Whether a write that crosses a file size limit of limit writes up to
    the limit first, and only the next write fails with EFBIG, in a file in
    directory: as Linux's file systems and FreeBSD's UFS do. FreeBSD's ZFS
    refuses such a write whole (zfs_write calls vn_rlimit_fsize, which
    takes no part of it), so an output cut there ends at the last write
    that fitted whole. Told by a write of a probe's own, under the same
    limit, in the same directory; with a limit of 0 nothing fits either
    way."""
    if limit == 0:
        return True
    key = (os.stat(directory).st_dev, limit)
    if key not in _writes_reach:
        probe = tempfile.mktemp(prefix="psb-limit-probe-", dir=directory)
        try:
            wrote = subprocess.run([sys.executable, "-c", _LIMIT_PROBE, probe, str(limit)],
                                   capture_output=True, text=True, timeout=TIMEOUT,
                                   preexec_fn=limit_file_size(limit))
        finally:
            if os.path.exists(probe):
                os.unlink(probe)
        said = int(wrote.stdout) if wrote.stdout.strip() else None
        if said not in (limit, -errno.EFBIG):
            raise AssertionError("a write of %d bytes under a limit of %d in %s: %r %r" %
                                 (limit + 1, limit, directory, wrote.stdout, wrote.stderr))
        _writes_reach[key] = said == limit
    return _writes_reach[key]


OUTPUT_FAILURES = (HEADER_FAILED, BODY_FAILED, FILL_FAILED, END_FAILED)
# Where a header block's checksum field ends: a head's first bytes through
# it are the most that go where a whole one is refused.
CHECKSUM_END = 156


def check_cut_before_the_limit(test, archive, data, chunk, limit, bound, stderr):
    """For an output cut by a file size limit of limit bytes where the file
    system refuses a write that crosses the limit whole (see
    writes_reach_the_limit): the run failed on one of its writes with
    EFBIG, and left at most bound bytes, the length the same run leaves
    where writes reach the limit. What it left ends inside an entry's
    body: its whole entries hold the input's chunks in order, the open one
    the start of the next, and no reader takes it. Where not even a head
    fits under the limit, the first bytes of one go, through its checksum
    or else one byte, which no reader takes either."""
    test.assertIn(stderr, [failure(text, errno.EFBIG) for text in OUTPUT_FAILURES])
    test.assertLessEqual(len(archive), bound)
    if limit < BLOCK:
        test.assertEqual(stderr, failure(HEADER_FAILED, errno.EFBIG))
        test.assertEqual(len(archive), CHECKSUM_END if limit >= CHECKSUM_END else 1)
        test.assertEqual(readers_that_take(archive), [])
        return
    test.assertTrue(archive, "nothing was left, though a head fits under the limit: a "
                    "reader that takes an empty file for an empty archive (bsdtar) takes it")
    entries, open_entry = parse_unfinished(archive)
    test.assertEqual([e.body for e in entries],
                     [data[n * chunk:(n + 1) * chunk] for n in range(len(entries))])
    start = len(entries) * chunk
    test.assertEqual((open_entry.name[-6:], open_entry.body),
                     (b".%05d" % (len(entries) + 1), data[start:start + len(open_entry.body)]))
    test.assertEqual(readers_that_take(archive), [])


def fill_pipe(fd, piece):
    """Writes x to fd in pieces of piece bytes until it takes no more; the
    bytes written."""
    os.set_blocking(fd, False)
    written = 0
    try:
        while True:
            written += os.write(fd, b"x" * piece)
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)
    return written


def set_pipe_width(test, fd, width):
    """Makes the pipe of fd width bytes wide, or skips the test, with the
    reason, where the system cannot: no F_SETPIPE_SZ, or a smaller
    fs.pipe-max-size that only root may raise."""
    if not hasattr(fcntl, "F_SETPIPE_SZ"):
        test.skipTest("this system cannot set the width of a pipe")
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, width)
        return
    except OSError as error:
        if error.errno != errno.EPERM or not raise_pipe_max_size(test, width):
            test.skipTest("pipes cannot be made %d bytes wide here: %s" %
                          (width, os.strerror(error.errno)))
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, width)


_PIPE_MAX_SIZE = "/proc/sys/fs/pipe-max-size"


def raise_pipe_max_size(test, width):
    """Lets a pipe be width bytes wide until test ends, where root may raise
    fs.pipe-max-size; false where it may not. The setting is the machine's:
    a lock on it keeps a suite run beside this one from taking the raised
    value for the one to restore."""
    try:
        lock = os.open(_PIPE_MAX_SIZE, os.O_RDONLY)
    except OSError:
        return False
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                os.close(lock)
                raise AssertionError("another run held %s for %s s" % (_PIPE_MAX_SIZE, TIMEOUT))
            time.sleep(0.01)
    test.addCleanup(os.close, lock)
    try:
        with open(_PIPE_MAX_SIZE) as setting:
            before = setting.read().strip()
        with open(_PIPE_MAX_SIZE, "w") as setting:
            setting.write(str(max(width, int(before))))
    except OSError:
        return False

    def restore():
        with open(_PIPE_MAX_SIZE, "w") as setting:
            setting.write(before)
    test.addCleanup(restore)
    return True


def pipe_width(fd):
    return fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)


@functools.lru_cache(maxsize=None)
def proc_tells_signals():
    """Whether /proc/<pid>/status tells a process's signal masks, as
    Linux's does in its SigBlk, SigIgn and SigCgt lines. FreeBSD mounts no
    /proc by default, and its procfs(4), where mounted, has no such lines."""
    try:
        with open("/proc/self/status") as status:
            text = status.read()
    except OSError:
        return False
    return all(re.search(r"^%s:\s+[0-9a-f]+$" % key, text, re.MULTILINE)
               for key in ("SigBlk", "SigIgn", "SigCgt"))


def require_signal_view():
    """Skips the test, in the thread that calls it, where neither /proc nor
    procstat tells when a signal handler is in place: call it in the
    test's own thread before a thread of the test's waits for one, where a
    skip would end only that thread."""
    if not proc_tells_signals() and shutil.which("procstat") is None:
        raise unittest.SkipTest("needs Linux's /proc or FreeBSD's procstat to tell when a "
                                "signal handler is in place")


def catches_signal(pid, number):
    """Whether the process has a handler for the signal, read from /proc, or
    where there is none from procstat -i; False once the process has gone."""
    if not proc_tells_signals():
        try:
            return number in freebsd_tools.caught_signals(freebsd_tools.procstat("-i", pid))
        except subprocess.CalledProcessError:
            return False
    try:
        with open("/proc/%d/status" % pid) as status:
            caught = next(line for line in status if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return int(caught.split()[1], 16) >> (number - 1) & 1 == 1


STATUS = re.compile(rb"pipe_slice_bundler: (\d+) bytes? (?:\([^)]+\) )?read, (\d+) entr(?:y|ies) "
                    rb"written, \d+\.\d s, \d+\.\d MB/s\n")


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


def status_once_read(run, count, timeout=10, read_line=None):
    """The status line of a run that has read count bytes: asks again while
    the line counts fewer, since the last bytes written to its input may not
    have been read yet when the first ask comes. read_line(seconds) reads a
    line where standard error is not run.stderr."""
    read_line = read_line or (lambda seconds: read_line_within(run.stderr, seconds))
    deadline = time.monotonic() + timeout
    while True:
        run.send_signal(signal.SIGUSR1)
        line = read_line(max(deadline - time.monotonic(), 0.1))
        said = STATUS.fullmatch(line)
        if said is None or int(said.group(1)) >= count or time.monotonic() > deadline:
            return line
        time.sleep(0.01)


def wait_for_handler(run, number=signal.SIGUSR1, timeout=10):
    """Waits until the program catches the signal: sent earlier, it would end
    the program. Skips the test where no /proc tells."""
    require_signal_view()
    deadline = time.monotonic() + timeout
    while not catches_signal(run.pid, number):
        if run.ended or time.monotonic() > deadline:
            raise AssertionError("the program never caught signal %d" % number)
        time.sleep(0.001)

