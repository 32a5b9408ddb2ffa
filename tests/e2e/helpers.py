"""Runs the built binary and reads its archives back strictly."""

import os
import pty
import subprocess
import random
import resource
import select
import shutil
import signal
import sys
import tarfile
import tempfile
import time
import tty
import unittest
from dataclasses import dataclass, field

BINARY = os.environ["PSB_BINARY"]
SANITIZERS = os.environ.get("PSB_SANITIZE", "")
# Built without the Linux-only calls, as for other systems.
LINUX_CALLS = os.environ.get("PSB_LINUX_CALLS", "ON") != "OFF"
BLOCK = 512
END_MARKER = bytes(2 * BLOCK)


def require(program):
    """Skips a test whose tool is missing here; under CI, where .ci/run
    installs it, fails instead."""
    if shutil.which(program) is None:
        if os.environ.get("CI"):
            raise AssertionError("%s is not installed" % program)
        raise unittest.SkipTest("%s is not installed" % program)


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes


def run(args, data=b"", *, stdin=None, stdout=None, preexec_fn=None,
        executable=BINARY, env=None):
    """Runs the program with args, data (or the given stdin) on standard
    input and returns its status, standard output and standard error."""
    proc = subprocess.run(
        [executable, *args],
        input=data if stdin is None else None,
        stdin=stdin,
        stdout=subprocess.PIPE if stdout is None else stdout,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
        env=env,
        timeout=300,
    )
    return Result(proc.returncode, proc.stdout or b"", proc.stderr)


def start(args, **kwargs):
    """Starts the program with args, its standard output and error on pipes
    unless kwargs gives them, and returns its Popen."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([BINARY, *args], **kwargs)


def message(text):
    """A fatal_error line as the program prints it."""
    return f"pipe_slice_bundler: {text}\n".encode()


def failure(text, error):
    """The line of a call that failed with error, as err(3) prints it: the
    sentence without its period, then the system's reason."""
    return message("%s: %s" % (text[:-1], os.strerror(error)))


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
    entries, offset, pax = [], 0, {}
    while data[offset:offset + BLOCK] != bytes(BLOCK):
        header = data[offset:offset + BLOCK]
        name, size, typeflag = check_header(header)
        body_end = offset + BLOCK + size
        padded_end = body_end + (-size % BLOCK)
        assert padded_end <= len(data), "archive cut short"
        body = data[offset + BLOCK:body_end]
        assert data[body_end:padded_end] == bytes(padded_end - body_end), "fill"
        if typeflag == b"x":
            pax = parse_pax(body)
        else:
            entries.append(Entry(name, header, body, pax))
            pax = {}
        offset = padded_end
    assert data[offset:] == END_MARKER, "end marker"
    return entries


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


def feed_slowly(stream, data, seed, pause=0.0005):
    """Writes data in pieces of odd, random sizes with pauses in between, so
    the program sees many short reads."""
    rng = random.Random(seed)
    offset = 0
    while offset < len(data):
        piece = rng.randint(1, 700)
        stream.write(data[offset:offset + piece])
        stream.flush()
        offset += piece
        time.sleep(pause)
    stream.close()


def write_ignoring_pipe(stream, data):
    """Writes all of data and closes stream, unless its reader has gone."""
    try:
        stream.write(data)
        stream.close()
    except BrokenPipeError:
        pass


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


def scratch_directory():
    """Room for large files: memory-backed where there is one."""
    return tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def drain_slowly(stream, seed, pause=0.0002):
    """Reads in pieces of odd sizes with pauses, as a slow consumer does."""
    rng = random.Random(seed)
    pieces = []
    while piece := stream.read1(rng.randint(1, 9000)):
        pieces.append(piece)
        time.sleep(pause)
    return b"".join(pieces)


def preload_library(directory, source):
    """Builds C source into a library to load ahead of the C library, and
    returns its path. A sanitizer's runtime must come first, so the callers
    skip under sanitizers."""
    require("cc")
    source_path = os.path.join(directory, "preload.c")
    library = os.path.join(directory, "preload.so")
    with open(source_path, "w") as f:
        f.write(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source_path, "-ldl"], check=True)
    return library


def run_until_hang_up(args, data, stdout=subprocess.PIPE):
    """Runs the program with data on a pseudo-terminal that then hangs up, so
    that the next read fails with EIO: a read error that comes after data.
    Returns the status, standard output (None when stdout was given) and
    standard error."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = start(args, stdin=master, stdout=stdout)
    os.close(master)
    with os.fdopen(slave, "wb") as terminal:
        terminal.write(data)
        terminal.flush()
        time.sleep(0.5)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


def limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


# Starts a command from a fresh interpreter and prints its exit status and
# peak resident set in bytes: a child's peak counts the pages its parent
# held when it forked, and the test process may hold many.
_PEAK_LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024, file=sys.stderr)
"""


def start_measuring_peak(command, stdin, stdout):
    """Starts command; its wait() gives its status, and the peak in bytes
    is read with read_peak once it has ended."""
    return subprocess.Popen([sys.executable, "-c", _PEAK_LAUNCHER, *command],
                            stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)


def read_peak(launcher):
    """The command's exit status and peak resident set in bytes."""
    status, peak = launcher.stderr.read().split()[-2:]
    launcher.wait()
    return int(status), int(peak)
