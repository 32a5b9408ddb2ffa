"""The workaround users write by hand: stream standard input into a tar
archive on standard output with Python's tarfile, one chunk per member."""

import io
import sys
import tarfile
import time

chunk_size = int(sys.argv[1])
with tarfile.open(fileobj=sys.stdout.buffer, mode="w|", format=tarfile.USTAR_FORMAT) as archive:
    number = 0
    while chunk := sys.stdin.buffer.read(chunk_size):
        number += 1
        member = tarfile.TarInfo("dump.sql.%05d" % number)
        member.size = len(chunk)
        member.mtime = int(time.time())
        archive.addfile(member, io.BytesIO(chunk))
