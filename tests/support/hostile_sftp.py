#!/usr/bin/env python3
# An SFTP version 3 server that misbehaves, run as sshd's sftp subsystem
# (standard input and output are the channel). What it does depends on the
# path asked for:
#   /lie/...      a regular file said to be 10 bytes whose reads never end:
#                 every READ is answered with as many bytes as asked for
#   /wrongid/...  every request about it is answered with a request id that
#                 was never sent (stat, open, opendir)
#   /endless      a directory whose listing never ends (100 new names per
#                 READDIR, never EOF)
#   /evil         a directory whose names hold terminal escapes and a line
#                 break
#   /trickle/...  a regular file of TRICKLE_SIZE bytes (byte i is i % 251)
#                 whose replies are cut into pieces of TRICKLE_PIECE bytes
#                 sent a moment apart, so that replies, and their headers,
#                 arrive split anywhere across the channel's packets
#   /short/...    a regular file of SHORT_SIZE bytes (byte i is i * 7 % 253)
#                 whose every third READ is answered with a third of the
#                 bytes asked for, as a server that caps its reads may
# Anything else does not exist. REALPATH answers the path as given.
import select
import struct
import sys
import time

inp = sys.stdin.buffer
out = sys.stdout.buffer

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ = 1, 2, 3, 4, 5
FXP_LSTAT, FXP_FSTAT, FXP_OPENDIR, FXP_READDIR = 7, 8, 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
ATTR_SIZE, ATTR_PERMISSIONS = 0x1, 0x4

EVIL_NAMES = [
    b"\x1b]0;owned\x07title",
    b"\x1b[2Jclear",
    b"\x1b[31mred\x1b[0m",
    b"fake\nrow",
    b"del\x7f",
    b"c1\xc2\x9bcsi",
    b"plain.txt",
]


def read_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = inp.read(n - len(buf))
        if not chunk:
            sys.exit(0)
        buf += chunk
    return buf


TRICKLE_SIZE = 300000
TRICKLE_PIECE = 4099
TRICKLE = bytes(i % 251 for i in range(TRICKLE_SIZE))
trickled = b""  # replies about /trickle files not sent yet

SHORT_SIZE = 2000000
SHORT = bytes(i * 7 % 253 for i in range(SHORT_SIZE))
short_reads = 0


def flush_trickled(everything):
    global trickled
    while len(trickled) >= TRICKLE_PIECE or (everything and trickled):
        out.write(trickled[:TRICKLE_PIECE])
        out.flush()
        trickled = trickled[TRICKLE_PIECE:]
        time.sleep(0.001)


def send(ptype, body):
    flush_trickled(True)
    out.write(struct.pack(">IB", len(body) + 1, ptype) + body)
    out.flush()


def send_trickled(ptype, body):
    global trickled
    trickled += struct.pack(">IB", len(body) + 1, ptype) + body
    flush_trickled(False)
    # The rest waits for the next request's reply, unless none is coming.
    if not select.select([sys.stdin], [], [], 0)[0]:
        flush_trickled(True)


def string(b):
    return struct.pack(">I", len(b)) + b


def attrs(size, perm):
    return struct.pack(">IQI", ATTR_SIZE | ATTR_PERMISSIONS, size, perm)


def status(rid, code, msg=b""):
    send(FXP_STATUS, struct.pack(">II", rid, code) + string(msg) + string(b""))


class Reader:
    def __init__(self, b):
        self.b = b

    def u32(self):
        v = struct.unpack(">I", self.b[:4])[0]
        self.b = self.b[4:]
        return v

    def u64(self):
        v = struct.unpack(">Q", self.b[:8])[0]
        self.b = self.b[8:]
        return v

    def str(self):
        n = self.u32()
        v = self.b[:n]
        self.b = self.b[n:]
        return v


def wrong(rid):
    return (rid + 0x10000000) & 0xFFFFFFFF


listed = {}  # handle -> READDIR calls answered
counter = 0

while True:
    (length,) = struct.unpack(">I", read_exact(4))
    pkt = read_exact(length)
    ptype, r = pkt[0], Reader(pkt[1:])
    if ptype == FXP_INIT:
        send(FXP_VERSION, struct.pack(">I", 3))
        continue
    rid = r.u32()
    if ptype in (FXP_STAT, FXP_LSTAT, FXP_OPEN, FXP_OPENDIR, FXP_REALPATH):
        path = r.str()
        if path.startswith(b"/evil-status") and ptype != FXP_REALPATH:
            # A refusal whose message would retitle, clear and forge a line.
            status(rid, 4, b"\x1b]0;owned\x07\x1b[2Jdenied\nforged line\xc2\x9b")
            continue
        if path.startswith(b"/wrongid"):
            send(FXP_ATTRS, struct.pack(">I", wrong(rid)) + attrs(10, 0o100644))
            continue
        if ptype == FXP_REALPATH:
            send(FXP_NAME, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
        elif ptype in (FXP_STAT, FXP_LSTAT):
            if path.startswith(b"/lie/"):
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs(10, 0o100644))
            elif path.startswith(b"/trickle/"):
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs(TRICKLE_SIZE, 0o100644))
            elif path.startswith(b"/short/"):
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs(SHORT_SIZE, 0o100644))
            elif path in (b"/endless", b"/evil"):
                send(FXP_ATTRS, struct.pack(">I", rid) + attrs(4096, 0o040755))
            else:
                status(rid, 2, b"no such file")
        elif ptype == FXP_OPEN:
            if path.startswith((b"/lie/", b"/trickle/", b"/short/")):
                send(FXP_HANDLE, struct.pack(">I", rid) + string(b"f" + path))
            else:
                status(rid, 2, b"no such file")
        else:  # OPENDIR
            if path in (b"/endless", b"/evil"):
                send(FXP_HANDLE, struct.pack(">I", rid) + string(b"d" + path))
            else:
                status(rid, 2, b"no such file")
    elif ptype == FXP_READ:
        h = r.str()
        off = r.u64()
        n = min(r.u32(), 65536)
        if h.startswith(b"f/trickle/"):
            if off >= TRICKLE_SIZE:
                send_trickled(FXP_STATUS, struct.pack(">II", rid, 1) + string(b"eof") + string(b""))
            else:
                send_trickled(FXP_DATA, struct.pack(">I", rid) + string(TRICKLE[off : off + n]))
            continue
        if h.startswith(b"f/short/"):
            if off >= SHORT_SIZE:
                status(rid, 1, b"eof")
                continue
            short_reads += 1
            if short_reads % 3 == 0:
                n = max(1, n // 3)
            send(FXP_DATA, struct.pack(">I", rid) + string(SHORT[off : off + n]))
            continue
        send(FXP_DATA, struct.pack(">I", rid) + string(b"A" * n))
    elif ptype == FXP_FSTAT:
        h = r.str()
        size = TRICKLE_SIZE if h.startswith(b"f/trickle/") else SHORT_SIZE if h.startswith(b"f/short/") else 10
        send(FXP_ATTRS, struct.pack(">I", rid) + attrs(size, 0o100644))
    elif ptype == FXP_READDIR:
        h = r.str()
        calls = listed.get(h, 0)
        listed[h] = calls + 1
        if h == b"d/evil":
            if calls > 0:
                status(rid, 1, b"eof")
                continue
            names = EVIL_NAMES
        else:
            names = []
            for _ in range(100):
                counter += 1
                names.append(b"f%d" % counter)
        body = struct.pack(">II", rid, len(names))
        for nm in names:
            body += string(nm) + string(nm) + attrs(1, 0o100644)
        send(FXP_NAME, body)
    elif ptype == FXP_CLOSE:
        status(rid, 0)
    else:
        status(rid, 8, b"unsupported")
