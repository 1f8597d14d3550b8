# SPDX-License-Identifier: MIT
"""Packets, errors, filters and stores of the binding, checked against the
C library itself (called directly through ctypes, or as a C program)."""
from __future__ import annotations

import ctypes
import errno
import subprocess

import pytest

import jorvanel
from jorvanel._lib import lib

from conftest import program

LOCATION = bytes(range(1, 45))


def sample() -> jorvanel.Packet:
    p = jorvanel.Packet([("tmp", b"\x15\x05"), ("hum", b"\x28"), ("xyz", b"")])
    p.src = "1.2.3.4.5.6.7.8"
    p.seq = 42
    p.location = LOCATION
    return p


def test_packet_fields_agree_with_the_c_calls():
    p = sample()
    buf = ctypes.create_string_buffer(64)
    lib.j_pkt_get_srcid_str.restype = ctypes.c_char_p
    assert p.src == lib.j_pkt_get_srcid_str(ctypes.c_void_p(p._ptr), buf, 64).decode()
    assert p.seq == 42 and p.location == LOCATION
    assert p.tuples == [("tmp", b"\x15\x05"), ("hum", b"\x28"), ("xyz", b"")]
    assert p.find("HUM") == b"\x28" and p.find("cnt") is None
    assert p.wkt.startswith("POINT(")
    assert not p.wants_ack


def test_frame_round_trips_through_the_c_parser():
    p = sample()
    frame = p.to_frame()
    assert len(frame) == 56 + 3 + 2 + 3 + 1 + 3
    assert frame[0] == 2 and frame[1:45] == LOCATION and frame[53] == 42
    q = jorvanel.Packet.from_frame(frame)
    assert (q.src, q.seq, q.location, q.tuples) == (p.src, p.seq, p.location, p.tuples)
    assert q.to_frame() == frame
    assert q.copy().to_frame() == frame
    damaged = bytearray(frame)
    damaged[60] ^= 1
    with pytest.raises(jorvanel.JorvanelError) as e:
        jorvanel.Packet.from_frame(bytes(damaged))
    assert e.value.errno == errno.EINVAL


def _c_chain_matches(conditions, packets):
    key = lib.j_filter_create(None)
    for keywords, argument in conditions:
        assert lib.j_filter_add_str(key, keywords.encode(), argument.encode()) == key
    out = [lib.j_filter_apply(key, p._ptr) == 1 for p in packets]
    lib.j_filter_destroy(key)
    return out


def probes():
    out = []
    for node in ("1.1.1.1.0.0.0.7", "1.1.1.1.0.0.0.8", "9.9.9.9.9.9.9.9"):
        for first, second in (("tmp", "hum"), ("hum", "tmp"), ("cnt", "cnt")):
            p = jorvanel.Packet([(first, b"\x01"), (second, b"\x02")])
            p.src = node
            out.append(p)
    return out


@pytest.mark.parametrize("text,conditions", [
    ("ACL AND:tmp", [("ACL AND", "tmp")]),
    ("acl and not:cnt", [("acl and not", "cnt")]),
    ("ID AND:1.1.1.1.0.0.0.7", [("ID AND", "1.1.1.1.0.0.0.7")]),
    ("ID AND WILDCARD:1.?.1.1.0.0.0.*", [("ID AND WILDCARD", "1.?.1.1.0.0.0.*")]),
    ("ID AND WILDCARD:1.1.1.1", [("ID AND WILDCARD", "1.1.1.1")]),
    (" ACL AND:tmp ; ID AND:1.1.1.1.0.0.0.8 ;ACL OR:cnt",
     [("ACL AND", "tmp"), ("ID AND", "1.1.1.1.0.0.0.8"), ("ACL OR", "cnt")]),
], ids=["type", "not_type", "id", "id_wildcards", "id_prefix", "and_or"])
def test_filters_from_text_match_what_the_c_chains_match(text, conditions):
    packets = probes()
    f = jorvanel.Filter.from_text(text)
    got = [f.matches(p) for p in packets]
    assert got == _c_chain_matches(conditions, packets)
    assert True in got and False in got
    assert [f.copy().matches(p) for p in packets] == got


def test_filter_operators_leave_their_operands_alone():
    packets = probes()
    chains = [jorvanel.Filter.by_type("tmp"),
              jorvanel.Filter.by_id("0.0.0.7") | jorvanel.Filter.from_text("ACL AND NOT:hum;ACL AND:cnt"),
              jorvanel.Filter.from_text("ID AND WILDCARD:1.1.1.1.*"),
              jorvanel.Filter.by_position(0, "hum"),
              jorvanel.Filter()]

    def of(f):
        return [f.matches(p) for p in packets]

    before = [of(f) for f in chains]
    for a, ma in zip(chains, before):
        assert of(~a) == [not m for m in ma]
        for b, mb in zip(chains, before):
            assert of(a & b) == [x and y for x, y in zip(ma, mb)]
            assert of(a | b) == [x or y for x, y in zip(ma, mb)]
            assert of(~(a | b)) == [not (x or y) for x, y in zip(ma, mb)]
    assert [of(f) for f in chains] == before


@pytest.mark.parametrize("call,cls,code,text", [
    (lambda: jorvanel.Packet.from_frame(b"\0" * 58), jorvanel.JorvanelError, errno.EINVAL,
     "Packet.from_frame: Invalid argument"),
    (lambda: jorvanel.Packet().add("big", bytes(70)), jorvanel.JorvanelError, errno.EPROTO,
     "Packet.add: Protocol error"),
    (lambda: jorvanel.Packet().to_frame(), jorvanel.JorvanelError, errno.EINVAL,
     "Packet.to_frame: Invalid argument"),
    (lambda: jorvanel.Filter.from_text("IP AND:1.2.3.4"), jorvanel.JorvanelError, errno.EINVAL,
     "filter 'IP AND:1.2.3.4': Invalid argument"),
    (lambda: jorvanel.Store("nosuch://x"), jorvanel.JorvanelError, errno.EINVAL,
     "Store.open 'nosuch://x': Invalid argument"),
    (lambda: jorvanel.receive_progress(b"\0" * 7), jorvanel.JorvanelError, errno.EINVAL,
     "node ID of 7 bytes: Invalid argument"),
    (lambda: jorvanel.Transfer(4711).status, jorvanel.JorvanelError, errno.EINVAL,
     "Transfer.status: Invalid argument"),
], ids=["short_frame", "over_limit", "empty_frame", "bad_keyword", "unknown_store",
        "short_id", "unknown_ticket"])
def test_errors_have_the_class_and_the_librarys_text(call, cls, code, text):
    with pytest.raises(jorvanel.JorvanelError) as e:
        call()
    assert type(e.value) is cls
    assert e.value.errno == code
    assert str(e.value) == text
    lib.j_util_strerr.restype = ctypes.c_char_p
    assert e.value.strerror == lib.j_util_strerr(code).decode()
    assert isinstance(e.value, OSError)


def test_library_codes_and_subclasses():
    own = jorvanel.JorvanelError(228, "find")
    assert own.strerror == "Tuple not found in packet."
    from jorvanel.errors import error_for
    assert type(error_for(228, "x")) is jorvanel.NotFound
    assert type(error_for(errno.EBUSY, "x")) is jorvanel.Busy
    assert type(error_for(errno.EADDRNOTAVAIL, "x")) is jorvanel.NotFound
    assert issubclass(jorvanel.NoAnswer, jorvanel.JorvanelError)


def test_store_written_from_python_read_from_c_and_back(tmp_dir):
    db_id = f"sqlite://{tmp_dir}/store.db"
    peer = program("store_peer")
    with jorvanel.Store.open(db_id) as store:
        store.add(sample(), 100)
        p = jorvanel.Packet([("cnt", b"\x00\x07")])
        p.src, p.seq = "0.0.0.8", 7
        store.add(p, 200)
    read = subprocess.run([peer, "read", db_id], capture_output=True, text=True, check=True)
    assert read.stdout.splitlines() == [
        "100 1.2.3.4.5.6.7.8 42 tmp:1505 hum:28 xyz:",
        "200 1.1.1.1.0.0.0.8 7 cnt:0007",
    ]
    subprocess.run([peer, "write", db_id], check=True)
    store = jorvanel.Store(db_id)
    got = [(int(t.timestamp()), p.src, p.seq, p.tuples) for t, p in store.query(0, 10_000)]
    assert got == [
        (100, "1.2.3.4.5.6.7.8", 42, sample().tuples),
        (200, "1.1.1.1.0.0.0.8", 7, [("cnt", b"\x00\x07")]),
        (500, "1.1.1.1.0.0.0.9", 1, [("cnt", b"\x00\x01")]),
        (600, "1.1.1.1.0.0.0.9", 2, [("hum", b"\x28")]),
    ]
    node9 = jorvanel.Filter.by_id("0.0.0.9")
    assert [p.seq for _, p in store.query(0, 10_000, filter=node9)] == [1, 2]
    # Times bound the query on both sides, exclusive.
    assert [p.seq for _, p in store.query(200, 600)] == [1]
    # A query half read keeps the store open past close() until it ends.
    rows = store.query(0, 10_000)
    next(rows)
    store.close()
    assert len(list(rows)) == 3
    with pytest.raises(jorvanel.JorvanelError):
        store.add(sample(), 1)
