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


def into_client(client, env=None):
    """Feeds DATA through the program into client's standard input; returns
    the client's standard output once both have ended well."""
    consumer = subprocess.Popen(client, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
    program = start(["-f", "dump.sql", "-s", str(CHUNK)], DATA, stdout=consumer.stdin)
    consumer.stdin.close()
    consumer.stdin = None
    out, err = consumer.communicate(timeout=TIMEOUT)
    assert program.finish().status == 0, "the program failed"
    assert consumer.returncode == 0, err
    return out


def members(archive):
    """Names and sizes of an archive's members, and their data joined."""
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as reader:
        listed = [(m.name, m.size) for m in reader]
    extracted = subprocess.run(["tar", "-xOf", "-"], input=archive, capture_output=True,
                               check=True, timeout=TIMEOUT).stdout
    return listed, extracted


class Borg(unittest.TestCase):
    """borg import-tar into an unencrypted repository, and export-tar back."""

    def test_import_and_export_give_back_the_stream(self):
        require("borg")
        tmp = scratch_directory(self)
        repository = os.path.join(tmp, "repository")
        env = dict(os.environ, BORG_BASE_DIR=os.path.join(tmp, "base"),
                   BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
                   BORG_RELOCATED_REPO_ACCESS_IS_OK="yes")
        subprocess.run(["borg", "init", "--encryption=none", repository], env=env,
                       check=True, capture_output=True, timeout=TIMEOUT)
        into_client(["borg", "import-tar", repository + "::dump", "-"], env)
        exported = subprocess.run(["borg", "export-tar", repository + "::dump", "-"],
                                  env=env, check=True, capture_output=True,
                                  timeout=TIMEOUT).stdout
        listed, extracted = members(exported)
        self.assertEqual(listed, ENTRIES)
        self.assertEqual(extracted, DATA)


class BsdtarCopy(unittest.TestCase):
    """bsdtar -cf - @- copies the entries of the archive it reads from its
    standard input into a new archive."""

    def test_copied_archive_holds_the_stream(self):
        require("bsdtar")
        listed, extracted = members(into_client(["bsdtar", "-cf", "-", "@-"]))
        self.assertEqual(listed, ENTRIES)
        self.assertEqual(extracted, DATA)


if __name__ == "__main__":
    unittest.main()
