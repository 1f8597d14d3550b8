# SPDX-License-Identifier: MIT
"""Shared fixtures of the binding's tests. The tests open sockets, so they
refuse to run outside a private network namespace made by
tests/netns/run-in-netns.sh (as the C++ tests do)."""
from __future__ import annotations

import ipaddress
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator, List

import pytest

TEST_NET = ipaddress.ip_network("198.51.100.0/24")


def private_network_problem() -> str:
    """Empty inside a private namespace: JORVANEL_PRIVATE_NETNS set and every
    IPv4 address on loopback or the test network; otherwise what is wrong."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        return f"cannot list the network interfaces ({e})"
    for line in out.splitlines():
        fields = line.split()
        name, addr = fields[1], ipaddress.ip_interface(fields[3]).ip
        if not addr.is_loopback and addr not in TEST_NET:
            return f"interface {name} has an address outside {TEST_NET}"
    if not os.environ.get("JORVANEL_PRIVATE_NETNS"):
        return "JORVANEL_PRIVATE_NETNS is not set (not started by run-in-netns.sh)"
    return ""


def pytest_sessionstart(session: pytest.Session) -> None:
    problem = private_network_problem()
    if problem:
        pytest.exit("REFUSING TO OPEN SOCKETS: not inside a private network namespace "
                    f"({problem}). Run the tests through tests/netns/run-in-netns.sh.",
                    returncode=97)


def build_dir() -> Path:
    """The build tree (JORVANEL_BUILD_DIR), for the programs the tests run."""
    d = os.environ.get("JORVANEL_BUILD_DIR")
    if not d:
        pytest.skip("JORVANEL_BUILD_DIR is not set: the tests need a build tree")
    return Path(d)


def program(name: str) -> str:
    path = build_dir() / "bin" / name
    if not path.exists():
        pytest.skip(f"{path} has not been built")
    return str(path)


@pytest.fixture
def tmp_dir() -> Iterator[Path]:
    d = Path(tempfile.mkdtemp(prefix="jorvanel_py_"))
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def single_interface() -> None:
    """Leaves only va with an address, so that every broadcast arrives once."""
    subprocess.run(["ip", "addr", "flush", "dev", "vb"], check=True)


def both_interfaces() -> None:
    """Gives vb its address back (after single_interface)."""
    subprocess.run(["ip", "addr", "replace", "198.51.100.2/24", "broadcast", "198.51.100.255",
                    "dev", "vb"], check=True)


class Program:
    """A program run for a test: killed and reaped at the end, also on
    failure; its output collected in a file."""

    def __init__(self, argv: List[str], out: Path) -> None:
        self.out_path = out
        self._out = open(out, "w")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def output(self) -> str:
        self._out.flush()
        return self.out_path.read_text()

    def wait_for(self, text: str, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.02)
        return False

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


@pytest.fixture
def run_program(tmp_dir: Path):
    started: List[Program] = []

    def start(name: str, *args: str) -> Program:
        p = Program([program(name), *args], tmp_dir / f"{name}.{len(started)}.out")
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
