# SPDX-License-Identifier: MIT
"""Packets received and dropped by the hundred thousand leave neither Python
objects nor C heap behind: every packet the library returns is freed once,
when its Python object goes."""
from __future__ import annotations

import ctypes
import gc
import sys
import tracemalloc

import jorvanel

from conftest import single_interface

PORT = 47611
ROUNDS = 100_000


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def c_heap_in_use() -> int:
    """Bytes the C allocator has handed out (glibc's mallinfo2; 0 where the
    allocator does not count them, as under AddressSanitizer)."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return 0
    libc.mallinfo2.restype = _Mallinfo2
    return libc.mallinfo2().uordblks


def churn(out: jorvanel.Socket, inp: jorvanel.Socket, n: int) -> None:
    """n packets sent, received, and dropped; every hundredth also copied and
    parsed back from its frame."""
    for i in range(n):
        data = i.to_bytes(4, "big")
        out.send_addressed(jorvanel.Packet([("cnt", data)]), "0.0.0.2")
        r = inp.recv(5)
        assert r is not None
        if i % 100 == 0:
            assert jorvanel.Packet.from_frame(r.to_frame()).copy().find("cnt") == data


def test_no_leak_over_100000_packets():
    single_interface()
    with jorvanel.Socket(PORT, id="0.0.0.1") as out, jorvanel.Socket(PORT, id="0.0.0.2") as inp:
        assert inp.recv(0) is None
        churn(out, inp, 2000)  # warm up: caches, the allocators' pools
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        c_before = c_heap_in_use()
        churn(out, inp, ROUNDS)
        gc.collect()
        blocks_growth = sys.getallocatedblocks() - blocks_before
        c_growth = c_heap_in_use() - c_before

        # tracemalloc slows every allocation down: it watches a tenth as many.
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        churn(out, inp, ROUNDS // 10)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        tracemalloc.stop()
    # A packet lost on either side holds well over 100 bytes: 100 000 of them
    # would be megabytes, and 10 000 a megabyte.
    assert blocks_growth < 1000, blocks_growth
    assert c_growth < 64 * 1024, c_growth
    assert traced_growth < 64 * 1024, traced_growth
