"""A regular file at either end, and the small entries between files and
through pipes, where the cost follows the number of entries."""

import os

from timing import (CONSUME, GiB, MiB, PRODUCE, SIX_CPUS, allocate_empty_file, compare,
                    file_system, print_table, program, run_pipeline, settled, size)


def ends_case(scratch, stream, chunk, runs, input_is_file, output_is_file):
    """STAGE between a regular file or a pipe (from produce, to consume) at
    each end, against cat in the same place. The output file's pages are
    allocated before each timed run, past its end: in a VM that hands freed
    memory back to its host, a file allocated during the run costs that run a
    fault in the host for every page, far more than the program does. The
    file itself is empty, as `> file` leaves it; an output over a longer file
    is written as a pipe is."""
    source = os.path.join(scratch, "input")
    target = os.path.join(scratch, "output")
    if input_is_file:
        with open(source, "wb") as out:
            run_pipeline([[PRODUCE, str(stream)]], stdout=out)

    def between_ends(command):
        stages = ([] if input_is_file else [[PRODUCE, str(stream)]]) + [command] + \
            ([] if output_is_file else [[CONSUME]])
        if output_is_file:
            allocate_empty_file(target, stream + stream // 1000)
        with open(source if input_is_file else os.devnull, "rb") as stdin, \
                open(target if output_is_file else os.devnull, "r+b") as stdout:
            return run_pipeline(stages, stdin=stdin if input_is_file else None,
                                stdout=stdout if output_is_file else None,
                                measured=0 if input_is_file else 1)

    try:
        return compare(runs, settled(lambda: between_ends(program(chunk)), output_is_file),
                       settled(lambda: between_ends(["cat"]), output_is_file))
    finally:
        for path, made in ((source, input_is_file), (target, output_is_file)):
            if made:
                os.unlink(path)


def small_entries_case(scratch, stream, chunk, runs, against=None, new_output=False):
    """Many small entries, every stage pinned to six CPUs: through pipes,
    or with a scratch directory from a file into a file there, into an empty
    file with its pages allocated past its end, or with new_output into one
    emptied as `> file` empties it, whose pages are allocated as it is
    written. Against cat moving as many bytes as the archive holds when that
    is far more than the input (1-byte chunks), and as the input otherwise;
    with against, another build in the same turns."""
    entries = -(-stream // chunk)
    archive = entries * (512 + chunk + (-chunk % 512)) + 1024
    cat_stream = archive if archive > 2 * stream else stream
    files = scratch is not None
    source, target = (os.path.join(scratch, "input"), os.path.join(scratch, "output")) \
        if files else (None, None)

    def through(command, length):
        if not files:
            return run_pipeline([SIX_CPUS + [PRODUCE, str(length)], SIX_CPUS + command,
                                 SIX_CPUS + [CONSUME]], measured=1)
        if new_output:
            open(target, "wb").close()
        else:
            allocate_empty_file(target, archive)
        # Dirty pages left by the last run, or by writing the input, would be
        # written back during this one, and a file system that has too many
        # holds its writer back to the disk's speed.
        os.sync()
        with open(source + str(length), "rb") as stdin, open(target, "r+b") as stdout:
            return run_pipeline([SIX_CPUS + command], stdin=stdin, stdout=stdout, measured=0)

    if files:
        for length in {stream, cat_stream}:
            with open(source + str(length), "wb") as out:
                run_pipeline([[PRODUCE, str(length)]], stdout=out)
    try:
        return compare(runs,
                       settled(lambda: through(program(chunk), stream), files),
                       settled(lambda: through(["cat"], cat_stream), files),
                       against and settled(lambda: through(program(chunk, against), stream),
                                           files))
    finally:
        for length in {stream, cat_stream} if files else ():
            os.unlink(source + str(length))
        if files and os.path.exists(target):
            os.unlink(target)


def print_small_entries_table(scratch, build, runs, scale, against):
    """Through pipes, then between files: in scratch (tmpfs), into an
    output whose pages are allocated ahead, so that only the copies are
    timed, and into one emptied by `> file`, whose pages are allocated during
    the run; on the file system of the build, whose page cache the output's
    pages are allocated in as they are written, as a dump's would be."""
    rows = []
    in_memory = "file to file, " + file_system(scratch)
    places = ((None, False, "pipes"), (scratch, False, in_memory),
              (scratch, True, in_memory + ", > file"),
              (build, False, "file to file, " + file_system(build)))
    # chunk, then the input through pipes and from a file into a file
    for chunk, piped, filed in ((4096, GiB, 2 * GiB), (64 * 1024, 2 * GiB, 2 * GiB),
                                (1, MiB, MiB)):
        for directory, new_output, ends in places:
            stream = (piped if directory is None else filed) // scale
            result = small_entries_case(directory, stream, chunk, runs, against, new_output)
            row = [ends, "%d B" % chunk, size(stream), "%.2f" % result.ratio,
                   "%.2f" % result.best_ratio, "%.2f s" % result.ours, "%.2f s" % result.cats,
                   "%.0f MiB" % (result.peak / MiB)]
            if against:
                row.append("%.2f" % result.other_ratio)
            rows.append(row)
    header = ["ends", "chunk", "input", "ratio to cat", "best runs", "ours", "cat", "peak RSS"]
    print_table("Small entries, every stage on six CPUs (cat moves the archive's length "
                "for 1-byte chunks)",
                header + (["--against to cat"] if against else []), rows)


def ends_name(input_is_file, output_is_file):
    return "%s to %s" % ("file" if input_is_file else "pipe",
                         "file" if output_is_file else "pipe")
