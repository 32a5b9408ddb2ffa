"""Large chunks from a regular file into a regular file, on the file system
of the build and on ext4, XFS and btrfs images mounted through loop
devices, against cat and against dd bs=1M in the same turns. cat clones the
blocks where the file system can (XFS, btrfs); no copy of ours can, since
every body lies 512 bytes past a block boundary of the output. A second dd
in the same turns gives the spread that a ratio to dd falls in on this
machine: the two make the same calls."""

import contextlib
import os
import shutil
import subprocess
import tempfile

from timing import (GiB, MiB, PRODUCE, SIX_CPUS, compare, file_system, print_table, program,
                    run_pipeline, settled, size)

LOOP_FILE_SYSTEMS = ("ext4", "xfs", "btrfs")
CHUNKS = (64 * 1024, MiB, 64 * MiB, 512 * MiB)
DD = ["dd", "bs=1M", "status=none"]


def file_to_file(directory, stream, chunk, runs, against=None):
    """STAGE < input > output in directory, the output emptied as `> file`
    empties it before each run, and the dirty pages of the last run written
    back first; the program, cat, dd, dd again and, with against, another
    build in turn, each after a run of its own."""
    source = os.path.join(directory, "input")
    target = os.path.join(directory, "output")

    def between_files(command):
        open(target, "wb").close()
        os.sync()
        with open(source, "rb") as stdin, open(target, "r+b") as stdout:
            return run_pipeline([SIX_CPUS + command], stdin=stdin, stdout=stdout, measured=0)

    try:
        return compare(runs, settled(lambda: between_files(program(chunk))),
                       settled(lambda: between_files(["cat"])),
                       settled(lambda: between_files(DD)),
                       settled(lambda: between_files(DD)),
                       against and settled(lambda: between_files(program(chunk, against))))
    finally:
        if os.path.exists(target):
            os.unlink(target)


@contextlib.contextmanager
def loop_mounted(kind, directory, image_size):
    """A fresh file system of kind in an image under directory, mounted through
    a loop device; None without root or its mkfs."""
    mkfs = shutil.which("mkfs." + kind)
    if os.geteuid() != 0 or mkfs is None:
        yield None
        return
    image = os.path.join(directory, kind + ".img")
    point = tempfile.mkdtemp(prefix="psb-" + kind + "-")
    with open(image, "wb") as f:
        f.truncate(image_size)
    mounted = False
    try:
        subprocess.run([mkfs, "-q", "-F" if kind == "ext4" else "-f", image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-o", "loop", image, point], check=True)
        mounted = True
        yield point
    finally:
        if mounted:
            subprocess.run(["umount", point], check=True)
        os.rmdir(point)
        os.unlink(image)


def print_file_systems_table(build, memory, runs, scale, against=None):
    """One row per file system and chunk size: the build's, the memory file
    system of the other tables, and images of each kind under the build; a
    file system that cannot be made here is named as skipped."""
    stream = 2 * GiB // scale
    rows, skipped = [], []
    places = [(file_system(build) + " (the build's)", contextlib.nullcontext(build)),
              (file_system(memory), contextlib.nullcontext(memory))]
    places += [(kind + " (loop)", loop_mounted(kind, build, 3 * stream + GiB))
               for kind in LOOP_FILE_SYSTEMS]
    for name, place in places:
        with place as directory:
            if directory is None:
                skipped.append(name)
                continue
            source = os.path.join(directory, "input")
            with open(source, "wb") as out:
                run_pipeline([[PRODUCE, str(stream)]], stdout=out)
            try:
                for chunk in CHUNKS:
                    result = file_to_file(directory, stream, chunk, runs, against)
                    dd, dd_again = result.other_medians[:2]
                    row = [name, size(chunk), size(stream), "%.2f" % result.ratio,
                           "%.2f" % (result.ours / dd), "%.2f" % (dd_again / dd),
                           "%.2f s" % result.ours, "%.2f s" % result.cats, "%.2f s" % dd,
                           "%.0f MiB" % (result.peak / MiB)]
                    if against:
                        other = result.other_medians[2]
                        row += ["%.2f" % (other / result.cats), "%.2f" % (other / dd)]
                    rows.append(row)
            finally:
                os.unlink(source)
    print_table("STAGE < file > file, every stage on six CPUs, against cat and dd bs=1M"
                + ("; skipped without root or mkfs: " + ", ".join(skipped) if skipped else ""),
                ["file system", "chunk", "input", "ratio to cat", "ratio to dd",
                 "dd again to dd", "ours", "cat", "dd", "peak RSS"]
                + (["--against to cat", "--against to dd"] if against else []),
                rows)
