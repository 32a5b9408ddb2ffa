"""The road the usage text shows: the program between a dump and a client
that reads an archive from its standard input, through real pipes. These
prove that real consumers take the stream; the format itself is proved by
the readers' tests."""

import io
import os
import subprocess
import tarfile
import unittest

from helpers import TIMEOUT, pattern, require, scratch_directory, start

MiB = 1 << 20
CHUNK = MiB
# Several chunks and a partial last one.
DATA = pattern(5 * MiB + 12345, seed=9)
ENTRIES = [("dump.sql.%05d" % n, CHUNK) for n in range(1, 6)] + [("dump.sql.00006", 12345)]


def into_client(client, env=None, producer=()):
    """Feeds DATA through the program, or has the program run producer,
    into client's standard input; returns the program's status and the
    client's, its standard output and standard error."""
    consumer = subprocess.Popen(client, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
    args = ["-f", "dump.sql", "-s", str(CHUNK)] + (["--", *producer] if producer else [])
    program = start(args, b"" if producer else DATA, stdout=consumer.stdin)
    consumer.stdin.close()
    consumer.stdin = None
    out, err = consumer.communicate(timeout=TIMEOUT)
    return program.finish().status, consumer.returncode, out, err


def into_client_whole(client, env=None, producer=()):
    """The client's standard output once both have ended well."""
    status, client_status, out, err = into_client(client, env, producer)
    assert status == 0, "the program failed"
    assert client_status == 0, err
    return out


def members(archive):
    """Names and sizes of an archive's members, and their data joined."""
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as reader:
        listed = [(m.name, m.size) for m in reader]
    extracted = subprocess.run(["tar", "-xOf", "-"], input=archive, capture_output=True,
                               check=True, timeout=TIMEOUT).stdout
    return listed, extracted


class Borg(unittest.TestCase):
    """borg import-tar into an unencrypted repository, and export-tar back;
    a dump that fails, run after --, commits nothing."""

    def setUp(self):
        require("borg")
        tmp = scratch_directory(self)
        self.repository = os.path.join(tmp, "repository")
        self.dump = os.path.join(tmp, "dump")
        with open(self.dump, "wb") as f:
            f.write(DATA)
        self.env = dict(os.environ, BORG_BASE_DIR=os.path.join(tmp, "base"),
                        BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
                        BORG_RELOCATED_REPO_ACCESS_IS_OK="yes")
        self.borg("init", "--encryption=none", self.repository)

    def borg(self, *args):
        return subprocess.run(["borg", *args], env=self.env, check=True, capture_output=True,
                              timeout=TIMEOUT).stdout

    def import_tar(self, name, producer=()):
        return into_client(["borg", "import-tar", self.repository + "::" + name, "-"],
                           self.env, producer)

    def test_import_and_export_give_back_the_stream(self):
        for name, producer in (("piped", ()), ("produced", ("cat", self.dump))):
            with self.subTest(name):
                status, borg_status, _, err = self.import_tar(name, producer)
                self.assertEqual((status, borg_status), (0, 0), err)
                listed, extracted = members(self.borg("export-tar",
                                                      self.repository + "::" + name, "-"))
                self.assertEqual(listed, ENTRIES)
                self.assertEqual(extracted, DATA)

    def test_failing_producer_commits_nothing(self):
        status, borg_status, _, _ = self.import_tar(
            "failed", ("sh", "-c", 'head -c 3000000 "$0"; exit 3', self.dump))
        self.assertEqual(status, 1)
        self.assertNotEqual(borg_status, 0)
        self.assertEqual(self.borg("list", "--short", self.repository), b"")


class BsdtarCopy(unittest.TestCase):
    """bsdtar -cf - @- copies the entries of the archive it reads from its
    standard input into a new archive."""

    def test_copied_archive_holds_the_stream(self):
        require("bsdtar")
        listed, extracted = members(into_client_whole(["bsdtar", "-cf", "-", "@-"]))
        self.assertEqual(listed, ENTRIES)
        self.assertEqual(extracted, DATA)


if __name__ == "__main__":
    unittest.main()
