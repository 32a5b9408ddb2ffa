"""Every shape of archive, read back by each of the common tar readers.

Each reader must list exactly the entry names in order, give back the input
byte for byte on standard output and, extracted to a directory, in files
that concatenate in number order to the input, which is the shell's order
below 100000 entries; and say nothing on standard error. A reader missing
here is skipped, except under CI, where it fails.
"""

import functools
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

from helpers import TIMEOUT, gnu_tar, read_file, require, scratch_directory
from reader_shapes import SHAPES, archive_path, input_path

SHAPES_DIR = os.environ.get("PSB_SHAPES_DIR", "")
UTF8_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def quiet(command, **kwargs):
    """Standard output of a reader that must succeed without a word."""
    proc = subprocess.run(command, capture_output=True, env=UTF8_ENV, **kwargs)
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError("%s: status %d: %s" % (command[0], proc.returncode,
                                                    proc.stderr[:2000]))
    return proc.stdout


class ReaderCases:
    """One reader; subclasses give its program and the arguments, placed
    before the archive's name, with which it lists, extracts to standard
    output (None where it cannot) and extracts to the current directory."""

    program = None
    list_args = stdout_args = extract_args = None

    def setUp(self):
        require(self.program)
        if not SHAPES_DIR:
            self.skipTest("PSB_SHAPES_DIR names no directory of shapes")

    @property
    def writes_to_stdout(self):
        return self.stdout_args is not None

    def list_names(self, archive):
        return quiet([*self.list_args, archive]).splitlines()

    def to_stdout(self, archive):
        return quiet([*self.stdout_args, archive])

    def extract(self, archive, directory, only=()):
        quiet([*self.extract_args, archive, *only], cwd=directory)

    def check_members(self, archive):
        """What the reader says of each member beyond its name and bytes."""

    def check_reads_shape(self, shape):
        """Skips a shape that this reader is known not to read."""

    def check_shape(self, shape):
        self.check_reads_shape(shape)
        archive = archive_path(SHAPES_DIR, shape)
        data = read_file(input_path(SHAPES_DIR, shape))
        names = shape.entry_names()
        self.assertEqual(self.list_names(archive), names)
        if self.writes_to_stdout:
            self.assertEqual(self.to_stdout(archive), data)
        if shape.many_entries and self.writes_to_stdout:
            return
        self.check_members(archive)
        if shape.many_entries:
            # A million files take minutes to make on a disk: a reader that
            # cannot write to standard output reads through the whole
            # archive for the first entry, the first whose name needs a pax
            # header, and the last.
            self.check_some_extracted(shape, archive, data, (0, 999999, len(names) - 1))
            return
        # Each file takes at least a block of its own.
        directory = scratch_directory(self, need=len(names) * 4096 + len(data) + (64 << 20))
        self.extract(archive, directory)
        joined = b"".join(read_file(os.path.join(os.fsencode(directory), name))
                          for name in names)
        self.assertEqual(joined, data)
        if len(names) < 100000:
            in_shell_order = sorted(os.listdir(os.fsencode(directory)))
            self.assertEqual(b"".join(read_file(os.path.join(os.fsencode(directory), name))
                                      for name in in_shell_order), data)


    def check_some_extracted(self, shape, archive, data, indices):
        names = shape.entry_names()
        directory = os.fsencode(scratch_directory(self))
        self.extract(archive, directory, [names[i] for i in indices])
        self.assertEqual(sorted(os.listdir(directory)), sorted(names[i] for i in indices))
        chunk = shape.chunk_size
        for i in indices:
            self.assertEqual(read_file(os.path.join(directory, names[i])),
                             data[i * chunk:(i + 1) * chunk], names[i])


# One test per shape, test_<shape id>, so that the slow pairs of reader and
# shape can run beside each other.
for _shape in SHAPES:
    setattr(ReaderCases, "test_" + _shape.id,
            lambda self, shape=_shape: self.check_shape(shape))


class GnuTar(ReaderCases, unittest.TestCase):
    """GNU tar 1.34 knows no hdrcharset record, which comes ahead of a path
    that is not UTF-8: it says so for each such header and reads the path
    as the bytes it is, which is what the record asks. It is found as
    gnu_tar() finds it: tar on Linux, gtar on FreeBSD."""

    quiet_keyword = "--warning=no-unknown-keyword"

    def setUp(self):
        self.program = gnu_tar()
        super().setUp()

    @property
    def list_args(self):
        return [self.program, self.quiet_keyword, "--quoting-style=literal", "-tf"]

    @property
    def stdout_args(self):
        return [self.program, self.quiet_keyword, "-xOf"]

    @property
    def extract_args(self):
        return [self.program, self.quiet_keyword, "-xf"]

    def check_members(self, archive):
        # A regular file, mode 0644, owned by 0/0.
        listing = quiet([self.program, self.quiet_keyword, "-tvf", archive]).splitlines()
        self.assertTrue(all(line.startswith(b"-rw-r--r-- 0/0 ") for line in listing),
                        listing[:3])


class Bsdtar(ReaderCases, unittest.TestCase):
    program = "bsdtar"
    list_args = ["bsdtar", "-tf"]
    stdout_args = ["bsdtar", "-xOf"]
    extract_args = ["bsdtar", "-xf"]

    def list_names(self, archive):
        # bsdtar lists a byte it cannot print as a backslash and three octal
        # digits, and a backslash as two.
        return [re.sub(rb"\\([0-7]{3}|\\)", _unescape, name)
                for name in super().list_names(archive)]


def _unescape(match):
    escaped = match.group(1)
    return escaped if escaped == b"\\" else bytes([int(escaped, 8)])


class BusyboxTar(ReaderCases, unittest.TestCase):
    program = "busybox"
    list_args = ["busybox", "tar", "-tf"]
    stdout_args = ["busybox", "tar", "-xOf"]
    extract_args = ["busybox", "tar", "-xf"]


class Pax(ReaderCases, unittest.TestCase):
    """pax cannot extract to standard output: every shape goes to a
    directory. Not every pax reads pax extended headers, which hold the
    names longer than a ustar name field: FreeBSD's (bin/pax/tar.c,
    ustar_rd, reads a typeflag it does not know, as x, as a regular file's)
    takes one for a file of its own. The shapes
    that have them are skipped for a pax that does not list the name one
    holds, in an archive that Python's tarfile writes."""

    program = "pax"
    list_args = ["pax", "-f"]
    extract_args = ["pax", "-r", "-f"]

    def check_reads_shape(self, shape):
        if shape.pax_headers and not pax_reads_pax_headers():
            status, listed, said = pax_listing_of_a_pax_header()
            self.skipTest("this pax reads no pax extended headers: it lists an entry whose "
                          "name of %d bytes one holds as %r, with status %d and %r" %
                          (len(LONG_NAME), [name[:40] for name in listed], status, said))


def pax_reads_pax_headers():
    """Whether pax lists the name that a pax extended header gives one
    entry, and no other."""
    status, listed, _ = pax_listing_of_a_pax_header()
    return (status, listed) == (0, [LONG_NAME.encode()])


LONG_NAME = "q" * 150


@functools.lru_cache(maxsize=1)
def pax_listing_of_a_pax_header():
    """pax's status, listing and standard error for an archive, written by
    Python's tarfile, whose one entry's name comes in a pax header."""
    with tempfile.TemporaryDirectory() as directory:
        archive = os.path.join(directory, "pax-header.tar")
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as writer:
            member = tarfile.TarInfo(LONG_NAME)
            member.size = 5
            writer.addfile(member, io.BytesIO(b"probe"))
        listed = subprocess.run(["pax", "-f", archive], capture_output=True, timeout=TIMEOUT)
    return listed.returncode, listed.stdout.splitlines()[:3], listed.stderr[:300]


class SevenZip(ReaderCases, unittest.TestCase):
    program = "7zz"
    stdout_args = ["7zz", "x", "-so", "-bso0", "-bsp0"]
    extract_args = ["7zz", "x", "-bso0", "-bsp0"]

    def list_names(self, archive):
        listing = quiet(["7zz", "l", "-ba", "-slt", archive])
        return re.findall(rb"^Path = (.*)$", listing, re.MULTILINE)


@functools.lru_cache(maxsize=1)
def read_members(archive):
    """Names, joined data and the kinds and modes of all members, in one
    pass: tarfile takes about a minute per pass over a million members."""
    with tarfile.open(archive, "r:") as reader:
        names, data, kinds = [], [], set()
        for member in reader:
            names.append(member.name.encode("utf-8", "surrogateescape"))
            data.append(reader.extractfile(member).read())
            kinds.add((member.isreg(), member.mode))
    return names, b"".join(data), kinds


class PythonTarfile(ReaderCases, unittest.TestCase):
    program = sys.executable
    writes_to_stdout = True

    def list_names(self, archive):
        return read_members(archive)[0]

    def to_stdout(self, archive):
        return read_members(archive)[1]

    def check_members(self, archive):
        self.assertEqual(read_members(archive)[2], {(True, 0o644)})

    def extract(self, archive, directory):
        with tarfile.open(archive, "r:") as reader:
            if hasattr(tarfile, "data_filter"):
                reader.extractall(directory, filter="data")
            else:
                reader.extractall(directory)


if __name__ == "__main__":
    unittest.main()
