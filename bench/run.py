#!/usr/bin/env python3
"""Whole-process throughput and memory of pipe_slice_bundler, against cat in
the same place of the pipeline and against the usual workarounds.

    python3 bench/run.py           # full run, under 15 minutes
    python3 bench/run.py --quick   # smaller streams and fewer runs, under 2

Builds the program in release mode first. Every timing is the median of
several runs, the program and cat interleaved run by run so that both see the
same machine; the ratio of the two best runs is printed beside it. Peak memory
is the program's own maximum resident set.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
MiB = 1 << 20
GiB = 1 << 30
RATE = "300m"
# The bursty case: bursts of 64 MiB with a quarter of a second of silence
# after each, into a consumer held to 400 MB/s.
BURST, PAUSE_MS, CONSUMER_RATE = 64 * MiB, 250, 400e6

PROGRAM = os.path.join(BUILD, "pipe_slice_bundler")
PRODUCE = os.path.join(BUILD, "bench", "produce")
CONSUME = os.path.join(BUILD, "bench", "consume")
TARFILE_STREAM = os.path.join(ROOT, "bench", "tarfile_stream.py")
TIME = "/usr/bin/time"
# The two-CPU case: every stage of the pipeline held to the same two CPUs,
# as on a small machine.
TWO_CPUS = ["taskset", "-c", "0,1"]
# The small-entry cases: every stage held to six CPUs, so that a run does not
# wander over a machine that others share.
SIX_CPUS = ["taskset", "-c", "0-5"]


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPSB_TESTS=OFF", "-DPSB_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j"], check=True,
                   stdout=subprocess.DEVNULL)


def run_pipeline(stages, stdin=None, stdout=None, measured=None):
    """Runs the stages connected by pipes; returns the wall time and the peak
    resident set (bytes) of the stage at index measured. GNU time reads the
    peak: a child forked straight from Python would count Python's own pages
    from before its exec."""
    procs = []
    with tempfile.NamedTemporaryFile("r") as peak_file:
        if measured is not None:
            stages = list(stages)
            stages[measured] = [TIME, "-f", "%M", "-o", peak_file.name, *stages[measured]]
        start = time.monotonic()
        previous = stdin
        for i, stage in enumerate(stages):
            last = i == len(stages) - 1
            proc = subprocess.Popen(stage, stdin=previous,
                                    stdout=stdout if last else subprocess.PIPE)
            if previous is not None and previous is not stdin:
                previous.close()
            previous = proc.stdout
            procs.append(proc)
        for stage, proc in zip(stages, procs):
            if proc.wait() != 0:
                sys.exit("%s failed with status %d" % (stage[0], proc.returncode))
        elapsed = time.monotonic() - start
        peak = int(peak_file.read() or 0) * 1024
    return elapsed, peak


class Comparison:
    """Wall times of our command and cat's, run alternately, and our peak RSS;
    with another build, its times too, in the same turns. Interference from
    the rest of the machine only ever adds time, so the best runs are shown
    beside the medians."""

    def __init__(self, ours, cats, peak, others=None):
        self.ours, self.cats, self.peak = statistics.median(ours), statistics.median(cats), peak
        self.best_ratio = min(ours) / min(cats)
        self.others = statistics.median(others) if others else None

    @property
    def ratio(self):
        return self.ours / self.cats

    @property
    def other_ratio(self):
        return self.others / self.cats


def compare(runs, ours, theirs, other=None):
    our_times, their_times, other_times, peaks = [], [], [], []
    for _ in range(runs):
        elapsed, peak = ours()
        our_times.append(elapsed)
        peaks.append(peak)
        their_times.append(theirs()[0])
        if other:
            other_times.append(other()[0])
    return Comparison(our_times, their_times, max(peaks), other_times)


def program(chunk, binary=PROGRAM):
    return [binary, "-f", "dump.sql", "-s", str(chunk)]


def pipeline_case(stream, chunk, runs, pin=(), against=None):
    """produce | STAGE | consume, each stage run under the command pin (such
    as taskset) when one is given; with against, another build in the same
    turns."""
    pin = list(pin)
    produce = pin + [PRODUCE, str(stream)]
    consume = pin + [CONSUME]
    return compare(runs,
                   lambda: run_pipeline([produce, pin + program(chunk), consume],
                                        measured=1),
                   lambda: run_pipeline([produce, pin + ["cat"], consume]),
                   against and (lambda: run_pipeline(
                       [produce, pin + program(chunk, against), consume])))


def rate_limited_case(stream, chunk, runs):
    produce = [PRODUCE, str(stream)]
    limit = ["pv", "-q", "-L", RATE]
    return compare(runs,
                   lambda: run_pipeline([produce, limit, program(chunk), limit, [CONSUME]],
                                        measured=2),
                   lambda: run_pipeline([produce, limit, ["cat"], limit, [CONSUME]]))


def bursty_case(stream, chunk, runs):
    produce = [PRODUCE, str(stream), str(BURST), str(PAUSE_MS)]
    consume = [CONSUME, "%.0f" % CONSUMER_RATE]
    return compare(runs,
                   lambda: run_pipeline([produce, program(chunk), consume], measured=1),
                   lambda: run_pipeline([produce, ["cat"], consume]))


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

    def between_ends(command, measured):
        stages = ([] if input_is_file else [[PRODUCE, str(stream)]]) + [command] + \
            ([] if output_is_file else [[CONSUME]])
        if not input_is_file and measured is not None:
            measured += 1
        if output_is_file:
            allocate_empty_file(target, stream + stream // 1000)
        with open(source if input_is_file else os.devnull, "rb") as stdin, \
                open(target if output_is_file else os.devnull, "r+b") as stdout:
            return run_pipeline(stages, stdin=stdin if input_is_file else None,
                                stdout=stdout if output_is_file else None,
                                measured=measured)

    try:
        return compare(runs, lambda: between_ends(program(chunk), 0),
                       lambda: between_ends(["cat"], None))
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

    def through(command, length, measured):
        if not files:
            return run_pipeline([SIX_CPUS + [PRODUCE, str(length)], SIX_CPUS + command,
                                 SIX_CPUS + [CONSUME]], measured=measured)
        if new_output:
            open(target, "wb").close()
        else:
            allocate_empty_file(target, archive)
        # Dirty pages left by the last run, or by writing the input, would be
        # written back during this one, and a file system that has too many
        # holds its writer back to the disk's speed.
        os.sync()
        with open(source + str(length), "rb") as stdin, open(target, "r+b") as stdout:
            return run_pipeline([SIX_CPUS + command], stdin=stdin, stdout=stdout,
                                measured=measured)

    if files:
        for length in {stream, cat_stream}:
            with open(source + str(length), "wb") as out:
                run_pipeline([[PRODUCE, str(length)]], stdout=out)
    try:
        return compare(runs, lambda: through(program(chunk), stream, 0 if files else 1),
                       lambda: through(["cat"], cat_stream, None),
                       against and (lambda: through(program(chunk, against), stream, None)))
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


def file_system(directory):
    """The type of the file system that holds directory: of mounts stacked
    on one place, the last, which is the one seen."""
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", directory], check=True,
                          capture_output=True, text=True).stdout.split()[-1]


def allocate_empty_file(path, length):
    """An empty file with length bytes allocated past its end."""
    with open(path, "wb"):
        pass
    subprocess.run(["fallocate", "--keep-size", "--length", str(length), path], check=True)


def ends_name(input_is_file, output_is_file):
    return "%s to %s" % ("file" if input_is_file else "pipe",
                         "file" if output_is_file else "pipe")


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


def rate(stream, seconds):
    return "%.0f MB/s" % (stream / seconds / 1e6)


def size(n):
    if n >= GiB:
        return "%d GiB" % (n // GiB)
    return "%d MiB" % (n // MiB) if n >= MiB else "%d KiB" % (n // 1024)


def print_table(title, header, rows):
    print("\n" + title)
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, ["-" * w for w in widths], *rows]:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |")


def print_pipeline_table(title, runs, scale, cases, pin=(), against=None):
    """One row per (chunk, stream) of produce | STAGE | consume; returns the
    results by chunk."""
    rows, results = [], {}
    for chunk, stream in cases:
        stream //= scale
        result = results[chunk] = pipeline_case(stream, chunk, runs, pin, against)
        row = [size(chunk), size(stream), "%.2f" % result.ratio,
               "%.2f" % result.best_ratio, "%.2f s" % result.ours,
               "%.2f s" % result.cats, rate(stream, result.ours),
               rate(stream, result.cats), "%.0f MiB" % (result.peak / MiB)]
        if against:
            row.append("%.2f" % result.other_ratio)
        rows.append(row)
    header = ["chunk", "stream", "ratio to cat", "best runs", "ours", "cat",
              "ours MB/s", "cat MB/s", "peak RSS"]
    print_table(title, header + (["--against to cat"] if against else []), rows)
    return results


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(l.split(":", 1)[1].strip() for l in info if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return "%s, %d cores, %s %s" % (model, os.cpu_count(), platform.system(),
                                    platform.release())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smaller streams and fewer runs")
    parser.add_argument("--small-entries", action="store_true",
                        help="only the table of small entries")
    parser.add_argument("--against", metavar="BINARY",
                        help="another build, timed in the same turns in the small entries "
                        "and through pipes")
    args = parser.parse_args()
    runs = 3 if args.quick else 5
    scale = 8 if args.quick else 1
    if any(shutil.which(tool) is None for tool in ("pv", "taskset", "fallocate", "findmnt")) or \
            not os.access(TIME, os.X_OK):
        sys.exit("pv, taskset, fallocate, findmnt and GNU time are needed "
                 "(apt-get install pv util-linux time)")
    build()
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    print("Machine:", machine())
    print("Runs per figure: %d (median), program and cat interleaved" % runs)

    print_small_entries_table(scratch, BUILD, runs, scale, args.against)
    if args.small_entries:
        return

    piped = print_pipeline_table("produce | STAGE | consume", runs, scale,
                                 ((MiB, 4 * GiB), (64 * MiB, 4 * GiB), (512 * MiB, 16 * GiB)),
                                 against=args.against)
    print_pipeline_table("produce | STAGE | consume, every stage on CPUs 0 and 1", runs, scale,
                         ((MiB, 4 * GiB), (64 * MiB, 4 * GiB)), pin=TWO_CPUS,
                         against=args.against)

    stream, chunk = 4 * GiB // scale, 64 * MiB
    rows = []
    for input_is_file, output_is_file in ((True, True), (True, False), (False, True)):
        result = ends_case(scratch, stream, chunk, runs, input_is_file, output_is_file)
        rows.append([ends_name(input_is_file, output_is_file), size(chunk), size(stream),
                     "%.2f" % result.ratio, "%.2f" % result.best_ratio,
                     "%.2f s" % result.ours, "%.2f s" % result.cats,
                     rate(stream, result.ours), "%.0f MiB" % (result.peak / MiB)])
    print_table("A regular file (tmpfs) at either end, the other a pipe from produce or to consume",
                ["ends", "chunk", "stream", "ratio to cat", "best runs", "ours", "cat",
                 "ours MB/s", "peak RSS"], rows)

    stream = 700 * MiB // scale
    rows = []
    for input_is_file, output_is_file in ((True, False), (True, True), (False, True),
                                          (False, False)):
        result = ends_case(scratch, stream, GiB, 1, input_is_file, output_is_file)
        rows.append([ends_name(input_is_file, output_is_file), size(GiB), size(stream),
                     "%.0f MiB" % (result.peak / MiB)])
    print_table("Peak memory with a chunk larger than the input (one run each)",
                ["ends", "chunk", "stream", "peak RSS"], rows)

    stream = 2 * GiB // scale
    result = rate_limited_case(stream, chunk, runs)
    print_table("produce | pv -L %s | STAGE | pv -L %s | consume" % (RATE, RATE),
                ["chunk", "stream", "ratio to cat", "best runs", "ours", "cat", "peak RSS"],
                [[size(chunk), size(stream), "%.2f" % result.ratio,
                  "%.2f" % result.best_ratio, "%.2f s" % result.ours,
                  "%.2f s" % result.cats, "%.0f MiB" % (result.peak / MiB)]])

    stream = GiB // scale
    result = bursty_case(stream, chunk, runs)
    print_table("produce (%s bursts, %d ms silences) | STAGE | consume (%.0f MB/s)"
                % (size(BURST), PAUSE_MS, CONSUMER_RATE / 1e6),
                ["chunk", "stream", "ratio to cat", "best runs", "ours", "cat", "peak RSS"],
                [[size(chunk), size(stream), "%.2f" % result.ratio,
                  "%.2f" % result.best_ratio, "%.2f s" % result.ours,
                  "%.2f s" % result.cats, "%.0f MiB" % (result.peak / MiB)]])

    stream = 4 * GiB // scale
    ours, peak = piped[chunk].ours, piped[chunk].peak
    split_time, space = split_then_tar(scratch, stream, chunk)
    script_time, script_peak = tarfile_script(stream, chunk)
    print_table("Workarounds, produce | ... | consume, %s stream, %s pieces (one run each)"
                % (size(stream), size(chunk)),
                ["method", "time", "ratio to ours", "MB/s", "extra disk", "peak RSS"],
                [["pipe_slice_bundler", "%.2f s" % ours, "1.00", rate(stream, ours), "0",
                  "%.0f MiB" % (peak / MiB)],
                 ["split -b, then tar -cf -", "%.2f s" % split_time,
                  "%.2f" % (split_time / ours), rate(stream, split_time),
                  size(space), "-"],
                 ["Python tarfile script", "%.2f s" % script_time,
                  "%.2f" % (script_time / ours), rate(stream, script_time), "0",
                  "%.0f MiB" % (script_peak / MiB)]])

    print("\nEntry header micro-benchmark:")
    subprocess.run([os.path.join(BUILD, "bench", "header_bench"),
                    "--benchmark_min_time=0.2" if args.quick else "--benchmark_min_time=1"],
                   check=True)


if __name__ == "__main__":
    main()
