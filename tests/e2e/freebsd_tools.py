"""What the end-to-end tests read on FreeBSD, where no /proc tells a
process's signals or offsets and no loop device stands for a disk: the
output of procstat(1) and mdconfig(8), parsed by the pure functions here,
which test_freebsd_tools.py pins on Linux to text in FreeBSD 14's own
format; and the calls that run those tools, which only FreeBSD has."""

import os
import shutil
import subprocess
import unittest

TIMEOUT = 60

# FreeBSD's sys_signame (lib/libc/gen/siglist.c), by number: procstat
# prints a signal under this name, upper-cased, below sys_nsig (32), and
# as its number from SIGTHR (32) on or under -n (usr.bin/procstat/
# procstat_sigs.c, procstat_print_signame).
SIGNAL_NAMES = ("HUP INT QUIT ILL TRAP ABRT EMT FPE KILL BUS SEGV SYS PIPE ALRM TERM URG STOP "
                "TSTP CONT CHLD TTIN TTOU IO XCPU XFSZ VTALRM PROF WINCH INFO USR1 USR2").split()


def signal_number(field):
    """The number of a signal as procstat names it: its name or its number."""
    if field.isdigit():
        return int(field)
    return SIGNAL_NAMES.index(field) + 1


def _signal_rows(text, columns):
    """The rows of procstat -i or -j, each a list of its columns, the
    heading left out. Every row ends in the signal and its flags; the
    command, which may hold spaces, is never read."""
    rows = []
    for line in text.splitlines():
        fields = line.split()
        if not fields or fields[0] == "PID":
            continue
        if len(fields) < columns or not fields[0].isdigit():
            raise ValueError("not a row of procstat: %r" % line)
        rows.append(fields)
    return rows


def signal_flags(text):
    """{signal: flags} from procstat -i: of each signal the letters set
    among P (pending), I (ignored) and C (caught), with no dash: procstat_
    sigs prints pid, command, signal, then one letter or '-' for each."""
    flags = {}
    for fields in _signal_rows(text, 4):
        letters = fields[-1]
        if len(letters) != 3 or any(c not in (p, "-") for c, p in zip(letters, "PIC")):
            raise ValueError("not the flags of procstat -i: %r" % letters)
        flags[signal_number(fields[-2])] = letters.replace("-", "")
    return flags


def caught_signals(text):
    """The signals a process has a handler for, from procstat -i."""
    return {number for number, letters in signal_flags(text).items() if "C" in letters}


def ignored_signals(text):
    """The signals a process ignores, from procstat -i."""
    return {number for number, letters in signal_flags(text).items() if "I" in letters}


def thread_masks(text):
    """{thread id: the signals it blocks} from procstat -j, whose rows are
    pid, thread id, command, signal, then P (pending) or '-' and B
    (blocked) or '-' (procstat_sigs.c, procstat_threads_sigs)."""
    masks = {}
    for fields in _signal_rows(text, 5):
        letters = fields[-1]
        if len(letters) != 2 or letters[0] not in "P-" or letters[1] not in "B-":
            raise ValueError("not the flags of procstat -j: %r" % letters)
        blocked = masks.setdefault(int(fields[1]), set())
        if letters[1] == "B":
            blocked.add(signal_number(fields[-2]))
    return masks


def descriptor_offset(text, fd):
    """The offset of descriptor fd from procstat -f, or None where procstat
    prints none ('-'). Its rows are pid, command, fd (or cwd, root, text,
    ...), type, vnode type, flags, references, offset, protocol and name
    (usr.bin/procstat/procstat_files.c, procstat_files); -C, which puts
    capabilities in place of the vnode type, references and offset, is not
    read here."""
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 10 or fields[0] == "PID":
            continue
        if fields[2] == str(fd):
            offset = fields[7]
            if offset == "-":
                return None
            if not offset.lstrip("-").isdigit():
                raise ValueError("not an offset of procstat -f: %r" % line)
            return int(offset)
    raise LookupError("procstat -f lists no descriptor %d" % fd)


def md_unit(text):
    """The device that mdconfig -a made, as it prints it: md followed by
    the unit's number (sbin/mdconfig/mdconfig.c, main: printf("%s%d\\n",
    MD_NAME, md_unit))."""
    name = text.strip()
    if not (name.startswith("md") and name[2:].isdigit()):
        raise ValueError("not a unit of mdconfig -a: %r" % text)
    return name


def md_units(text):
    """The devices mdconfig -l lists: their names on one line, each
    followed by a space (mdconfig.c, md_list), or nothing at all."""
    return [md_unit(name) for name in text.split()]


# The calls, on FreeBSD only.

def require_procstat():
    """Skips the test, with the reason, where there is no procstat."""
    if shutil.which("procstat") is None:
        raise unittest.SkipTest("needs FreeBSD's procstat to read a process's signals and "
                                "offsets")


def procstat(option, pid):
    """What procstat prints of the process with that option; a skip where
    there is no procstat."""
    require_procstat()
    return subprocess.run(["procstat", option, str(pid)], capture_output=True, text=True,
                          timeout=TIMEOUT, check=True).stdout


def md_disk(test, data, sector):
    """A swap-backed md(4) disk of sectors of sector bytes holding data,
    which must be whole sectors, detached when test ends: a GEOM disk that
    answers DIOCGSECTORSIZE and takes only whole sectors. The test is
    skipped without mdconfig and root."""
    if shutil.which("mdconfig") is None or os.geteuid() != 0:
        test.skipTest("an md disk needs FreeBSD's mdconfig and root")
    assert len(data) % sector == 0, "an md disk holds whole sectors"
    made = subprocess.run(["mdconfig", "-a", "-t", "swap", "-s", "%db" % len(data),
                           "-S", str(sector)], capture_output=True, text=True, timeout=TIMEOUT)
    if made.returncode != 0:
        test.skipTest("mdconfig: " + made.stderr.strip())
    unit = md_unit(made.stdout)
    test.addCleanup(subprocess.run, ["mdconfig", "-d", "-u", unit], timeout=TIMEOUT)
    listed = subprocess.run(["mdconfig", "-l"], capture_output=True, text=True,
                            timeout=TIMEOUT, check=True).stdout
    test.assertIn(unit, md_units(listed))
    device = "/dev/" + unit
    fd = os.open(device, os.O_WRONLY)
    try:
        written = 0
        while written < len(data):
            written += os.write(fd, data[written:written + (1 << 20)])
    finally:
        os.close(fd)
    return device


def read_disk(device, length):
    """The first length bytes of a disk, a whole number of its sectors, read
    in whole mebibytes: a disk refuses a read of part of a sector."""
    fd = os.open(device, os.O_RDONLY)
    try:
        pieces, got = [], 0
        while got < length:
            piece = os.read(fd, min(1 << 20, length - got))
            if not piece:
                break
            pieces.append(piece)
            got += len(piece)
        return b"".join(pieces)
    finally:
        os.close(fd)
