"""The producer named after --: the program runs it, archives its output,
and makes its failure the run's, so that a dump that dies never leaves an
archive that looks finished."""

import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from freebsd_tools import caught_signals, ignored_signals, require_procstat, thread_masks
from helpers import (EMPTY_INPUT, END_MARKER, FREEBSD, OUTPUT_FAILURES, archive_length, bodies,
                     failure, limit_file_size, message, parse_unfinished, pattern,
                     proc_tells_signals, promise_only, read_exactly, read_file, readers_that_take,
                     require_signal_view, run, scratch_directory, start, status_once_read,
                     wait_for_handler, without_times, writes_reach_the_limit)

DATA = pattern(2500000, seed=31)


class Producer(unittest.TestCase):
    def setUp(self):
        self.dump = os.path.join(scratch_directory(self), "dump")
        with open(self.dump, "wb") as f:
            f.write(DATA)

    def test_success_gives_the_archive_that_stdin_gives(self):
        for chunk in ("1000", "1000000"):
            with self.subTest(chunk=chunk):
                produced = run(["-f", "d", "-s", chunk, "--", "cat", self.dump])
                piped = run(["-f", "d", "-s", chunk], DATA)
                self.assertEqual((produced.status, produced.stderr), (0, b""))
                self.assertEqual(without_times(produced.stdout), without_times(piped.stdout))

    def test_failure_of_the_producer_is_the_runs(self):
        cases = [
            ("exit 3", message("sh exited with status 3.")),
            ("kill -9 $$", message("sh was killed by signal 9 (%s)." % signal.strsignal(9))),
            ("kill -15 $$", message("sh was killed by signal 15 (%s)." % signal.strsignal(15))),
        ]
        for ending, said in cases:
            with self.subTest(ending=ending):
                result = run(["-f", "d", "-s", "1000", "--", "sh", "-c",
                              'head -c 2500 "$0"; ' + ending, self.dump])
                self.assertEqual((result.status, result.stderr), (1, said))
                # The whole chunks went out as they came, as far as they
                # were read before the producer's end was seen; the part of
                # the last is never taken for the end of the dump.
                entries, open_entry = parse_unfinished(result.stdout)
                whole = [DATA[:1000], DATA[1000:2000]]
                self.assertEqual([e.body for e in entries], whole[:len(entries)])
                self.assertEqual(open_entry.name, b"d.%05d" % (len(entries) + 1))
                self.assertLess(len(open_entry.body), 1000)
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_failed_producers_last_bytes_never_an_entry_through_the_buffer(self):
        # Chunks too large for batches, into a pipe: the way through the
        # chunk buffer asks the producer before the last partial chunk
        # goes out, which then never does, whole or cut.
        chunk = 600000
        for length in (100000, chunk + 1, 2 * chunk + 300000):
            with self.subTest(length=length):
                result = run(["-f", "d", "-s", str(chunk), "--", "sh", "-c",
                              "head -c %d /dev/zero; exit 3" % length])
                self.assertEqual((result.status, result.stderr),
                                 (1, message("sh exited with status 3.")))
                # The failure is seen when the producer ends, which may
                # come before all of its whole chunks are read.
                entries, open_entry = parse_unfinished(result.stdout)
                self.assertLessEqual(len(entries), length // chunk)
                self.assertEqual([e.body for e in entries], [bytes(chunk)] * len(entries))
                self.assertEqual((open_entry.name, open_entry.size),
                                 (b"d.%05d" % (len(entries) + 1), chunk))
                self.assertLess(len(open_entry.body), chunk)
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_producer_that_writes_nothing(self):
        # In batches, through the buffer and into a file: a failure is told
        # as the producer's, with the head that no reader takes for an
        # empty archive, whether it ends at once or after its output.
        failing = [(["false"], "false exited with status 1."),
                   (["sh", "-c", "exec >&-; sleep 0.2; exit 4"], "sh exited with status 4.")]
        for size, stdout in (("10", "pipe"), ("1000000", "pipe"), ("1000000", "file")):
            with self.subTest(size=size, stdout=stdout):
                result = run(["-f", "d", "-s", size, "--", "true"], stdout=stdout)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, b"", EMPTY_INPUT))
                for command, said in failing:
                    result = run(["-f", "d", "-s", size, "--", *command], stdout=stdout)
                    self.assertEqual((result.status, result.stderr), (1, message(said)))
                    self.assertEqual(promise_only(result.stdout), (b"d.00001", int(size)))

    def test_failure_is_seen_while_a_child_holds_the_pipe(self):
        # The producer ends while a child of its own still holds the pipe:
        # the run ends at once with the producer's failure.
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        cases = [("exit 3", message("sh exited with status 3.")),
                 ("kill -9 $$", message("sh was killed by signal 9 (%s)." % signal.strsignal(9)))]
        for ending, said in cases:
            with self.subTest(ending=ending):
                program = start(["-f", "d", "-s", "1000000", "--", "sh", "-c",
                                 '(exec sleep 600 2>&-) & echo $! > "$1"; '
                                 'head -c 100000 "$0"; ' + ending, self.dump, pid_file])
                try:
                    status = program.wait(3)
                finally:
                    self.kill_listed(pid_file)
                result = program.finish()
                self.assertEqual((status, result.stderr), (1, said))
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_success_reads_on_while_a_child_holds_the_pipe(self):
        # The producer exits 0 before its child has written: the rest of
        # the input is read to its end, and the run ends well.
        result = run(["-f", "d", "-s", "100000", "--", "sh", "-c",
                      '(sleep 0.5; tail -c +150001 "$0") & head -c 150000 "$0"', self.dump])
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(bodies(result.stdout), DATA)

    def test_producer_waited_for_where_the_parent_ignored_sigchld(self):
        # SIGCHLD left ignored would have the producer reaped unseen: the
        # program takes it back, and the producer's status is the run's.
        ignore = lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        result = run(["-f", "d", "-s", "1000", "--", "sh", "-c", 'head -c 2500 "$0"; exit 3',
                      self.dump], preexec_fn=ignore)
        self.assertEqual((result.status, result.stderr), (1, message("sh exited with status 3.")))
        result = run(["-f", "d", "-s", "1000", "--", "sh", "-c", 'head -c 2500 "$0"', self.dump],
                     preexec_fn=ignore)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(bodies(result.stdout), DATA[:2500])

    def kill_listed(self, pid_file):
        try:
            os.kill(int(read_file(pid_file)), signal.SIGKILL)
        except (ValueError, OSError):
            pass

    def test_producer_that_cannot_be_started(self):
        # One head whose body never follows, so that a client that takes an
        # empty stream for an empty archive (bsdtar @-) refuses this one.
        for command in ("psb-no-such-command", "/"):
            with self.subTest(command=command):
                result = run(["-f", "d", "-s", "10", "--", command, "x"])
                error = errno.ENOENT if command != "/" else errno.EACCES
                self.assertEqual((result.status, result.stderr),
                                 (1, failure("Could not run %s." % command, error)))
                self.assertEqual(promise_only(result.stdout), (b"d.00001", 10))
                self.assertEqual(readers_that_take(result.stdout), [])

    def test_words_after_the_double_dash_are_the_producers(self):
        result = run(["-f", "d", "-s", "100", "--", "sh", "-c", 'printf "%s " "$@"', "sh",
                      "-f", "y", "-s", "5", "--", "z"])
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(len(result.stdout), archive_length([15]))
        self.assertEqual(result.stdout[:7], b"d.00001")
        self.assertEqual(result.stdout[512:527], b"-f y -s 5 -- z ")

    def test_producer_has_the_signals_the_parent_left(self):
        # What the parent left ignored stays ignored, as under nohup; what
        # the program ignores or catches for itself (SIGXFSZ, the stop and
        # status signals) and glibc's own two signals come to the producer
        # at their defaults, and none is blocked.
        if not proc_tells_signals() and not FREEBSD:
            self.skipTest("needs Linux's /proc to read a process's signal masks")
        for left in ((), (signal.SIGPIPE,), (signal.SIGHUP, signal.SIGINT)):
            with self.subTest(left_ignored=left):
                def ignore(signals=left):
                    for number in signals:
                        signal.signal(number, signal.SIG_IGN)
                self.assertEqual(producer_signals(ignore), (set(left), set(), set()))

    def test_status_line_while_the_producer_is_silent(self):
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         'head -c 150000 "$0"; sleep 2', self.dump], drain=False, stderr=False)
        early = read_exactly(program.stdout, 512 + 100000, 10)
        line = status_once_read(program, 150000, timeout=1.5)
        self.assertRegex(line, rb"^pipe_slice_bundler: 150000 bytes \(150 kB, 146 KiB\) read, "
                         rb"1 entry written, ")
        result = program.finish()
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertTrue((early + result.stdout).endswith(END_MARKER))

    def test_stopped_run_stops_its_producer(self):
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         'echo $$ > "$0"; exec sleep 30', pid_file])
        deadline = time.monotonic() + 10
        while not os.path.exists(pid_file) or not read_file(pid_file).strip():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        time.sleep(0.1)
        program.send_signal(signal.SIGTERM)
        result = program.finish(10)
        self.assertEqual(result.status, -signal.SIGTERM)
        self.assertEqual(promise_only(result.stdout), (b"d.00001", 100000))
        # It got the signal and was waited for: it is gone, not a zombie.
        with self.assertRaises(ProcessLookupError):
            os.kill(int(read_file(pid_file)), 0)


    def test_producer_writing_on_its_way_out_does_not_hold_the_run(self):
        # It writes two megabytes when told to stop, more than the pipe
        # holds: the program has closed the pipe, so the writes fail.
        script = ("import signal, sys, time\n"
                  "def leave(*_):\n"
                  "    sys.stdout.buffer.write(b't' * (2 << 20))\n"
                  "    sys.exit(0)\n"
                  "signal.signal(signal.SIGTERM, leave)\n"
                  "sys.stdout.buffer.write(b'd' * 150000)\n"
                  "sys.stdout.flush()\n"
                  "time.sleep(60)\n")
        program = start(["-f", "d", "-s", "100000", "--", sys.executable, "-c", script],
                        drain=False)
        early = read_exactly(program.stdout, 512 + 100000, 10)
        began = time.monotonic()
        program.send_signal(signal.SIGTERM)
        result = program.finish(10)
        # Well within the five seconds a producer that holds on is given.
        self.assertLess(time.monotonic() - began, 3)
        self.assertEqual(result.status, -signal.SIGTERM)
        entries, open_entry = parse_unfinished(early + result.stdout)
        self.assertEqual([e.body for e in entries], [b"d" * 100000])
        self.assertEqual(readers_that_take(early + result.stdout), [])

    def test_shell_whose_child_fills_the_pipe_ends(self):
        # sh puts SIGINT off while it waits for its child, which writes on
        # into the pipe: once the pipe is closed, the child ends, and so
        # does sh.
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         "yes | head -c 1000000000; echo done"], drain=False)
        read_exactly(program.stdout, 512 + 100000, 10)
        began = time.monotonic()
        program.send_signal(signal.SIGINT)
        result = program.finish(10)
        self.assertLess(time.monotonic() - began, 3)
        self.assertEqual(result.status, -signal.SIGINT)

    def test_producer_gets_the_signal_that_stopped_the_run(self):
        said = os.path.join(os.path.dirname(self.dump), "said")
        script = ('for s in INT TERM HUP QUIT USR2; do trap "echo $s > $0; exit 5" $s; done; '
                  'head -c 150000 "$1"; while :; do sleep 0.05; done')
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR2):
            with self.subTest(signal=number.name):
                program = start(["-f", "d", "-s", "100000", "--", "sh", "-c", script, said,
                                 self.dump], drain=False)
                read_exactly(program.stdout, 512 + 100000, 10)
                program.send_signal(number)
                result = program.finish(10)
                self.assertEqual(result.status, -number)
                self.assertEqual(read_file(said).decode().strip(), number.name[3:])

    def test_second_stop_reaches_the_producer_as_itself(self):
        # The producer outlives the first stop, which the run passes on:
        # the second, once the archive is unfinished, is passed on too, as
        # the signal it is, and ends the run by it.
        said = os.path.join(os.path.dirname(self.dump), "said")
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        script = ('for s in INT TERM HUP; do trap "echo $s >> $0" $s; done; '
                  'trap "echo HUP >> $0; exit 5" HUP; exec 2>&-; head -c 150000 "$1"; '
                  'echo $$ > "$2"; while :; do sleep 0.05; done')
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c", script, said, self.dump,
                         pid_file])
        deadline = time.monotonic() + 10
        while not os.path.exists(pid_file) or not read_file(pid_file).strip():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        program.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.assertFalse(program.ended)
        program.send_signal(signal.SIGHUP)
        try:
            result = program.finish(10)
            while b"HUP" not in read_file(said) and time.monotonic() < deadline + 5:
                time.sleep(0.01)
        finally:
            self.kill_listed(pid_file)
        self.assertEqual(result.status, -signal.SIGHUP)
        self.assertEqual(read_file(said).split(), [b"INT", b"HUP"])

    def test_producer_that_ignores_the_stop_does_not_hold_the_run(self):
        # Once the archive is unfinished the producer is given five seconds
        # to end, and left running after them; a further stop ends the run
        # at once. Its sleep would keep the test's end of standard error
        # open; it is ended once the test has seen the run end.
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        for further, bound in ((True, 3), (False, 8)):
            with self.subTest(further_stop=further):
                program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                                 'trap "" TERM; exec 2>&-; echo $$ > "$1"; '
                                 'head -c 150000 "$0"; exec sleep 30', self.dump, pid_file],
                                drain=False)
                early = read_exactly(program.stdout, 512 + 100000, 10)
                program.send_signal(signal.SIGTERM)
                time.sleep(0.5)
                self.assertFalse(program.ended)
                began = time.monotonic()
                if further:
                    program.send_signal(signal.SIGTERM)
                result = program.finish(15)
                self.assertLess(time.monotonic() - began, bound)
                self.assertEqual(result.status, -signal.SIGTERM)
                self.assertEqual(readers_that_take(early + result.stdout), [])
                os.kill(int(read_file(pid_file)), signal.SIGKILL)

    def test_producer_is_not_held_by_a_failure_of_the_output(self):
        # The output fails at its size limit while the producer writes on,
        # or falls silent: the run ends at once, and the producer, its pipe
        # closed and sent SIGTERM, ends too.
        pid_file = os.path.join(os.path.dirname(self.dump), "pid")
        for then in ("yes", "sleep 30"):
            with self.subTest(then=then):
                began = time.monotonic()
                result = run(["-f", "d", "-s", "100000", "--", "sh", "-c",
                              'echo $$ > "$1"; head -c 400000 "$0"; exec 2>&-; exec ' + then,
                              self.dump, pid_file], stdout="file",
                             preexec_fn=limit_file_size(300000), timeout=10)
                self.assertLess(time.monotonic() - began, 5)
                if writes_reach_the_limit(tempfile.gettempdir(), 300000):
                    self.assertEqual((result.status, result.stderr),
                                     (1, failure("Could not write TAR entry body.", errno.EFBIG)))
                else:
                    # The write that crosses the limit, refused whole, may
                    # begin with another part of an entry.
                    self.assertEqual(result.status, 1)
                    self.assertIn(result.stderr, [failure(text, errno.EFBIG)
                                                  for text in OUTPUT_FAILURES])
                producer = int(read_file(pid_file))
                deadline = time.monotonic() + 10
                while True:
                    try:
                        os.kill(producer, 0)
                    except ProcessLookupError:
                        break
                    self.assertLess(time.monotonic(), deadline, "the producer runs on")
                    time.sleep(0.01)

    def test_status_line_while_waiting_for_a_failing_producer(self):
        # The wait for the producer's status goes on through the signals
        # that ask for the status line.
        require_signal_view()
        program = start(["-f", "d", "-s", "100000", "--", "sh", "-c",
                         'head -c 150000 "$0"; exec >&-; sleep 1; exit 3', self.dump],
                        stderr=False)
        wait_for_handler(program)
        deadline = time.monotonic() + 10
        while not program.ended and time.monotonic() < deadline:
            program.send_signal(signal.SIGUSR1)
            time.sleep(0.05)
        result = program.finish()
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.endswith(message("sh exited with status 3.")),
                        result.stderr)
        self.assertEqual(readers_that_take(result.stdout), [])

    def test_head_written_ahead_is_not_rewritten_for_a_failed_producer(self):
        # Into a file a whole chunk's head goes out ahead; the producer
        # fails in the middle of that chunk, which stays cut short.
        result = run(["-f", "d", "-s", "600000", "--", "sh", "-c",
                      'head -c 900000 "$0"; exit 3', self.dump], stdout="file")
        self.assertEqual((result.status, result.stderr),
                         (1, message("sh exited with status 3.")))
        # As far as it was read before the producer's end was seen.
        entries, open_entry = parse_unfinished(result.stdout)
        self.assertEqual([e.body for e in entries], [DATA[:600000]][:len(entries)])
        begun = 600000 * len(entries)
        self.assertEqual((open_entry.name, open_entry.size),
                         (b"d.%05d" % (len(entries) + 1), 600000))
        self.assertEqual(open_entry.body, DATA[begun:begun + len(open_entry.body)])
        self.assertLess(len(open_entry.body), 600000)

    def test_stderr_into_the_archive_is_refused(self):
        # 2>&1: the producer's messages would land inside the archive. The
        # refusal is the one line written where standard error is the
        # output: it is given only there, and nothing else is written.
        said = message("refusing to run echo with stderr into the archive: stderr is stdout.")
        result = run(["-f", "d", "-s", "100", "--", "echo", "hi"], stderr=subprocess.STDOUT)
        self.assertEqual((result.status, result.stdout), (1, said))
        path = os.path.join(os.path.dirname(self.dump), "out.tar")
        with open(path, "wb") as out:
            result = run(["-f", "d", "-s", "100", "--", "echo", "hi"], stdout=out, stderr=out)
        self.assertEqual((result.status, read_file(path)), (1, said))


def producer_signals(preexec_fn):
    """The signals a producer finds ignored, blocked and caught as it
    starts, under a parent that preexec_fn sets up: told by cat of Linux's
    /proc/self/status, or on FreeBSD by procstat -i and -j of itself, run
    in sh's place by exec so that it reads what the producer was given."""
    if FREEBSD:
        require_procstat()
        said = {}
        for option in ("-i", "-j"):
            result = run(["-f", "d", "-s", "100000", "--", "sh", "-c",
                          "exec procstat %s $$" % option], preexec_fn=preexec_fn)
            assert result.status == 0, result.stderr
            said[option] = bodies(result.stdout).decode()
        [blocked] = thread_masks(said["-j"]).values()
        return ignored_signals(said["-i"]), blocked, caught_signals(said["-i"])
    result = run(["-f", "d", "-s", "100000", "--", "cat", "/proc/self/status"],
                 preexec_fn=preexec_fn)
    assert result.status == 0, result.stderr
    masks = dict(re.findall(r"^(Sig\w+):\s+([0-9a-f]+)$", bodies(result.stdout).decode(),
                            re.MULTILINE))
    return tuple({number for number in range(1, 65) if int(masks[key], 16) >> (number - 1) & 1}
                 for key in ("SigIgn", "SigBlk", "SigCgt"))


if __name__ == "__main__":
    unittest.main()
