"""Every shape of archive the program can write, made once for all readers.

Run as a script with a directory: writes <shape>.in and <shape>.tar there;
with --ids, prints the shapes' ids, one per line.
"""

import os
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Shape:
    id: str
    file_name: bytes
    chunk_size: int
    length: int
    # Too many entries to extract to a directory in reasonable time: checked
    # by listing and standard-output extraction, and extracted to a
    # directory only by readers that cannot write to standard output.
    many_entries: bool = False

    def entry_names(self):
        count = -(-self.length // self.chunk_size)
        return [self.file_name + b".%05d" % n for n in range(1, count + 1)]

    @property
    def pax_headers(self):
        """Whether some entry's name is longer than a ustar name field, and
        comes in a pax extended header ahead of it."""
        return len(self.entry_names()[-1]) > 100


SHAPES = [
    Shape("ordinary", b"dump.sql", 1000, 2500),
    # Written a megabyte of the output at a time: heads and bodies cut
    # across the writes.
    Shape("megabyte_writes", b"dump.sql", 65636, 3 * 1024 * 1024 + 9),
    Shape("block_multiple", b"file", 512, 1536),
    Shape("chunk_size_1", b"file", 1, 5),
    Shape("empty_name", b"", 2, 5),
    Shape("utf8_name", "donn\u00e9es-\u00fc\u00df-\u65e5\u672c".encode(), 100, 250),
    Shape("name_93_bytes", b"n" * 93, 100, 250),
    Shape("five_to_six_digits", b"file", 1, 100001),
    Shape("name_exactly_100_bytes", b"m" * 93, 1, 100001),
    Shape("pax_long_name", b"p" * 93, 1, 1000002, many_entries=True),
    # Not UTF-8: the pax header says hdrcharset=BINARY ahead of the path.
    Shape("pax_binary_name", b"\xff\xfe\x80" + b"b" * 90, 1, 1000002, many_entries=True),
]


def input_path(directory, shape):
    return os.path.join(directory, shape.id + ".in")


def archive_path(directory, shape):
    return os.path.join(directory, shape.id + ".tar")


def make_all(directory):
    from helpers import pattern, run

    os.makedirs(directory, exist_ok=True)
    for shape in SHAPES:
        with open(input_path(directory, shape), "wb") as f:
            f.write(pattern(shape.length, seed=len(shape.id)))
        with open(input_path(directory, shape), "rb") as stdin, \
                open(archive_path(directory, shape), "wb") as stdout:
            result = run([b"-f", shape.file_name, b"-s", b"%d" % shape.chunk_size],
                         stdin=stdin, stdout=stdout, timeout=600)
        assert (result.status, result.stderr) == (0, b""), (shape.id, result)


if __name__ == "__main__":
    if sys.argv[1] == "--ids":
        print("\n".join(shape.id for shape in SHAPES))
    else:
        make_all(sys.argv[1])
