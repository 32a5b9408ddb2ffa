"""Inputs that lose what a read does not take, read back byte for byte:
pipes in packet mode, sequenced-packet and datagram sockets, files opened
with O_DIRECT; a named FIFO; and pipes and sockets that hold far more than 64 KiB, whose
reads can reach past the part of a body already written."""

import errno
import os
import random
import select
import socket
import sys
import time
import unittest

from freebsd_tools import md_disk
from helpers import (DISK_BETWEEN_SECTORS, FREEBSD, MiB, PIECE, chunk_sizes, drain_slowly,
                     loop_device, make_room_for_packets, message, parse_archive, pattern,
                     promise_only, run, scratch_directory, set_pipe_width, start,
                     without_times)

# An IP protocol number set aside for experiments, which no other program
# here sends.
RAW_PROTOCOL = 253


def own_loopback_address():
    """An address of this host for one test's raw packets. A raw socket gets
    every packet of its protocol sent to an address it is bound to, so a
    suite run beside this one must send to another: on Linux, where all of
    127/8 is the host's own, one chosen at random."""
    if not sys.platform.startswith("linux"):
        return "127.0.0.1"
    return "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))


def shutdown_ends_raw_reads():
    """Whether shutting down the reading side of an unconnected raw socket
    makes its reads end, as Linux's does, though it says ENOTCONN. FreeBSD
    says ENOTCONN and shuts nothing down (sys/kern/uipc_socket.c,
    soshutdown: only a SOCK_DGRAM socket goes on unconnected), so a read
    waits on for packets."""
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, RAW_PROTOCOL) as probe:
        probe.bind(("127.0.0.1", 0))
        try:
            probe.shutdown(socket.SHUT_RD)
        except OSError as error:
            if error.errno != errno.ENOTCONN:
                raise
        # Packets that others sent to the address may come first.
        while select.select([probe], [], [], 1)[0]:
            if not probe.recv(65536):
                return True
        return False


def discard_queued(receiver):
    """Drops what a raw socket took in before it was bound."""
    receiver.setblocking(False)
    try:
        while True:
            receiver.recv(65536)
    except BlockingIOError:
        pass
    receiver.setblocking(True)


class PacketInputs(unittest.TestCase):
    """Each packet must come out whole, however the chunk boundaries cut it,
    through a pipe or into a file."""

    def check(self, chunk, data, opened, feed):
        archives = []
        for stdout in ("pipe", "file"):
            reader, writer = opened()
            result = run(["-f", "p", "-s", str(chunk)], stdin=reader, stdout=stdout,
                         feed=lambda: feed(writer))
            self.assertEqual((result.status, result.stderr), (0, b""), stdout)
            entries = parse_archive(result.stdout)
            self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, len(data)))
            self.assertEqual(b"".join(e.body for e in entries), data)
            archives.append(without_times(result.stdout))
        self.assertEqual(archives[0], archives[1])

    def test_packet_pipe(self):
        # 4096-byte packets across chunks of every shape, and packets that
        # are not whole pages.
        cases = [(10000, 4096), (1000000, 4096), (1, 4096), (4095, 4096), (4097, 4096),
                 (PIECE * 3 + 1, 4096), (1000, 1500), (3, 7)]
        for chunk, packet in cases:
            with self.subTest(chunk=chunk, packet=packet):
                length = 4096 * 300 if chunk > 10 else 20000
                data = pattern(length, seed=chunk % 251)

                def opened():
                    # The writing end sets packet mode; the reading end
                    # does not show it.
                    try:
                        r, w = os.pipe2(getattr(os, "O_DIRECT", -1))
                    except (OSError, ValueError) as error:
                        self.skipTest("no pipes in packet mode here: %s" % error)
                    self.addCleanup(os.close, r)
                    return r, w

                def feed(w):
                    for i in range(0, len(data), packet):
                        os.write(w, data[i:i + packet])
                    os.close(w)

                self.check(chunk, data, opened, feed)

    def test_sequenced_packet_socket(self):
        for chunk, packet in ((10000, 3000), (PIECE + 5, PIECE), (7, 5)):
            with self.subTest(chunk=chunk, packet=packet):
                data = pattern(300000 if chunk > 10 else 5000, seed=chunk % 251)

                def opened():
                    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                    self.addCleanup(theirs.close)
                    make_room_for_packets(ours, packet)
                    return theirs, ours

                def feed(ours):
                    with ours:
                        for i in range(0, len(data), packet):
                            ours.sendall(data[i:i + packet])
                        ours.shutdown(socket.SHUT_WR)

                self.check(chunk, data, opened, feed)

    def test_empty_sequenced_packet_is_not_the_end(self):
        # Only the peer's shutdown ends the input; an empty packet before it,
        # as the first packet or between others, carries nothing and is read
        # past.
        for packets in ([b"a" * 300, b"", b"b" * 300], [b"", b"c" * 10], [b"d", b"", b"", b"e"]):
            with self.subTest(packets=[len(p) for p in packets]):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                with ours, theirs:
                    def feed():
                        for packet in packets:
                            ours.send(packet)
                            time.sleep(0.05)
                        ours.shutdown(socket.SHUT_WR)

                    result = run(["-f", "p", "-s", "100"], stdin=theirs, feed=feed)
                self.assertEqual((result.status, result.stderr), (0, b""))
                self.assertEqual(b"".join(e.body for e in parse_archive(result.stdout)),
                                 b"".join(packets))

    def test_raw_packets_come_out_whole(self):
        # Each packet of a raw IP socket is its 20-byte header and 3000
        # bytes, far more than a chunk of 1000 takes; the end is a shutdown
        # of the reading side.
        try:
            receiver = socket.socket(socket.AF_INET, socket.SOCK_RAW, RAW_PROTOCOL)
            sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, RAW_PROTOCOL)
        except PermissionError:
            self.skipTest("raw sockets need CAP_NET_RAW")
        if not shutdown_ends_raw_reads():
            receiver.close()
            sender.close()
            self.skipTest("a shutdown of an unconnected raw socket does not end its reads "
                          "here, as FreeBSD's soshutdown does not, and the input would never "
                          "end")
        payloads = [pattern(3000, seed=n) for n in range(5)]
        address = own_loopback_address()
        with receiver, sender:
            receiver.bind((address, 0))
            discard_queued(receiver)

            def feed():
                for payload in payloads:
                    sender.sendto(payload, (address, 0))
                time.sleep(0.3)
                try:
                    receiver.shutdown(socket.SHUT_RD)
                except OSError as error:
                    # An unconnected socket says so, and shuts down all the same.
                    self.assertEqual(error.errno, errno.ENOTCONN)

            result = run(["-f", "p", "-s", "1000"], stdin=receiver, feed=feed)
        self.assertEqual((result.status, result.stderr), (0, b""))
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [1000] * 15 + [100])
        received = b"".join(e.body for e in entries)
        self.assertEqual([received[n * 3020 + 20:(n + 1) * 3020] for n in range(5)], payloads)

    def test_datagrams_cut_into_chunks(self):
        # Three datagrams of 250 bytes and an empty one, which a read takes
        # for the end, as cat does.
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with receiver, sender:
            receiver.bind(("127.0.0.1", 0))
            datagrams = [bytes([65 + n]) * 250 for n in range(3)]

            def feed():
                for datagram in datagrams + [b""]:
                    sender.sendto(datagram, receiver.getsockname())

            result = run(["-f", "p", "-s", "100"], stdin=receiver, feed=feed)
        self.assertEqual((result.status, result.stderr), (0, b""))
        entries = parse_archive(result.stdout)
        self.assertEqual([len(e.body) for e in entries], [100] * 7 + [50])
        self.assertEqual(b"".join(e.body for e in entries), b"".join(datagrams))

    def test_packet_too_large_to_hold_is_refused(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        with ours, theirs:
            def feed():
                ours.sendall(pattern(70000))
                ours.shutdown(socket.SHUT_WR)

            result = run(["-f", "p", "-s", "100000"], stdin=theirs, feed=feed)
        self.assertEqual((result.status, result.stderr),
                         (1, message("Could not read a stdin packet of more than 65536 bytes.")))
        self.assertEqual(promise_only(result.stdout), (b"p.00001", 100000))


class DirectIoFile(unittest.TestCase):
    """A file opened with O_DIRECT takes only aligned reads of whole blocks.
    It is kept under the build tree: tmpfs asks for no alignment."""

    def setUp(self):
        self.source = os.path.join(scratch_directory(self), "input")

    def open_direct(self, data):
        with open(self.source, "wb") as f:
            f.write(data)
        try:
            fd = os.open(self.source, os.O_RDONLY | os.O_DIRECT)
        except OSError as error:
            if error.errno == errno.EINVAL:
                self.skipTest("%s refuses O_DIRECT" % self.source)
            raise
        self.addCleanup(os.close, fd)
        return fd

    def test_read_back_byte_for_byte(self):
        for chunk, length in ((7777, 300000), (MiB, 3 * MiB + 5), (1, 5000)):
            with self.subTest(chunk=chunk, length=length):
                data = pattern(length, seed=chunk % 251)
                for stdout in ("pipe", "file"):
                    result = run(["-f", "p", "-s", str(chunk)], stdin=self.open_direct(data),
                                 stdout=stdout)
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    entries = parse_archive(result.stdout)
                    self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, length))
                    self.assertEqual(b"".join(e.body for e in entries), data)

    def test_offset_between_blocks_is_said_plainly(self):
        fd = self.open_direct(pattern(100000))
        os.lseek(fd, 100, os.SEEK_SET)
        result = run(["-f", "p", "-s", "1000"], stdin=fd)
        if result.status == 0:
            self.skipTest("%s reads O_DIRECT at any offset" % self.source)
        self.assertEqual((result.status, result.stderr),
                         (1, message("stdin opened with O_DIRECT stands between two blocks.")))


class DirectIoDevice(unittest.TestCase):
    def test_block_device_read_in_whole_blocks(self):
        # Through a loop device opened with O_DIRECT, or on FreeBSD an md
        # disk of 512 or 4096-byte sectors, which GEOM reads only in whole
        # sectors at sector boundaries (g_io_check), chunks of every size,
        # whole blocks or not, read as a file is.
        data = pattern(3 * MiB, seed=14)
        for sector in (512, 4096) if FREEBSD else (None,):
            device = md_disk(self, data, sector) if FREEBSD else loop_device(self, data)
            for chunk in (1000, 4096, MiB + 1):
                with self.subTest(chunk=chunk, sector=sector):
                    fd = os.open(device, os.O_RDONLY | (0 if FREEBSD else os.O_DIRECT))
                    try:
                        result = run(["-f", "p", "-s", str(chunk)], stdin=fd)
                    finally:
                        os.close(fd)
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    entries = parse_archive(result.stdout)
                    self.assertEqual([len(e.body) for e in entries],
                                     chunk_sizes(chunk, len(data)))
                    self.assertEqual(b"".join(e.body for e in entries), data)
            if FREEBSD:
                with self.subTest("between two sectors", sector=sector):
                    fd = os.open(device, os.O_RDONLY)
                    try:
                        os.lseek(fd, 100, os.SEEK_SET)
                        result = run(["-f", "p", "-s", "1000"], stdin=fd)
                    finally:
                        os.close(fd)
                    self.assertEqual((result.status, result.stderr), (1, DISK_BETWEEN_SECTORS))


class NamedPipe(unittest.TestCase):
    def read_back(self, data, chunks, open_ends):
        """Each chunk size's archive of data, fed through the ends that
        open_ends() gives, read back byte for byte. Only the program's end
        is left to read, so that a run that stops reading ends the feed."""
        for chunk in chunks:
            with self.subTest(chunk=chunk):
                reader, writer = open_ends()

                def feed():
                    with open(writer, "wb", buffering=0) as stream:
                        stream.write(data)
                program = start(["-f", "p", "-s", str(chunk)], stdin=reader, feed=feed,
                                drain=drain_slowly(chunk % 97, pause=0.0001))
                os.close(reader)
                result = program.finish()
                self.assertEqual((result.status, result.stderr), (0, b""))
                entries = parse_archive(result.stdout)
                self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, len(data)))
                self.assertEqual(b"".join(e.body for e in entries), data)

    def test_read_back_byte_for_byte(self):
        # Linux refuses a read that must not wait of a named FIFO, which it
        # takes of a pipe; between body pieces the FIFO is asked poll. In
        # batches, and through the chunk buffer.
        fifo = os.path.join(scratch_directory(self), "fifo")
        os.mkfifo(fifo)

        def open_fifo():
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            os.set_blocking(reader, True)
            return reader, os.open(fifo, os.O_WRONLY)
        self.read_back(pattern(3 * MiB + 5, seed=18), (1000, 9 * PIECE + 7, MiB + 3), open_fifo)

    def test_pipe_opened_by_its_path(self):
        # A pipe opened again by its path (< /dev/stdin, bash's <(...)) is
        # the same pipe to fstat, but Linux refuses it a read that must not
        # wait, as it does a named FIFO.
        if not os.path.exists("/proc/self/fd"):
            self.skipTest("needs /proc/self/fd to open a pipe by its path")

        def open_again():
            reader, writer = os.pipe()
            reopened = os.open("/proc/self/fd/%d" % reader, os.O_RDONLY)
            os.close(reader)
            return reopened, writer
        self.read_back(pattern(5 * MiB + 5, seed=19), (1000, MiB, 3 * MiB), open_again)

class WideInputs(unittest.TestCase):
    """A pipe enlarged to 1 MiB, as producers with large buffers make, and a
    stream socket with large buffers: one read can take far more than a
    piece, and a read between body pieces must still stop at the part of
    the body already written. The producer writes as fast as it can and the
    output is drained slowly, so the input is full whenever it is read."""

    CHUNKS = [PIECE * 3 + 1, PIECE * 5 // 2 + 7, MiB + 3, 4 * MiB, 1000, 1]

    def check_wide(self, make_input):
        for chunk in self.CHUNKS:
            with self.subTest(chunk=chunk):
                length = 12 * MiB + 11 if chunk > 1000 else 30000
                data = pattern(length, seed=chunk % 251)
                reader, feed = make_input(data)
                result = run(["-f", "p", "-s", str(chunk)], stdin=reader, feed=feed,
                             drain=drain_slowly(chunk % 97, pause=0.0001))
                self.assertEqual((result.status, result.stderr), (0, b""))
                entries = parse_archive(result.stdout)
                self.assertEqual([len(e.body) for e in entries], chunk_sizes(chunk, length))
                self.assertEqual(b"".join(e.body for e in entries), data)

    def test_pipe_of_one_mebibyte(self):
        def make_input(data):
            r, w = os.pipe()
            self.addCleanup(os.close, r)
            try:
                set_pipe_width(self, w, MiB)
            except unittest.SkipTest:
                os.close(w)
                raise

            def feed():
                with open(w, "wb", buffering=0) as stream:
                    stream.write(data)
            return r, feed

        self.check_wide(make_input)

    def test_stream_socket_with_large_buffers(self):
        def make_input(data):
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(theirs.close)
            for option in (getattr(socket, "SO_SNDBUFFORCE", None), socket.SO_SNDBUF):
                try:
                    ours.setsockopt(socket.SOL_SOCKET, option, 4 * MiB)
                    break
                except (OSError, TypeError):
                    continue

            def feed():
                with ours:
                    ours.sendall(data)
                    ours.shutdown(socket.SHUT_WR)
            return theirs, feed

        self.check_wide(make_input)


if __name__ == "__main__":
    unittest.main()
