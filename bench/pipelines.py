"""produce | STAGE | consume: the program and cat in the same place of a
pipeline, at full speed, pinned to two CPUs, held to a rate, and with a
producer that falls silent between bursts."""

from timing import (BURST, CONSUME, CONSUMER_RATE, PAUSE_MS, PRODUCE, RATE, MiB, compare,
                    print_table, program, rate, run_pipeline, size)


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
                   lambda: run_pipeline([produce, pin + ["cat"], consume], measured=1),
                   against and (lambda: run_pipeline(
                       [produce, pin + program(chunk, against), consume], measured=1)))


def rate_limited_case(stream, chunk, runs):
    produce = [PRODUCE, str(stream)]
    limit = ["pv", "-q", "-L", RATE]
    return compare(runs,
                   lambda: run_pipeline([produce, limit, program(chunk), limit, [CONSUME]],
                                        measured=2),
                   lambda: run_pipeline([produce, limit, ["cat"], limit, [CONSUME]],
                                        measured=2))


def bursty_case(stream, chunk, runs):
    produce = [PRODUCE, str(stream), str(BURST), str(PAUSE_MS)]
    consume = [CONSUME, "%.0f" % CONSUMER_RATE]
    return compare(runs,
                   lambda: run_pipeline([produce, program(chunk), consume], measured=1),
                   lambda: run_pipeline([produce, ["cat"], consume], measured=1))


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
