"""The program's thresholds, each checked against the runs that set it. A
chunk-size limit between two ways is timed just below it and at it, where
the program takes the one way and then the other: the two should take as
long. A pipe width is timed against the pipe left as the system made it
(a library loaded ahead of the C library refuses F_SETPIPE_SZ): the wider
pipe should be the faster. Where a run says otherwise, the row says which
way now wins, and the threshold no longer stands on what set it."""

import os
import subprocess
import tempfile

from timing import (CONSUME, PRODUCE, ROOT, SIX_CPUS, GiB, MiB, compare, print_table, program,
                    run_pipeline, settled, size)

# Within this of each other, the two sides of a limit take as long.
SPREAD = 0.10

# fcntl refuses F_SETPIPE_SZ, as for a user over the limit of their pipes:
# the tests' own library.
REFUSE_WIDER_PIPES = os.path.join(ROOT, "tests", "e2e", "refused_pipe_resize.c")


def refusing_library(directory):
    library = os.path.join(directory, "refuse.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, REFUSE_WIDER_PIPES, "-ldl"],
                   check=True)
    return library


def through_pipes(stream, command, env=None):
    return lambda: run_pipeline([SIX_CPUS + [PRODUCE, str(stream)], SIX_CPUS + command,
                                 SIX_CPUS + [CONSUME]], measured=1, env=env)


def between_files(scratch, stream, into_file):
    """A run from a file of stream bytes, into a pipe or into a file in
    scratch."""
    source = os.path.join(scratch, "threshold-input")
    target = os.path.join(scratch, "threshold-output")
    if not os.path.exists(source) or os.path.getsize(source) != stream:
        with open(source, "wb") as out:
            run_pipeline([[PRODUCE, str(stream)]], stdout=out)

    def run(command):
        def timed():
            if not into_file:
                with open(source, "rb") as stdin:
                    return run_pipeline([SIX_CPUS + command, SIX_CPUS + [CONSUME]],
                                        stdin=stdin, measured=0)
            open(target, "wb").close()
            os.sync()
            with open(source, "rb") as stdin, open(target, "r+b") as stdout:
                return run_pipeline([SIX_CPUS + command], stdin=stdin, stdout=stdout,
                                    measured=0)
        return settled(timed, into_file)
    return run


def limit_row(name, limit, runs, way_below, way_above, timed):
    """The time just below limit against the time at it; the verdict."""
    result = compare(runs, timed(program(limit - 1)), timed(program(limit)))
    ratio = result.ratio
    if ratio > 1 + SPREAD:
        verdict = "no longer supports it: %s is the faster at the limit" % way_above
    elif ratio < 1 / (1 + SPREAD):
        verdict = "no longer supports it: %s is the faster at the limit" % way_below
    else:
        verdict = "supports it"
    return [name, size(limit), "%s at %d B to %s at %d B" % (way_below, limit - 1, way_above,
                                                           limit),
            "%.2f" % ratio, verdict]


def width_row(name, width, chunk, stream, runs, library):
    """The run with the pipes widened against the run with them as made."""
    refused = dict(os.environ, LD_PRELOAD=library)
    result = compare(runs, through_pipes(stream, program(chunk)),
                     through_pipes(stream, program(chunk), env=refused))
    verdict = "supports it" if result.ratio < 1 / (1 + SPREAD / 2) else \
        "no longer supports it: the pipe as made is as fast"
    return [name, size(width), "%s chunks, widened to as made" % size(chunk),
            "%.2f" % result.ratio, verdict]


def print_thresholds_table(scratch, runs, scale):
    stream = GiB // scale
    rows = []
    with tempfile.TemporaryDirectory() as directory:
        library = refusing_library(directory)
        rows.append(limit_row("batch_limit: produce | STAGE | consume", 512 * 1024, runs,
                              "batches", "the buffer",
                              lambda command: through_pipes(stream, command)))
        rows.append(limit_row("batch_limit_file_to_pipe: file | consume", 14 * 1024, runs,
                              "batches", "sendfile",
                              between_files(scratch, stream, into_file=False)))
        rows.append(limit_row("batch_limit_file_to_file: file > file (tmpfs)", 16 * 1024,
                              runs, "batches", "megabyte writes",
                              between_files(scratch, stream, into_file=True)))
        rows.append(width_row("batch_pipe_width: produce | STAGE | consume", MiB, 4096,
                              stream // 4, runs, library))
        rows.append(width_row("buffer_pipe_width: produce | STAGE | consume", 256 * 1024,
                              MiB, stream, runs, library))
    for name in ("threshold-input", "threshold-output"):
        path = os.path.join(scratch, name)
        if os.path.exists(path):
            os.unlink(path)
    print_table("Thresholds against the runs that set them (ratio: the first to the second,"
                " %.0f%% either way is the spread)" % (100 * SPREAD),
                ["threshold", "value", "timed", "ratio", "the run"], rows)
