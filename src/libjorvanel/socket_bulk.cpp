// SPDX-License-Identifier: MIT
// Bulk sends of the socket unit: a buffer or a whole file goes to one node as
// a fragmented transfer named by a send ticket, whose state can be asked for
// and which is released by its ticket.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libjorvanel/frag.h>
#include <libjorvanel/util.h>

#include "_frag.h"
#include "_obstack.h"
#include "_socket.h"

namespace jorvanel {

namespace {

// Reading a file whose size cannot be found by seeking grows the buffer in
// steps of at least this many bytes.
constexpr std::size_t FILE_READ_STEP = 4096;
// The transfer length is a 32-bit count.
constexpr std::size_t MAX_TRANSFER_LEN = UINT32_MAX;
// Ticket values that j_socket_get_send_status returns as they are.
constexpr int STATUS_PASSTHROUGH_LOW = -1;
constexpr int STATUS_PASSTHROUGH_HIGH = 1;

using Buffer = MallocPtr<uint8_t>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Both sockets open (EINVAL) and the sending one non-blocking (EBADF).
int check_sockets(int fd_out, int fd_in, j_socket*& out, j_socket*& in) {
    out = _get_socket(fd_out);
    in = _get_socket(fd_in);
    if (out == nullptr || in == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if ((out->socket_flags & SOCKET_BLOCKING) != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// Switches both sockets to serve transfers, draws a ticket and starts the
// transfer; the engine's result.
int start(j_socket* out, j_socket* in, const uint8_t* data, uint32_t len, const uint8_t* sendto,
          const uint8_t* acl_type) {
    _socket_set_option(in, SOCKET_FRAGMENTATION, 1);
    _socket_set_option(out, SOCKET_FRAGMENTATION, 1);
    // Bound before the first part goes out, so that its answer is not lost
    // to a socket that nothing listens on yet. One that cannot be bound
    // fails its first receive, which the caller sees.
    static_cast<void>(_socket_bind_once(in));
    _next_ticket();
    return j_frag_init_send(out->fd, sendto, data, len, acl_type, next_sendticket);
}

// Reads the whole stream into a new buffer. The size found by seeking is only
// a first guess: pipes and devices, which cannot seek, are read to their end
// as well. Null with ENOMEM, EFBIG (more than a transfer can carry) or the
// read's errno.
Buffer read_all(std::FILE* f, std::size_t& len) {
    len = 0;
    std::size_t room = FILE_READ_STEP;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        if (end > 0)
            room = static_cast<std::size_t>(end) + 1;
        std::fseek(f, 0, SEEK_SET);
    }
    std::clearerr(f);
    Buffer buf(static_cast<uint8_t*>(std::malloc(room)));
    if (!buf) {
        errno = ENOMEM;
        return nullptr;
    }
    for (;;) {
        if (len == room) {
            if (room > MAX_TRANSFER_LEN) {
                errno = EFBIG;
                return nullptr;
            }
            const std::size_t bigger =
                room + (room / 2 > FILE_READ_STEP ? room / 2 : FILE_READ_STEP);
            auto* grown = static_cast<uint8_t*>(std::realloc(buf.get(), bigger));
            if (grown == nullptr) {
                errno = ENOMEM;
                return nullptr;
            }
            static_cast<void>(buf.release());
            buf.reset(grown);
            room = bigger;
        }
        const std::size_t got = std::fread(buf.get() + len, 1, room - len, f);
        len += got;
        if (got == 0 || len < room) {
            if (std::ferror(f) != 0) {
                if (errno == 0)
                    errno = EIO;
                return nullptr;
            }
            if (std::feof(f) != 0)
                break;
        }
    }
    if (len > MAX_TRANSFER_LEN) {
        errno = EFBIG;
        return nullptr;
    }
    return buf;
}

} // namespace

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API int j_socket_send_buffer(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                      const uint8_t* sendto, const uint8_t* acl_type) {
    j_socket* out = nullptr;
    j_socket* in = nullptr;
    if (check_sockets(fd_out, fd_in, out, in) < 0)
        return -1;
    if ((buf == nullptr && len != 0) || sendto == nullptr || acl_type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return start(out, in, buf, len, sendto, acl_type);
}

JORVANEL_API int j_socket_send_buffer_str(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                          const char* sendto, const char* acl_type) {
    uint8_t id[PKT_ID_LEN] = {};
    if (sendto == nullptr || j_util_decode_dot(id, sendto, PKT_ID_LEN) != PKT_ID_LEN) {
        errno = EILSEQ;
        return -1;
    }
    if (acl_type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint8_t type[2] = {};
    j_util_str2acl(acl_type, type);
    return j_socket_send_buffer(fd_out, fd_in, buf, len, id, type);
}

JORVANEL_API int j_socket_send_file(int fd_out, int fd_in, const char* filename,
                                    const uint8_t* sendto, const uint8_t* acl_type) {
    j_socket* out = nullptr;
    j_socket* in = nullptr;
    if (check_sockets(fd_out, fd_in, out, in) < 0)
        return -1;
    if (filename == nullptr || sendto == nullptr || acl_type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename, "rb"));
    if (!file) {
        errno = EINVAL;
        return -1;
    }
    std::size_t len = 0;
    Buffer data = read_all(file.get(), len);
    if (!data) {
        const int err = errno;
        file.reset();
        errno = err;
        return -1;
    }
    file.reset();
    // The engine keeps its own copy; ours is released on return.
    return start(out, in, data.get(), static_cast<uint32_t>(len), sendto, acl_type);
}

JORVANEL_API int j_socket_get_send_status(int sendticket) {
    if (sendticket >= STATUS_PASSTHROUGH_LOW && sendticket <= STATUS_PASSTHROUGH_HIGH)
        return sendticket;
    const j_frag* f = _frag_find_ticket(sendticket);
    if (f == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return f->state & FRAG_STATEFLAG;
}

JORVANEL_API int j_socket_get_send_progress(int sendticket, uint64_t* done, uint64_t* total) {
    const j_frag* f = _frag_find_ticket(sendticket);
    if (f == nullptr || done == nullptr || total == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *done = f->current_position;
    *total = f->length;
    return 0;
}

JORVANEL_API int j_socket_get_send_resent(int sendticket) {
    const j_frag* f = _frag_find_ticket(sendticket);
    if (f == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t resent = _transfer(f).resent;
    return resent > INT32_MAX ? INT32_MAX : static_cast<int>(resent);
}

JORVANEL_API int j_socket_get_recv_progress(const uint8_t* partner_id, uint64_t* done,
                                            uint64_t* total) {
    if (partner_id == nullptr || done == nullptr || total == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const j_frag* f = _frag_find(partner_id);
    // A given-up transfer receives nothing more: it is no longer one.
    if (f == nullptr || (f->state & FRAG_ROLEFLAG) != FRAG_RECEIVER ||
        (f->state & FRAG_STATEFLAG) == FRAG_ABORTED) {
        // A transfer handed over a moment ago is remembered with its length.
        const int64_t length = _frag_completed_length(partner_id, _frag_io().now());
        if (length < 0) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        *done = static_cast<uint64_t>(length);
        *total = static_cast<uint64_t>(length);
        return 0;
    }
    *done = f->current_position;
    // The wire announces no length: it is known once the last part is in.
    *total = (f->state & FRAG_STATEFLAG) == FRAG_FINISHED ? f->length : 0;
    return 0;
}

JORVANEL_API int j_socket_delete_send_context(int sendticket) {
    j_frag* f = nullptr;
    TAILQ_FOREACH(f, &j_allfrags, entries) {
        if (f->sendticket == sendticket)
            break;
    }
    if (f == nullptr) {
        errno = EINVAL;
        return -1;
    }
    _frag_release(f);
    return 1;
}

} // extern "C"
