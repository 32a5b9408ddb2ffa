"""Mounts fuse_faults.c, the tests' FUSE file system, on a directory of its
own: an output whose close or fsync fails late, or whose files cannot be cut
back, as a network file system's can.

    with fuse_faults("fail-flush") as directory:
        ...
or, for the rest of a test, directory = self.enterContext(fuse_faults(mode)).

mode is one of MODES: None, a plain in-memory file system; "refuse-truncate",
where truncate and ftruncate fail with EPERM and writes are taken;
"fail-flush", where the flush of a descriptor that has written, and so its
close(2), and its fsync, fail with EIO; "fail-later-flush", the same but
for its first flush, so that of two closes of a file (a dup of it kept)
only the last fails, as on FreeBSD, where only the last close reaches the
file system. A file the test opens on it for the
program to write should be closed by the test before the program writes,
or its own close fails too. The test is skipped, with the reason, where the
file system was not built (libfuse3) or cannot be mounted here (no
/dev/fuse, no fusermount3, a mount refused)."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import EXTRA_CALLS, TIMEOUT, missing, require, start

MODES = (None, "refuse-truncate", "fail-flush", "fail-later-flush")
# The closes that fail, each with what keeps the program from finding it,
# or None: where only the last close fails, the program must sync first,
# which on Linux it knows to do from fstatfs's f_type, a call beyond POSIX.
FAILED_CLOSES = {
    "fail-flush": None,
    "fail-later-flush": None if EXTRA_CALLS or not sys.platform.startswith("linux") else
    "built without the calls beyond POSIX, the program does not know a FUSE file system "
    "on Linux, and a failure at the last close only is not found",
}
# How long the file system may take to mount, and to end once unmounted.
MOUNT_WAIT = 10


def fuse_server():
    """The built file system, once it is known it can be mounted here; the
    test is skipped otherwise, and on Linux failed under CI, where .ci/run
    installs what is missing (libfuse3-dev, fuse3). Call it in setUp so
    that a whole test skips, not each of its subtests."""
    on_linux = sys.platform.startswith("linux")
    server = os.environ.get("PSB_FUSE_FAULTS", "")
    if not server:
        what = ("libfuse3 (libfuse3-dev, found by pkg-config fuse3), which the tests' FUSE "
                "file system is built against,")
        if on_linux:
            missing(what)
        raise unittest.SkipTest(what + " is not installed")
    if not os.path.exists("/dev/fuse"):
        raise unittest.SkipTest("there is no /dev/fuse here to mount a FUSE file system")
    if on_linux:
        require("fusermount3")
    elif shutil.which("fusermount3") is None:
        raise unittest.SkipTest("fusermount3, which unmounts the tests' FUSE file system, "
                                "is libfuse's on Linux")
    return server


def _mounted(directory):
    return os.path.ismount(directory)


def _unmount(directory, *options):
    subprocess.run(["fusermount3", "-u", *options, directory], capture_output=True,
                   timeout=TIMEOUT)


@contextlib.contextmanager
def fuse_faults(mode=None):
    """Mounts the file system in mode on a fresh directory, yields its path,
    and unmounts it on the way out, killing the server if it does not then
    end."""
    assert mode in MODES, mode
    server = fuse_server()
    directory = tempfile.mkdtemp(prefix="psb-fuse-")
    args = ([f"--{mode}"] if mode else []) + [directory, "-f"]
    served = start(args, binary=server)
    try:
        deadline = time.monotonic() + MOUNT_WAIT
        while not _mounted(directory):
            if served.ended:
                said = served.finish(MOUNT_WAIT).stderr.decode(errors="replace").strip()
                raise unittest.SkipTest("the FUSE file system could not be mounted: " + said)
            if time.monotonic() > deadline:
                raise AssertionError("the FUSE file system was not mounted within %s s"
                                     % MOUNT_WAIT)
            time.sleep(0.01)
        yield directory
    finally:
        if _mounted(directory):
            _unmount(directory)
        try:
            served.finish(MOUNT_WAIT)
        except AssertionError:
            # finish killed the server; its mount, if still there, is let go.
            _unmount(directory, "-z")
        shutil.rmtree(directory, ignore_errors=True)
