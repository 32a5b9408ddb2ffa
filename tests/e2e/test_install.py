"""The installed tree, the packages, the manual page and the plain build."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from helpers import TIMEOUT, parse_archive, read_file, require, run

SOURCE_DIR = os.environ["PSB_SOURCE_DIR"]
BUILD_DIR = os.environ["PSB_BUILD_DIR"]
MANUAL = os.path.join(SOURCE_DIR, "man", "pipe_slice_bundler.1")


def program_messages():
    """Every message text in the sources: the sentences ending in a period."""
    texts = []
    for path in sorted(glob.glob(os.path.join(SOURCE_DIR, "src", "*.[ch]*"))):
        texts += re.findall(r'"((?:%s|[A-Za-z])[^"\\]*\.)"', read_file(path).decode())
    return texts


def installed_page(path):
    """The text of an installed manual page, compressed or not."""
    if os.path.exists(path + ".gz"):
        with gzip.open(path + ".gz", "rb") as f:
            return f.read()
    return read_file(path)


def rendered_section(page, title):
    """The text of one section as a reader sees it, white space folded."""
    text = re.sub(r".\x08", "", page)
    match = re.search(r"^%s\n(.*?)^\S" % title, text, re.MULTILINE | re.DOTALL)
    return " ".join(match.group(1).split()) if match else ""


class InstalledTree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_destdir_install_holds_binary_and_page(self):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                       env=dict(os.environ, DESTDIR=self.tmp), check=True,
                       capture_output=True, timeout=TIMEOUT)
        binary = os.path.join(self.tmp, "usr", "bin", "pipe_slice_bundler")
        page = os.path.join(self.tmp, "usr", "share", "man", "man1", "pipe_slice_bundler.1")
        self.assertTrue(os.access(binary, os.X_OK))
        self.assertEqual(installed_page(page), read_file(MANUAL))
        docs = os.path.join(self.tmp, "usr", "share", "doc", "pipe_slice_bundler")
        for name in ("README.md", "LICENSE"):
            self.assertEqual(read_file(os.path.join(docs, name)),
                             read_file(os.path.join(SOURCE_DIR, name)))
        # The documentation under the Debian package's name is its alone.
        self.assertFalse(os.path.exists(os.path.join(docs, "..", "pipe-slice-bundler")))
        self.assertEqual(run([], binary=binary).status, 255)
        # And the uninstall target takes away all that the install put there.
        subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "uninstall"],
                       env=dict(os.environ, DESTDIR=self.tmp), check=True,
                       capture_output=True, timeout=TIMEOUT)
        left = [os.path.join(top, name) for top, _, names in os.walk(self.tmp)
                for name in names]
        self.assertEqual(left, [])

    def test_packages_hold_binary_and_page(self):
        subprocess.run(["cpack", "-B", self.tmp], cwd=BUILD_DIR, check=True,
                       capture_output=True, timeout=TIMEOUT)
        [tarball] = glob.glob(os.path.join(self.tmp, "*.tar.gz"))
        listing = subprocess.run(["tar", "-tzf", tarball], capture_output=True,
                                 check=True, text=True, timeout=TIMEOUT).stdout
        self.assertRegex(listing, r"(?m)/bin/pipe_slice_bundler$")
        self.assertRegex(listing, r"(?m)/share/man/man1/pipe_slice_bundler\.1(\.gz)?$")
        self.assertRegex(listing, r"(?m)/share/doc/pipe_slice_bundler/LICENSE$")
        require("dpkg-deb")
        [deb] = glob.glob(os.path.join(self.tmp, "*.deb"))
        self.assertTrue(os.path.basename(deb).startswith("pipe-slice-bundler_"))
        contents = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True,
                                  check=True, text=True, timeout=TIMEOUT).stdout
        self.assertRegex(contents, r"(?m) \./usr/bin/pipe_slice_bundler$")
        # Debian's policy wants manual pages compressed with gzip -9n.
        self.assertRegex(contents, r"(?m) \./usr/share/man/man1/pipe_slice_bundler\.1\.gz$")
        unpacked = os.path.join(self.tmp, "deb")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=TIMEOUT)
        # One folder of documentation, under the package's name, with the
        # license as its copyright file.
        doc = os.path.join(unpacked, "usr", "share", "doc")
        self.assertEqual(os.listdir(doc), ["pipe-slice-bundler"])
        self.assertEqual(read_file(os.path.join(doc, "pipe-slice-bundler", "copyright")),
                         read_file(os.path.join(SOURCE_DIR, "LICENSE")))
        self.assertEqual(read_file(os.path.join(doc, "pipe-slice-bundler", "README.md")),
                         read_file(os.path.join(SOURCE_DIR, "README.md")))


class ManualPage(unittest.TestCase):
    def setUp(self):
        require("mandoc")

    def test_lint_is_clean(self):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", MANUAL],
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))

    def test_every_message_is_in_diagnostics(self):
        page = subprocess.run(["mandoc", "-T", "utf8", MANUAL], capture_output=True,
                              check=True, text=True, timeout=TIMEOUT).stdout
        diagnostics = rendered_section(page, "DIAGNOSTICS")
        messages = program_messages()
        self.assertIn("Could not write end of TAR.", messages)
        for text in messages:
            # A message that shows an argument has it as %s in the sources.
            shown = ".+?".join(map(re.escape, text.split("%s")))
            self.assertRegex(diagnostics, shown)


class PlainBuild(unittest.TestCase):
    def test_one_compiler_call_builds_the_program(self):
        require("c++")
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "pipe_slice_bundler")
            sources = sorted(glob.glob(os.path.join(SOURCE_DIR, "src", "*.cpp")))
            subprocess.run(["c++", "-std=c++20", "-O2", "-o", binary, *sources],
                           check=True, timeout=TIMEOUT)
            result = run(["-f", "x", "-s", "2"], b"abc", binary=binary)
        entries = parse_archive(result.stdout)
        self.assertEqual([(e.name, e.body) for e in entries],
                         [(b"x.00001", b"ab"), (b"x.00002", b"c")])


if __name__ == "__main__":
    unittest.main()
