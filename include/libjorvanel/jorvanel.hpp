// SPDX-License-Identifier: MIT
/**
 * @file jorvanel.hpp
 * @brief The C++20 interface of libjorvanel: RAII handles, value types,
 * ranges, std::chrono and std::system_error over the C interface.
 *
 * Header-only: everything here is inline and calls the exported C
 * operations, so it adds nothing to the library's ABI. Link with the same
 * library (`-ljorvanel`, pkg-config `libjorvanel`, or CMake
 * `libjorvanel::jorvanel`).
 *
 * Every failing operation throws jorvanel::error, whose code() is in
 * jorvanel::category(): its message() gives the library's own texts
 * (j_util_strerr), and codes below 224 compare equal to the matching
 * std::errc. Operations a caller may need without exceptions (opening,
 * sending, receiving, storing) also come as `noexcept` overloads that report
 * through a `std::error_code&` out-parameter, cleared on success.
 *
 * Like the C library, these objects are used from one thread at a time
 * (see @ref threads); failures are described on the page @ref errors.
 */
#ifndef LIBJORVANEL_JORVANEL_HPP
#define LIBJORVANEL_JORVANEL_HPP

// The C headers declare a flexible array member, which ISO C++ knows only as
// an extension; that is the C layout and not this header's to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif
#include <libjorvanel/libjorvanel.h>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

/** @brief The C++ interface of libjorvanel. */
namespace jorvanel {

// ---------------------------------------------------------------------------
// Errors

/**
 * @brief The library's own error codes (224 and up), as an enumeration that
 * converts to std::error_code in jorvanel::category().
 */
enum class errc : int {
    /** No tuple of the requested type in the packet (ERR_TUPLE_NOT_FOUND). */
    tuple_not_found = ERR_TUPLE_NOT_FOUND,
};

namespace detail {

/** @brief The category behind jorvanel::category(). */
class error_category_impl final : public std::error_category {
  public:
    /** @brief "jorvanel". */
    const char* name() const noexcept override { return "jorvanel"; }
    /**
     * @brief The library's text for a code (j_util_strerr): the system's text
     * below 224, the library's own above.
     * @param code an errno value or a library code
     * @return the text
     */
    std::string message(int code) const override { return j_util_strerr(code); }
    /**
     * @brief Codes below 224 are the system's errno values and map to
     * std::generic_category(), so that they compare equal to std::errc.
     * @param code an errno value or a library code
     * @return the portable condition of the code
     */
    std::error_condition default_error_condition(int code) const noexcept override {
        if (code > 0 && code < ERR_BASE)
            return {code, std::generic_category()};
        return {code, *this};
    }
};

} // namespace detail

/**
 * @brief The error category of the library: messages from j_util_strerr,
 * system codes equivalent to std::errc.
 * @return the one category object of this program
 */
inline const std::error_category& category() noexcept {
    static const detail::error_category_impl instance;
    return instance;
}

/**
 * @brief An error code of the library's category.
 * @param code an errno value or a library code
 * @return the code in jorvanel::category()
 */
inline std::error_code make_error_code(int code) noexcept {
    return {code, category()};
}

/**
 * @brief An error code for one of the library's own codes.
 * @param code the code
 * @return the code in jorvanel::category()
 */
inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

/**
 * @brief The exception every failing operation throws: a std::system_error
 * whose code() is in jorvanel::category() and whose what() reads
 * "<operation>: <library text>".
 */
class error : public std::system_error {
  public:
    /**
     * @brief An error for a code and the operation that failed.
     * @param code the error code (normally in jorvanel::category())
     * @param operation what failed, for example "socket::send"
     */
    error(std::error_code code, const std::string& operation)
        : std::system_error(code, operation) {}
    /**
     * @brief An error for an errno value or library code.
     * @param code the errno value or library code
     * @param operation what failed
     */
    error(int code, const std::string& operation)
        : std::system_error(make_error_code(code), operation) {}
};

namespace detail {

/** @brief The code errno holds, or EIO when a failed call left it at 0. */
inline std::error_code last_error() noexcept {
    const int code = errno;
    return make_error_code(code != 0 ? code : EIO);
}

/** @brief Throws jorvanel::error for ec unless it is clear. */
inline void throw_if(const std::error_code& ec, const char* operation) {
    if (ec)
        throw error(ec, operation);
}

/** @brief Throws jorvanel::error with the code in errno. */
[[noreturn]] inline void throw_last(const char* operation) {
    throw error(last_error(), operation);
}

/** @brief A short text as a terminated C string, or false when too long. */
template <std::size_t N> bool to_cstr(std::string_view text, std::array<char, N>& out) noexcept {
    if (text.size() >= N)
        return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

/** @brief The bytes of a span of std::byte as the C interface takes them. */
inline const std::uint8_t* as_u8(std::span<const std::byte> bytes) noexcept {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

} // namespace detail

// ---------------------------------------------------------------------------
// Node IDs and type codes

/**
 * @brief An 8-byte node ID as a value: parsed from and printed as dotted
 * text, comparable, hashable.
 *
 * The text form is eight dotted numbers 0 to 255 ("1.1.1.1.0.0.0.7"), or the
 * short form of four ("0.0.0.7"), which stands for 1.1.1.1 followed by them.
 */
class node_id {
  public:
    /** @brief The number of bytes of a node ID. */
    static constexpr std::size_t size = PKT_ID_LEN;

    /** @brief The ID 0.0.0.0.0.0.0.0. */
    constexpr node_id() noexcept = default;
    /**
     * @brief An ID from its bytes.
     * @param bytes the eight bytes, first byte first
     */
    constexpr explicit node_id(const std::array<std::uint8_t, size>& bytes) noexcept
        : bytes_(bytes) {}
    /**
     * @brief An ID from eight bytes (for example a packet's j_src_id).
     * @param bytes pointer to eight readable bytes
     */
    static node_id from_bytes(const std::uint8_t* bytes) noexcept {
        node_id id;
        std::memcpy(id.bytes_.data(), bytes, size);
        return id;
    }
    /**
     * @brief Parses the dotted text form.
     * @param text eight or four dotted numbers 0 to 255
     * @throws jorvanel::error EINVAL when the text is no node ID
     */
    explicit node_id(std::string_view text) {
        if (auto id = try_parse(text))
            *this = *id;
        else
            throw error(EINVAL, "node_id: " + std::string(text));
    }
    /**
     * @brief Parses the dotted text form without throwing.
     * @param text eight or four dotted numbers 0 to 255, nothing else
     * @return the ID, or nothing when the text is no node ID
     */
    static std::optional<node_id> try_parse(std::string_view text) noexcept {
        // Every field holds at least one digit; the library reads the numbers.
        std::array<char, 4 * size + 1> buf{};
        if (text.empty() || !detail::to_cstr(text, buf) || text.front() == '.' ||
            text.back() == '.' || text.find("..") != std::string_view::npos)
            return std::nullopt;
        std::array<std::uint8_t, size> raw{};
        const int n = j_util_decode_dot(raw.data(), buf.data(), static_cast<int>(size));
        if (n == static_cast<int>(size))
            return node_id(raw);
        if (n == 4)
            return node_id({1, 1, 1, 1, raw[0], raw[1], raw[2], raw[3]});
        return std::nullopt;
    }

    /** @brief The eight bytes. */
    constexpr const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }
    /** @brief Pointer to the eight bytes, as the C interface takes them. */
    constexpr const std::uint8_t* data() const noexcept { return bytes_.data(); }
    /** @brief The text form with all eight numbers ("1.1.1.1.0.0.0.7"). */
    std::string to_string() const {
        std::string s;
        for (std::size_t i = 0; i < size; ++i) {
            if (i != 0)
                s += '.';
            s += std::to_string(bytes_[i]);
        }
        return s;
    }
    /** @brief Compares byte by byte. */
    friend constexpr auto operator<=>(const node_id&, const node_id&) noexcept = default;
    /**
     * @brief Writes the text form.
     * @param os the stream
     * @param id the ID
     * @return os
     */
    friend std::ostream& operator<<(std::ostream& os, const node_id& id) {
        return os << id.to_string();
    }

  private:
    std::array<std::uint8_t, size> bytes_{};
};

/**
 * @brief A packed three-character tuple type code ("tmp", "CAC"): two bytes,
 * high byte first.
 */
class type_code {
  public:
    /** @brief The code of the empty text. */
    constexpr type_code() noexcept = default;
    /**
     * @brief The code of a type text.
     * @param text one to three characters of the type alphabet
     * @throws jorvanel::error EINVAL for an empty text or more than three
     * characters
     */
    type_code(std::string_view text) { // NOLINT: implicit, so "tmp" works
        std::array<char, 4> buf{};
        if (text.empty() || !detail::to_cstr(text, buf))
            throw error(EINVAL, "type_code: " + std::string(text));
        j_util_str2acl(buf.data(), raw_.data());
    }
    /**
     * @brief The code of a type text given as a C string.
     * @param text one to three characters, terminated
     * @throws jorvanel::error EINVAL as for the std::string_view form
     */
    type_code(const char* text) : type_code(std::string_view(text)) {} // NOLINT: implicit
    /**
     * @brief The code of a type text given as a std::string.
     * @param text one to three characters
     * @throws jorvanel::error EINVAL as for the std::string_view form
     */
    type_code(const std::string& text) : type_code(std::string_view(text)) {} // NOLINT: implicit
    /**
     * @brief A code from its two bytes.
     * @param raw the packed bytes, high byte first
     */
    constexpr explicit type_code(const std::array<std::uint8_t, 2>& raw) noexcept : raw_(raw) {}
    /** @brief The two packed bytes. */
    constexpr const std::array<std::uint8_t, 2>& raw() const noexcept { return raw_; }
    /** @brief The text, always in small letters ("tmp"). */
    std::string to_string() const {
        std::array<char, 4> buf{};
        j_util_acl2str(raw_.data(), buf.data());
        return buf.data();
    }
    /** @brief Compares the packed codes. */
    friend constexpr bool operator==(const type_code&, const type_code&) noexcept = default;
    /**
     * @brief Writes the text.
     * @param os the stream
     * @param t the code
     * @return os
     */
    friend std::ostream& operator<<(std::ostream& os, const type_code& t) {
        return os << t.to_string();
    }

  private:
    std::array<std::uint8_t, 2> raw_{};
};

/**
 * @brief One tuple of a packet, seen in place: its type and a view of its
 * data, valid while the packet lives and is not changed.
 */
struct tuple_view {
    /** @brief The tuple's type. */
    jorvanel::type_code type;
    /** @brief The tuple's data bytes. */
    std::span<const std::byte> data;
};

// ---------------------------------------------------------------------------
// Packets

/**
 * @brief The tuples of a packet as a forward range of tuple_view, in list
 * order. Valid while the packet lives and is not changed.
 */
class tuple_range {
  public:
    /** @brief Iterator over the tuples. */
    class iterator {
      public:
        /** @brief Tuples are read in place. */
        using value_type = tuple_view;
        /** @brief Distance between two iterators. */
        using difference_type = std::ptrdiff_t;
        /** @brief A forward iterator. */
        using iterator_concept = std::forward_iterator_tag;

        /** @brief The end. */
        iterator() noexcept = default;
        /** @brief The tuple here. */
        tuple_view operator*() const noexcept {
            return {type_code(std::array<std::uint8_t, 2>{t_->acl_type[0], t_->acl_type[1]}),
                    {reinterpret_cast<const std::byte*>(t_->acl_data), t_->acl_len}};
        }
        /** @brief Holds the tuple_view that operator-> points into. */
        struct arrow {
            /** @brief The view. */
            tuple_view view;
            /** @brief Member access to the view. */
            const tuple_view* operator->() const noexcept { return &view; }
        };
        /** @brief Member access to the tuple here (`it->data`). */
        arrow operator->() const noexcept { return {**this}; }
        /** @brief Steps to the next tuple. */
        iterator& operator++() noexcept {
            t_ = TAILQ_NEXT(t_, entries);
            return *this;
        }
        /** @brief Steps to the next tuple; the iterator as it was. */
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        /** @brief Same tuple. */
        friend bool operator==(const iterator&, const iterator&) noexcept = default;

      private:
        friend class tuple_range;
        explicit iterator(const j_acl_tuple* t) noexcept : t_(t) {}
        const j_acl_tuple* t_ = nullptr;
    };

    /** @brief The tuples of a packet (none for a null packet). */
    explicit tuple_range(const j_packet* p) noexcept : p_(p) {}
    /** @brief The first tuple. */
    iterator begin() const noexcept {
        return iterator(p_ != nullptr ? TAILQ_FIRST(&p_->j_acl_list) : nullptr);
    }
    /** @brief Past the last tuple. */
    iterator end() const noexcept { return iterator(); }
    /** @brief The number of tuples. */
    std::size_t size() const noexcept { return p_ != nullptr ? p_->j_acl_count : 0; }
    /** @brief Whether the packet has no tuple. */
    bool empty() const noexcept { return begin() == end(); }

  private:
    const j_packet* p_ = nullptr;
};

/**
 * @brief Move-only owner of a packet (j_packet): created empty or adopted
 * from C, freed with j_pkt_free when it goes.
 *
 * A moved-from packet holds nothing; only assignment, get(), release() and
 * the destructor may be used on it.
 */
class packet {
  public:
    /**
     * @brief A new empty packet.
     * @throws jorvanel::error ENOMEM or EACCES when it cannot be allocated
     */
    packet() : p_(j_pkt_alloc()) {
        if (p_ == nullptr)
            detail::throw_last("packet");
    }
    /**
     * @brief Takes ownership of a packet made by the C interface.
     * @param adopted a packet from j_pkt_alloc, j_socket_recv, j_db_fetch
     * ..., freed by this object; null gives an empty handle
     */
    explicit packet(j_packet* adopted) noexcept : p_(adopted) {}
    /** @brief Frees the packet with all its tuples. */
    ~packet() { reset(); }
    /** @brief Packets are not copied by accident: see clone(). */
    packet(const packet&) = delete;
    /** @brief Packets are not copied by accident: see clone(). */
    packet& operator=(const packet&) = delete;
    /** @brief Takes the packet of other, which is left empty. */
    packet(packet&& other) noexcept : p_(other.release()) {}
    /** @brief Frees this packet and takes the packet of other. */
    packet& operator=(packet&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    /**
     * @brief A copy with all tuples (j_pkt_dup).
     * @throws jorvanel::error ENOMEM
     */
    packet clone() const {
        j_packet* copy = j_pkt_dup(p_);
        if (copy == nullptr)
            detail::throw_last("packet::clone");
        return packet(copy);
    }

    /**
     * @brief Parses a whole frame as received: header, tuples and CRC.
     * @param frame the datagram's bytes
     * @return the packet
     * @throws jorvanel::error EINVAL for a short, damaged or malformed frame
     */
    static packet from_frame(std::span<const std::byte> frame) {
        packet p;
        if (j_pkt_parse(p.p_, detail::as_u8(frame), frame.size()) < 0)
            detail::throw_last("packet::from_frame");
        return p;
    }

    /** @brief The C packet, still owned by this object. */
    j_packet* get() const noexcept { return p_; }
    /** @brief Gives up ownership: the caller frees the result with j_pkt_free. */
    j_packet* release() noexcept { return std::exchange(p_, nullptr); }
    /**
     * @brief Frees the packet held and holds another one.
     * @param adopted the new packet (owned from now on) or null
     */
    void reset(j_packet* adopted = nullptr) noexcept {
        if (p_ != nullptr)
            j_pkt_free(p_);
        p_ = adopted;
    }
    /** @brief Whether a packet is held. */
    explicit operator bool() const noexcept { return p_ != nullptr; }

    /**
     * @brief Appends a tuple.
     * @param type the type text, one to three characters ("tmp")
     * @param data the tuple's data (copied)
     * @param may_frag false: the packet is sent whole, so all its tuples
     * together take at most 64 bytes (3 per tuple plus data); true: one large
     * tuple that is sent as a fragmented transfer
     * @return *this
     * @throws jorvanel::error EINVAL for a bad type, EPROTO when the packet
     * would exceed its limit, ENOMEM
     */
    packet& add(type_code type, std::span<const std::byte> data, bool may_frag = false) {
        if (j_acl_add(p_, type.raw().data(), detail::as_u8(data), data.size(), may_frag ? 1 : 0) <
            0)
            detail::throw_last("packet::add");
        return *this;
    }
    /**
     * @brief Appends a tuple of plain bytes.
     * @param type the type text
     * @param data the tuple's data (copied)
     * @param may_frag as for the std::byte form
     * @return *this
     * @throws jorvanel::error as for the std::byte form
     */
    packet& add(type_code type, std::span<const std::uint8_t> data, bool may_frag = false) {
        return add(type, std::as_bytes(data), may_frag);
    }

    /** @brief The tuples, in order, as a range of {type, data} views. */
    tuple_range tuples() const noexcept { return tuple_range(p_); }
    /**
     * @brief The first tuple of a type.
     * @param type the type text or code
     * @return the tuple, or nothing when the packet has none of that type
     */
    std::optional<tuple_view> find(type_code type) const noexcept {
        for (tuple_view t : tuples())
            if (t.type == type)
                return t;
        return std::nullopt;
    }

    /** @brief The source node ID (stamped by the sending socket if unset). */
    node_id src() const noexcept { return node_id::from_bytes(p_->j_src_id); }
    /**
     * @brief Sets the source node ID, so that a send keeps it.
     * @param id the ID
     * @return *this
     */
    packet& set_src(const node_id& id) noexcept {
        j_pkt_set_srcid(p_, id.data());
        return *this;
    }
    /** @brief The sequence number. */
    std::uint8_t seq() const noexcept { return j_pkt_get_seq(p_); }
    /**
     * @brief Sets the sequence number for the next send only.
     * @param seq the number
     * @return *this
     */
    packet& set_seq(std::uint8_t seq) noexcept {
        j_pkt_set_seq(p_, seq);
        return *this;
    }
    /** @brief The 44-byte location. */
    std::span<const std::byte, PKT_LOCATION_LEN> location() const noexcept {
        return std::span<const std::byte, PKT_LOCATION_LEN>(
            reinterpret_cast<const std::byte*>(p_->j_location), PKT_LOCATION_LEN);
    }
    /**
     * @brief Sets the location, so that a send keeps it.
     * @param loc the 44 bytes
     * @return *this
     */
    packet& set_location(std::span<const std::byte, PKT_LOCATION_LEN> loc) noexcept {
        j_pkt_set_location(p_, detail::as_u8(loc));
        return *this;
    }
    /**
     * @brief The location as a WKT point; JORVANEL_DEFAULT_WKT for a location
     * without coordinates.
     */
    std::string wkt() const {
        std::array<char, 255> buf{};
        if (j_util_location2WKT(p_->j_location, buf.data(), buf.size()) == nullptr)
            detail::throw_last("packet::wkt");
        return buf.data();
    }
    /** @brief Whether the packet asks for an acknowledgement. */
    bool wants_ack() const noexcept { return j_pkt_get_ack(p_) > 0; }
    /** @brief The serialized length of the tuples. */
    std::size_t payload_size() const noexcept { return j_pkt_get_payload_length(p_); }

    /**
     * @brief The wire frame of the packet as a socket would send it now:
     * version, location, source ID, sequence number, tuples and CRC. Header
     * values the packet does not hold yet (a socket stamps them) are zero.
     * @return the frame's bytes
     * @throws jorvanel::error EINVAL for a packet without tuples, EAGAIN
     * (never for packets within the limit)
     */
    std::vector<std::byte> frame() const {
        std::size_t len = j_pkt_get_payload_length(p_);
        std::vector<std::byte> out(PKT_HEADER_LEN + len + PKT_CRC_LEN);
        auto* f = reinterpret_cast<std::uint8_t*>(out.data());
        f[0] = (p_->j_flags & PKT_HAS_VERSION) != 0 ? p_->j_version : PKT_VERSION;
        std::memcpy(f + 1, p_->j_location, PKT_LOCATION_LEN);
        std::memcpy(f + 1 + PKT_LOCATION_LEN, p_->j_src_id, PKT_ID_LEN);
        f[PKT_HEADER_LEN - 1] = p_->j_seq;
        if (j_pkt_get_payload(p_, f + PKT_HEADER_LEN, &len) == nullptr)
            detail::throw_last("packet::frame");
        j_util_crc16_append(f, PKT_HEADER_LEN + len + PKT_CRC_LEN);
        return out;
    }

    /** @brief Prints the packet to standard output (j_describe_pkt). */
    void describe() const noexcept { j_describe_pkt(p_); }

  private:
    j_packet* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Filters

/** @brief The packet fields a filter condition looks at. */
enum class field : int {
    location = FILTER_LOC, /**< the 44-byte location */
    id = FILTER_ID,        /**< the 8-byte source node ID */
    type = FILTER_ACL,     /**< any tuple's type code */
    position = FILTER_POS, /**< the type code of the tuple at a position */
};

/**
 * @brief A filter chain: conditions on source ID, location and tuple types,
 * as alternatives (OR) of runs of conditions (AND).
 *
 * A value type: copies duplicate the chain, and `&`, `|` and `~` make new
 * chains without changing (or consuming) their operands. An empty chain
 * matches every packet.
 */
class filter {
  public:
    /**
     * @brief An empty chain, which matches every packet.
     * @throws jorvanel::error ENOMEM
     */
    filter() : key_(j_filter_create(nullptr)) {
        if (key_ < 0)
            detail::throw_last("filter");
    }
    /**
     * @brief Takes ownership of a chain made by the C interface.
     * @param key the chain's key; destroyed by this object
     */
    explicit filter(int key) noexcept : key_(key) {}
    /** @brief Destroys the chain. */
    ~filter() {
        if (key_ > 0)
            j_filter_destroy(key_);
    }
    /**
     * @brief A copy of the chain under a new key.
     * @throws jorvanel::error ENOMEM
     */
    filter(const filter& other) : filter() { append_copy(other); }
    /** @brief Replaces this chain by a copy of other. */
    filter& operator=(const filter& other) {
        if (this != &other)
            *this = filter(other);
        return *this;
    }
    /** @brief Takes the chain of other, which is left without one. */
    filter(filter&& other) noexcept : key_(std::exchange(other.key_, 0)) {}
    /** @brief Destroys this chain and takes the chain of other. */
    filter& operator=(filter&& other) noexcept {
        if (this != &other) {
            if (key_ > 0)
                j_filter_destroy(key_);
            key_ = std::exchange(other.key_, 0);
        }
        return *this;
    }

    /**
     * @brief A chain from the keyword text form, one or more conditions
     * separated by ';': each "KEYWORDS:argument" as the call tool takes it,
     * for example "ACL AND:tmp" or "ID AND NOT WILDCARD:1.1.1.1.*".
     * Keywords: "ID", "LOC" or "ACL"; then "AND" or "OR"; then optionally
     * "NOT" and "WILDCARD"; all capitals or all small letters.
     * @param text the conditions
     * @return the chain
     * @throws jorvanel::error EINVAL for text that is no condition
     */
    static filter from_text(std::string_view text) {
        filter f;
        while (!text.empty()) {
            const std::size_t end = text.find(';');
            f.add_text(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
        return f;
    }

    /**
     * @brief Appends one condition in the keyword text form ("ID AND:1.2.3.4").
     * @param condition "KEYWORDS:argument", surrounding blanks ignored
     * @return *this
     * @throws jorvanel::error EINVAL, ENOMEM
     */
    filter& add_text(std::string_view condition) {
        condition = trim(condition);
        const std::size_t colon = condition.find(':');
        if (colon == std::string_view::npos)
            throw error(EINVAL, "filter: " + std::string(condition));
        return add_text(trim(condition.substr(0, colon)), trim(condition.substr(colon + 1)));
    }
    /**
     * @brief Appends one condition given as keywords and argument
     * (j_filter_add_str).
     * @param keywords for example "ACL OR NOT"
     * @param argument dotted bytes, a dotted wildcard text or a type text
     * @return *this
     * @throws jorvanel::error EINVAL, ENOMEM
     */
    filter& add_text(std::string_view keywords, std::string_view argument) {
        const std::string k(keywords);
        const std::string a(argument);
        if (j_filter_add_str(key_, k.c_str(), a.c_str()) < 0)
            throw error(detail::last_error(), "filter: " + k + ":" + a);
        return *this;
    }
    /**
     * @brief Appends one condition on plain bytes (j_filter_add).
     * @param f the field
     * @param value 44 bytes for location, 8 for id, 2 (a packed type code)
     * for type, 3 (position, then type code) for position
     * @param alternative false: AND with the conditions before; true: starts
     * a new alternative (OR), not allowed as the first condition
     * @param negate matches when the condition does not
     * @return *this
     * @throws jorvanel::error EINVAL for a value of the wrong length or an OR
     * on an empty chain, ENOMEM
     */
    filter& add(field f, std::span<const std::byte> value, bool alternative = false,
                bool negate = false) {
        if (value.size() != units(static_cast<int>(f)))
            throw error(EINVAL, "filter::add");
        return add_raw(static_cast<int>(f) | flags(alternative, negate), value.data());
    }
    /**
     * @brief Appends one wildcard condition: dotted text in which "?" matches
     * any byte and "*" the rest of the field.
     * @param f the field
     * @param pattern for example "1.1.?.?.*"
     * @param alternative as for add()
     * @param negate as for add()
     * @return *this
     * @throws jorvanel::error EINVAL, ENOMEM
     */
    filter& add_wildcard(field f, std::string_view pattern, bool alternative = false,
                         bool negate = false) {
        const std::string text(pattern);
        return add_raw(static_cast<int>(f) | FILTER_WILDCARD | flags(alternative, negate),
                       text.c_str());
    }

    /**
     * @brief A chain of one condition: the source node ID equals id.
     * @param id the ID
     */
    static filter by_id(const node_id& id) {
        return std::move(filter().add(field::id, std::as_bytes(std::span(id.bytes()))));
    }
    /**
     * @brief A chain of one condition: the packet has a tuple of that type.
     * @param type the type text or code
     */
    static filter by_type(type_code type) {
        return std::move(filter().add(field::type, std::as_bytes(std::span(type.raw()))));
    }
    /**
     * @brief A chain of one condition: the tuple at a position has that type.
     * @param position the position, from 0
     * @param type the type text or code
     */
    static filter by_position(std::uint8_t position, type_code type) {
        const std::array<std::uint8_t, 3> v{position, type.raw()[0], type.raw()[1]};
        return std::move(filter().add(field::position, std::as_bytes(std::span(v))));
    }
    /**
     * @brief A chain of one condition: the location equals loc.
     * @param loc the 44 bytes
     */
    static filter by_location(std::span<const std::byte, PKT_LOCATION_LEN> loc) {
        return std::move(filter().add(field::location, loc));
    }
    /**
     * @brief A chain of one wildcard condition.
     * @param f the field
     * @param pattern as for add_wildcard()
     */
    static filter by_wildcard(field f, std::string_view pattern) {
        return std::move(filter().add_wildcard(f, pattern));
    }

    /**
     * @brief Whether the packet matches the chain.
     * @param p the packet
     * @return true for a match
     * @throws jorvanel::error EINVAL for an empty packet handle or a chain
     * given away by release()
     */
    bool matches(const packet& p) const {
        const int r = j_filter_apply(key_, p.get());
        if (r < 0)
            detail::throw_last("filter::matches");
        return r == 1;
    }
    /** @brief Whether the chain has no condition (it matches everything). */
    bool empty() const noexcept {
        const auto* c = chain();
        return c == nullptr || TAILQ_EMPTY(&c->head);
    }

    /**
     * @brief Packets both chains match; the operands stay as they are.
     * @throws jorvanel::error ENOMEM
     */
    friend filter operator&(const filter& a, const filter& b) {
        filter left(a);
        filter right(b);
        left.merge(std::move(right), FILTER_CONCAT_AND);
        return left;
    }
    /**
     * @brief Packets either chain matches; the operands stay as they are.
     * @throws jorvanel::error ENOMEM
     */
    friend filter operator|(const filter& a, const filter& b) {
        filter left(a);
        filter right(b);
        // An empty chain matches everything, and so does anything OR it.
        if (left.empty() || right.empty())
            return filter();
        left.merge(std::move(right), FILTER_CONCAT_OR);
        return left;
    }
    /**
     * @brief Packets the chain does not match; the operand stays as it is.
     * The negation of n alternatives of k conditions has up to k^n
     * alternatives.
     * @throws jorvanel::error ENOMEM
     */
    friend filter operator~(const filter& a) {
        // NOT (A1 OR A2 ...) = NOT A1 AND NOT A2 ..., and NOT (a AND b ...) =
        // NOT a OR NOT b ...: one chain of negated alternatives per group.
        filter result;
        const j_fchain* c = a.chain();
        if (c == nullptr || TAILQ_EMPTY(&c->head)) {
            // Nothing matches: a condition and its negation together.
            const std::array<std::byte, 2> code{};
            result.add(field::type, code).add(field::type, code, false, true);
            return result;
        }
        const j_filter* e = TAILQ_FIRST(&c->head);
        while (e != nullptr) {
            filter group;
            bool first = true;
            do {
                group.append_element(e, first ? FILTER_CONCAT_AND : FILTER_CONCAT_OR, true);
                first = false;
                e = TAILQ_NEXT(e, link);
            } while (e != nullptr && (e->type & FILTER_CONCAT_OR) == 0);
            result.merge(std::move(group), FILTER_CONCAT_AND);
        }
        return result;
    }
    /** @brief this = this & other. */
    filter& operator&=(const filter& other) { return *this = *this & other; }
    /** @brief this = this | other. */
    filter& operator|=(const filter& other) { return *this = *this | other; }

    /** @brief The chain's key, for the C interface (still owned here). */
    int key() const noexcept { return key_; }
    /** @brief Gives up ownership: the caller destroys the chain. */
    int release() noexcept { return std::exchange(key_, 0); }
    /** @brief Prints the chain to standard output (j_describe_filter). */
    void describe() const noexcept { j_describe_filter(key_); }

  private:
    static constexpr int concat_mask = FILTER_CONCAT_AND | FILTER_CONCAT_OR;
    static constexpr int field_mask = 0xff;

    static std::string_view trim(std::string_view s) noexcept {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!s.empty() && blank(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && blank(s.back()))
            s.remove_suffix(1);
        return s;
    }
    static int flags(bool alternative, bool negate) noexcept {
        return (alternative ? FILTER_CONCAT_OR : FILTER_CONCAT_AND) | (negate ? FILTER_NOT : 0);
    }
    static std::size_t units(int f) noexcept {
        switch (f & field_mask) {
        case FILTER_LOC:
            return PKT_LOCATION_LEN;
        case FILTER_ID:
            return PKT_ID_LEN;
        case FILTER_ACL:
            return 2;
        case FILTER_POS:
            return 3;
        default:
            return 0;
        }
    }

    j_fchain* chain() const noexcept {
        return key_ > 0 ? static_cast<j_fchain*>(j_filter_arg(key_)) : nullptr;
    }

    filter& add_raw(int type, const void* arg) {
        if (j_filter_add(key_, type, arg) < 0)
            detail::throw_last("filter::add");
        return *this;
    }

    // Appends a copy of one element of another chain with the given
    // concatenation, negated when asked. Full plain values are added as
    // bytes; wildcards and plain prefixes as the dotted text they were read
    // from, which gives back the same element.
    void append_element(const j_filter* e, int concat, bool negate) {
        const int type = (e->type & ~concat_mask & ~FILTER_NOT) | concat |
                         (((e->type & FILTER_NOT) != 0) != negate ? FILTER_NOT : 0);
        const int f = e->type & field_mask;
        const bool wildcard = (e->type & FILTER_WILDCARD) != 0;
        if (!wildcard && e->data_len == units(f)) {
            add_raw(type, e->data);
            return;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(e->data);
        std::string text;
        for (std::uint32_t i = 0; i < e->data_len; ++i) {
            if (i != 0)
                text += '.';
            if (!wildcard)
                text += std::to_string(bytes[i]);
            else if (e->data[i] == FILTER_WC_REST)
                text += '*';
            else if (e->data[i] == FILTER_WC_ANY)
                text += '?';
            else
                text += std::to_string(e->data[i] & 0xff);
        }
        add_raw(type | FILTER_WILDCARD, text.c_str());
    }

    // Appends copies of every element of other, keeping its structure.
    void append_copy(const filter& other) {
        const j_fchain* c = other.chain();
        if (c == nullptr)
            return;
        for (const j_filter* e = TAILQ_FIRST(&c->head); e != nullptr; e = TAILQ_NEXT(e, link))
            append_element(e, e->type & concat_mask, false);
    }

    // Merges other into this chain (the library consumes it on success).
    void merge(filter&& other, int concat) {
        if (j_filter_add(key_, FILTER_FCHAIN | concat, j_filter_arg(other.key_)) < 0)
            detail::throw_last("filter::merge");
        other.key_ = 0;
    }

    int key_ = 0;
};

// ---------------------------------------------------------------------------
// Sockets and transfers

/** @brief The state of a fragmented send. */
enum class transfer_status : int {
    active = FRAG_ACTIVE,     /**< parts are still going out */
    finished = FRAG_FINISHED, /**< every byte was acknowledged */
    aborted = FRAG_ABORTED,   /**< the partner stopped answering */
};

/** @brief How far a fragmented send has come, in bytes. */
struct transfer_progress {
    /** @brief Bytes acknowledged by the partner. */
    std::uint64_t done = 0;
    /** @brief The transfer's length. */
    std::uint64_t total = 0;
};

/**
 * @brief Move-only owner of a fragmented send, named by its send ticket.
 *
 * The send advances while the answer socket is received on (socket::recv);
 * poll status() until it is no longer active. Destroying the object releases
 * the send (j_socket_delete_send_context), stopping it if it still runs.
 */
class transfer {
  public:
    /** @brief No transfer. */
    transfer() noexcept = default;
    /**
     * @brief Takes ownership of a send ticket.
     * @param ticket a ticket from j_socket_send_buffer or j_socket_send_file
     */
    explicit transfer(int ticket) noexcept : ticket_(ticket) {}
    /** @brief Releases the send. */
    ~transfer() { reset(); }
    /** @brief Not copyable: one owner per ticket. */
    transfer(const transfer&) = delete;
    /** @brief Not copyable: one owner per ticket. */
    transfer& operator=(const transfer&) = delete;
    /** @brief Takes the ticket of other. */
    transfer(transfer&& other) noexcept : ticket_(other.release()) {}
    /** @brief Releases this send and takes the ticket of other. */
    transfer& operator=(transfer&& other) noexcept {
        if (this != &other) {
            reset();
            ticket_ = other.release();
        }
        return *this;
    }

    /**
     * @brief The state (j_socket_get_send_status).
     * @throws jorvanel::error EINVAL for an unknown ticket
     */
    transfer_status status() const {
        const int s = j_socket_get_send_status(ticket_);
        if (s < 0)
            detail::throw_last("transfer::status");
        return static_cast<transfer_status>(s);
    }
    /** @brief Whether the send has ended, finished or aborted. */
    bool done() const { return status() != transfer_status::active; }
    /**
     * @brief Bytes acknowledged and the length (j_socket_get_send_progress).
     * @throws jorvanel::error EINVAL for an unknown ticket
     */
    transfer_progress progress() const {
        transfer_progress p;
        if (j_socket_get_send_progress(ticket_, &p.done, &p.total) < 0)
            detail::throw_last("transfer::progress");
        return p;
    }
    /**
     * @brief Parts sent again so far (j_socket_get_send_resent).
     * @throws jorvanel::error EINVAL for an unknown ticket
     */
    unsigned resent() const {
        const int n = j_socket_get_send_resent(ticket_);
        if (n < 0)
            detail::throw_last("transfer::resent");
        return static_cast<unsigned>(n);
    }

    /** @brief The send ticket (still owned here). */
    int ticket() const noexcept { return ticket_; }
    /** @brief Gives up ownership of the ticket. */
    int release() noexcept { return std::exchange(ticket_, -1); }
    /** @brief Releases the send now. */
    void reset() noexcept {
        if (ticket_ >= 0)
            j_socket_delete_send_context(std::exchange(ticket_, -1));
    }

  private:
    int ticket_ = -1;
};

/**
 * @brief How far the transfer this process receives from a node has come
 * (j_socket_get_recv_progress). The length is 0 until the last part is in.
 * @param from the sending node
 * @return the bytes received and the length, or nothing when no transfer
 * from that node is being received
 * @throws jorvanel::error for any other failure
 */
inline std::optional<transfer_progress> receive_progress(const node_id& from) {
    transfer_progress p;
    if (j_socket_get_recv_progress(from.data(), &p.done, &p.total) == 0)
        return p;
    if (errno == EADDRNOTAVAIL)
        return std::nullopt;
    detail::throw_last("receive_progress");
}

/**
 * @brief RAII owner of a library socket: one UDP socket with the node ID,
 * location, destinations and options the library applies.
 *
 * Opening makes it non-blocking, so that recv() waits exactly as long as
 * asked and bulk sends can start; set_blocking(true) restores the C
 * default. The descriptor (native_handle()) can be registered with an event
 * loop for readability.
 */
class socket {
  public:
    /** @brief Marks "no time limit" for recv(). */
    static constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

    /** @brief A closed socket; open() it later. */
    socket() noexcept = default;
    /**
     * @brief Opens a socket on a port that broadcasts on every interface.
     * @param port the UDP port it binds to and sends to
     * @throws jorvanel::error EINVAL when the interfaces cannot be listed,
     * the system's code otherwise (EMFILE ...)
     */
    explicit socket(std::uint16_t port) { open(port); }
    /**
     * @brief Opens a socket bound to one interface address, sending to one
     * broadcast address.
     * @param port the UDP port
     * @param local the interface's IPv4 address ("198.51.100.1")
     * @param broadcast the broadcast address ("198.51.100.255")
     * @throws jorvanel::error EINVAL for an address that is not IPv4 text,
     * the system's code otherwise
     */
    socket(std::uint16_t port, std::string_view local, std::string_view broadcast) {
        std::error_code ec;
        open(port, local, broadcast, ec);
        detail::throw_if(ec, "socket::open");
    }
    /** @brief Closes the socket. */
    ~socket() { close(); }
    /** @brief Not copyable: one owner per socket. */
    socket(const socket&) = delete;
    /** @brief Not copyable: one owner per socket. */
    socket& operator=(const socket&) = delete;
    /** @brief Takes the socket of other, which is left closed. */
    socket(socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    /** @brief Closes this socket and takes the socket of other. */
    socket& operator=(socket&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    /**
     * @brief Opens on a port, broadcasting on every interface (closing what
     * was open).
     * @param port the UDP port
     * @throws jorvanel::error
     */
    void open(std::uint16_t port) {
        std::error_code ec;
        open(port, ec);
        detail::throw_if(ec, "socket::open");
    }
    /**
     * @brief Opens on a port without throwing.
     * @param port the UDP port
     * @param ec cleared on success, the error otherwise
     */
    void open(std::uint16_t port, std::error_code& ec) noexcept { open_raw(0, 0, port, ec); }
    /**
     * @brief Opens on one interface without throwing.
     * @param port the UDP port
     * @param local the interface's IPv4 address
     * @param broadcast the broadcast address to send to
     * @param ec cleared on success; EINVAL for bad address text
     */
    void open(std::uint16_t port, std::string_view local, std::string_view broadcast,
              std::error_code& ec) noexcept {
        const auto l = parse_ipv4(local);
        const auto b = parse_ipv4(broadcast);
        if (!l || !b) {
            ec = make_error_code(EINVAL);
            return;
        }
        open_raw(*l, *b, port, ec);
    }
    /** @brief Closes the socket (nothing when closed). */
    void close() noexcept {
        if (fd_ >= 0)
            j_socket_close(std::exchange(fd_, -1));
    }
    /** @brief Whether a socket is open. */
    bool is_open() const noexcept { return fd_ >= 0; }
    /** @brief The descriptor, for event loops and the C interface. */
    int native_handle() const noexcept { return fd_; }
    /** @brief Gives up ownership: the caller closes it with j_socket_close. */
    int release() noexcept { return std::exchange(fd_, -1); }

    // -- options -----------------------------------------------------------

    /**
     * @brief Sets the node ID stamped into what this socket sends; received
     * packets addressed to it are delivered.
     * @param id the ID
     * @return *this
     * @throws jorvanel::error EBADF when closed
     */
    socket& set_id(const node_id& id) {
        check(j_socket_set_id(fd_, id.data()), "socket::set_id");
        return *this;
    }
    /**
     * @brief The node ID.
     * @throws jorvanel::error EINVAL when closed
     */
    node_id id() const {
        const std::uint8_t* raw = j_socket_get_id(fd_);
        if (raw == nullptr)
            detail::throw_last("socket::id");
        return node_id::from_bytes(raw);
    }
    /**
     * @brief Sets the location stamped into what this socket sends.
     * @param loc the 44 bytes
     * @return *this
     * @throws jorvanel::error EBADF when closed
     */
    socket& set_location(std::span<const std::byte, PKT_LOCATION_LEN> loc) {
        check(j_socket_set_loc(fd_, detail::as_u8(loc)), "socket::set_location");
        return *this;
    }
    /**
     * @brief Tries and wait per try of acknowledged sends and transfers.
     * @param retries the number of tries (1 to 255; 0 sends nothing)
     * @param timeout the wait for each answer
     * @return *this
     * @throws jorvanel::error EBADF when closed
     */
    socket& set_retry(std::uint8_t retries, std::chrono::milliseconds timeout) {
        const auto ms = timeout.count() < 0 ? 0 : timeout.count();
        check(j_socket_set_retry(fd_, retries,
                                 static_cast<std::uint32_t>(std::min<long long>(ms, UINT32_MAX))),
              "socket::set_retry");
        return *this;
    }
    /** @brief The number of tries of acknowledged sends. */
    int retries() const { return check(j_socket_get_retry(fd_), "socket::retries"); }
    /** @brief The wait per try. */
    std::chrono::milliseconds timeout() const noexcept {
        return std::chrono::milliseconds(j_socket_get_timeout(fd_));
    }
    /**
     * @brief Sends to one address instead of the broadcast destinations.
     * @param address IPv4 text ("198.51.100.2")
     * @return *this
     * @throws jorvanel::error EINVAL for text that is not four values,
     * EBADF when closed
     */
    socket& set_destination(std::string_view address) {
        const std::string a(address);
        check(j_socket_set_ipdest_str(fd_, a.c_str()), "socket::set_destination");
        return *this;
    }
    /**
     * @brief Sends to the broadcast address of every interface again.
     * @return *this
     * @throws jorvanel::error
     */
    socket& set_destination_all() {
        check(j_socket_set_ipdest_all(fd_), "socket::set_destination_all");
        return *this;
    }
    /**
     * @brief Answers acknowledged requests addressed to this node (when
     * receiving with an answer socket).
     * @param on the setting
     * @return *this
     */
    socket& set_autoack(bool on) { return set_option(SOCKET_AUTOACK, on); }
    /**
     * @brief Drops repeated packets.
     * @param on the setting
     * @return *this
     */
    socket& set_dupfilter(bool on) { return set_option(SOCKET_DUPFILTER, on); }
    /**
     * @brief Serves fragmented transfers (when receiving with an answer
     * socket).
     * @param on the setting
     * @return *this
     */
    socket& set_fragmentation(bool on) { return set_option(SOCKET_FRAGMENTATION, on); }
    /**
     * @brief Delivers packets addressed to other nodes as well.
     * @param on the setting
     * @return *this
     */
    socket& set_recv_all(bool on) { return set_option(SOCKET_RECV_ALL, on); }
    /**
     * @brief Blocking descriptor (off after opening).
     * @param on the setting
     * @return *this
     */
    socket& set_blocking(bool on) { return set_option(SOCKET_BLOCKING, on); }
    /** @brief Whether acknowledged requests are answered. */
    bool autoack() const { return get_option(SOCKET_AUTOACK); }
    /** @brief Whether repeats are dropped. */
    bool dupfilter() const { return get_option(SOCKET_DUPFILTER); }
    /** @brief Whether transfers are served. */
    bool fragmentation() const { return get_option(SOCKET_FRAGMENTATION); }
    /** @brief Whether packets for other nodes are delivered. */
    bool recv_all() const { return get_option(SOCKET_RECV_ALL); }
    /** @brief Whether the descriptor blocks. */
    bool blocking() const { return get_option(SOCKET_BLOCKING); }
    /** @brief The port. */
    std::uint16_t port() const noexcept { return j_socket_get_port(fd_); }

    // -- sending -----------------------------------------------------------

    /**
     * @brief Sends the packet to every destination; the packet gets the
     * socket's version, location, ID and next sequence number where it has
     * none of its own.
     * @param p the packet (at least one tuple, at most 64 payload bytes)
     * @return 1: at least one destination took the datagram
     * @throws jorvanel::error EPROTO for an empty or fragmentable packet,
     * EDESTADDRREQ without destinations, the system's code
     */
    int send(packet& p) {
        std::error_code ec;
        const int n = send(p, ec);
        detail::throw_if(ec, "socket::send");
        return n;
    }
    /**
     * @brief send() without throwing.
     * @param p the packet
     * @param ec cleared on success
     * @return 1 on success, 0 on failure
     */
    int send(packet& p, std::error_code& ec) noexcept {
        return result(j_socket_send(fd_, p.get()), ec);
    }
    /**
     * @brief Sends the packet addressed to one node (appends a CAD tuple):
     * other nodes drop it.
     * @param p the packet
     * @param to the node
     * @return 1 (for a fragmentable packet, the ticket of the transfer that
     * carries its first tuple)
     * @throws jorvanel::error as send()
     */
    int send_addressed(packet& p, const node_id& to) {
        std::error_code ec;
        const int n = send_addressed(p, to, ec);
        detail::throw_if(ec, "socket::send_addressed");
        return n;
    }
    /**
     * @brief send_addressed() without throwing.
     * @param p the packet
     * @param to the node
     * @param ec cleared on success
     * @return as send_addressed(), 0 on failure
     */
    int send_addressed(packet& p, const node_id& to, std::error_code& ec) noexcept {
        return result(j_socket_send_addressed(fd_, p.get(), to.data()), ec);
    }
    /**
     * @brief Sends the packet to one node and waits for its acknowledgement
     * on the answer socket, trying retries() times with timeout() each.
     *
     * Appends CAD and CAC tuples to the packet. Packets that arrive on the
     * answer socket meanwhile are consumed. The answer names the requesting
     * node, so give answers the same ID as this socket.
     * @param p the packet
     * @param to the node
     * @param answers the socket the acknowledgement arrives on
     * @return 1 when the node acknowledged
     * @throws jorvanel::error EPROTO when no acknowledgement came
     */
    int send_acked(packet& p, const node_id& to, socket& answers) {
        std::error_code ec;
        const int n = send_acked(p, to, answers, ec);
        detail::throw_if(ec, "socket::send_acked");
        return n;
    }
    /**
     * @brief send_acked() without throwing.
     * @param p the packet
     * @param to the node
     * @param answers the socket the acknowledgement arrives on
     * @param ec cleared on success; EPROTO when no acknowledgement came
     * @return 1 when the node acknowledged, 0 on failure
     */
    int send_acked(packet& p, const node_id& to, socket& answers, std::error_code& ec) noexcept {
        return result(j_socket_send_acked(fd_, answers.fd_, p.get(), to.data()), ec);
    }

    /**
     * @brief Starts sending a buffer to one node as a fragmented transfer
     * (the data are copied). Acknowledgements arrive on answers: keep
     * receiving on it until the transfer is done.
     * @param data the bytes (up to 4 GiB)
     * @param to the node
     * @param type the type of the tuple the data arrive in
     * @param answers the socket acknowledgements arrive on
     * @return the transfer
     * @throws jorvanel::error EBADF for a blocking socket, EBUSY while a
     * transfer with that node runs, EACCES while a finished one is held
     */
    transfer send_buffer(std::span<const std::byte> data, const node_id& to, type_code type,
                         socket& answers) {
        if (data.size() > UINT32_MAX)
            throw error(EFBIG, "socket::send_buffer");
        const int t = j_socket_send_buffer(fd_, answers.fd_, detail::as_u8(data),
                                           static_cast<std::uint32_t>(data.size()), to.data(),
                                           type.raw().data());
        if (t < 0)
            detail::throw_last("socket::send_buffer");
        return transfer(t);
    }
    /**
     * @brief Starts sending a file's content to one node as a fragmented
     * transfer (read whole at once), as send_buffer().
     * @param path the file
     * @param to the node
     * @param type the type of the tuple the data arrive in
     * @param answers the socket acknowledgements arrive on
     * @return the transfer
     * @throws jorvanel::error EINVAL when the file cannot be opened, EFBIG,
     * and as send_buffer()
     */
    transfer send_file(const std::filesystem::path& path, const node_id& to, type_code type,
                       socket& answers) {
        const int t =
            j_socket_send_file(fd_, answers.fd_, path.c_str(), to.data(), type.raw().data());
        if (t < 0)
            detail::throw_last("socket::send_file");
        return transfer(t);
    }

    // -- receiving ---------------------------------------------------------

    /**
     * @brief Waits up to timeout for a packet. Duplicates, broken datagrams
     * and packets for other nodes are passed over while waiting, and so are
     * transfer parts (a finished transfer arrives as one packet).
     * @param timeout the longest wait; forever for no limit, 0 to poll
     * @return the packet, or nothing when none arrived in time
     * @throws jorvanel::error EBADF when closed, the system's code
     */
    std::optional<packet> recv(std::chrono::milliseconds timeout) {
        std::error_code ec;
        auto p = recv_impl(timeout, 0, ec);
        detail::throw_if(ec, "socket::recv");
        return p;
    }
    /**
     * @brief Waits up to timeout for a packet, answering acknowledged
     * requests (with autoack) and serving transfers (with fragmentation)
     * through the answer socket.
     * @param timeout the longest wait
     * @param answers the socket answers are sent through
     * @return the packet, or nothing when none arrived in time
     * @throws jorvanel::error
     */
    std::optional<packet> recv(std::chrono::milliseconds timeout, socket& answers) {
        std::error_code ec;
        auto p = recv_impl(timeout, answers.fd_, ec);
        detail::throw_if(ec, "socket::recv");
        return p;
    }
    /**
     * @brief recv() without throwing.
     * @param timeout the longest wait
     * @param ec cleared on success and on time-out
     * @return the packet, or nothing on time-out or error
     */
    std::optional<packet> recv(std::chrono::milliseconds timeout, std::error_code& ec) noexcept {
        return recv_impl(timeout, 0, ec);
    }
    /**
     * @brief recv() with an answer socket, without throwing.
     * @param timeout the longest wait
     * @param answers the socket answers are sent through
     * @param ec cleared on success and on time-out
     * @return the packet, or nothing on time-out or error
     */
    std::optional<packet> recv(std::chrono::milliseconds timeout, socket& answers,
                               std::error_code& ec) noexcept {
        return recv_impl(timeout, answers.fd_, ec);
    }

    /** @brief Prints the socket's settings to standard output. */
    void describe() const noexcept { j_describe_socket(fd_); }

  private:
    static std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
        std::array<char, INET_ADDRSTRLEN> buf{};
        in_addr a{};
        if (!detail::to_cstr(text, buf) || inet_pton(AF_INET, buf.data(), &a) != 1)
            return std::nullopt;
        return a.s_addr;
    }

    void open_raw(std::uint32_t local, std::uint32_t broadcast, std::uint16_t port,
                  std::error_code& ec) noexcept {
        close();
        const int fd = j_socket_open(local, broadcast, port);
        if (fd < 0) {
            ec = detail::last_error();
            return;
        }
        if (j_socket_set_option(fd, SOCKET_BLOCKING, 0) < 0) {
            ec = detail::last_error();
            j_socket_close(fd);
            return;
        }
        fd_ = fd;
        ec.clear();
    }

    static int result(int r, std::error_code& ec) noexcept {
        if (r < 0) {
            ec = detail::last_error();
            return 0;
        }
        ec.clear();
        return r;
    }

    static int check(int r, const char* operation) {
        if (r < 0)
            detail::throw_last(operation);
        return r;
    }

    socket& set_option(int option, bool on) {
        check(j_socket_set_option(fd_, option, on ? 1 : 0), "socket::set_option");
        return *this;
    }
    bool get_option(int option) const {
        return check(j_socket_get_option(fd_, option), "socket::get_option") != 0;
    }

    std::optional<packet> recv_impl(std::chrono::milliseconds timeout, int answer_fd,
                                    std::error_code& ec) noexcept {
        using clock = std::chrono::steady_clock;
        ec.clear();
        const bool unlimited = timeout == forever;
        const auto deadline = clock::now() + (unlimited ? std::chrono::milliseconds(0) : timeout);
        for (;;) {
            long long wait = 60000;
            if (!unlimited) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
                wait = std::clamp<long long>(left, 0, 60000);
            }
            const int ready = j_socket_select(fd_, static_cast<std::uint16_t>(wait));
            if (ready < 0 && errno != EINTR) {
                ec = detail::last_error();
                return std::nullopt;
            }
            if (ready > 0) {
                errno = 0;
                if (j_packet* got = j_socket_recv(fd_, answer_fd))
                    return packet(got);
                // Nothing to hand over from that datagram: a repeat, one for
                // another node, a broken one, or a transfer part taken in.
                const int e = errno;
                if (e != EAGAIN && e != EWOULDBLOCK && e != EILSEQ && e != EPROTO && e != EINTR) {
                    ec = detail::last_error();
                    return std::nullopt;
                }
            }
            if (!unlimited && clock::now() >= deadline)
                return std::nullopt;
        }
    }

    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Stores

/** @brief One packet of a store with the time it was stored under. */
struct stored_packet {
    /** @brief The time given to store::add (whole seconds). */
    std::chrono::system_clock::time_point time;
    /** @brief The packet, owned here. */
    jorvanel::packet packet;
};

/**
 * @brief The result of a store query as an input range of stored_packet:
 * usable in a range-for and with std::ranges algorithms, once.
 *
 * It keeps its store open (and its filter alive) until it is destroyed; the
 * query is finalized first.
 */
class query_range {
  public:
    /** @brief Input iterator over the packets. */
    class iterator {
      public:
        /** @brief The element. */
        using value_type = stored_packet;
        /** @brief Distance. */
        using difference_type = std::ptrdiff_t;
        /** @brief A single-pass iterator. */
        using iterator_concept = std::input_iterator_tag;

        /** @brief An iterator of no range. */
        iterator() noexcept = default;
        /** @brief The current packet (moving it out is allowed). */
        stored_packet& operator*() const noexcept { return r_->current_; }
        /** @brief Access to the current packet's members. */
        stored_packet* operator->() const noexcept { return &r_->current_; }
        /** @brief Fetches the next packet. */
        iterator& operator++() {
            r_->fetch();
            return *this;
        }
        /** @brief Fetches the next packet. */
        void operator++(int) { ++*this; }
        /** @brief True at the end of the results. */
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept {
            return it.at_end();
        }

      private:
        friend class query_range;
        explicit iterator(query_range* r) noexcept : r_(r) {}
        bool at_end() const noexcept { return r_ == nullptr || r_->done_; }
        query_range* r_ = nullptr;
    };

    /** @brief Fetches the first packet and gives the start. */
    iterator begin() {
        if (!started_) {
            started_ = true;
            fetch();
        }
        return iterator(this);
    }
    /** @brief The end. */
    std::default_sentinel_t end() const noexcept { return {}; }

    /** @brief A moved range belongs to its new owner. */
    query_range(query_range&&) noexcept = default;
    /** @brief A moved range belongs to its new owner. */
    query_range& operator=(query_range&&) noexcept = default;
    /** @brief Not copyable: one pass over one query. */
    query_range(const query_range&) = delete;
    /** @brief Not copyable: one pass over one query. */
    query_range& operator=(const query_range&) = delete;
    /** @brief Finalizes the query. */
    ~query_range() = default;

  private:
    friend class store;
    struct finalizer {
        void operator()(j_query* q) const noexcept { j_db_finalize(q); }
    };

    query_range(std::shared_ptr<j_db> db, std::optional<jorvanel::filter> f) noexcept
        : db_(std::move(db)), filter_(std::move(f)) {}

    void fetch() {
        std::time_t t = 0;
        j_packet* p = j_db_fetch(q_.get(), &t);
        if (p == nullptr) {
            done_ = true;
            current_.packet.reset();
            return;
        }
        current_.packet.reset(p);
        current_.time = std::chrono::system_clock::from_time_t(t);
    }

    // Destroyed in reverse order: the query before its filter and store.
    std::shared_ptr<j_db> db_;
    std::optional<jorvanel::filter> filter_;
    std::unique_ptr<j_query, finalizer> q_;
    stored_packet current_;
    bool started_ = false;
    bool done_ = false;
};

/**
 * @brief RAII owner of a store opened by a database id ("sqlite:///x.db",
 * "csv:///x.csv", "dummy://any"): the back-end plug-in is loaded at open and
 * unloaded at close.
 */
class store {
  public:
    /** @brief Time points of the store (seconds are kept). */
    using time_point = std::chrono::system_clock::time_point;

    /** @brief No store; open() one later. */
    store() noexcept = default;
    /** @brief Not copyable: one owner per store. */
    store(const store&) = delete;
    /** @brief Not copyable: one owner per store. */
    store& operator=(const store&) = delete;
    /** @brief Takes the store of other, which is left without one. */
    store(store&&) noexcept = default;
    /** @brief Closes this store and takes the store of other. */
    store& operator=(store&&) noexcept = default;
    /** @brief Closes the store (once the last query of it is gone). */
    ~store() = default;
    /**
     * @brief Opens a store, its plug-in found beside the library.
     * @param id the database id "name://argument"
     * @throws jorvanel::error EINVAL when it cannot be opened
     */
    explicit store(std::string_view id) { open(id); }
    /**
     * @brief Opens a store, its plug-in found along a search list.
     * @param id the database id
     * @param search_paths directories separated by ';' ("SYSTEM": the
     * loader's own search)
     * @throws jorvanel::error EINVAL when it cannot be opened
     */
    store(std::string_view id, std::string_view search_paths) {
        std::error_code ec;
        open(id, search_paths, ec);
        detail::throw_if(ec, "store::open");
    }

    /**
     * @brief Opens a store (closing the one held).
     * @param id the database id
     * @throws jorvanel::error EINVAL when it cannot be opened
     */
    void open(std::string_view id) {
        std::error_code ec;
        open(id, ec);
        detail::throw_if(ec, "store::open");
    }
    /**
     * @brief Opens a store without throwing.
     * @param id the database id
     * @param ec cleared on success
     */
    void open(std::string_view id, std::error_code& ec) noexcept { open_impl(id, nullptr, ec); }
    /**
     * @brief Opens a store along a search list without throwing.
     * @param id the database id
     * @param search_paths directories separated by ';'
     * @param ec cleared on success
     */
    void open(std::string_view id, std::string_view search_paths, std::error_code& ec) noexcept {
        open_impl(id, &search_paths, ec);
    }
    /** @brief Closes the store (once the last query of it is gone). */
    void close() noexcept { db_.reset(); }
    /** @brief Whether a store is held. */
    bool is_open() const noexcept { return db_ != nullptr; }
    /** @brief The C store, still owned here. */
    j_db* get() const noexcept { return db_.get(); }

    /**
     * @brief Stores a copy of the packet under a time.
     * @param p the packet
     * @param time the time (whole seconds are kept)
     * @throws jorvanel::error the back-end's code, EIO when it gave none
     */
    void add(const packet& p, time_point time) {
        std::error_code ec;
        add(p, time, ec);
        detail::throw_if(ec, "store::add");
    }
    /**
     * @brief add() without throwing.
     * @param p the packet
     * @param time the time
     * @param ec cleared on success
     */
    void add(const packet& p, time_point time, std::error_code& ec) noexcept {
        if (db_ == nullptr || !p) {
            ec = make_error_code(EINVAL);
            return;
        }
        errno = 0;
        // The back-ends copy the packet and leave it as it was.
        if (j_db_add(db_.get(), p.get(), std::chrono::system_clock::to_time_t(time)) < 0)
            ec = detail::last_error();
        else
            ec.clear();
    }

    /**
     * @brief The packets stored between two times, in the back-end's order
     * (the SQLite store: from < time < to, in the order added).
     * @param from the start (exclusive)
     * @param to the end (exclusive)
     * @return the results, one pass
     * @throws jorvanel::error when the back-end cannot query
     */
    query_range query(time_point from, time_point to) const {
        return make_query(from, to, std::nullopt);
    }
    /**
     * @brief The packets stored between two times that match a filter.
     * @param from the start (exclusive)
     * @param to the end (exclusive)
     * @param f the filter (copied: the results keep their own)
     * @return the results, one pass
     * @throws jorvanel::error when the back-end cannot query
     */
    query_range query(time_point from, time_point to, const filter& f) const {
        return make_query(from, to, f);
    }

  private:
    struct closer {
        void operator()(j_db* db) const noexcept { j_db_close(db); }
    };

    void open_impl(std::string_view id, const std::string_view* search_paths,
                   std::error_code& ec) noexcept {
        close();
        try {
            const std::string text(id);
            errno = 0;
            j_db* db = search_paths != nullptr
                           ? j_db_open_paths(text.c_str(), std::string(*search_paths).c_str())
                           : j_db_open(text.c_str());
            if (db == nullptr) {
                ec = detail::last_error();
                return;
            }
            db_ = std::shared_ptr<j_db>(db, closer());
            ec.clear();
        } catch (const std::bad_alloc&) {
            ec = make_error_code(ENOMEM);
        }
    }

    query_range make_query(time_point from, time_point to, std::optional<filter> f) const {
        if (db_ == nullptr)
            throw error(EINVAL, "store::query");
        query_range r(db_, std::move(f));
        errno = 0;
        const std::time_t start = std::chrono::system_clock::to_time_t(from);
        const std::time_t stop = std::chrono::system_clock::to_time_t(to);
        j_query* q = r.filter_ ? j_db_query_filtered(db_.get(), r.filter_->key(), start, stop)
                               : j_db_query(db_.get(), start, stop);
        if (q == nullptr)
            detail::throw_last("store::query");
        r.q_.reset(q);
        return r;
    }

    std::shared_ptr<j_db> db_;
};

} // namespace jorvanel

// Specialisations of standard templates, in their own namespace (as
// doxygen and older compilers want them).
namespace std {

/** @brief jorvanel::errc values convert to std::error_code. */
template <> struct is_error_code_enum<jorvanel::errc> : true_type {};

/** @brief Node IDs as keys of unordered containers. */
template <> struct hash<jorvanel::node_id> {
    /**
     * @brief The eight bytes as one number, hashed.
     * @param id the ID
     * @return the hash
     */
    size_t operator()(const jorvanel::node_id& id) const noexcept {
        uint64_t v = 0;
        for (uint8_t b : id.bytes())
            v = (v << 8) | b;
        return hash<uint64_t>{}(v);
    }
};

} // namespace std

#endif
