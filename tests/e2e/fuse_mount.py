"""Mounts fuse_faults.c, the tests' FUSE file system, on a directory of its
own: an output whose close or fsync fails late, or whose files cannot be cut
back, as a network file system's can.

    with fuse_faults("fail-flush") as directory:
        ...
or, for the rest of a test, directory = self.enterContext(fuse_faults(mode)).

mode is one of MODES: None, a plain in-memory file system; "refuse-truncate",
where truncate and ftruncate fail with EPERM and writes are taken;
"fail-flush", where the flush of a descriptor that has written, and so its
close(2), and its fsync, fail with EIO. A file the test opens on it for the
program to write should be closed by the test before the program writes,
or its own close fails too. The test is skipped, with the reason, where the
file system was not built (libfuse3) or cannot be mounted here (no
/dev/fuse, no fusermount3, a mount refused)."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from helpers import TIMEOUT, missing, require, start

MODES = (None, "refuse-truncate", "fail-flush")
# How long the file system may take to mount, and to end once unmounted.
MOUNT_WAIT = 10


def fuse_server():
    """The built file system, once it is known it can be mounted here; the
    test is skipped otherwise (failed under CI where .ci/run installs what
    is missing). Call it in setUp so that a whole test skips, not each of
    its subtests."""
    server = os.environ.get("PSB_FUSE_FAULTS", "")
    if not server:
        missing("libfuse3 (libfuse3-dev, found by pkg-config fuse3), which the tests' FUSE "
                "file system is built against,")
    if not os.path.exists("/dev/fuse"):
        raise unittest.SkipTest("there is no /dev/fuse here to mount a FUSE file system")
    require("fusermount3")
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
