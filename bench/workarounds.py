"""The usual workarounds, timed on the same stream: split into files and
then tar, and a Python tarfile script."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from timing import CONSUME, PRODUCE, TARFILE_STREAM, run_pipeline


def split_then_tar(scratch, stream, chunk):
    """split into temporary files, then tar them: the time and the disk space
    the pieces needed."""
    pieces = tempfile.mkdtemp(dir=scratch)
    start = time.monotonic()
    with subprocess.Popen([PRODUCE, str(stream)], stdout=subprocess.PIPE) as producer:
        subprocess.run(["split", "-b", str(chunk), "-", os.path.join(pieces, "dump.sql.")],
                       stdin=producer.stdout, check=True)
    space = sum(os.path.getsize(os.path.join(pieces, n)) for n in os.listdir(pieces))
    names = sorted(os.listdir(pieces))
    run_pipeline([["tar", "-cf", "-", "-C", pieces, *names], [CONSUME]])
    elapsed = time.monotonic() - start
    shutil.rmtree(pieces)
    return elapsed, space


def tarfile_script(stream, chunk):
    start = time.monotonic()
    _, peak = run_pipeline([[PRODUCE, str(stream)],
                            [sys.executable, TARFILE_STREAM, str(chunk)], [CONSUME]],
                           measured=1)
    return time.monotonic() - start, peak
