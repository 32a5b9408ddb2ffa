#!/usr/bin/env python3
"""Whole-process throughput and memory of pipe_slice_bundler, against cat in
the same place of the pipeline and against the usual workarounds.

    python3 bench/run.py           # full run, about an hour as root
    python3 bench/run.py --quick   # smaller streams and fewer runs, under 4 minutes

Builds the program in release mode first. Every timing is the median of
several runs, the program and cat interleaved run by run so that both see the
same machine; the ratio of the two best runs is printed beside it. Peak memory
is the program's own maximum resident set.
"""

import argparse
import os
import shutil
import subprocess
import sys

from file_ends import ends_case, ends_name, print_small_entries_table
from file_systems import print_file_systems_table
from pipelines import bursty_case, print_pipeline_table, rate_limited_case
from thresholds import print_thresholds_table
from timing import (BUILD, GiB, MiB, RATE, BURST, CONSUMER_RATE, PAUSE_MS, TIME, TWO_CPUS,
                    build, machine, memory_file_system, print_table, rate, size)
from workarounds import split_then_tar, tarfile_script


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smaller streams and fewer runs")
    parser.add_argument("--small-entries", action="store_true",
                        help="only the table of small entries")
    parser.add_argument("--file-systems", action="store_true",
                        help="only the table of large chunks between files on each file system")
    parser.add_argument("--pipelines", action="store_true",
                        help="only the tables through pipes, with a file at one end, and of "
                        "slow and bursty ends")
    parser.add_argument("--thresholds", action="store_true",
                        help="only the table of thresholds against the runs that set them")
    parser.add_argument("--against", metavar="BINARY",
                        help="another build, timed in the same turns in the small entries, "
                        "between files and through pipes")
    args = parser.parse_args()
    runs = 3 if args.quick else 5
    scale = 8 if args.quick else 1
    if any(shutil.which(tool) is None for tool in ("pv", "taskset", "fallocate", "findmnt")) or \
            not os.access(TIME, os.X_OK):
        sys.exit("pv, taskset, fallocate, findmnt and GNU time are needed "
                 "(apt-get install pv util-linux time)")
    build()
    with memory_file_system() as scratch:
        run_tables(args, runs, scale, scratch)


def run_tables(args, runs, scale, scratch):
    print("Machine:", machine())
    print("Runs per figure: %d (median), program and cat interleaved" % runs)

    only = [args.small_entries, args.file_systems, args.pipelines, args.thresholds]
    if args.thresholds or not any(only):
        print_thresholds_table(scratch, runs, scale)
    if args.small_entries or not any(only):
        print_small_entries_table(scratch, BUILD, runs, scale, args.against)
    if args.file_systems or not any(only):
        print_file_systems_table(BUILD, scratch, runs, scale, args.against)
    if not (args.pipelines or not any(only)):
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
