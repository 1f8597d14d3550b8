# SPDX-License-Identifier: MIT
"""The binding on the network (inside the test's private namespace): frames
on the wire, waiting receives, acknowledged calls to jorvanel_simnode, file
transfers with progress, and receiving through asyncio."""
from __future__ import annotations

import asyncio
import socket as pysocket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import jorvanel

from conftest import both_interfaces, single_interface

PORT = 47511
NODE = "1.1.1.1.0.0.0.7"


def raw_listener(port: int) -> pysocket.socket:
    s = pysocket.socket(pysocket.AF_INET, pysocket.SOCK_DGRAM)
    s.setsockopt(pysocket.SOL_SOCKET, pysocket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.settimeout(5)
    return s


@pytest.fixture
def pair():
    """Two sockets on one port of a one-interface namespace."""
    single_interface()
    with jorvanel.Socket(PORT, id="0.0.0.1") as out, jorvanel.Socket(PORT, id="0.0.0.2") as inp:
        assert inp.recv(0) is None  # bound before anything is sent
        yield out, inp


def test_frame_on_the_wire_is_to_frame(pair):
    out, _ = pair
    with raw_listener(PORT) as raw:
        p = jorvanel.Packet([("tmp", b"\x15\x05")])
        assert out.send(p) == 1
        datagram = raw.recv(512)
    # The send stamped the socket's ID and sequence number into p.
    assert datagram == p.to_frame()
    assert p.src == "1.1.1.1.0.0.0.1"
    assert jorvanel.Packet.from_frame(datagram).tuples == [("tmp", b"\x15\x05")]


def test_recv_waits_passes_over_others_and_iterates(pair):
    out, inp = pair
    started = time.monotonic()
    assert inp.recv(timeout=0.1) is None
    assert time.monotonic() - started >= 0.1
    elsewhere = jorvanel.Packet([("abc", b"\x01")])
    out.send_addressed(elsewhere, "0.0.0.9")
    for n in range(3):
        out.send_addressed(jorvanel.Packet([("num", bytes([n]))]), "0.0.0.2")
    got = [p.find("num") for p in inp.packets(timeout=0.5)]
    assert got == [b"\x00", b"\x01", b"\x02"]


def test_options_as_keywords():
    with jorvanel.Socket(PORT, id="1.2.3.4.5.6.7.8", autoack=True, dupfilter=True,
                         retries=3, retry_timeout=0.05) as s:
        assert s.id == "1.2.3.4.5.6.7.8"
        assert (s.autoack, s.dupfilter, s.fragmentation, s.blocking) == (True, True, False, False)
        assert (s.retries, s.retry_timeout) == (3, 0.05)
        assert s.port == PORT
    assert s.closed
    with pytest.raises(jorvanel.JorvanelError):
        s.send(jorvanel.Packet([("tmp", b"")]))
    with pytest.raises(jorvanel.JorvanelError):
        jorvanel.Socket(PORT, addr="198.51.100.1", broadcast="not an address")


@pytest.fixture
def simnode(run_program):
    single_interface()
    node = run_program("jorvanel_simnode", "-i", NODE)
    assert node.wait_for("listening on port 5556"), node.output()
    with jorvanel.Socket(5556) as out, jorvanel.Socket(5555, dupfilter=True) as answers:
        answers.configure(id=out.id)
        yield node, out, answers


def test_acknowledged_call_to_simnode(simnode):
    node, out, answers = simnode
    call = jorvanel.Packet([("tmp", b"\x15\x05")])
    assert out.send_acked(call, NODE, answers) == 1
    assert call.find("CAD") == jorvanel.node_id_bytes(NODE)
    reply = answers.recv(timeout=5)
    assert reply is not None and reply.src == NODE
    assert [t for t, _ in reply.tuples] == ["tmp", "hum", "cnt"]
    assert node.wait_for("addressed, acknowledged, replied"), node.output()


def test_unanswered_call_raises_no_answer(simnode):
    _, out, answers = simnode
    out.configure(retries=3, retry_timeout=0.05)
    with pytest.raises(jorvanel.NoAnswer) as e:
        out.send_acked(jorvanel.Packet([("tmp", b"\x01")]), "0.0.0.99", answers)
    assert e.value.errno == 71 and str(e.value) == "Socket.send_acked: Protocol error"


# The receiving node: another process of the namespace, bound to
# 198.51.100.2, that writes the data of the first packet it gets to a file.
RECEIVER = """
import sys, jorvanel
with jorvanel.Socket(%d, addr="198.51.100.2", broadcast="198.51.100.255",
                     destination="198.51.100.1", id="0.0.0.2", fragmentation=True) as b:
    b.recv(0)
    print("ready", flush=True)
    p = b.recv(timeout=30, answers=b)
    if p is not None:
        open(sys.argv[1], "wb").write(p.tuples[0][1])
""" % PORT


def test_file_transfer_with_progress(tmp_dir):
    data = bytes((i * 31 + i // 251) & 0xFF for i in range(1000))
    path = tmp_dir / "data.bin"
    path.write_bytes(data)
    got = tmp_dir / "got.bin"
    both_interfaces()
    receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, str(got)], stdout=subprocess.PIPE,
                                text=True)
    try:
        assert receiver.stdout.readline() == "ready\n"
        with jorvanel.Socket(PORT, addr="198.51.100.1", broadcast="198.51.100.255",
                             destination="198.51.100.2", id="0.0.0.1", retries=20,
                             retry_timeout=0.1) as a:
            steps = []
            sent = a.send_file(path, "0.0.0.2", "fil", progress=lambda d, t: steps.append((d, t)),
                               timeout=30)
            assert sent == len(data)
            assert receiver.wait(30) == 0
            assert got.read_bytes() == data
            assert steps[0][0] < len(data) and steps[-1] == (len(data), len(data))
            assert all(total == len(data) for _, total in steps)
            assert [d for d, _ in steps] == sorted(d for d, _ in steps)
            assert len(steps) > 2
            # The finished send was released: another to the same node may
            # start, and a second one while it runs is refused.
            t = a.start_buffer(b"x" * 100, "0.0.0.2")
            assert t.status == jorvanel.FRAG_ACTIVE and t.progress == (0, 100)
            with pytest.raises(jorvanel.Busy):
                a.start_buffer(b"y", "0.0.0.2")
            t.close()
            with pytest.raises(jorvanel.JorvanelError):
                t.status
    finally:
        if receiver.poll() is None:
            receiver.kill()
        receiver.wait()
        receiver.stdout.close()


def test_asyncio_receive_without_threads():
    single_interface()

    async def main():
        with jorvanel.Socket(PORT, id="0.0.0.1") as out, \
                jorvanel.AsyncSocket(PORT, id="0.0.0.2") as inp:
            assert await inp.recv(timeout=0) is None
            assert await inp.recv(timeout=0.05) is None

            async def sender():
                for n in range(3):
                    await asyncio.sleep(0.02)
                    out.send_addressed(jorvanel.Packet([("num", bytes([n]))]), "0.0.0.2")

            task = asyncio.create_task(sender())
            got = []
            async for p in inp:
                got.append(p.find("num"))
                if len(got) == 3:
                    break
            await task
            assert threading.active_count() == 1
            return got

    assert asyncio.run(asyncio.wait_for(main(), 10)) == [b"\x00", b"\x01", b"\x02"]


def test_readme_hello_device_runs(run_program, capsys):
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    block = readme.split("## Hello device", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    assert len(block.strip().splitlines()) == 5
    node = run_program("jorvanel_simnode", "-i", "1.1.1.1.198.51.100.2")
    assert node.wait_for("listening on port 5556"), node.output()
    exec(compile(block, "README.md", "exec"), {})
    assert "1.1.1.1.198.51.100.2 [('tmp'," in capsys.readouterr().out
    assert node.wait_for("acknowledged, replied")
