# SPDX-License-Identifier: MIT
"""Packets: typed tuples, header fields and the wire frame."""
from __future__ import annotations

import ctypes
import re
import sys
from typing import Iterable, List, Optional, Tuple, Union

from . import _lib
from ._lib import lib
from .errors import JorvanelError, raise_last

NodeId = Union[str, bytes]
"""A node ID: dotted text (eight numbers, or four for 1.1.1.1.a.b.c.d) or
its eight bytes."""

_DOTTED = re.compile(r"^\d{1,3}(\.\d{1,3})*$")


def node_id_bytes(node: NodeId) -> bytes:
    """The eight bytes of a node ID given as text or bytes.

    Raises JorvanelError (EINVAL) for anything that is no node ID.
    """
    if isinstance(node, (bytes, bytearray)):
        if len(node) != _lib.PKT_ID_LEN:
            raise JorvanelError(22, f"node ID of {len(node)} bytes")
        return bytes(node)
    if not isinstance(node, str) or not _DOTTED.match(node):
        raise JorvanelError(22, f"node ID {node!r}")
    raw = (ctypes.c_uint8 * _lib.PKT_ID_LEN)()
    n = lib.j_util_decode_dot(raw, node.encode(), _lib.PKT_ID_LEN)
    if n == _lib.PKT_ID_LEN:
        return bytes(raw)
    if n == 4:
        return bytes([1, 1, 1, 1]) + bytes(raw)[:4]
    raise JorvanelError(22, f"node ID {node!r}")


def node_id_text(raw: bytes) -> str:
    """The dotted text of eight ID bytes ("1.1.1.1.0.0.0.7")."""
    return ".".join(str(b) for b in raw)


def type_code(type_text: str) -> bytes:
    """The two packed bytes of a one- to three-character type text."""
    if not isinstance(type_text, str) or not 1 <= len(type_text) <= 3:
        raise JorvanelError(22, f"tuple type {type_text!r}")
    out = (ctypes.c_uint8 * 2)()
    lib.j_util_str2acl(type_text.encode("ascii", "replace"), out)
    return bytes(out)


def type_text(code: bytes) -> str:
    """The text of two packed type bytes (small letters)."""
    buf = _lib.char_array(4)
    lib.j_util_acl2str(code, buf)
    return buf.value.decode("ascii", "replace")


class Packet:
    """A packet: an ordered list of typed tuples and a header (version,
    44-byte location, 8-byte source ID, sequence number).

    The library's packet is owned by this object and freed when it goes
    (never twice). Values left unset are stamped by the sending socket.

    >>> p = Packet([("tmp", b"\\x15\\x05")])
    >>> p.tuples
    [('tmp', b'\\x15\\x05')]
    """

    __slots__ = ("_ptr",)

    def __init__(self, tuples: Iterable[Tuple[str, bytes]] = ()) -> None:
        ptr = lib.j_pkt_alloc()
        if not ptr:
            raise_last("Packet")
        self._ptr: Optional[int] = ptr
        for t, data in tuples:
            self.add(t, data)

    @classmethod
    def _adopt(cls, ptr: int) -> "Packet":
        """Takes ownership of a packet made by the library."""
        p = cls.__new__(cls)
        p._ptr = ptr
        return p

    def __del__(self) -> None:
        ptr = getattr(self, "_ptr", None)
        if ptr:
            self._ptr = None
            lib.j_pkt_free(ptr)

    def _handle(self) -> int:
        if not self._ptr:
            raise JorvanelError(22, "packet already given away")
        return self._ptr

    def release(self) -> int:
        """Gives up ownership: the address of the C packet, to be freed by
        the caller with ``j_pkt_free``. The object holds nothing afterwards."""
        ptr = self._handle()
        self._ptr = None
        return ptr

    def copy(self) -> "Packet":
        """A copy with all tuples."""
        ptr = lib.j_pkt_dup(self._handle())
        if not ptr:
            raise_last("Packet.copy")
        return Packet._adopt(ptr)

    # -- tuples -------------------------------------------------------------

    def add(self, type_text_: str, data: bytes = b"", may_frag: bool = False) -> "Packet":
        """Appends a tuple of a type ("tmp") with its data.

        A packet sent whole holds at most 64 payload bytes (3 per tuple plus
        the data); ``may_frag=True`` allows one large tuple that is sent as a
        fragmented transfer. Raises JorvanelError (EPROTO over the limit).
        """
        data = bytes(data)
        if lib.j_acl_add(self._handle(), type_code(type_text_), data, len(data), int(may_frag)) < 0:
            raise_last("Packet.add")
        return self

    @property
    def tuples(self) -> List[Tuple[str, bytes]]:
        """The tuples in order, as ``(type, data)``."""
        out = []
        ptr = self._handle()
        data = ctypes.POINTER(ctypes.c_uint8)()
        t = lib.j_acl_first(ptr)
        while t:
            n = lib.j_acl_get_data(t, ctypes.byref(data))
            code = ctypes.string_at(lib.j_acl_get_type(t), 2)
            out.append((type_text(code), ctypes.string_at(data, n) if n > 0 else b""))
            t = lib.j_acl_next(ptr, t)
        return out

    def find(self, type_text_: str) -> Optional[bytes]:
        """The data of the first tuple of a type, or None."""
        wanted = type_text(type_code(type_text_))
        for t, data in self.tuples:
            if t == wanted:
                return data
        return None

    # -- header -------------------------------------------------------------

    @property
    def src(self) -> str:
        """The source node ID as dotted text."""
        return node_id_text(ctypes.string_at(lib.j_pkt_get_srcid(self._handle()), _lib.PKT_ID_LEN))

    @src.setter
    def src(self, node: NodeId) -> None:
        lib.j_pkt_set_srcid(self._handle(), node_id_bytes(node))

    @property
    def seq(self) -> int:
        """The sequence number (setting it applies to the next send only)."""
        return int(lib.j_pkt_get_seq(self._handle()))

    @seq.setter
    def seq(self, value: int) -> None:
        lib.j_pkt_set_seq(self._handle(), value & 0xFF)

    @property
    def location(self) -> bytes:
        """The 44-byte location."""
        loc = lib.j_pkt_get_location(self._handle())
        return ctypes.string_at(loc, _lib.PKT_LOCATION_LEN)

    @location.setter
    def location(self, value: bytes) -> None:
        if len(value) != _lib.PKT_LOCATION_LEN:
            raise JorvanelError(22, f"location of {len(value)} bytes")
        lib.j_pkt_set_location(self._handle(), bytes(value))

    @property
    def wkt(self) -> str:
        """The location as a WKT point ("POINT(x y)")."""
        buf = _lib.char_array(255)
        if not lib.j_util_location2WKT(self.location, buf, 255):
            raise_last("Packet.wkt")
        return buf.value.decode("ascii", "replace")

    @property
    def wants_ack(self) -> bool:
        """Whether the packet asks for an acknowledgement."""
        return lib.j_pkt_get_ack(self._handle()) > 0

    # -- wire form ----------------------------------------------------------

    def to_frame(self) -> bytes:
        """The wire frame as a socket sends it: version, location, source
        ID, sequence number, tuples and CRC (unset header values are zero).
        Raises JorvanelError (EINVAL) for a packet without tuples."""
        ptr = self._handle()
        size = ctypes.c_size_t(lib.j_pkt_get_payload_length(ptr))
        total = _lib.PKT_HEADER_LEN + size.value + _lib.PKT_CRC_LEN
        buf = _lib.char_array(total)
        payload = ctypes.addressof(buf) + _lib.PKT_HEADER_LEN
        if not lib.j_pkt_get_payload(ptr, payload, ctypes.byref(size)):
            raise_last("Packet.to_frame")
        header = bytes([_lib.PKT_VERSION]) + self.location
        header += ctypes.string_at(lib.j_pkt_get_srcid(ptr), _lib.PKT_ID_LEN) + bytes([self.seq])
        ctypes.memmove(buf, header, len(header))
        lib.j_util_crc16_append(buf, total)
        return buf.raw

    @classmethod
    def from_frame(cls, frame: bytes) -> "Packet":
        """Parses a whole received frame (CRC checked). Raises JorvanelError
        (EINVAL) for a short, damaged or malformed frame."""
        p = cls()
        frame = bytes(frame)
        if lib.j_pkt_parse(p._handle(), frame, len(frame)) < 0:
            raise_last("Packet.from_frame")
        return p

    def describe(self) -> None:
        """Prints the packet to standard output as the library does."""
        sys.stdout.flush()
        lib.j_describe_pkt(self._handle())
        _lib.flush_c_stdout()

    def __repr__(self) -> str:
        if not self._ptr:
            return "<Packet (given away)>"
        return f"<Packet src={self.src} seq={self.seq} tuples={self.tuples!r}>"
