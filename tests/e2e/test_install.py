"""The installed tree, the packages, the FreeBSD port, the manual page and the
plain build."""

import glob
import gzip
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from helpers import TIMEOUT, parse_archive, read_file, require, require_git_checkout, run

SOURCE_DIR = os.environ["PSB_SOURCE_DIR"]
BUILD_DIR = os.environ["PSB_BUILD_DIR"]
MANUAL = os.path.join(SOURCE_DIR, "man", "pipe_slice_bundler.1")
PORT_DIR = os.path.join(SOURCE_DIR, "packaging", "freebsd")
# Where the ports framework installs, LOCALBASE.
PORT_PREFIX = "/usr/local"


def port_variables(path):
    """The variables a port's Makefile assigns, as make joins them: continued
    lines folded, += appended to, ?= kept when already set. Conditionals would
    make some depend on the system, which this does not model."""
    text = read_file(path).decode().replace("\\\n", " ")
    values = {}
    for line in text.splitlines():
        if line.startswith(".") and not line.startswith(".include"):
            raise AssertionError("%s: %r is not modelled here" % (path, line))
        match = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\s*([+?]?)=\s*([^#]*)", line)
        if not match:
            continue
        name, kind, value = match.group(1), match.group(2), match.group(3).strip()
        if kind == "+" and name in values:
            values[name] += " " + value
        elif kind != "?" or name not in values:
            values[name] = value
    return values


def port_cmake_arguments(variables, docs):
    """The arguments Mk/Uses/cmake.mk gives cmake for the port, but for the
    compilers and flags: the prefix and build type it sets, the port's
    CMAKE_ARGS, CMAKE_ON and CMAKE_OFF as booleans, and each option's
    <OPTION>_CMAKE_BOOL (Mk/bsd.options.mk) as the DOCS option is set."""
    arguments = ["-DCMAKE_INSTALL_PREFIX:PATH=" + PORT_PREFIX,
                 "-DCMAKE_BUILD_TYPE:STRING=Release"]
    arguments += shlex.split(variables.get("CMAKE_ARGS", ""))
    for kind in ("ON", "OFF"):
        arguments += ["-D%s:BOOL=%s" % (name, kind)
                      for name in variables.get("CMAKE_" + kind, "").split()]
    arguments += ["-D%s:BOOL=%s" % (name, "ON" if docs else "OFF")
                  for name in variables.get("DOCS_CMAKE_BOOL", "").split()]
    expanded = [argument for argument in arguments if "${" in argument]
    if expanded:
        raise AssertionError("make variables in CMake arguments are not modelled: %s"
                             % expanded)
    return arguments


def packing_list(variables, docs):
    """The files pkg-plist lists, relative to PREFIX, once the framework has
    substituted its %%KEYS%% with the DOCS option on or off and dropped the
    lines that became @comment ones, and with DOCS on the PORTDOCS it adds
    under DOCSDIR itself."""
    portname = variables["PORTNAME"]
    listed = {"share/doc/%s/%s" % (portname, name)
              for name in variables.get("PORTDOCS", "").split()} if docs else set()
    substitutions = {"PORTDOCS": "" if docs else "@comment ",
                     "DOCSDIR": "share/doc/" + portname,
                     "DATADIR": "share/" + portname,
                     "EXAMPLESDIR": "share/examples/" + portname}
    for pair in shlex.split(variables.get("PLIST_SUB", "")):
        key, _, value = pair.partition("=")
        substitutions[key] = value

    def substitute(match):
        if match.group(1) not in substitutions:
            raise AssertionError("pkg-plist: %s is not substituted" % match.group(0))
        return substitutions[match.group(1)]

    for line in read_file(os.path.join(PORT_DIR, "pkg-plist")).decode().splitlines():
        line = re.sub(r"%%(\w+)%%", substitute, line.strip())
        if not line or line.startswith("@comment "):
            continue
        if line.startswith("@"):
            raise AssertionError("pkg-plist: the keyword in %r is not modelled" % line)
        listed.add(line)
    return listed


def staged_files(stage):
    """Every file and link under a staging tree, relative to PREFIX, so that
    one staged outside it shows as ../; a manual page staged uncompressed is
    counted under the name the framework's compress-man gives it."""
    prefix = os.path.join(stage, PORT_PREFIX.lstrip("/"))
    staged = set()
    for top, _, names in os.walk(stage):
        for name in names:
            path = os.path.relpath(os.path.join(top, name), prefix)
            if path.startswith("share/man/") and not path.endswith(".gz"):
                path += ".gz"
            staged.add(path)
    return staged


def checked_run(command, timeout=TIMEOUT, **kwargs):
    """Runs a build step, failing with its output when it fails."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (
            shlex.join(command), done.returncode, done.stdout, done.stderr))


def program_messages():
    """Every message text in the sources: the sentences ending in a period."""
    texts = []
    for path in sorted(glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.[ch]*"), recursive=True)):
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
        # And the uninstall target takes away all that the install put there,
        # the documentation's own folder too; the shared folders above it stay,
        # as a system has them before and other packages use them.
        self.uninstall()
        left = [os.path.join(top, name) for top, _, names in os.walk(self.tmp)
                for name in names]
        self.assertEqual(left, [])
        folders = sorted(os.path.relpath(os.path.join(top, name), self.tmp)
                         for top, names, _ in os.walk(self.tmp) for name in names)
        self.assertEqual(folders, ["usr", "usr/bin", "usr/share", "usr/share/doc",
                                   "usr/share/man", "usr/share/man/man1"])

    def test_uninstall_keeps_a_documentation_folder_holding_other_files(self):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                       env=dict(os.environ, DESTDIR=self.tmp), check=True,
                       capture_output=True, timeout=TIMEOUT)
        docs = os.path.join(self.tmp, "usr", "share", "doc", "pipe_slice_bundler")
        with open(os.path.join(docs, "notes"), "wb") as f:
            f.write(b"kept")
        self.uninstall()
        self.assertEqual(os.listdir(docs), ["notes"])

    def uninstall(self):
        subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "uninstall"],
                       env=dict(os.environ, DESTDIR=self.tmp), check=True,
                       capture_output=True, timeout=TIMEOUT)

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


class FreeBSDPort(unittest.TestCase):
    """The port in packaging/freebsd, tried here as far as Linux allows: a
    fresh build of this tree configured with the CMake arguments its Makefile
    gives, staged as the framework stages it (DESTDIR, prefix /usr/local,
    stripped). Linux's GNUInstallDirs stands in for FreeBSD's; the one
    directory whose default differs between systems, the manuals', the port
    names itself. What the framework adds on its own, the license under
    share/licenses from LICENSE_FILE, neither CMake nor pkg-plist holds, so
    it is outside what is compared."""

    @classmethod
    def setUpClass(cls):
        cls.variables = port_variables(os.path.join(PORT_DIR, "Makefile"))
        scratch = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, scratch)
        build = os.path.join(scratch, "build")
        # Built once; configured again with DOCS off, which changes only
        # what is installed.
        cls.stages = {}
        for docs in (True, False):
            checked_run(["cmake", "-S", SOURCE_DIR, "-B", build,
                         *port_cmake_arguments(cls.variables, docs)])
            checked_run(["cmake", "--build", build, "--parallel", str(os.cpu_count() or 2)],
                        timeout=5 * TIMEOUT)
            cls.stages[docs] = os.path.join(scratch, "stage-docs-%s" % docs)
            checked_run(["cmake", "--install", build, "--prefix", PORT_PREFIX, "--strip"],
                        env=dict(os.environ, DESTDIR=cls.stages[docs]))

    def test_staged_files_are_those_the_packing_list_holds(self):
        for docs, stage in self.stages.items():
            with self.subTest(DOCS=docs):
                self.assertEqual(packing_list(self.variables, docs), staged_files(stage))

    def test_files_land_where_freebsd_looks(self):
        listed = packing_list(self.variables, docs=True)
        # hier(7): programs in bin, manuals in share/man, which the
        # framework's MANDIRS searches and compresses.
        self.assertLessEqual({"bin/pipe_slice_bundler",
                              "share/man/man1/pipe_slice_bundler.1.gz"}, listed)
        # The framework installs the license there itself, from LICENSE_FILE.
        self.assertEqual([f for f in listed if f.startswith("share/licenses/")], [])

    def test_version_is_the_projects(self):
        project = re.search(r"project\(\s*pipe_slice_bundler\s+VERSION\s+([0-9.]+)",
                            read_file(os.path.join(SOURCE_DIR, "CMakeLists.txt")).decode())
        self.assertEqual(self.variables["DISTVERSION"], project.group(1))


class PortDistfile(unittest.TestCase):
    """The distfile the port fetches is the dist target's tarball of the
    commit that DISTVERSIONSUFFIX names (-g and its hash, as git describe
    writes it), made again here from that commit: distinfo must hold its
    size and SHA256, and it must unpack to WRKSRC, the tree of the
    version the port says."""

    def test_distinfo_is_that_of_the_commit_named(self):
        require_git_checkout(self, SOURCE_DIR)
        variables = port_variables(os.path.join(PORT_DIR, "Makefile"))
        commit = re.fullmatch(r"-g([0-9a-f]{7,40})", variables["DISTVERSIONSUFFIX"]).group(1)
        known = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--verify", "--quiet",
                                commit + "^{commit}"], capture_output=True, timeout=TIMEOUT)
        if known.returncode != 0:
            self.skipTest("the commit the port names, %s, is not in %s" % (commit, SOURCE_DIR))
        with tempfile.TemporaryDirectory() as tmp:
            checked_run(["cmake", "-DPSB_SOURCE_DIR=" + SOURCE_DIR, "-DPSB_DIST_DIR=" + tmp,
                         "-DPSB_COMMIT=" + commit, "-DPSB_VERSION=" + variables["DISTVERSION"],
                         "-P", os.path.join(SOURCE_DIR, "cmake", "dist.cmake")])
            distname = "%s-%s%s" % (variables["PORTNAME"], variables["DISTVERSION"],
                                    variables["DISTVERSIONSUFFIX"])
            distfile = read_file(os.path.join(tmp, distname + ".tar.gz"))
            with tarfile.open(os.path.join(tmp, distname + ".tar.gz")) as tarball:
                names = tarball.getnames()
                project = tarball.extractfile(distname + "/CMakeLists.txt").read().decode()
        distinfo = read_file(os.path.join(PORT_DIR, "distinfo")).decode()
        sha256 = hashlib.sha256(distfile).hexdigest()
        self.assertIn("SHA256 (%s.tar.gz) = %s\n" % (distname, sha256), distinfo)
        self.assertIn("SIZE (%s.tar.gz) = %d\n" % (distname, len(distfile)), distinfo)
        self.assertRegex(distinfo, r"^TIMESTAMP = \d+\n")
        self.assertEqual({name.split("/")[0] for name in names}, {distname})
        # LICENSE_FILE and the PORTDOCS are in WRKSRC.
        for name in {"LICENSE", *variables["PORTDOCS"].split()}:
            self.assertIn("%s/%s" % (distname, name), names)
        self.assertRegex(project, r"project\(\s*pipe_slice_bundler\s+VERSION\s+%s\s"
                         % re.escape(variables["DISTVERSION"]))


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
            src = os.path.join(SOURCE_DIR, "src")
            sources = sorted(glob.glob(os.path.join(src, "*.cpp")) + glob.glob(os.path.join(src, "*", "*.cpp")))
            subprocess.run(["c++", "-std=c++20", "-O2", "-pthread", "-I" + src, "-o", binary, *sources],
                           check=True, timeout=TIMEOUT)
            result = run(["-f", "x", "-s", "2"], b"abc", binary=binary)
        entries = parse_archive(result.stdout)
        self.assertEqual([(e.name, e.body) for e in entries],
                         [(b"x.00001", b"ab"), (b"x.00002", b"c")])


if __name__ == "__main__":
    unittest.main()
