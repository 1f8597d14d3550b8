# SPDX-License-Identifier: MIT
"""Loading of libjorvanel and the prototypes of the C operations used here.

The library is found as a C program finds it (``libjorvanel.so.0`` through
the dynamic loader's search), or at the path in the environment variable
``JORVANEL_LIBRARY`` when that is set.
"""
from __future__ import annotations

import ctypes
import os
from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_size_t,
    c_ssize_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

LIBRARY_NAME = "libjorvanel.so.0"

# Constants of the public headers.
ERR_BASE = 224
ERR_TUPLE_NOT_FOUND = ERR_BASE + 4
PKT_ID_LEN = 8
PKT_LOCATION_LEN = 44
PKT_HEADER_LEN = 54
PKT_CRC_LEN = 2
PKT_VERSION = 2
PKT_MAX_PAYLOAD = 64
SOCKET_AUTOACK = 0x02
SOCKET_RECV_ALL = 0x04
SOCKET_FRAGMENTATION = 0x08
SOCKET_BLOCKING = 0x20
SOCKET_DUPFILTER = 0x40
FRAG_ACTIVE = 0
FRAG_FINISHED = 1
FRAG_ABORTED = 2
FILTER_LOC = 0x1
FILTER_ID = 0x2
FILTER_ACL = 0x4
FILTER_POS = 0x8
FILTER_FCHAIN = 0x10
FILTER_CONCAT_AND = 0x100
FILTER_CONCAT_OR = 0x200
FILTER_WILDCARD = 0x400
FILTER_NOT = 0x800000
FILTER_WC_ANY = 0x1100
FILTER_WC_REST = 0x1200


class _TailqEntry(Structure):
    _fields_ = [("tqe_next", c_void_p), ("tqe_prev", c_void_p)]


class FilterElement(Structure):
    """``j_filter``: one condition of a chain (read to copy chains)."""

    _fields_ = [
        ("type", c_int32),
        ("data_len", c_uint32),
        ("link", _TailqEntry),
        ("data", POINTER(c_uint16)),
    ]


class FilterChain(Structure):
    """``j_fchain``: the head of a chain's list of conditions."""

    _fields_ = [
        ("key", c_int32),
        ("name", c_char_p),
        ("tqh_first", c_void_p),
        ("tqh_last", c_void_p),
        ("link", _TailqEntry),
    ]


def _load() -> ctypes.CDLL:
    path = os.environ.get("JORVANEL_LIBRARY") or LIBRARY_NAME
    try:
        return ctypes.CDLL(path, use_errno=True)
    except OSError as e:
        raise ImportError(
            f"jorvanel: cannot load {path} ({e}); install libjorvanel or set JORVANEL_LIBRARY"
        ) from e


lib = _load()

_u8p = POINTER(c_uint8)
_PROTOTYPES = {
    # packets and tuples
    "j_pkt_alloc": (c_void_p, []),
    "j_pkt_free": (c_int, [c_void_p]),
    "j_pkt_dup": (c_void_p, [c_void_p]),
    "j_pkt_get_srcid": (_u8p, [c_void_p]),
    "j_pkt_get_location": (_u8p, [c_void_p]),
    "j_pkt_get_seq": (c_uint8, [c_void_p]),
    "j_pkt_get_ack": (c_int, [c_void_p]),
    "j_pkt_get_payload_length": (c_size_t, [c_void_p]),
    "j_pkt_set_srcid": (c_int, [c_void_p, c_char_p]),
    "j_pkt_set_location": (c_int, [c_void_p, c_char_p]),
    "j_pkt_set_seq": (c_int, [c_void_p, c_uint8]),
    "j_pkt_get_payload": (c_void_p, [c_void_p, c_void_p, POINTER(c_size_t)]),
    "j_pkt_parse": (c_int, [c_void_p, c_char_p, c_size_t]),
    "j_describe_pkt": (None, [c_void_p]),
    "j_acl_add": (c_int, [c_void_p, c_char_p, c_char_p, c_size_t, c_int]),
    "j_acl_first": (c_void_p, [c_void_p]),
    "j_acl_next": (c_void_p, [c_void_p, c_void_p]),
    "j_acl_get_data": (c_ssize_t, [c_void_p, POINTER(_u8p)]),
    "j_acl_get_type": (_u8p, [c_void_p]),
    # utilities
    "j_util_strerr": (c_char_p, [c_int]),
    "j_util_decode_dot": (c_int, [c_void_p, c_char_p, c_int]),
    "j_util_str2acl": (_u8p, [c_char_p, c_void_p]),
    "j_util_acl2str": (c_char_p, [c_char_p, c_void_p]),
    "j_util_location2WKT": (c_char_p, [c_char_p, c_void_p, c_size_t]),
    "j_util_crc16_append": (c_int, [c_void_p, c_size_t]),
    # sockets and transfers
    "j_socket_open": (c_int, [c_uint32, c_uint32, c_int]),
    "j_socket_close": (c_int, [c_int]),
    "j_socket_set_id": (c_int, [c_int, c_char_p]),
    "j_socket_get_id": (_u8p, [c_int]),
    "j_socket_set_loc": (c_int, [c_int, c_char_p]),
    "j_socket_set_ipdest_str": (c_int, [c_int, c_char_p]),
    "j_socket_set_option": (c_int, [c_int, c_int, c_int]),
    "j_socket_get_option": (c_int, [c_int, c_int]),
    "j_socket_set_retry": (c_int, [c_int, c_uint8, c_uint32]),
    "j_socket_get_retry": (c_int, [c_int]),
    "j_socket_get_timeout": (c_uint32, [c_int]),
    "j_socket_get_port": (c_uint16, [c_int]),
    "j_socket_send": (c_int, [c_int, c_void_p]),
    "j_socket_send_addressed": (c_int, [c_int, c_void_p, c_char_p]),
    "j_socket_send_acked": (c_int, [c_int, c_int, c_void_p, c_char_p]),
    "j_socket_recv": (c_void_p, [c_int, c_int]),
    "j_socket_select": (c_int, [c_int, c_uint16]),
    "j_socket_send_buffer": (c_int, [c_int, c_int, c_char_p, c_uint32, c_char_p, c_char_p]),
    "j_socket_send_file": (c_int, [c_int, c_int, c_char_p, c_char_p, c_char_p]),
    "j_socket_get_send_status": (c_int, [c_int]),
    "j_socket_get_send_progress": (c_int, [c_int, POINTER(c_uint64), POINTER(c_uint64)]),
    "j_socket_get_send_resent": (c_int, [c_int]),
    "j_socket_get_recv_progress": (c_int, [c_char_p, POINTER(c_uint64), POINTER(c_uint64)]),
    "j_socket_delete_send_context": (c_int, [c_int]),
    # filters
    "j_filter_create": (c_int, [c_char_p]),
    "j_filter_destroy": (c_int, [c_int]),
    "j_filter_arg": (c_void_p, [c_int]),
    "j_filter_add": (c_int, [c_int, c_int, c_void_p]),
    "j_filter_add_str": (c_int, [c_int, c_char_p, c_char_p]),
    "j_filter_apply": (c_int, [c_int, c_void_p]),
    "j_describe_filter": (None, [c_int]),
    # storage
    "j_db_open": (c_void_p, [c_char_p]),
    "j_db_close": (None, [c_void_p]),
    "j_db_add": (c_int, [c_void_p, c_void_p, ctypes.c_long]),
    "j_db_query": (c_void_p, [c_void_p, ctypes.c_long, ctypes.c_long]),
    "j_db_query_filtered": (c_void_p, [c_void_p, c_int, ctypes.c_long, ctypes.c_long]),
    "j_db_fetch": (c_void_p, [c_void_p, POINTER(ctypes.c_long)]),
    "j_db_finalize": (None, [c_void_p]),
}

for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _fn = getattr(lib, _name)
    _fn.restype = _restype
    _fn.argtypes = _argtypes

# The C library's standard output, flushed after the library prints, so that
# its text comes out in order with Python's.
_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [c_void_p]
_libc.fflush.restype = c_int


def flush_c_stdout() -> None:
    """Flushes every C stdio stream (after a j_describe_ call)."""
    _libc.fflush(None)


def clear_errno() -> None:
    """Sets errno to 0 before a call whose failure may not set it."""
    ctypes.set_errno(0)


def last_errno(fallback: int = 5) -> int:
    """The errno of the last call (EIO when a failed call left 0)."""
    code = ctypes.get_errno()
    return code if code != 0 else fallback


def strerror(code: int) -> str:
    """The library's text for an error code (j_util_strerr)."""
    text = lib.j_util_strerr(code)
    return text.decode("utf-8", "replace") if text else f"error {code}"


def char_array(n: int) -> ctypes.Array:
    """A zeroed buffer of n bytes."""
    return (c_char * n)()
