// SPDX-License-Identifier: MIT
// Bulk sends of the socket unit: a buffer or a whole file goes to one node as
// a fragmented transfer named by a send ticket, whose state can be asked for
// and which is released by its ticket.
#include <sys/stat.h>
#include <unistd.h>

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

// Both sockets open (-EINVAL) and the sending one non-blocking (-EBADF).
int check_sockets(int fd_out, int fd_in, j_socket*& out, j_socket*& in) {
    out = _socket_lookup(fd_out, 0);
    in = _socket_lookup(fd_in, 0);
    if (out == nullptr || in == nullptr)
        return -EINVAL;
    if ((out->socket_flags & SOCKET_BLOCKING) != 0)
        return -EBADF;
    return 0;
}

// Switches both sockets to serve transfers, draws a ticket and starts the
// transfer: 0 with the ticket, or the engine's -errno.
int start(j_socket* out, j_socket* in, const uint8_t* data, uint32_t len, const uint8_t* sendto,
          const uint8_t* acl_type, int& ticket) {
    _socket_set_option(in, SOCKET_FRAGMENTATION, 1);
    _socket_set_option(out, SOCKET_FRAGMENTATION, 1);
    // Bound before the first part goes out, so that its answer is not lost
    // to a socket that nothing listens on yet. One that cannot be bound
    // fails its first receive, which the caller sees.
    static_cast<void>(_socket_bind_once(in));
    _next_ticket();
    ticket = next_sendticket;
    return _frag_begin_send(out->fd, sendto, data, len, acl_type, ticket);
}

// Reads the whole stream into a new buffer. The size of a regular file is
// only a first guess: pipes and devices, which have none, are read to their
// end as well. 0, or -ENOMEM, -EFBIG (more than a transfer can carry) or the
// read's -errno.
int read_all(int fd, Buffer& buf, std::size_t& len) {
    len = 0;
    std::size_t room = FILE_READ_STEP;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        room = static_cast<std::size_t>(st.st_size) + 1;
    buf.reset(static_cast<uint8_t*>(std::malloc(room)));
    if (!buf)
        return -ENOMEM;
    for (;;) {
        if (len == room) {
            if (room > MAX_TRANSFER_LEN)
                return -EFBIG;
            const std::size_t bigger =
                room + (room / 2 > FILE_READ_STEP ? room / 2 : FILE_READ_STEP);
            auto* grown = static_cast<uint8_t*>(std::realloc(buf.get(), bigger));
            if (grown == nullptr)
                return -ENOMEM;
            static_cast<void>(buf.release());
            buf.reset(grown);
            room = bigger;
        }
        const ssize_t got = ::read(fd, buf.get() + len, room - len);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (got == 0)
            break;
        len += static_cast<std::size_t>(got);
    }
    if (len > MAX_TRANSFER_LEN)
        return -EFBIG;
    return 0;
}

int fail(int code) {
    errno = -code;
    return -1;
}

} // namespace

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API int j_socket_send_buffer(int fd_out, int fd_in, const uint8_t* buf, uint32_t len,
                                      const uint8_t* sendto, const uint8_t* acl_type) {
    j_socket* out = nullptr;
    j_socket* in = nullptr;
    if (const int rc = check_sockets(fd_out, fd_in, out, in); rc < 0)
        return fail(rc);
    if ((buf == nullptr && len != 0) || sendto == nullptr || acl_type == nullptr)
        return fail(-EINVAL);
    int ticket = 0;
    const int rc = start(out, in, buf, len, sendto, acl_type, ticket);
    return rc < 0 ? fail(rc) : ticket;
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
    if (const int rc = check_sockets(fd_out, fd_in, out, in); rc < 0)
        return fail(rc);
    if (filename == nullptr || sendto == nullptr || acl_type == nullptr)
        return fail(-EINVAL);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename, "rb"));
    if (!file)
        return fail(-EINVAL);
    Buffer data;
    std::size_t len = 0;
    const int read = read_all(fileno(file.get()), data, len);
    file.reset();
    if (read < 0)
        return fail(read);
    // The engine keeps its own copy; ours is released on return.
    int ticket = 0;
    const int rc = start(out, in, data.get(), static_cast<uint32_t>(len), sendto, acl_type, ticket);
    return rc < 0 ? fail(rc) : ticket;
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
    j_frag* f = _frag_find_ticket(sendticket);
    if (f == nullptr) {
        errno = EINVAL;
        return -1;
    }
    _frag_release(f);
    return 1;
}

} // extern "C"
