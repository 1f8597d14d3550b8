# SPDX-License-Identifier: MIT
"""Sockets of the library: sending, receiving, acknowledged calls and
fragmented transfers; an asyncio form that waits through the event loop."""
from __future__ import annotations

import asyncio
import ctypes
import errno as _errno
import os
import select
import socket as _pysocket
import sys
import time
from typing import AsyncIterator, Callable, Iterator, Optional, Tuple, Union

from . import _lib
from ._lib import lib
from .errors import JorvanelError, NoAnswer, TransferAborted, raise_last
from .packet import NodeId, Packet, node_id_bytes, node_id_text, type_code

# A receive that returns nothing with one of these has merely passed over a
# datagram: a repeat, one for another node, a broken one, a transfer part.
_NOTHING_YET = (_errno.EAGAIN, _errno.EWOULDBLOCK, _errno.EILSEQ, _errno.EPROTO, _errno.EINTR)

ProgressCallback = Callable[[int, int], None]
"""Called as ``progress(done, total)`` with bytes acknowledged and length."""


class Transfer:
    """A fragmented send, named by its send ticket. It advances while its
    answer socket is received on; ``close()`` (or the object going)
    releases it, stopping it if it still runs."""

    __slots__ = ("_ticket",)

    def __init__(self, ticket: int) -> None:
        self._ticket = ticket

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Releases the send."""
        ticket = getattr(self, "_ticket", -1)
        if ticket >= 0:
            self._ticket = -1
            lib.j_socket_delete_send_context(ticket)

    @property
    def ticket(self) -> int:
        """The send ticket."""
        return self._ticket

    @property
    def status(self) -> int:
        """FRAG_ACTIVE (0), FRAG_FINISHED (1) or FRAG_ABORTED (2)."""
        s = lib.j_socket_get_send_status(self._ticket)
        if s < 0:
            raise_last("Transfer.status")
        return s

    @property
    def done(self) -> bool:
        """Whether the send has ended (finished or aborted)."""
        return self.status != _lib.FRAG_ACTIVE

    @property
    def progress(self) -> Tuple[int, int]:
        """``(done, total)``: bytes acknowledged and the transfer's length."""
        done = ctypes.c_uint64()
        total = ctypes.c_uint64()
        if lib.j_socket_get_send_progress(self._ticket, ctypes.byref(done), ctypes.byref(total)) < 0:
            raise_last("Transfer.progress")
        return done.value, total.value

    @property
    def resent(self) -> int:
        """Parts sent again so far."""
        n = lib.j_socket_get_send_resent(self._ticket)
        if n < 0:
            raise_last("Transfer.resent")
        return n


def receive_progress(node: NodeId) -> Optional[Tuple[int, int]]:
    """``(received, total)`` of the transfer this process receives from a
    node (total 0 until the last part is in), or None when there is none."""
    done = ctypes.c_uint64()
    total = ctypes.c_uint64()
    if lib.j_socket_get_recv_progress(node_id_bytes(node), ctypes.byref(done),
                                      ctypes.byref(total)) == 0:
        return done.value, total.value
    if ctypes.get_errno() == _errno.EADDRNOTAVAIL:
        return None
    raise_last("receive_progress")
    return None  # not reached


def _ipv4(text: str) -> int:
    try:
        return int.from_bytes(_pysocket.inet_aton(text), sys.byteorder)
    except OSError:
        raise JorvanelError(_errno.EINVAL, f"address {text!r}") from None


class Socket:
    """A library socket: one UDP socket with the node ID, location,
    destinations and options the library applies to packets.

    ``Socket(5556)`` broadcasts on every interface; ``Socket(5556,
    addr="198.51.100.1", broadcast="198.51.100.255")`` uses one. Options come
    as keyword arguments (see :meth:`configure`). The socket is
    non-blocking: :meth:`recv` waits as long as its time-out says. It closes
    when leaving a ``with`` block, on :meth:`close` or when it goes.

    ``answers`` names the socket through which acknowledgements and transfer
    answers go out while receiving, and on which acknowledgements arrive for
    :meth:`send_acked` and transfers; the methods take it as an argument too.
    """

    def __init__(self, port: int, addr: Optional[str] = None, broadcast: Optional[str] = None,
                 **options) -> None:
        self._fd = -1
        self.answers: Optional[Socket] = None
        if (addr is None) != (broadcast is None):
            raise JorvanelError(_errno.EINVAL, "addr and broadcast go together")
        local = _ipv4(addr) if addr is not None else 0
        bcast = _ipv4(broadcast) if broadcast is not None else 0
        if not 1 <= port <= 65535:
            raise JorvanelError(_errno.EINVAL, f"port {port}")
        fd = lib.j_socket_open(local, bcast, port)
        if fd < 0:
            raise_last("Socket.open")
        self._fd = fd
        try:
            self._option(_lib.SOCKET_BLOCKING, False)
            self.configure(**options)
        except BaseException:
            self.close()
            raise

    @classmethod
    def open(cls, port: int, addr: Optional[str] = None, broadcast: Optional[str] = None,
             **options) -> "Socket":
        """The same as the constructor."""
        return cls(port, addr, broadcast, **options)

    def configure(self, *, id: Optional[NodeId] = None, location: Optional[bytes] = None,
                  destination: Optional[str] = None, autoack: Optional[bool] = None,
                  dupfilter: Optional[bool] = None, fragmentation: Optional[bool] = None,
                  recv_all: Optional[bool] = None, blocking: Optional[bool] = None,
                  retries: Optional[int] = None, retry_timeout: Optional[float] = None,
                  answers: Optional["Socket"] = None) -> "Socket":
        """Sets options; those not given stay as they are.

        id: the node ID stamped into sent packets (text or 8 bytes);
        location: 44 bytes; destination: one IPv4 address to send to instead
        of broadcasting; autoack: answer acknowledged requests; dupfilter:
        drop repeats; fragmentation: serve transfers; recv_all: deliver
        packets for other nodes too; blocking: blocking descriptor;
        retries / retry_timeout (seconds): tries and wait of acknowledged
        sends; answers: the default answer socket.
        """
        fd = self.fileno()
        if id is not None and lib.j_socket_set_id(fd, node_id_bytes(id)) < 0:
            raise_last("Socket id")
        if location is not None:
            if len(location) != _lib.PKT_LOCATION_LEN:
                raise JorvanelError(_errno.EINVAL, "location must be 44 bytes")
            if lib.j_socket_set_loc(fd, bytes(location)) < 0:
                raise_last("Socket location")
        if destination is not None and lib.j_socket_set_ipdest_str(fd, destination.encode()) < 0:
            raise_last(f"Socket destination {destination!r}")
        for flag, value in ((_lib.SOCKET_AUTOACK, autoack), (_lib.SOCKET_DUPFILTER, dupfilter),
                            (_lib.SOCKET_FRAGMENTATION, fragmentation),
                            (_lib.SOCKET_RECV_ALL, recv_all), (_lib.SOCKET_BLOCKING, blocking)):
            if value is not None:
                self._option(flag, value)
        if retries is not None or retry_timeout is not None:
            n = retries if retries is not None else lib.j_socket_get_retry(fd)
            ms = (round(retry_timeout * 1000) if retry_timeout is not None
                  else lib.j_socket_get_timeout(fd))
            if not 1 <= n <= 255 or ms < 0 or lib.j_socket_set_retry(fd, n, ms) < 0:
                raise JorvanelError(_errno.EINVAL, "Socket retries")
        if answers is not None:
            self.answers = answers
        return self

    def _option(self, flag: int, on: bool) -> None:
        if lib.j_socket_set_option(self.fileno(), flag, int(bool(on))) < 0:
            raise_last("Socket option")

    def _get(self, flag: int) -> bool:
        r = lib.j_socket_get_option(self.fileno(), flag)
        if r < 0:
            raise_last("Socket option")
        return r != 0

    # -- settings as properties -------------------------------------------------

    @property
    def id(self) -> str:
        """The node ID as dotted text."""
        raw = lib.j_socket_get_id(self.fileno())
        if not raw:
            raise_last("Socket id")
        return node_id_text(ctypes.string_at(raw, _lib.PKT_ID_LEN))

    @property
    def port(self) -> int:
        """The UDP port."""
        return int(lib.j_socket_get_port(self.fileno()))

    @property
    def retries(self) -> int:
        """Tries of an acknowledged send."""
        return int(lib.j_socket_get_retry(self.fileno()))

    @property
    def retry_timeout(self) -> float:
        """Wait per try, in seconds."""
        return lib.j_socket_get_timeout(self.fileno()) / 1000.0

    autoack = property(lambda self: self._get(_lib.SOCKET_AUTOACK),
                       doc="Whether acknowledged requests are answered.")
    dupfilter = property(lambda self: self._get(_lib.SOCKET_DUPFILTER),
                         doc="Whether repeats are dropped.")
    fragmentation = property(lambda self: self._get(_lib.SOCKET_FRAGMENTATION),
                             doc="Whether transfers are served.")
    recv_all = property(lambda self: self._get(_lib.SOCKET_RECV_ALL),
                        doc="Whether packets for other nodes are delivered.")
    blocking = property(lambda self: self._get(_lib.SOCKET_BLOCKING),
                        doc="Whether the descriptor blocks.")

    # -- life -----------------------------------------------------------------

    def fileno(self) -> int:
        """The descriptor (for select, selectors and event loops)."""
        if self._fd < 0:
            raise JorvanelError(_errno.EBADF, "socket is closed")
        return self._fd

    @property
    def closed(self) -> bool:
        """Whether the socket has been closed."""
        return self._fd < 0

    def close(self) -> None:
        """Closes the socket (nothing when closed)."""
        fd = getattr(self, "_fd", -1)
        if fd >= 0:
            self._fd = -1
            lib.j_socket_close(fd)

    def __del__(self) -> None:
        self.close()

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<Socket closed>" if self.closed else f"<Socket fd={self._fd} port={self.port}>"

    def _answers(self, answers: Optional["Socket"]) -> int:
        s = answers if answers is not None else self.answers
        return s.fileno() if s is not None else 0

    # -- sending --------------------------------------------------------------

    def send(self, packet: Packet) -> int:
        """Sends the packet to every destination (it gets the socket's
        version, location, ID and next sequence number where it has none of
        its own). Returns the number of datagrams sent."""
        n = lib.j_socket_send(self.fileno(), packet._handle())
        if n < 0:
            raise_last("Socket.send")
        return n

    def send_addressed(self, packet: Packet, to: NodeId) -> int:
        """Sends the packet addressed to one node (a CAD tuple is added)."""
        n = lib.j_socket_send_addressed(self.fileno(), packet._handle(), node_id_bytes(to))
        if n < 0:
            raise_last("Socket.send_addressed")
        return n

    def send_acked(self, packet: Packet, to: NodeId, answers: Optional["Socket"] = None) -> int:
        """Sends the packet to one node and waits for its acknowledgement on
        the answer socket (which should carry this socket's ID), trying
        ``retries`` times ``retry_timeout`` each. CAD and CAC tuples are
        added to the packet; packets arriving on the answer socket meanwhile
        are consumed. Raises NoAnswer when no acknowledgement came."""
        fd_in = self._answers(answers)
        if fd_in == 0:
            raise JorvanelError(_errno.EINVAL, "Socket.send_acked needs an answer socket")
        n = lib.j_socket_send_acked(self.fileno(), fd_in, packet._handle(), node_id_bytes(to))
        if n < 0:
            code = _lib.last_errno()
            raise (NoAnswer if code == _errno.EPROTO else JorvanelError)(code, "Socket.send_acked")
        return n

    # -- receiving --------------------------------------------------------------

    def _recv_once(self, fd_out: int) -> Optional[Packet]:
        ctypes.set_errno(0)
        ptr = lib.j_socket_recv(self.fileno(), fd_out)
        if ptr:
            return Packet._adopt(ptr)
        code = ctypes.get_errno()
        if code not in _NOTHING_YET:
            raise_last("Socket.recv")
        return None

    def recv(self, timeout: Optional[float] = None,
             answers: Optional["Socket"] = None) -> Optional[Packet]:
        """Waits up to ``timeout`` seconds (None: no limit, 0: just look)
        for a packet and returns it, or None when none came. Repeats, broken
        datagrams and packets for other nodes are passed over while waiting;
        acknowledged requests are answered (autoack) and transfers served
        (fragmentation) through the answer socket."""
        fd = self.fileno()
        fd_out = self._answers(answers)
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        # The library binds the socket on its first wait; nothing arrives at
        # an unbound one.
        if lib.j_socket_select(fd, 0) < 0:
            raise_last("Socket.recv")
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic()) * 1000
            if poller.poll(wait):
                p = self._recv_once(fd_out)
                if p is not None:
                    return p
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def packets(self, timeout: Optional[float] = None,
                answers: Optional["Socket"] = None) -> Iterator[Packet]:
        """The packets received, until none comes for ``timeout`` seconds
        (None: without end)."""
        while True:
            p = self.recv(timeout, answers)
            if p is None:
                return
            yield p

    def __iter__(self) -> Iterator[Packet]:
        """Every packet received, without end (see :meth:`packets`)."""
        return self.packets()

    # -- transfers --------------------------------------------------------------

    def start_buffer(self, data: bytes, to: NodeId, type_text: str = "dat",
                     answers: Optional["Socket"] = None) -> Transfer:
        """Starts sending bytes to one node as a fragmented transfer and
        returns it at once; keep receiving on the answer socket meanwhile.
        Raises Busy while a transfer with that node runs."""
        data = bytes(data)
        fd_in = self._answers(answers) or self.fileno()
        t = lib.j_socket_send_buffer(self.fileno(), fd_in, data, len(data), node_id_bytes(to),
                                     type_code(type_text))
        if t < 0:
            raise_last("Socket.send_buffer")
        return Transfer(t)

    def start_file(self, path: Union[str, os.PathLike], to: NodeId, type_text: str = "dat",
                   answers: Optional["Socket"] = None) -> Transfer:
        """Starts sending a file's content (read whole at once) as
        :meth:`start_buffer` does."""
        fd_in = self._answers(answers) or self.fileno()
        t = lib.j_socket_send_file(self.fileno(), fd_in, os.fsencode(path), node_id_bytes(to),
                                   type_code(type_text))
        if t < 0:
            raise_last(f"Socket.send_file {os.fspath(path)!r}")
        return Transfer(t)

    def _run(self, transfer: Transfer, answers: Optional["Socket"],
             progress: Optional[ProgressCallback], timeout: Optional[float]) -> int:
        """Receives on the answer socket until the transfer ends; reports
        progress as it changes. Packets that arrive meanwhile are dropped."""
        inbound = answers if answers is not None else (self.answers or self)
        deadline = None if timeout is None else time.monotonic() + timeout
        last = None
        try:
            while True:
                inbound.recv(0.01, answers=inbound)
                now = transfer.progress
                if progress is not None and now != last:
                    progress(*now)
                last = now
                status = transfer.status
                if status == _lib.FRAG_FINISHED:
                    return now[1]
                if status == _lib.FRAG_ABORTED:
                    raise TransferAborted(_errno.ETIMEDOUT, "transfer")
                if deadline is not None and time.monotonic() >= deadline:
                    raise TransferAborted(_errno.ETIMEDOUT, "transfer")
        finally:
            transfer.close()

    def send_buffer(self, data: bytes, to: NodeId, type_text: str = "dat",
                    answers: Optional["Socket"] = None,
                    progress: Optional[ProgressCallback] = None,
                    timeout: Optional[float] = None) -> int:
        """Sends bytes to one node as a fragmented transfer and returns when
        all are acknowledged (the number of bytes), calling
        ``progress(done, total)`` as acknowledgements come. Raises
        TransferAborted when the node stops answering (or after
        ``timeout`` seconds)."""
        t = self.start_buffer(data, to, type_text, answers)
        return self._run(t, answers, progress, timeout)

    def send_file(self, path: Union[str, os.PathLike], to: NodeId, type_text: str = "dat",
                  answers: Optional["Socket"] = None,
                  progress: Optional[ProgressCallback] = None,
                  timeout: Optional[float] = None) -> int:
        """Sends a file's content as :meth:`send_buffer` does."""
        t = self.start_file(path, to, type_text, answers)
        return self._run(t, answers, progress, timeout)


class AsyncSocket(Socket):
    """A Socket whose receives wait through the running asyncio event loop
    (``loop.add_reader`` on the descriptor, no threads):
    ``await sock.recv()`` and ``async for p in sock``."""

    async def recv(self, timeout: Optional[float] = None,  # type: ignore[override]
                   answers: Optional[Socket] = None) -> Optional[Packet]:
        """Waits for a packet without blocking the loop; None after
        ``timeout`` seconds without one (None: no limit)."""
        fd = self.fileno()
        fd_out = self._answers(answers)
        p = self._recv_once(fd_out)
        if p is not None:
            return p
        loop = asyncio.get_running_loop()
        future: asyncio.Future = loop.create_future()

        def readable() -> None:
            if future.done():
                return
            try:
                got = self._recv_once(fd_out)
            except JorvanelError as e:
                future.set_exception(e)
                return
            if got is not None:
                future.set_result(got)

        loop.add_reader(fd, readable)
        try:
            return await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            return None
        finally:
            loop.remove_reader(fd)

    def __aiter__(self) -> AsyncIterator[Packet]:
        return self._aiter()

    async def _aiter(self) -> AsyncIterator[Packet]:
        while True:
            p = await self.recv()
            if p is not None:
                yield p
