# SPDX-License-Identifier: MIT
"""Stores: packets kept through a back-end plug-in, queried by time range
and filter."""
from __future__ import annotations

import ctypes
import datetime as _dt
import errno as _errno
import time
from typing import Iterator, Optional, Tuple, Union

from ._lib import lib, clear_errno
from .errors import JorvanelError, raise_last
from .filter import Filter
from .packet import Packet

Time = Union[_dt.datetime, float, int]
"""A time: an aware or naive (taken as UTC) datetime, or seconds since the
epoch."""


def _seconds(t: Time) -> int:
    if isinstance(t, _dt.datetime):
        if t.tzinfo is None:
            t = t.replace(tzinfo=_dt.timezone.utc)
        return int(t.timestamp())
    return int(t)


class Store:
    """A store opened by a database id, its back-end plug-in loaded at open
    and unloaded at close: ``"sqlite:///path/file.db"`` (durable),
    ``"csv:///path/file.csv"`` (written on close, no queries),
    ``"dummy://any"`` (in memory)."""

    def __init__(self, db_id: str) -> None:
        self._db: Optional[int] = None
        self._queries = 0
        self._closed = False
        clear_errno()
        db = lib.j_db_open(db_id.encode())
        if not db:
            raise_last(f"Store.open {db_id!r}")
        self._db = db

    @classmethod
    def open(cls, db_id: str) -> "Store":
        """The same as the constructor."""
        return cls(db_id)

    def _handle(self) -> int:
        if self._closed or not self._db:
            raise JorvanelError(_errno.EBADF, "store is closed")
        return self._db

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return self._closed

    def close(self) -> None:
        """Closes the store. Queries still being read go on to their end;
        the back-end is closed after the last of them."""
        self._closed = True
        if self._queries == 0:
            db, self._db = self._db, None
            if db:
                lib.j_db_close(db)

    def __del__(self) -> None:
        if getattr(self, "_db", None):
            self.close()

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def add(self, packet: Packet, when: Optional[Time] = None) -> None:
        """Stores a copy of the packet under a time (now when not given;
        whole seconds are kept)."""
        t = _seconds(when) if when is not None else int(time.time())
        clear_errno()
        if lib.j_db_add(self._handle(), packet._handle(), t) < 0:
            raise_last("Store.add")

    def query(self, start: Time, stop: Time,
              filter: Optional[Filter] = None) -> Iterator[Tuple[_dt.datetime, Packet]]:
        """The packets stored between two times (the SQLite store: start <
        time < stop, in the order added) that match the filter, as
        ``(time, packet)`` with the time an aware UTC datetime. The query
        runs while the iterator is read and ends with it."""
        db = self._handle()
        chain = filter.copy() if filter is not None else None
        clear_errno()
        if chain is not None:
            q = lib.j_db_query_filtered(db, chain.key, _seconds(start), _seconds(stop))
        else:
            q = lib.j_db_query(db, _seconds(start), _seconds(stop))
        if not q:
            raise_last("Store.query")
        return self._results(q, chain)

    def _results(self, q: int, chain: Optional[Filter]) -> Iterator[Tuple[_dt.datetime, Packet]]:
        # The store stays open and the chain alive until the query is
        # finalized, also when the iterator is dropped half-read.
        self._queries += 1
        try:
            stamp = ctypes.c_long()
            while True:
                ptr = lib.j_db_fetch(q, ctypes.byref(stamp))
                if not ptr:
                    return
                when = _dt.datetime.fromtimestamp(stamp.value, _dt.timezone.utc)
                yield when, Packet._adopt(ptr)
        finally:
            lib.j_db_finalize(q)
            del chain
            self._queries -= 1
            if self._closed and self._queries == 0:
                self.close()
