# SPDX-License-Identifier: MIT
"""jorvanel: exchange small packets as UDP datagrams with remote jorvanel
devices, through libjorvanel (loaded with ctypes; no compiled extension).

>>> import jorvanel
>>> with jorvanel.Socket(5556) as out, jorvanel.Socket(5555) as answers:
...     answers.configure(id=out.id)
...     out.send_acked(jorvanel.Packet([("tmp", b"\\x15\\x05")]), "1.1.1.1.198.51.100.2", answers)

The library is found as a C program finds it (libjorvanel.so.0), or at the
path in the environment variable JORVANEL_LIBRARY.
"""
from ._lib import FRAG_ABORTED, FRAG_ACTIVE, FRAG_FINISHED
from .errors import Busy, JorvanelError, NoAnswer, NotFound, TransferAborted
from .filter import Filter
from .packet import NodeId, Packet, node_id_bytes, node_id_text
from .socket import AsyncSocket, Socket, Transfer, receive_progress
from .store import Store

__version__ = "0.1.0"

__all__ = [
    "AsyncSocket",
    "Busy",
    "FRAG_ABORTED",
    "FRAG_ACTIVE",
    "FRAG_FINISHED",
    "Filter",
    "JorvanelError",
    "NoAnswer",
    "NodeId",
    "NotFound",
    "Packet",
    "Socket",
    "Store",
    "Transfer",
    "TransferAborted",
    "node_id_bytes",
    "node_id_text",
    "receive_progress",
]
