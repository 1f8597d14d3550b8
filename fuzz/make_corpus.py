#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets whose inputs are binary
records (frames, stuffing, receive path, tunnel framing) into
fuzz/corpus/<target>/. The seeds are kept in the repository; run this again
after changing an input layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

CAC = bytes([0x66, 0x40])
CAD = bytes([0x6C, 0x80])
ACM = bytes([0xA5, 0x0E])
GPS = bytes([0xCC, 0x9C])
DATA = bytes([0x12, 0x34])
MY_ID = bytes([1, 1, 1, 1, 0, 0, 0, 1])
PEER_ID = bytes([1, 1, 1, 1, 0, 0, 0, 2])
OTHER_ID = bytes([1, 1, 1, 1, 0, 0, 0, 9])


def crc16(data):
    reg = 0
    for b in data:
        reg ^= b << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else reg << 1
            reg &= 0xFFFF
    return reg


def tuple_(type_, data=b""):
    return type_ + bytes([len(data)]) + data


def frame(payload, src=PEER_ID, seq=1, crc=True):
    body = bytes([2]) + bytes(44) + src + bytes([seq]) + payload
    return body + (struct.pack(">H", crc16(body)) if crc else b"\0\0")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def stuff(data):
    out = bytearray([0])
    for b in data:
        out += bytes([0xDB, b + 1]) if b in (0x00, 0xC0, 0xDB) else bytes([b])
    return bytes(out + b"\xc0")


# Frames: mode byte 0 (as received), 1 (CRC made by the target), 2 (payload).
request = tuple_(GPS, b"abc") + tuple_(CAD, MY_ID) + tuple_(CAC, b"\x00\x05")
answer = tuple_(ACM) + tuple_(CAC, b"\x01\x05") + tuple_(CAD, MY_ID)
fragment = tuple_(DATA, bytes(range(45))) + tuple_(CAD, MY_ID) + tuple_(CAC, b"\x02\x00")
write("fuzz_frame", "plain", b"\x00" + frame(tuple_(GPS, b"\x01\x02\x03")))
write("fuzz_frame", "request", b"\x00" + frame(request))
write("fuzz_frame", "answer", b"\x00" + frame(answer))
write("fuzz_frame", "fragment", b"\x00" + frame(fragment))
write("fuzz_frame", "long", b"\x01" + frame(tuple_(DATA, bytes(200)) + tuple_(GPS), crc=False))
write("fuzz_frame", "stray", b"\x01" + frame(tuple_(GPS, b"x") + b"\x01\x02", crc=False))
write("fuzz_frame", "payload", b"\x02" + tuple_(GPS, b"\x01\x02") + tuple_(CAC, b"\x01"))

# Stuffing: room for unstuffing, room for stuffing, then the bytes.
write("fuzz_stuffing", "frame", b"\x10\x40" + stuff(b"a\x00\xc0\xdbb"))
write("fuzz_stuffing", "noise", b"\x05\x03xyz\x00abc\xc0\x00")
write("fuzz_stuffing", "escape", b"\x08\x02\x00a\xdb\xc0")


# Receive path: settings, transfer length, then records (control, length, bytes).
def dgram(data, ctl=0):
    return bytes([ctl]) + struct.pack("<H", len(data)) + data


AUTOACK, RECV_ALL, FRAG, DUP, ANSWER, SEND, ONE = 1, 2, 4, 8, 16, 32, 64
CRC_CTL = 2


def parts(data, first_seq=0):
    chunks = [data[i:i + 45] for i in range(0, len(data), 45)] or [b""]
    out = []
    for i, c in enumerate(chunks):
        kind = 0x04 if i == len(chunks) - 1 else 0x02
        p = tuple_(DATA, c) + tuple_(CAD, MY_ID) + tuple_(CAC, bytes([kind, first_seq + i]))
        out.append(frame(p, seq=10 + i))
    return out


write("fuzz_recv", "plain", bytes([DUP, 0]) + dgram(frame(tuple_(GPS, b"abc"))) * 2
      + dgram(frame(tuple_(GPS, b"abc"), seq=2)))
write("fuzz_recv", "request", bytes([AUTOACK | ANSWER, 0])
      + dgram(frame(request, seq=1)) + dgram(frame(request, seq=2))
      + dgram(frame(tuple_(CAD, OTHER_ID) + tuple_(CAC, b"\x00\x01"))))
write("fuzz_recv", "transfer", bytes([FRAG | ANSWER, 0])
      + b"".join(dgram(f) for f in parts(bytes(range(100)))))
write("fuzz_recv", "repeat", bytes([FRAG | ANSWER | RECV_ALL, 0])
      + b"".join(dgram(f) for f in parts(bytes(range(60)))[:1] * 2)
      + b"".join(dgram(f) for f in parts(bytes(range(60)))[1:]))
acks = b"".join(dgram(frame(tuple_(ACM) + tuple_(CAC, bytes([0x03, s])) + tuple_(CAD, MY_ID),
                            seq=s)) for s in range(3))
acks += dgram(frame(tuple_(ACM) + tuple_(CAC, b"\x05\x03") + tuple_(CAD, MY_ID), seq=3))
write("fuzz_recv", "sending", bytes([FRAG | ANSWER | SEND, 150]) + acks)
write("fuzz_recv", "crc", bytes([AUTOACK | ANSWER | ONE, 0])
      + dgram(frame(request, crc=False), CRC_CTL) + dgram(bytes(400), 1 | CRC_CTL))

# Tunnel framing: decoder choice, then the stream / noise and datagrams.
def datagrams(*ds):
    return b"".join(struct.pack("<H", len(d)) + d for d in ds)


write("fuzz_tunnel_frame", "clean", b"\x01" + struct.pack("<H", 0)
      + datagrams(b"abc", b"\x00\xc0\xdb", b""))
write("fuzz_tunnel_frame", "noise", b"\x02" + struct.pack("<H", 7) + b"\x00A\x00B\xc0zz"
      + datagrams(b"hello"))
write("fuzz_tunnel_frame", "restart", b"\x03" + b"\x00\x41\x00\x42\xc0\x00\xdb\x41\xc0")
write("fuzz_tunnel_frame", "long", b"\x00" + struct.pack("<H", 3) + b"\x00xy"
      + datagrams(bytes([0xC0]) * 300))
