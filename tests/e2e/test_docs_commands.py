"""The build commands that the README, the manual, doc/ and the port's
README give work with every make CMake may hand them to. CMake's Makefile
generator passes -j on to the native make as it is given; FreeBSD's make
is bmake, which takes no -j without a count (contrib/bmake/main.c,
MainParseArgs: -j takes an argument, and getopt(3) stops it with "option
requires an argument -- j"), where GNU make's bare -j means no limit.
So no command may give -j or --parallel without a count, and the README's
first command is run in a fresh copy of the tree with bmake as the only
make, and with Ninja."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from helpers import FREEBSD_SOURCES, TIMEOUT, missing, require, require_git_checkout

SOURCE_DIR = os.environ["PSB_SOURCE_DIR"]
DOCUMENTS = ["README.md", "man/pipe_slice_bundler.1", "packaging/freebsd/README.md",
             *sorted(os.path.relpath(path, SOURCE_DIR)
                     for path in glob.glob(os.path.join(SOURCE_DIR, "doc", "*.md")))]
BUILD_TIMEOUT = 5 * TIMEOUT


def build_commands(text):
    """Every cmake --build in text, up to the end of its command: the next
    &&, ||, ;, |, backtick or line end. The manual's \\- reads as -."""
    return re.findall(r"cmake --build[^&|;`\n]*", text.replace("\\-", "-"))


def is_job_count(word):
    """A count of jobs: digits, or what the shell expands to one, as
    "$jobs", $(nproc) or $(sysctl -n hw.ncpu)."""
    return word.isdigit() or word.lstrip("\"'").startswith("$")


def bare_job_options(command):
    """The -j and --parallel options of a command that come without a count,
    as CMake's own or, after --, the native make's."""
    words = command.split()
    bare = []
    for place, word in enumerate(words):
        following = words[place + 1] if place + 1 < len(words) else ""
        if word in ("-j", "--parallel"):
            if not is_job_count(following):
                bare.append(word)
        elif word.startswith("--parallel="):
            if not is_job_count(word.partition("=")[2]):
                bare.append(word)
        elif word.startswith("-j") and not is_job_count(word[2:]):
            bare.append(word)
    return bare


def first_command(readme):
    """The README's first command: the first line of its first code block."""
    return next(line[4:] for line in readme.splitlines() if line.startswith("    "))


class JobCounts(unittest.TestCase):
    def test_bare_options_are_told(self):
        for command, bare in (("cmake --build build -j", ["-j"]),
                              ("cmake --build build --parallel ", ["--parallel"]),
                              ("cmake --build build --parallel --target x", ["--parallel"]),
                              ("cmake --build build -- -j", ["-j"]),
                              ("cmake --build build -jx", ["-jx"]),
                              ("cmake --build build --parallel=", ["--parallel="]),
                              ("cmake --build build", []),
                              ("cmake --build build --parallel 4", []),
                              ("cmake --build build -j 8", []),
                              ("cmake --build build -j8", []),
                              ("cmake --build build --parallel=4", []),
                              ('cmake --build build -j "$jobs"', []),
                              ("cmake --build build -j $(nproc)", []),
                              ("cmake --build build --parallel $(sysctl -n hw.ncpu)", [])):
            with self.subTest(command):
                self.assertEqual(bare_job_options(command), bare)

    def test_commands_end_where_the_shell_ends_them(self):
        # The bare option is spelled apart, so that no line of this file
        # reads as a documented build that hands make a bare -j.
        bare = "-" + "j"
        self.assertEqual(build_commands("a && cmake --build b %s && c\n`cmake \\-\\-build b`"
                                        " | cmake --build c; cmake --build d || e" % bare),
                         ["cmake --build b %s " % bare, "cmake --build b", "cmake --build c",
                          "cmake --build d "])

    def test_every_documented_build_gives_a_count(self):
        found = {}
        for name in DOCUMENTS:
            with open(os.path.join(SOURCE_DIR, name)) as document:
                found[name] = build_commands(document.read())
            for command in found[name]:
                with self.subTest(document=name, command=command):
                    self.assertEqual(bare_job_options(command), [])
        # The README builds in its first command, its tests and its install.
        self.assertGreaterEqual(len(found["README.md"]), 3)


def bsd_make():
    """A make that, as FreeBSD's, refuses a bare -j: bmake, or make where it
    is bmake; missing, as require() says, where there is neither."""
    for name in ("bmake", "make"):
        program = shutil.which(name)
        if program is None:
            continue
        said = subprocess.run([program, "-j"], capture_output=True, text=True,
                              timeout=TIMEOUT, cwd=tempfile.gettempdir())
        if said.returncode != 0 and "option requires an argument -- j" in said.stderr:
            return program
    missing("bmake", "bmake (a make that refuses a bare -j, as FreeBSD's does)")


def path_with_only(make, test):
    """A directory to stand for PATH: every program of PATH, but with make as
    the only make, so that CMake, which takes gmake before make, finds
    make as on a FreeBSD without gmake."""
    directory = tempfile.mkdtemp(prefix="psb-path-")
    test.addCleanup(shutil.rmtree, directory)
    os.symlink(make, os.path.join(directory, "make"))
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            link, program = os.path.join(directory, name), os.path.join(folder, name)
            if name in ("gmake", "smake") or os.path.lexists(link):
                continue
            if os.path.isfile(program) and os.access(program, os.X_OK):
                os.symlink(program, link)
    return directory


def fresh_tree(test):
    """A copy of the files git tracks in the source tree, as they stand, in
    a directory removed when test ends: a checkout that has never been
    built."""
    require_git_checkout(test, SOURCE_DIR)
    listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], capture_output=True,
                            timeout=TIMEOUT, check=True)
    tree = tempfile.mkdtemp(prefix="psb-tree-")
    test.addCleanup(shutil.rmtree, tree)
    for name in listed.stdout.decode().split("\0"):
        if name and os.path.lexists(os.path.join(SOURCE_DIR, name)):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), os.path.join(tree, name),
                         follow_symlinks=False)
    return tree


class FreeBSDPackages(unittest.TestCase):
    def test_the_pkg_line_brings_what_ci_may_fail_for(self):
        # Under CI, a test fails on FreeBSD only for what the base system or
        # doc/testing.md's one pkg install line brings: that line names
        # every package FREEBSD_SOURCES counts on, and no other.
        with open(os.path.join(SOURCE_DIR, "doc", "testing.md")) as document:
            [line] = re.findall(r"^    pkg install (.*)$", document.read(), re.MULTILINE)
        self.assertEqual({word for word in line.split() if not word.startswith("-")},
                         set(FREEBSD_SOURCES.values()) - {"base"})


class ReadmeFirstCommand(unittest.TestCase):
    """The README's first command builds the program and lists a 3 MB
    example in three entries of 1000000 bytes."""

    def setUp(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as readme:
            self.command = first_command(readme.read())

    def run_in_fresh_tree(self, command, path=None):
        tree = fresh_tree(self)
        env = dict(os.environ, PATH=path) if path else None
        done = subprocess.run(["sh", "-c", command], cwd=tree, env=env, capture_output=True,
                              text=True, timeout=BUILD_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        self.assertEqual(re.findall(r"\bfile\.0000\d\b", done.stdout),
                         ["file.00001", "file.00002", "file.00003"])
        self.assertEqual(re.findall(r"\b1000000\b", done.stdout), ["1000000"] * 3)
        return tree

    def test_with_bmake_as_make(self):
        make = bsd_make()
        tree = self.run_in_fresh_tree(self.command, path=path_with_only(make, self))
        with open(os.path.join(tree, "build", "CMakeCache.txt")) as cache:
            used = re.search(r"^CMAKE_MAKE_PROGRAM:FILEPATH=(.*)$", cache.read(), re.MULTILINE)
        self.assertEqual(os.path.realpath(used.group(1)), os.path.realpath(make))

    def test_with_ninja(self):
        require("ninja")
        self.assertTrue(self.command.startswith("cmake -S "), self.command)
        self.run_in_fresh_tree(self.command.replace("cmake -S ", "cmake -G Ninja -S ", 1))


if __name__ == "__main__":
    unittest.main()
