// SPDX-License-Identifier: MIT
// Fragmentation engine: stop-and-wait transfers of data larger than one
// packet, in parts of at most FRAG_PART_SIZE bytes. The engine has no timer
// of its own; the receive path of the socket unit drives it (time-outs,
// acknowledgements, received parts) and the bulk sends start it.
#include "_frag.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_obstack.h"
#include "_socket.h"

namespace jorvanel {

j_fraglist j_allfrags = TAILQ_HEAD_INITIALIZER(j_allfrags);

namespace {

// First data byte of the CAC tuple of a fragment: a request (is_ack 0) of
// the fragment's CAC type. Receivers ignore is_ack when they check it.
constexpr uint8_t CAC_RAW_FRAGMENT = ACLACKData::make(false, CAC_TYPE_FRAGMENT).raw;
constexpr uint8_t CAC_RAW_LAST = ACLACKData::make(false, CAC_TYPE_LAST).raw;
constexpr size_t CAC_DATA_LEN = 2;
constexpr size_t PARTNER_ID_LEN = PKT_ID_LEN;

// A full fragment packet is exactly one packet's payload: data tuple, CAD and
// CAC, each with its three header bytes.
static_assert(ACL_HEADER_LEN + FRAG_PART_SIZE + ACL_HEADER_LEN + PARTNER_ID_LEN + ACL_HEADER_LEN +
                      CAC_DATA_LEN ==
                  PKT_MAX_PAYLOAD,
              "a fragment must fill one packet exactly");

uint32_t default_now() {
    return j_util_getmstime();
}

// Nothing goes out through a descriptor that is no longer one of our
// sockets: a transfer outlives the socket it was started on.
int default_send(int fd_out, j_packet* pkt) {
    if (_get_socket(fd_out) == nullptr) {
        errno = EBADF;
        return -1;
    }
    return j_socket_send(fd_out, pkt);
}

int default_ack(int fd_out, j_packet* pkt) {
    if (_get_socket(fd_out) == nullptr) {
        errno = EBADF;
        return -1;
    }
    return _send_ack(fd_out, pkt);
}

int default_retry_budget(int fd_out) {
    const j_socket* sock = _get_socket(fd_out);
    return sock != nullptr ? sock->ack_retry : -1;
}

FragIo io = {default_now, default_send, default_ack, default_retry_budget};

uint16_t state_of(const j_frag* frag) {
    return frag->state & FRAG_STATEFLAG;
}

bool is_receiver(const j_frag* frag) {
    return (frag->state & ~FRAG_STATEFLAG) != 0;
}

void set_state(j_frag* frag, uint16_t state) {
    frag->state = static_cast<uint16_t>((frag->state & ~FRAG_STATEFLAG) | state);
}

// ack_retry of the transfer's socket; a closed socket gives the default.
int retries_for(int fd_out) {
    const int budget = io.retry_budget(fd_out);
    return budget >= 0 ? budget : FRAG_DEFAULT_RETRIES;
}

j_frag* find(const uint8_t* partner_add) {
    j_frag* frag;
    TAILQ_FOREACH(frag, &j_allfrags, entries) {
        if (std::memcmp(frag->partner_address, partner_add, PARTNER_ID_LEN) == 0)
            return frag;
    }
    return nullptr;
}

// The exported operations report a missing transfer as EINVAL.
j_frag* lookup(const uint8_t* partner_add) {
    j_frag* frag = partner_add != nullptr ? find(partner_add) : nullptr;
    if (frag == nullptr)
        errno = EINVAL;
    return frag;
}

void release_data(j_frag* frag) {
    std::free(frag->frag_data);
    frag->frag_data = nullptr;
    _obstack_free(&frag->frag_obstack, nullptr);
}

// Releases a record that is in no list.
void release_record(j_frag* frag) {
    release_data(frag);
    std::free(frag);
}

void unlink_and_release(j_frag* frag) {
    TAILQ_REMOVE(&j_allfrags, frag, entries);
    release_record(frag);
}

// The packet carrying `size` bytes of the sender's data from
// current_position, with the given CAC type byte and the part's sequence.
// Null with ENOMEM when it cannot be built.
j_packet* build_fragment(const j_frag* frag, uint8_t size, uint8_t cac_raw) {
    j_packet* pkt = j_pkt_alloc();
    if (pkt == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const uint8_t* part = size != 0 ? frag->frag_data + frag->current_position : nullptr;
    const uint8_t cac[CAC_DATA_LEN] = {cac_raw, frag->sequence};
    if (j_acl_add(pkt, frag->acl_type, part, size, 0) != 0 ||
        j_acl_add(pkt, ACL_TYPE_CAD, frag->partner_address, PARTNER_ID_LEN, 0) != 0 ||
        j_acl_add(pkt, ACL_TYPE_CAC, cac, CAC_DATA_LEN, 0) != 0) {
        j_pkt_free(pkt);
        errno = ENOMEM;
        return nullptr;
    }
    return pkt;
}

uint8_t cac_for_remaining(uint32_t remaining) {
    return remaining <= FRAG_PART_SIZE ? CAC_RAW_LAST : CAC_RAW_FRAGMENT;
}

// Sends and releases the packet; the send's result.
int send_and_release(int fd_out, j_packet* pkt) {
    const int sent = io.send(fd_out, pkt);
    const int saved = errno;
    j_pkt_free(pkt);
    errno = saved;
    return sent;
}

} // namespace

FragIo _frag_default_io() {
    return FragIo{default_now, default_send, default_ack, default_retry_budget};
}

FragIo _frag_set_io(const FragIo& replacement) {
    const FragIo previous = io;
    io = replacement;
    return previous;
}

uint32_t _frag_resent(const j_frag* frag) {
    return reinterpret_cast<const Transfer*>(frag)->resent;
}

// A new record, in no list yet. Null when it cannot be allocated.
static j_frag* _frag_alloc(int fd_out, const uint8_t* partner_add, const uint8_t* acl_type,
                           uint16_t role) {
    auto* transfer = static_cast<Transfer*>(std::calloc(1, sizeof(Transfer)));
    if (transfer == nullptr)
        return nullptr;
    j_frag* frag = &transfer->rec;
    std::memcpy(frag->partner_address, partner_add, PARTNER_ID_LEN);
    std::memcpy(frag->acl_type, acl_type, sizeof frag->acl_type);
    frag->state = role;
    frag->fd_out = fd_out;
    frag->retries = retries_for(fd_out);
    frag->last_packet = io.now();
    _obstack_init(&frag->frag_obstack);
    return frag;
}

int _frag_append(j_frag* frag, j_packet* pkt) {
    if (frag == nullptr || pkt == nullptr || !is_receiver(frag)) {
        errno = EINVAL;
        return -1;
    }
    j_acl_tuple* cac = nullptr;
    if (j_acl_findfirst(pkt, ACL_TYPE_CAC, &cac) < 0 || cac->acl_len < 1) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t kind = cac->acl_data[0] & static_cast<uint8_t>(~1u);
    if (kind != CAC_RAW_LAST && kind != CAC_RAW_FRAGMENT) {
        errno = EINVAL;
        return -1;
    }
    j_acl_tuple* part = nullptr;
    // A part longer than one length byte cannot have come from the wire; it
    // is refused rather than cut.
    if (j_acl_findfirst(pkt, frag->acl_type, &part) < 0 || part->acl_len > OBSTACK_MAX_OBJECT) {
        errno = EINVAL;
        return -1;
    }
    // A transfer that was given up or is complete takes no further parts:
    // its stack was released or joined, so later parts would be handed out
    // as if they were the whole data.
    if (state_of(frag) != FRAG_ACTIVE) {
        errno = EPROTO;
        return -1;
    }
    const auto len = static_cast<uint8_t>(part->acl_len);
    if (frag->current_position > UINT32_MAX - len) {
        errno = EPROTO;
        return -1;
    }
    if (_obstack_insert(&frag->frag_obstack, part->acl_data, len) == nullptr) {
        errno = ENOMEM; // not taken and not acknowledged: the sender resends it
        return -1;
    }
    const bool last = kind == CAC_RAW_LAST;
    if (last) {
        uint8_t* joined = _obstack_finish(&frag->frag_obstack);
        if (joined == nullptr) {
            _obstack_drop_last(&frag->frag_obstack, len);
            errno = ENOMEM;
            return -1;
        }
        std::free(frag->frag_data);
        frag->frag_data = joined;
    }
    frag->current_position += len;
    frag->retries = retries_for(frag->fd_out);
    frag->sequence = static_cast<uint8_t>(frag->sequence + 1);
    if (last) {
        frag->length = frag->current_position;
        set_state(frag, FRAG_FINISHED);
    }
    return io.ack(frag->fd_out, pkt) == 0 ? 0 : -1;
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API j_frag* j_frag_get_frag(const uint8_t* partner_add) {
    if (partner_add == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    j_frag* frag = find(partner_add);
    if (frag == nullptr)
        errno = EADDRNOTAVAIL;
    return frag;
}

JORVANEL_API int j_frag_init_send(int fd_out, const uint8_t* partner_add, const uint8_t* data,
                                  uint32_t len, const uint8_t* acl_type, int sendticket) {
    if (partner_add == nullptr || acl_type == nullptr || (len != 0 && data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    if (io.retry_budget(fd_out) < 0) {
        errno = EBADF;
        return -1;
    }
    j_frag* old = find(partner_add);
    if (old != nullptr) {
        switch (state_of(old)) {
        case FRAG_ABORTED:
            break; // replaced below, once the new transfer stands
        case FRAG_FINISHED:
            errno = EACCES; // released by the owner first
            return -1;
        default:
            errno = EBUSY; // one transfer per partner at a time
            return -1;
        }
    }

    j_frag* frag = _frag_alloc(fd_out, partner_add, acl_type, FRAG_SENDER);
    if (frag == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (len != 0) {
        frag->frag_data = static_cast<uint8_t*>(std::malloc(len));
        if (frag->frag_data == nullptr) {
            release_record(frag);
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(frag->frag_data, data, len);
    }
    frag->length = len;
    frag->sendticket = sendticket;
    const auto first = static_cast<uint8_t>(std::min<uint32_t>(len, FRAG_PART_SIZE));
    frag->last_send_bytes = first;

    j_packet* pkt = build_fragment(frag, first, cac_for_remaining(len));
    if (pkt == nullptr) {
        release_record(frag);
        errno = ENOMEM;
        return -1;
    }
    if (old != nullptr)
        unlink_and_release(old);
    TAILQ_INSERT_TAIL(&j_allfrags, frag, entries);
    // A part that did not go out is resent by the time-out like a lost one.
    send_and_release(fd_out, pkt);
    return sendticket;
}

JORVANEL_API int j_frag_init_recv(int fd_out, j_packet* first_data) {
    if (first_data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Without an open socket to acknowledge through, the sender would never
    // hear from us: take no transfer at all.
    if (io.retry_budget(fd_out) < 0) {
        errno = EBADF;
        return -1;
    }
    const uint8_t* partner = first_data->j_src_id;
    j_frag* old = find(partner);
    if (old != nullptr && state_of(old) != FRAG_ABORTED) {
        errno = EACCES;
        return -1;
    }
    j_acl_tuple* first = j_acl_first(first_data);
    if (first == nullptr) {
        errno = EINVAL;
        return -1;
    }
    j_frag* frag = _frag_alloc(fd_out, partner, first->acl_type, FRAG_RECEIVER);
    if (frag == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (old != nullptr)
        unlink_and_release(old);
    TAILQ_INSERT_HEAD(&j_allfrags, frag, entries);
    return _frag_append(frag, first_data);
}

JORVANEL_API int j_frag_append(const uint8_t* partner_add, j_packet* pkt) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    frag->last_packet = io.now();
    return _frag_append(frag, pkt);
}

JORVANEL_API int j_frag_next_part(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (is_receiver(frag)) {
        errno = EPROTO;
        return -1;
    }
    const uint16_t state = state_of(frag);
    // A zero-length transfer has one empty part; until it is acknowledged it
    // is outstanding like any other part and resent on time-outs.
    const bool empty_outstanding = frag->length == 0 && state == FRAG_ACTIVE;
    if (frag->current_position >= frag->length && !empty_outstanding)
        return 1; // nothing remains, finished included
    if (state == FRAG_ABORTED) {
        errno = EPROTO; // its data are released: nothing to send from
        return -1;
    }
    const uint32_t remaining = frag->length - frag->current_position;
    uint8_t size;
    if (frag->last_send_bytes != 0 || empty_outstanding) {
        frag->retries--;
        reinterpret_cast<Transfer*>(frag)->resent++;
        size = frag->last_send_bytes;
    } else {
        size = static_cast<uint8_t>(std::min<uint32_t>(remaining, FRAG_PART_SIZE));
        frag->last_send_bytes = size;
        frag->retries = retries_for(frag->fd_out);
    }
    frag->last_packet = io.now();
    j_packet* pkt = build_fragment(frag, size, cac_for_remaining(remaining));
    if (pkt == nullptr)
        return -1;
    return send_and_release(frag->fd_out, pkt) > 0 ? 1 : -1;
}

JORVANEL_API int j_frag_acked(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    // An acknowledgement means nothing to the receiving end.
    if (is_receiver(frag)) {
        errno = EPROTO;
        return -1;
    }
    frag->current_position += frag->last_send_bytes;
    frag->last_send_bytes = 0;
    frag->sequence = static_cast<uint8_t>(frag->sequence + 1);
    if (frag->current_position == frag->length)
        set_state(frag, FRAG_FINISHED);
    return 1;
}

JORVANEL_API int j_frag_abort(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    release_data(frag);
    set_state(frag, FRAG_ABORTED);
    return 1;
}

JORVANEL_API int j_frag_delete(const uint8_t* partner_add) {
    j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (state_of(frag) == FRAG_ACTIVE) {
        errno = EPROTO; // abort it first
        return -1;
    }
    unlink_and_release(frag);
    return 1;
}

JORVANEL_API int j_frag_get_status(const uint8_t* partner_add, uint16_t type) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    return frag->state & type;
}

JORVANEL_API ssize_t j_frag_get_data_length(const uint8_t* partner_add) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    return static_cast<ssize_t>(frag->length);
}

JORVANEL_API ssize_t j_frag_get_data(const uint8_t* partner_add, uint8_t** data) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (data != nullptr)
        *data = frag->frag_data;
    // No count without bytes behind it: an aborted sender keeps its length
    // but has released its data.
    return frag->frag_data != nullptr ? static_cast<ssize_t>(frag->length) : 0;
}

JORVANEL_API ssize_t j_frag_get_data_file(const uint8_t* partner_add, const char* filename) {
    const j_frag* frag = lookup(partner_add);
    if (frag == nullptr)
        return -1;
    if (filename == nullptr) {
        errno = EINVAL;
        return -1;
    }
    FILE* file = std::fopen(filename, "wb");
    if (file == nullptr)
        return -1; // errno from fopen
    // A transfer without data (not finished, or aborted) gives an empty file.
    const size_t want = frag->frag_data != nullptr ? frag->length : 0;
    const size_t written = want != 0 ? std::fwrite(frag->frag_data, 1, want, file) : 0;
    const int write_errno = errno;
    // A buffered write that failed shows only when the file is closed.
    if (std::fclose(file) != 0)
        return -1;
    if (written != want) {
        errno = write_errno != 0 ? write_errno : EIO;
        return -1;
    }
    return static_cast<ssize_t>(written);
}

JORVANEL_API void j_describe_frag(const uint8_t* partner_add) {
    const j_frag* frag = partner_add != nullptr ? find(partner_add) : nullptr;
    if (frag == nullptr) {
        std::printf("No Fragmentation registered\n");
        return;
    }
    std::printf("Fragmentation with ID %u", partner_add[0]);
    for (size_t i = 1; i < PARTNER_ID_LEN; ++i)
        std::printf(".%u", partner_add[i]);
    std::printf(" sending on socket %d \n", frag->fd_out);
    std::fputs(is_receiver(frag) ? "RECIEVING Fragmentation in state "
                                 : "SENDING Fragmentation in state ",
               stdout);
    switch (state_of(frag)) {
    case FRAG_ACTIVE:
        std::printf("ACTIVE\n");
        break;
    case FRAG_FINISHED:
        std::printf("FINISHED\n");
        break;
    case FRAG_ABORTED:
        std::printf("ABORTED\n");
        break;
    default:
        std::printf("UNKNOWN\n");
        break;
    }
    std::printf("Last packet with %u byte data was %u ms ago, %u possible retries\n",
                frag->last_send_bytes, static_cast<unsigned>(io.now() - frag->last_packet),
                static_cast<unsigned>(frag->retries));
    std::printf("Lenght of the complete File: %u (is always 0 if we are receiver of a "
                "non-finished frag),\n %u Bytes have already been send/received\n",
                frag->length, frag->current_position);
    std::printf("File will be stored at %" PRIuPTR "\n\n",
                reinterpret_cast<uintptr_t>(frag->frag_data));
}

} // extern "C"
