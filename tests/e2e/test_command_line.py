import errno
import os
import subprocess
import unittest

from helpers import PreloadedCase, chunk_sizes, failure, message, parse_archive, run

USAGE = (
    b"pipe_slice_bundler: splits stdin of unknown size onto chunks of given size\n"
    b"and collect chunk files as a TAR archive what is written to stdout.\n"
    b"\n"
    b"Usage: pipe_slice_bundler\n"
    b"\t{ --file-name | -f } <chunk-file-name>\n"
    b"\t{ --chunk-size | -s } <bytes>\n"
    b"\n"
    b"Examples:\n"
    b"\t$ ... | pipe_slice_bundler -f dump.sql -s 500000000 | ... > result.tar\n"
    b"\t$ pipe_slice_bundler -f dump.sql -s 500000000 < input > output.tar\n"
    b"\t$ pg_dump ... | pipe_slice_bundler ... | tarsnap -cf archive @-\n"
    b"\n"
    b"What to expect within a resulting TAR file:\n"
    b"\t$ cat 3MB-file | pipe_slice_bundler -f file -s 1000000 > result.tar\n"
    b"\t$ tar -tf result.tar\n"
    b"\tfile.00001\n"
    b"\tfile.00002\n"
    b"\tfile.00003\n"
    b"\n"
    b"How to re-assemble to the original file:\n"
    b"\t$ tar -xf result.tar; cat file.* > original-3MB-file\n"
    b"\t$ tar -xOf result.tar > original-3MB-file\n"
)

NO_FILE = message("file name is not provided.")
LONG_FILE = message("file name length maximum is 93 bytes.")
NO_SIZE = message("chunk size is not provided.")
NOT_POSITIVE = message("chunk size must be an integer > 0.")
TOO_LARGE = message("chunk size maximum is 2147483647 bytes.")


def invalid(shown):
    return message("invalid chunk size '%s': digits with an optional K, M, G, KB, MB "
                   "or GB suffix." % shown)


# Each row: arguments, then the one message line it must end with.
SETTING_FAILURES = [
    (["word"], NO_FILE),
    (["-s", "0"], NO_FILE),
    (["-s", "10", "--", "-f", "x"], NO_FILE),
    (["-s", "12abc"], NO_FILE),
    (["-f", "a" * 94, "-s", "1"], LONG_FILE),
    (["-f", "a" * 94, "-s", "0"], LONG_FILE),
    (["-f", "\u00e9" * 47, "-s", "1"], LONG_FILE),
    (["-f", "x"], NO_SIZE),
    (["-f", "x", "-s", "-2147483648"], NO_SIZE),
    (["-f", "-s", "10"], NO_SIZE),
    (["-f", "x", "--", "-s", "10"], NO_SIZE),
    (["-f", "x", "-s", "0"], NOT_POSITIVE),
    (["-f", "x", "-s", "abc"], NOT_POSITIVE),
    (["-f", "x", "-s", "-5"], NOT_POSITIVE),
    (["-f", "x", "-s", ""], NOT_POSITIVE),
    (["-f", "x", "--chunk-size="], NOT_POSITIVE),
    (["-f", "x", "-s", "-2147483649"], NOT_POSITIVE),
    (["-f", "x", "-s", "-99999999999999999999"], NOT_POSITIVE),
    (["-f", "x", "-s", "2147483648"], TOO_LARGE),
    (["-f", "x", "-s", "4294967297"], TOO_LARGE),
    (["-f", "x", "-s", "99999999999999999999"], TOO_LARGE),
    (["-f", "x", "-s", "2G"], TOO_LARGE),
    (["-f", "x", "-s", "2097152K"], TOO_LARGE),
    (["-f", "x", "-s", "0K"], NOT_POSITIVE),
    (["-f", "x", "-s", "-1M"], NOT_POSITIVE),
    # Text after the digits is refused, never read as another number.
    (["-f", "x", "-s", "12abc"], invalid("12abc")),
    (["-f", "x", "-s", "1e6"], invalid("1e6")),
    (["-f", "x", "-s", "1.5K"], invalid("1.5K")),
    (["-f", "x", "-s", "64 M"], invalid("64 M")),
    (["-f", "x", "--chunk-size=1T"], invalid("1T")),
    (["-f", "x", "-s", "1\nx"], invalid("1\\012x")),
]

# Each row: arguments, then the option the parser's own diagnostic names.
PARSE_FAILURES = [
    (["-h"], b"h"),
    (["--help"], b"help"),
    (["-x", "-f", "x", "-s", "1"], b"x"),
    (["-f"], b"f"),
    (["-f", "x", "-s"], b"s"),
    (["--file-name"], b"file-name"),
    (["--chunk-size"], b"chunk-size"),
    (["--bogus", "-f", "x", "-s", "1"], b"bogus"),
    # --progress has no short form, and takes no argument.
    (["-p", "-f", "x", "-s", "1"], b"p"),
    (["--progress=yes", "-f", "x", "-s", "1"], b"progress"),
]

def ignoring(words):
    """The note for words that are not options, before --."""
    return message("ignoring '%s': the command to archive goes after --." % words)


# Each row: arguments, then the entry names they give for the input "abc",
# and the note of words ignored where there are any.
ACCEPTED = [
    (["-f", "d", "-s", "2"], [b"d.00001", b"d.00002"]),
    (["--file-name", "d", "--chunk-size", "2"], [b"d.00001", b"d.00002"]),
    (["--file-name=d", "--chunk-size=2"], [b"d.00001", b"d.00002"]),
    (["--file", "d", "--chunk", "2"], [b"d.00001", b"d.00002"]),
    (["-fd", "-s2"], [b"d.00001", b"d.00002"]),
    (["word", "-f", "d", "other", "-s", "2", "last"], [b"d.00001", b"d.00002"],
     ignoring("word other last")),
    (["word", "-f", "x", "-s", "3", "-f", "d", "-s", "2"], [b"d.00001", b"d.00002"],
     ignoring("word")),
    (["-s", "10", "-s", "2", "-f", "a", "-f", "d"], [b"d.00001", b"d.00002"]),
    (["-f", "d", "-s", " +2"], [b"d.00001", b"d.00002"]),
    (["-f", "", "-s", "1"], [b".00001", b".00002", b".00003"]),
    (["-f", "dir/sub", "-s", "3"], [b"dir/sub.00001"]),
    (["-f", "n" * 93, "-s", "3"], [b"n" * 93 + b".00001"]),
    (["-f", "\u00e9" * 46, "-s", "3"], ["\u00e9".encode() * 46 + b".00001"]),
    (["-f", "d", "-s", "2147483647"], [b"d.00001"]),
    # Just below the largest size, with a suffix the value is multiplied by.
    (["-f", "d", "-s", "2GB"], [b"d.00001"]),
    (["-f", "d", "-s", "2147MB"], [b"d.00001"]),
    (["-f", "d", "-s", "2147483KB"], [b"d.00001"]),
]


class SettingFailures(unittest.TestCase):
    def test_each_bad_setting_gives_its_message(self):
        for args, expected in SETTING_FAILURES:
            with self.subTest(args=args):
                check_setting_failure(self, args, expected)

    def test_message_names_the_program_as_invoked(self):
        result = run(["-f", "x"], name="/some/where/slicer")
        self.assertEqual(result.stderr, b"slicer: chunk size is not provided.\n")
        # The usage text names the program the same whatever it was invoked as.
        self.assertEqual(run([], name="slicer").stderr, USAGE)


class FileNameCopy(PreloadedCase):
    # strdup made to fail by a library loaded ahead of the C library.
    SOURCE = ("#include <errno.h>\n"
              "char *strdup(const char *s) { (void)s; errno = ENOMEM; return 0; }\n")

    def test_copy_of_the_file_name_that_cannot_be_had(self):
        result = self.run_preloaded(["-f", "x", "-s", "10"], b"abc")
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, b"", failure("Could not allocate file name.", errno.ENOMEM)))


class UsageExit(unittest.TestCase):
    def test_no_argument_at_all(self):
        result = run([])
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (255, b"", USAGE))
        self.assertEqual(len(USAGE), 768)

    def test_parser_diagnostic_then_usage(self):
        for args, option in PARSE_FAILURES:
            with self.subTest(args=args):
                check_parse_failure(self, args, option)


class AcceptedSettings(unittest.TestCase):
    def test_forms_that_give_the_same_settings(self):
        for args, names, *note in ACCEPTED:
            with self.subTest(args=args):
                check_accepted(self, args, names, *note)


class WordsBeforeTheCommand(unittest.TestCase):
    """A command named without -- is not run: its words are ignored, as
    they always were, and one note says so once the run goes ahead."""

    def test_note_names_the_words_and_changes_nothing_else(self):
        with_words = run(["-f", "d", "-s", "2", "pg_dump", "shop"], b"abc")
        plain = run(["-f", "d", "-s", "2"], b"abc")
        self.assertEqual((with_words.status, with_words.stderr), (0, ignoring("pg_dump shop")))
        self.assertEqual([e.body for e in parse_archive(with_words.stdout)],
                         [e.body for e in parse_archive(plain.stdout)])
        # With a command after --, the words before it are still ignored.
        result = run(["-f", "d", "-s", "2", "pg_dump", "--", "sh", "-c", "printf xyz"])
        self.assertEqual((result.status, result.stderr), (0, ignoring("pg_dump")))
        self.assertEqual([e.body for e in parse_archive(result.stdout)], [b"xy", b"z"])

    def test_note_longer_than_its_line_is_cut_with_its_newline(self):
        # One line of at most 511 bytes, PIPE_BUF's least, so that it goes
        # out in one write; the words lose their end, the line its newline
        # never.
        words = "w" * 2000
        result = run(["-f", "d", "-s", "2", words], b"abc")
        self.assertEqual(result.status, 0)
        said = ignoring(words)
        self.assertEqual(result.stderr, said[:510] + b"\n")

    def test_note_goes_with_a_failure_but_not_with_a_refused_setting(self):
        result = run(["-f", "d", "-s", "2", "pg_dump"], b"")
        self.assertEqual((result.status, result.stderr),
                         (1, ignoring("pg_dump") + message("nothing to archive - empty stdin.")))
        result = run(["-f", "d", "pg_dump"], b"abc")
        self.assertEqual((result.status, result.stderr), (1, NO_SIZE))

    def test_no_note_inside_the_archive(self):
        # Standard error is the archive's output: the note would be the
        # first bytes of the archive.
        result = run(["-f", "d", "-s", "2", "pg_dump"], b"abc", stderr=subprocess.STDOUT)
        self.assertEqual(result.status, 0)
        self.assertEqual([e.body for e in parse_archive(result.stdout)], [b"ab", b"c"])


class SizeSuffixes(unittest.TestCase):
    def test_each_suffix_gives_its_chunk_size(self):
        data = b"z" * 5000
        cases = [("2K", 2048), ("2k", 2048), ("2KiB", 2048), ("2KB", 2000),
                 ("1M", 1 << 20), ("1MB", 1000000), ("1G", 1 << 30), ("2047M", 2047 << 20)]
        for text, size in cases:
            with self.subTest(text=text):
                result = run(["-f", "d", "-s", text], data)
                self.assertEqual((result.status, result.stderr), (0, b""))
                lengths = [len(e.body) for e in parse_archive(result.stdout)]
                self.assertEqual(lengths, chunk_sizes(size, 5000))


class PosixlyCorrect(unittest.TestCase):
    """The program reads no environment: with POSIXLY_CORRECT set, which
    would stop getopt at the first non-option, every command line reads as
    it does without it."""

    ENV = dict(os.environ, POSIXLY_CORRECT="1")

    def test_every_table_reads_the_same(self):
        for args, expected in SETTING_FAILURES:
            with self.subTest(args=args):
                check_setting_failure(self, args, expected, self.ENV)
        for args, option in PARSE_FAILURES:
            with self.subTest(args=args):
                check_parse_failure(self, args, option, self.ENV)
        for args, names, *note in ACCEPTED:
            with self.subTest(args=args):
                check_accepted(self, args, names, *note, env=self.ENV)


def check_setting_failure(test, args, expected, env=None):
    result = run(args, b"abc", env=env)
    test.assertEqual(result.stderr, expected)
    test.assertEqual(result.status, 1)
    test.assertEqual(result.stdout, b"")


def check_parse_failure(test, args, option, env=None):
    result = run(args, b"abc", env=env)
    test.assertEqual(result.status, 255)
    test.assertEqual(result.stdout, b"")
    test.assertTrue(result.stderr.endswith(USAGE), result.stderr)
    diagnostic = result.stderr[:-len(USAGE)]
    test.assertEqual(diagnostic.count(b"\n"), 1, diagnostic)
    test.assertIn(option, diagnostic)


def check_accepted(test, args, names, note=None, env=None):
    result = run(args, b"abc", env=env)
    test.assertEqual((result.status, result.stderr), (0, note or b""))
    entries = parse_archive(result.stdout)
    test.assertEqual([e.name for e in entries], names)
    test.assertEqual(b"".join(e.body for e in entries), b"abc")


if __name__ == "__main__":
    unittest.main()
