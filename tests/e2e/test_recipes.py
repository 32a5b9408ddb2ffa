"""The nightly scripts of the README and the manual, taken from their text
and run as cron runs them: the real program, tar, bsdtar, zstd and borg,
and stand-ins for pg_dump, createdb and psql on PATH. A good night leaves a
backup that restores byte for byte; a dump that fails, the program killed
between two entries, a second run in the same second, a full disk and the
program missing from PATH each end the script with a failure and leave the
last good backup as it was; and the restore lines give psql the whole dump
or nothing."""

import functools
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from helpers import BINARY, TIMEOUT, gnu_tar, read_file, require

SOURCE_DIR = os.environ["PSB_SOURCE_DIR"]
README = os.path.join(SOURCE_DIR, "README.md")
MANUAL = os.path.join(SOURCE_DIR, "man", "pipe_slice_bundler.1")
MiB = 1 << 20
# Two nights' dumps of known bytes that do not compress, so that either
# fills the small file system the other left room for.
DUMP = random.Random(1).randbytes(3 * MiB + 4321)
OTHER = random.Random(2).randbytes(3 * MiB + 1234)
# The chunk size the scripts give.
CHUNK = 256 * MiB
# The scripts name their directory as a user's would; each run is given
# its own in its place.
BACKUPS = "/var/backups"

# Each script's first line, the road whose backup it makes or reads, and
# the documents that must show it.
BOTH, MANUAL_ONLY = ("README", "manual"), ("manual",)
NIGHTLY = {
    "# nightly: into a file": ("file", BOTH),
    "# nightly: the dump in a pipe, into a file": ("file", MANUAL_ONLY),
    "# nightly: into borg": ("borg", BOTH),
    "# nightly: into a file with other files, by bsdtar": ("bsdtar", MANUAL_ONLY),
    "# nightly: compressed by zstd": ("zstd", MANUAL_ONLY),
}
RESTORE = {
    "# restore: from the file": ("file", BOTH),
    "# restore: from borg": ("borg", BOTH),
    "# restore: from bsdtar's file": ("bsdtar", MANUAL_ONLY),
    "# restore: from the zstd file": ("zstd", MANUAL_ONLY),
}
# What marks a display as one that archives a dump or loads one.
DUMP_WORDS = re.compile(r"pg_dump|psql|borg |bsdtar -c|zstd")


def readme_displays():
    """The README's indented blocks, each as its lines."""
    blocks, block = [], []
    for line in read_file(README).decode().splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            blocks.append(block)
            block = []
    return blocks


def manual_displays():
    """The manual's literal displays as a reader sees them: the source's
    lines between .Bd -literal and .Ed with roff's escapes for a backslash
    and a zero-width space read; the test that renders the page checks the
    rest of roff's reading."""
    blocks, block = [], None
    for line in read_file(MANUAL).decode().splitlines():
        if line.startswith(".Bd -literal"):
            block = []
        elif line == ".Ed" and block is not None:
            blocks.append(block)
            block = None
        elif block is not None:
            block.append(line.replace("\\&", "").replace("\\e", "\\"))
    return blocks


def scripts():
    """Each script by its first line: its text in each document that shows
    it."""
    found = {}
    for document, displays in (("README", readme_displays()), ("manual", manual_displays())):
        for block in displays:
            text = "\n".join(block) + "\n"
            if not DUMP_WORDS.search(text):
                continue
            if block[0] not in NIGHTLY and block[0] not in RESTORE:
                raise AssertionError("%s shows a dump's road no test runs:\n%s"
                                     % (document, text))
            if document in found.setdefault(block[0], {}):
                raise AssertionError("%s shows %r twice" % (document, block[0]))
            found[block[0]][document] = text
    return found


SCRIPTS = scripts()


@functools.lru_cache(maxsize=None)
def shell_has_pipefail(shell):
    return subprocess.run([shell, "-c", "set -o pipefail"], capture_output=True,
                          timeout=TIMEOUT).returncode == 0


def shell_for(text):
    """sh, as cron runs a script, where it runs this one; bash where the
    script sets pipefail and this sh, as Debian's dash, has none."""
    if "set -o pipefail" not in text or shell_has_pipefail("sh"):
        return "sh"
    require("bash")
    return "bash"


STAND_INS = {
    # The night's dump as the file "night" says: whole; cut short by a
    # failure; cut short after two chunks of 256 MiB a second and a half
    # apart, so that Borg makes a checkpoint; or one chunk, and then the
    # program killed once it has written that entry, where /proc tells.
    "pg_dump": """
echo "$*" >> "$state/pg_dump.calls"
case $(cat "$state/night") in
good) exec cat "$state/dump" ;;
half) head -c %(half)d "$state/dump"; exit 1 ;;
long)
    head -c %(chunk)d /dev/zero; sleep 1.5; head -c %(chunk)d /dev/zero
    head -c %(half)d "$state/dump"; exit 1 ;;
killed)
    head -c %(chunk)d /dev/zero
    tries=0
    while [ $tries -lt 200 ] && [ -r /proc/$PPID/io ] &&
        [ "$(sed -n 's/^wchar: //p' /proc/$PPID/io)" -lt %(entry)d ]; do
        sleep 0.05; tries=$((tries + 1))
    done
    [ -r /proc/$PPID/io ] || sleep 2
    kill -KILL $PPID ;;
esac
""",
    "createdb": """
[ ! -e "$state/db/$1" ] || { echo "createdb: database \\"$1\\" already exists" >&2; exit 1; }
: > "$state/db/$1"
""",
    # Keeps what it is given for the test, into a database that exists.
    "psql": """
for db; do :; done
[ -e "$state/db/$db" ] || { echo "psql: database \\"$db\\" does not exist" >&2; exit 2; }
given=$(mktemp "$state/psql/given.XXXXXX")
printf '%%s\\n' "$*" > "$given.args"
cat > "$given"
""",
    # The real borg, with a checkpoint each second, so that a dump that
    # fails after one leaves one; logs import-tar's status and the
    # archives, checkpoints too, it left.
    "borg": """
[ "$1" = import-tar ] || exec %(borg)s "$@"
shift
%(borg)s import-tar --checkpoint-interval 1 "$@"
status=$?
for arg; do case $arg in *::*) repo=${arg%%%%::*} ;; esac; done
echo "import-tar $status: $(%(borg)s list --consider-checkpoints --short "$repo" | tr '\\n' ' ')" \\
    >> "$state/borg.log"
exit $status
""",
}
# A clock that stops, for a second run in the same second as the first.
STOPPED_DATE = "echo 20270104T020304\n"
NOTES = b"what the backup holds beside the dump\n"
KNOWN = {DUMP: "the dump", OTHER: "the other dump", NOTES: "the notes",
         NOTES + DUMP: "the notes and the dump", NOTES + OTHER: "the notes and the other dump"}


def known(data):
    """What data is, in words a failure can print."""
    return KNOWN.get(data) or "%d other bytes" % len(data)


def system_path():
    """PATH as it is here, without a directory that holds the program, so
    that only the test's own copy can be found, or none."""
    return [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
            if d and not os.path.exists(os.path.join(d, "pipe_slice_bundler"))]


def output(command, data=None):
    return subprocess.run(command, input=data, capture_output=True, check=True,
                          timeout=TIMEOUT).stdout


class Night:
    """The world of one road's nights: the stand-ins, the backups' directory,
    on a small file system of its own when size is given, and the state the
    stand-ins read and write."""

    def __init__(self, test, road, size=None):
        self.root = tempfile.mkdtemp(prefix="psb-recipes-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.road = road
        path = self.path
        for directory in ("state/db", "state/psql", "backups", "bin", "program", "stopped",
                          "home", "base"):
            os.makedirs(path(directory))
        if size:
            mount_small_file_system(test, path("backups"), size)
        os.symlink(os.path.abspath(BINARY), path("program/pipe_slice_bundler"))
        borg = shutil.which("borg") or "borg"
        for name, body in STAND_INS.items():
            self.write_program("bin/" + name, "state=%s\n" % path("state") +
                               body % {"half": len(DUMP) // 2, "chunk": CHUNK, "entry": 512 + CHUNK,
                                      "borg": borg})
        self.write_program("stopped/date", STOPPED_DATE)
        self.env = {"HOME": path("home"), "LOGNAME": "root", "BORG_BASE_DIR": path("base"),
                    "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes",
                    "BORG_RELOCATED_REPO_ACCESS_IS_OK": "yes"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        road.make(self)

    def path(self, name):
        return os.path.join(self.root, name)

    def write_program(self, name, body):
        with open(self.path(name), "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(self.path(name), 0o755)

    def run(self, text, night="good", dump=DUMP, *, program=True, stopped_clock=False,
            shell=None):
        """The script run as cron runs it, on the night given."""
        with open(self.path("state/night"), "w") as f:
            f.write(night)
        with open(self.path("state/dump"), "wb") as f:
            f.write(dump)
        if BACKUPS not in text:
            raise AssertionError("the script keeps its backups outside %s:\n%s" % (BACKUPS, text))
        script = self.path("script")
        with open(script, "w") as f:
            f.write(text.replace(BACKUPS, self.path("backups")))
        path = ([self.path("stopped")] if stopped_clock else []) + [self.path("bin")] + \
            ([self.path("program")] if program else []) + system_path()
        return run_job([shell or shell_for(text), script], cwd=self.path("home"),
                       env=dict(self.env, PATH=os.pathsep.join(path)))

    def held(self):
        """Each backup the road's directory holds, by name, with the dump
        it gives back; anything else there with its bytes."""
        return self.road.held(self)

    def given(self):
        """What psql was given since the last call, and the databases made;
        both forgotten, as after dropdb."""
        directory = self.path("state/psql")
        given = []
        for name in sorted(os.listdir(directory)):
            if not name.endswith(".args"):
                given.append((read_file(os.path.join(directory, name + ".args")).decode(),
                              read_file(os.path.join(directory, name))))
            os.unlink(os.path.join(directory, name))
        made = sorted(os.listdir(self.path("state/db")))
        for name in made:
            os.unlink(self.path("state/db/" + name))
        return given, made

    def log(self, name):
        path = self.path("state/" + name)
        return read_file(path).decode() if os.path.exists(path) else ""


def run_job(command, **popen):
    """command in a session of its own, as cron starts a job, with no
    terminal and nothing on its standard input; its process group killed
    when it has not ended within TIMEOUT seconds, so that no child of it
    keeps its output open."""
    job = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, start_new_session=True, **popen)
    try:
        out, err = job.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)
        job.communicate(timeout=TIMEOUT)
        raise AssertionError("the job did not end within %s s" % TIMEOUT)
    return subprocess.CompletedProcess(command, job.returncode, out, err)


def mount_small_file_system(test, point, size):
    """A tmpfs of size at point, unmounted when test ends; the test is
    skipped where none can be mounted."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        test.skipTest("a full disk needs a small tmpfs, which needs root and mount")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point],
                          capture_output=True, text=True, timeout=TIMEOUT)
    if made.returncode != 0:
        test.skipTest("mount: " + made.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", point], timeout=TIMEOUT)


class FileRoad:
    """A backup that is one file beside notes.txt in /var/backups/shop, read
    back by GNU tar from its bytes as unpack gives them; beside is what the
    archive holds ahead of the dump."""

    def __init__(self, name, unpack=lambda data: data, pack=lambda archive: archive,
                 beside=b""):
        self.name, self.unpack, self.pack, self.beside = name, unpack, pack, beside

    def make(self, night):
        os.makedirs(night.path("backups/shop"))
        with open(night.path("backups/shop/notes.txt"), "wb") as f:
            f.write(NOTES)

    def held(self, night):
        directory = night.path("backups/shop")
        held = {}
        for name in os.listdir(directory):
            data = read_file(os.path.join(directory, name))
            held[name] = known(output([gnu_tar(), "-xOf", "-"], self.unpack(data))
                               if name == self.name else data)
        return held

    def check_whole(self, test, held, dump):
        test.assertEqual(held, {self.name: known(self.beside + dump), "notes.txt": known(NOTES)})

    def damage(self, night):
        """The backup cut in half, as the scripts of old could leave it."""
        path = night.path("backups/shop/" + self.name)
        archive = self.unpack(read_file(path))
        with open(path, "wb") as f:
            f.write(self.pack(archive[:len(archive) // 2]))


class BorgRoad:
    """Archives in the repository /var/backups/borg, checkpoints too, each
    exported and read back by GNU tar."""

    def make(self, night):
        self.borg(night, "init", "--encryption=none", night.path("backups/borg"))

    @staticmethod
    def borg(night, *args):
        return subprocess.run(["borg", *args], env=dict(os.environ, **night.env),
                              capture_output=True, check=True, timeout=TIMEOUT).stdout

    def held(self, night):
        repository = night.path("backups/borg")
        names = self.borg(night, "list", "--consider-checkpoints", "--short",
                          repository).decode().split()
        return {name: known(output([gnu_tar(), "-xOf", "-"],
                                   self.borg(night, "export-tar", repository + "::" + name, "-")))
                for name in names}

    def check_whole(self, test, held, dump):
        test.assertEqual(list(held.values()), [known(dump)])
        test.assertRegex(next(iter(held)), r"^shop-\d{8}T\d{6}$")

    def damage(self, night):
        """A byte flipped in the repository's largest segment, as a disk
        that fails leaves it: borg export-tar fails part way."""
        directory = night.path("backups/borg/data/0")
        path = max((os.path.join(directory, name) for name in os.listdir(directory)),
                   key=os.path.getsize)
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) * 3 // 4)
            flipped = bytes([f.read(1)[0] ^ 0xFF])
            f.seek(-1, os.SEEK_CUR)
            f.write(flipped)


ROADS = {
    "file": FileRoad("shop.tar"),
    "bsdtar": FileRoad("backup.tar", beside=NOTES),
    "zstd": FileRoad("shop.tar.zst", lambda data: output(["zstd", "-dc"], data),
                     lambda archive: output(["zstd", "-c"], archive)),
    "borg": BorgRoad(),
}


def texts(table, road):
    """The scripts of table on road, by their first line, once for each
    text the documents give them."""
    return [(marker, text) for marker, (on, _) in table.items() if on == road
            for text in sorted(set(SCRIPTS.get(marker, {}).values()))]


class Nights:
    """The nights of one road, for each of its nightly scripts; a TestCase
    with road and the tools it needs set."""

    road, tools = None, ()
    # Whether a second run in the same second fails, as borg refuses the
    # name; a file is replaced again.
    same_name_refused = False
    # The nights that fail on this road, in the order they come.
    failures = (("a dump that fails halfway", "half"),
                ("the program killed between two entries", "killed"))

    def setUp(self):
        for tool in self.tools:
            require(tool)
        self.nightly = texts(NIGHTLY, self.road)
        self.restores = [text for _, text in texts(RESTORE, self.road)]
        self.assertTrue(self.nightly and self.restores, "a script of the road is not shown")

    def night(self, **kwargs):
        return Night(self, ROADS[self.road], **kwargs)

    def good_night(self, night, text, dump=DUMP, **kwargs):
        result = night.run(text, dump=dump, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        held = night.held()
        ROADS[self.road].check_whole(self, held, dump)
        return held

    def failed_night(self, night, text, kind="good", dump=DUMP, **kwargs):
        result = night.run(text, kind, dump, **kwargs)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        return result

    def assert_restores(self, night, dump):
        for text in self.restores:
            result = night.run(text)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            given, made = night.given()
            self.assertEqual(made, ["shop_restored"])
            self.assertEqual(len(given), 1, "psql ran %d times" % len(given))
            args, data = given[0]
            for word in ("--single-transaction", "ON_ERROR_STOP=1", "shop_restored"):
                self.assertIn(word, args)
            self.assertTrue(data == dump, "psql was given %d bytes of a dump of %d"
                            % (len(data), len(dump)))

    def check_failure(self, night, kind):
        """What the road's client did on a failed night, so that the night
        is known to have taken the road it was meant to."""

    def test_a_failed_night_leaves_the_last_good_backup(self):
        for marker, text in self.nightly:
            with self.subTest(marker):
                night = self.night()
                good = self.good_night(night, text)
                self.assert_restores(night, DUMP)
                for what, kind in self.failures:
                    # A dump in a pipe is not the program's child, which
                    # the stand-in kills as its parent.
                    if kind == "killed" and "-- pg_dump" not in text:
                        continue
                    with self.subTest(marker, night=what):
                        self.failed_night(night, text, kind)
                        self.assertEqual(night.held(), good)
                        self.check_failure(night, kind)
                        self.assert_restores(night, DUMP)

    def test_a_second_run_in_the_same_second(self):
        for marker, text in self.nightly:
            with self.subTest(marker):
                night = self.night()
                good = self.good_night(night, text, stopped_clock=True)
                if self.same_name_refused:
                    self.failed_night(night, text, dump=OTHER, stopped_clock=True)
                    self.assertEqual(night.held(), good)
                else:
                    self.good_night(night, text, OTHER, stopped_clock=True)

    def test_a_full_disk(self):
        for marker, text in self.nightly:
            with self.subTest(marker):
                # Room for one night's backup, not for a second beside it.
                night = self.night(size="5m")
                good = self.good_night(night, text)
                self.failed_night(night, text, dump=OTHER)
                self.assertEqual(night.held(), good)
                self.assert_restores(night, DUMP)

    def test_the_program_missing_from_path(self):
        for marker, text in self.nightly:
            with self.subTest(marker):
                night = self.night()
                good = self.good_night(night, text)
                result = self.failed_night(night, text, program=False)
                self.assertIn(b"pipe_slice_bundler", result.stderr)
                self.assertEqual(night.held(), good)

    def test_a_damaged_backup_is_never_loaded(self):
        night = self.night()
        self.good_night(night, self.nightly[0][1])
        ROADS[self.road].damage(night)
        for text in self.restores:
            result = night.run(text)
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(night.given(), ([], []))


class File(Nights, unittest.TestCase):
    road = "file"


class Bsdtar(Nights, unittest.TestCase):
    road, tools = "bsdtar", ("bsdtar",)


class Zstd(Nights, unittest.TestCase):
    road, tools = "zstd", ("zstd",)


class Borg(Nights, unittest.TestCase):
    road, tools = "borg", ("borg",)
    same_name_refused = True
    failures = Nights.failures + (("a dump that fails after a checkpoint", "long"),)

    def check_failure(self, night, kind):
        # The last import-tar, and the archives it left before the cleanup.
        last = night.log("borg.log").splitlines()[-1]
        if kind == "long":
            self.assertIn(".checkpoint", last)
        if kind == "killed":
            self.assertTrue(last.startswith("import-tar 0:"), last)


class Scripts(unittest.TestCase):
    """The scripts as the documents show them."""

    def test_each_is_shown_where_it_belongs(self):
        for marker, (_, documents) in {**NIGHTLY, **RESTORE}.items():
            with self.subTest(marker):
                self.assertLessEqual(set(documents), set(SCRIPTS.get(marker, {})))

    def test_the_manual_renders_them_as_written(self):
        require("mandoc")
        page = subprocess.run(["mandoc", "-T", "ascii", MANUAL], capture_output=True,
                              check=True, timeout=TIMEOUT).stdout.decode()
        # Without mandoc's overstrikes, the bold and underlined letters.
        lines = {line.strip() for line in re.sub(".\x08", "", page).splitlines()}
        for marker, shown in SCRIPTS.items():
            if "manual" in shown:
                for line in shown["manual"].splitlines():
                    self.assertTrue(line.strip() in lines, "mandoc renders %r otherwise" % line)

    def test_a_shell_without_pipefail_stops_before_the_dump(self):
        shell = next((shell for shell in ("dash", "sh") if shutil.which(shell)
                      and not shell_has_pipefail(shell)), None)
        if shell is None:
            self.skipTest("every shell here has set -o pipefail")
        for marker, (road, _) in {**NIGHTLY, **RESTORE}.items():
            for text in set(SCRIPTS.get(marker, {}).values()):
                if "set -o pipefail" not in text or (road == "borg" and not shutil.which("borg")):
                    continue
                with self.subTest(marker):
                    night = Night(self, ROADS[road])
                    before = night.held()
                    self.assertNotEqual(night.run(text, shell=shell).returncode, 0)
                    self.assertEqual(night.log("pg_dump.calls"), "")
                    self.assertEqual(night.given(), ([], []))
                    self.assertEqual(night.held(), before)
