# SPDX-License-Identifier: MIT
"""The exceptions of the binding: every library failure raises JorvanelError
(or a subclass) carrying the errno value and the library's own text."""
from __future__ import annotations

import errno as _errno
from typing import Optional

from . import _lib


class JorvanelError(OSError):
    """A failed library operation.

    ``errno`` holds the code (a system errno value, or the library's own
    from 224 up) and ``strerror`` the library's text for it (as
    ``j_util_strerr`` gives it); ``str()`` reads ``"<operation>: <text>"``.
    """

    def __init__(self, code: int, operation: str = "") -> None:
        text = _lib.strerror(code)
        super().__init__(code, text)
        self.operation = operation

    def __str__(self) -> str:
        return f"{self.operation}: {self.strerror}" if self.operation else str(self.strerror)


class NoAnswer(JorvanelError):
    """An acknowledged send was not acknowledged (EPROTO after every try)."""


class Busy(JorvanelError):
    """The resource is in use (EBUSY), e.g. a transfer with that node runs."""


class NotFound(JorvanelError):
    """Nothing of that name: no such chain (ENOENT), no transfer with that
    node (EADDRNOTAVAIL), no tuple of that type (the library's 228)."""


class TransferAborted(JorvanelError):
    """A fragmented send was given up: the partner stopped answering."""


_BY_CODE = {
    _errno.EBUSY: Busy,
    _errno.ENOENT: NotFound,
    _errno.EADDRNOTAVAIL: NotFound,
    _lib.ERR_TUPLE_NOT_FOUND: NotFound,
}


def error_for(code: int, operation: str, cls: Optional[type] = None) -> JorvanelError:
    """The exception for a code: cls when given, else the subclass for the
    code, else JorvanelError."""
    return (cls or _BY_CODE.get(code, JorvanelError))(code, operation)


def raise_last(operation: str, cls: Optional[type] = None) -> None:
    """Raises the exception for the errno of the last library call."""
    raise error_for(_lib.last_errno(), operation, cls)
