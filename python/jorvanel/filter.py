# SPDX-License-Identifier: MIT
"""Filter chains: conditions on source node ID, location and tuple types."""
from __future__ import annotations

import ctypes
import sys
from typing import Optional

from . import _lib
from ._lib import lib
from .errors import JorvanelError, raise_last
from .packet import NodeId, Packet, node_id_bytes, type_code

_CONCAT = _lib.FILTER_CONCAT_AND | _lib.FILTER_CONCAT_OR
_FIELD_MASK = 0xFF
_UNITS = {_lib.FILTER_LOC: 44, _lib.FILTER_ID: 8, _lib.FILTER_ACL: 2, _lib.FILTER_POS: 3}


class Filter:
    """A filter chain: alternatives (OR) of runs of conditions (AND).

    ``a & b``, ``a | b`` and ``~a`` make new chains and leave their operands
    as they are (the library's merges consume a chain, so copies are merged).
    An empty chain matches every packet.
    """

    __slots__ = ("_key",)

    def __init__(self) -> None:
        key = lib.j_filter_create(None)
        if key < 0:
            raise_last("Filter")
        self._key: int = key

    def __del__(self) -> None:
        key = getattr(self, "_key", 0)
        if key > 0:
            self._key = 0
            lib.j_filter_destroy(key)

    @property
    def key(self) -> int:
        """The chain's key for the C interface (still owned here)."""
        return self._key

    # -- building -------------------------------------------------------------

    @classmethod
    def from_text(cls, text: str) -> "Filter":
        """A chain from conditions in the keyword text form, separated by
        ';': each ``"KEYWORDS:argument"``, for example ``"ACL AND:tmp"`` or
        ``"ID AND NOT WILDCARD:1.1.1.1.*"``. Keywords: ID, LOC or ACL; AND or
        OR; optionally NOT and WILDCARD; all capitals or all small letters.
        Raises JorvanelError (EINVAL) for text that is no condition."""
        f = cls()
        for condition in text.split(";"):
            if condition.strip():
                f.add_text(condition)
        return f

    def add_text(self, condition: str) -> "Filter":
        """Appends one ``"KEYWORDS:argument"`` condition."""
        keywords, colon, argument = condition.strip().partition(":")
        if not colon:
            raise JorvanelError(22, f"filter {condition.strip()!r}")
        if lib.j_filter_add_str(self._key, keywords.strip().encode(), argument.strip().encode()) < 0:
            raise_last(f"filter {condition.strip()!r}")
        return self

    def _add(self, type_: int, arg) -> "Filter":
        if lib.j_filter_add(self._key, type_, arg) < 0:
            raise_last("Filter.add")
        return self

    @classmethod
    def _single(cls, field: int, value: bytes) -> "Filter":
        return cls()._add(field | _lib.FILTER_CONCAT_AND, value)

    @classmethod
    def by_id(cls, node: NodeId) -> "Filter":
        """Packets from one node."""
        return cls._single(_lib.FILTER_ID, node_id_bytes(node))

    @classmethod
    def by_type(cls, type_text: str) -> "Filter":
        """Packets with a tuple of a type."""
        return cls._single(_lib.FILTER_ACL, type_code(type_text))

    @classmethod
    def by_position(cls, position: int, type_text: str) -> "Filter":
        """Packets whose tuple at a position (from 0) has a type."""
        return cls._single(_lib.FILTER_POS, bytes([position]) + type_code(type_text))

    @classmethod
    def by_location(cls, location: bytes) -> "Filter":
        """Packets from one 44-byte location."""
        if len(location) != _lib.PKT_LOCATION_LEN:
            raise JorvanelError(22, f"location of {len(location)} bytes")
        return cls._single(_lib.FILTER_LOC, bytes(location))

    # -- use ------------------------------------------------------------------

    def matches(self, packet: Packet) -> bool:
        """Whether the packet matches the chain."""
        r = lib.j_filter_apply(self._key, packet._handle())
        if r < 0:
            raise_last("Filter.matches")
        return r == 1

    def __contains__(self, packet: Packet) -> bool:
        return self.matches(packet)

    def describe(self) -> None:
        """Prints the chain to standard output as the library does."""
        sys.stdout.flush()
        lib.j_describe_filter(self._key)
        _lib.flush_c_stdout()

    # -- copies and combinations ------------------------------------------------

    def _elements(self):
        head = lib.j_filter_arg(self._key)
        if not head:
            return
        e = _lib.FilterChain.from_address(head).tqh_first
        while e:
            element = _lib.FilterElement.from_address(e)
            yield element
            e = element.link.tqe_next

    def _append(self, e: _lib.FilterElement, concat: int, negate: bool) -> None:
        """Appends a copy of another chain's element: full plain values as
        bytes, wildcards and plain prefixes as the dotted text they were
        read from, which gives back the same element."""
        was_not = bool(e.type & _lib.FILTER_NOT)
        type_ = (e.type & ~_CONCAT & ~_lib.FILTER_NOT) | concat
        if was_not != negate:
            type_ |= _lib.FILTER_NOT
        wildcard = bool(e.type & _lib.FILTER_WILDCARD)
        if not wildcard and e.data_len == _UNITS.get(e.type & _FIELD_MASK):
            self._add(type_, ctypes.string_at(e.data, e.data_len))
            return
        if wildcard:
            parts = []
            for i in range(e.data_len):
                v = e.data[i]
                parts.append("*" if v == _lib.FILTER_WC_REST else "?" if v == _lib.FILTER_WC_ANY
                             else str(v & 0xFF))
        else:
            parts = [str(b) for b in ctypes.string_at(e.data, e.data_len)]
        self._add(type_ | _lib.FILTER_WILDCARD, ".".join(parts).encode())

    def copy(self) -> "Filter":
        """A copy of the chain under a new key."""
        f = Filter()
        for e in self._elements():
            f._append(e, e.type & _CONCAT, False)
        return f

    def __copy__(self) -> "Filter":
        return self.copy()

    def __deepcopy__(self, memo) -> "Filter":
        return self.copy()

    def _merge(self, other: "Filter", concat: int) -> None:
        """Merges other into this chain; the library consumes other."""
        if lib.j_filter_add(self._key, _lib.FILTER_FCHAIN | concat, lib.j_filter_arg(other._key)) < 0:
            raise_last("Filter merge")
        other._key = 0

    def empty(self) -> bool:
        """Whether the chain has no condition (it matches every packet)."""
        return next(self._elements(), None) is None

    def __and__(self, other: "Filter") -> "Filter":
        left = self.copy()
        left._merge(other.copy(), _lib.FILTER_CONCAT_AND)
        return left

    def __or__(self, other: "Filter") -> "Filter":
        # An empty chain matches everything, and so does anything OR it.
        if self.empty() or other.empty():
            return Filter()
        left = self.copy()
        left._merge(other.copy(), _lib.FILTER_CONCAT_OR)
        return left

    def __invert__(self) -> "Filter":
        # NOT (A1 OR A2 ...) = NOT A1 AND NOT A2 ..., and NOT (a AND b ...) =
        # NOT a OR NOT b ...: one chain of negated alternatives per group.
        result = Filter()
        elements = list(self._elements())
        if not elements:
            # Nothing matches: a condition and its negation together.
            return result._add(_lib.FILTER_ACL | _lib.FILTER_CONCAT_AND, b"\0\0")._add(
                _lib.FILTER_ACL | _lib.FILTER_CONCAT_AND | _lib.FILTER_NOT, b"\0\0")
        group: Optional[Filter] = None
        for e in elements:
            if group is None or e.type & _lib.FILTER_CONCAT_OR:
                if group is not None:
                    result._merge(group, _lib.FILTER_CONCAT_AND)
                group = Filter()
                group._append(e, _lib.FILTER_CONCAT_AND, True)
            else:
                group._append(e, _lib.FILTER_CONCAT_OR, True)
        assert group is not None
        result._merge(group, _lib.FILTER_CONCAT_AND)
        return result

    def __repr__(self) -> str:
        return f"<Filter key={self._key}>"
