"""What every table of the benchmark shares: the release build, a pipeline
run and timed with its peak memory read, the program and cat timed in turn,
and the tables' formatting."""

import contextlib
import os
import platform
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


def run_pipeline(stages, stdin=None, stdout=None, measured=None, env=None):
    """Runs the stages connected by pipes, in env where it is given; returns
    the wall time and the peak resident set (bytes) of the stage at index
    measured. GNU time reads the peak: a child forked straight from Python
    would count Python's own pages from before its exec."""
    procs = []
    with tempfile.NamedTemporaryFile("r") as peak_file:
        if measured is not None:
            stages = list(stages)
            stages[measured] = [TIME, "-f", "%M", "-o", peak_file.name, *stages[measured]]
        start = time.monotonic()
        previous = stdin
        for i, stage in enumerate(stages):
            last = i == len(stages) - 1
            proc = subprocess.Popen(stage, stdin=previous, env=env,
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
    with other commands (another build, dd), theirs too, in the same turns.
    Interference from the rest of the machine only ever adds time, so the
    best runs are shown beside the medians."""

    def __init__(self, ours, cats, peak, others=()):
        self.ours, self.cats, self.peak = statistics.median(ours), statistics.median(cats), peak
        self.best_ratio = min(ours) / min(cats)
        self.other_medians = [statistics.median(times) for times in others]

    @property
    def ratio(self):
        return self.ours / self.cats

    @property
    def others(self):
        return self.other_medians[0] if self.other_medians else None

    @property
    def other_ratio(self):
        return self.others / self.cats


# Where the kernel reports free memory to the host of a VM (page_reporting),
# the KiB it has reported so far.
REPORTED = "/sys/module/page_reporting/parameters/reported_kib"
# Runs that are timed again, at most, while the host takes memory back.
RETRIES = 8


def memory_reported():
    try:
        with open(REPORTED) as counter:
            return int(counter.read())
    except (OSError, ValueError):
        return None


def undisturbed(command):
    """command's result from a run during which the VM handed no free memory
    back to its host. On the VM of doc/performance.md a run into a file
    during which the host took 500 to 650 MiB back took 2 to 4 times as
    long, dd's as much as ours, and one run in three met it; so the median
    of five said which runs it met. After RETRIES such runs the last is
    kept."""
    for _ in range(RETRIES):
        before = memory_reported()
        result = command()
        if memory_reported() == before:
            break
    return result


def compare(runs, ours, theirs, *others):
    """ours, theirs (cat) and each of others in turn, runs times; others that
    are None are left out. Each turn starts one command later than the one
    before, since a run is faster or slower for what ran before it (on XFS
    dd took 0.5 s in one place of the turn and 2 to 4 s in the others), so
    no command always follows the same one. Each command runs its compared
    stage under GNU time, as ours must to have its peak read, so that each
    bears the millisecond that GNU time adds to a run."""
    commands = [ours, theirs] + [other for other in others if other]
    times = [[] for _ in commands]
    peaks = []
    for turn in range(runs):
        for k in range(len(commands)):
            which = (turn + k) % len(commands)
            getattr(commands[which], "settle", lambda: None)()
            elapsed, peak = undisturbed(commands[which])
            times[which].append(elapsed)
            if which == 0:
                peaks.append(peak)
    return Comparison(times[0], times[1], max(peaks), times[2:])


def settled(timed_run, into_file=True):
    """timed_run, to follow an untimed run of the same command where it
    writes into_file; as it is otherwise. How fast a run into a file gets
    the pages of its output depends on how the run before it left the
    machine's free memory: on XFS, dd's aligned writes take 2 MiB pages,
    and right after a copy that freed 4 KiB ones it took 0.7 to 2 s for
    2 GiB, against 0.35 to 0.45 s after itself. So every command is timed
    on the memory that it leaves itself."""
    if not into_file:
        return timed_run

    def run():
        return timed_run()
    run.settle = timed_run
    return run


def program(chunk, binary=PROGRAM):
    return [binary, "-f", "dump.sql", "-s", str(chunk)]


@contextlib.contextmanager
def memory_file_system(size=12 * GiB):
    """A tmpfs of its own for the files of the tables, where root may mount
    one, so that only the copies are timed; $TMPDIR otherwise."""
    if os.geteuid() != 0:
        yield tempfile.gettempdir()
        return
    point = tempfile.mkdtemp(prefix="psb-bench-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", point], check=True)
    try:
        yield point
    finally:
        subprocess.run(["umount", point], check=True)
        os.rmdir(point)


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


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(l.split(":", 1)[1].strip() for l in info if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return "%s, %d cores, %s %s" % (model, os.cpu_count(), platform.system(),
                                    platform.release())
