// SPDX-License-Identifier: MIT
// Filter push-down for the SQL back-ends: what a filter chain says about
// source IDs and tuple types, as a WHERE condition that the indexes on
// packets.src_id and tuples.type serve.
//
// The condition is a necessary one: every packet that the chain matches
// satisfies it, so the back-end may read only those rows and still applies
// the chain itself to every packet it reads. That keeps the result exactly
// the chain's, also for what SQL is not asked to express (locations, tuple
// positions, wildcards after a fixed prefix): such an element counts as
// "anything may match" here. Elements that are translated exactly may be
// negated (FILTER_NOT); an element translated only approximately cannot be,
// so its negation counts as "anything may match" as well.
//
// The SQL text is made only of fixed fragments and numbered placeholders;
// every byte of the chain reaches the database as a bound parameter.
#pragma once

#include <libjorvanel/filter.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jorvanel_pushdown {

// A value bound to a placeholder: a byte string (a source-ID bound) or an
// integer (a packed tuple type).
struct Param {
    bool is_blob;
    std::vector<uint8_t> blob;
    int64_t value;
};

// The translated chain: sql is empty when every packet may match (no
// condition); otherwise a parenthesised condition on the packets table
// (columns id and src_id; subqueries on tuples.packet_id and tuples.type).
struct Where {
    std::string sql;
    std::vector<Param> params;
};

// Beyond this many bound values the chain is left to the in-memory check
// alone: both databases cap the number of parameters of a statement, and a
// condition that long no longer narrows anything cheaply.
inline constexpr std::size_t MAX_PARAMS = 500;

namespace detail {

enum class Kind { All, None, Sql };

struct Cond {
    Kind kind = Kind::All;
    bool exact = true; // the condition matches exactly the element's packets
    std::string sql;
    std::vector<Param> params;
};

// Placeholders are numbered from first_param on: "?N" for SQLite, "$N" for
// PostgreSQL.
struct Builder {
    char marker;
    int first_param;

    std::string take(std::vector<Param>& params, Param p, std::size_t offset) const {
        params.push_back(std::move(p));
        return std::string(1, marker) +
               std::to_string(first_param + static_cast<int>(offset + params.size() - 1));
    }
};

// The fixed leading bytes of an element's data: all of a plain element's
// bytes (at most field_len), or a wildcard element's values up to the first
// "?" or "*". exact is false when a fixed byte follows a "?" (the prefix then
// says less than the element).
inline std::vector<uint8_t> fixed_prefix(const j_filter* f, std::size_t field_len, bool& exact) {
    std::vector<uint8_t> prefix;
    std::size_t len = f->data_len < field_len ? f->data_len : field_len;
    exact = true;
    if (!(f->type & FILTER_WILDCARD)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(f->data);
        prefix.assign(bytes, bytes + len);
        return prefix;
    }
    std::size_t i = 0;
    for (; i < len; ++i) {
        uint16_t v = f->data[i];
        if (v == FILTER_WC_ANY || v == FILTER_WC_REST)
            break;
        prefix.push_back(static_cast<uint8_t>(v));
    }
    for (; i < len; ++i) {
        uint16_t v = f->data[i];
        if (v == FILTER_WC_REST)
            break;
        if (v != FILTER_WC_ANY) {
            exact = false;
            break;
        }
    }
    return prefix;
}

// The byte string just above every string that starts with prefix; empty
// when there is none (the prefix is all 0xff).
inline std::vector<uint8_t> prefix_upper(std::vector<uint8_t> prefix) {
    while (!prefix.empty()) {
        if (prefix.back() != 0xff) {
            ++prefix.back();
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

inline Cond id_cond(const j_filter* f, const Builder& b, std::size_t offset) {
    Cond c;
    std::vector<uint8_t> prefix = fixed_prefix(f, PKT_ID_LEN, c.exact);
    if (prefix.empty())
        return c; // every source ID
    c.kind = Kind::Sql;
    if (prefix.size() == PKT_ID_LEN) {
        c.sql = "src_id = " + b.take(c.params, {true, prefix, 0}, offset);
        return c;
    }
    std::vector<uint8_t> upper = prefix_upper(prefix);
    c.sql = "src_id >= " + b.take(c.params, {true, prefix, 0}, offset);
    if (!upper.empty())
        c.sql += " AND src_id < " + b.take(c.params, {true, upper, 0}, offset);
    return c;
}

inline Cond acl_cond(const j_filter* f, const Builder& b, std::size_t offset) {
    Cond c;
    std::vector<uint8_t> prefix = fixed_prefix(f, 2, c.exact);
    c.kind = Kind::Sql;
    // A packet without tuples never matches an ACL element, so even an
    // element without fixed bytes asks for at least one tuple.
    std::string sub = "id IN (SELECT packet_id FROM tuples";
    if (prefix.size() == 2) {
        sub +=
            " WHERE type = " + b.take(c.params, {false, {}, (prefix[0] << 8) | prefix[1]}, offset);
    } else if (prefix.size() == 1) {
        sub += " WHERE type >= " + b.take(c.params, {false, {}, prefix[0] << 8}, offset);
        sub += " AND type <= " + b.take(c.params, {false, {}, (prefix[0] << 8) | 0xff}, offset);
    }
    c.sql = sub + ")";
    return c;
}

inline Cond element_cond(const j_filter* f, const Builder& b, std::size_t offset) {
    Cond c;
    switch (f->type & 0xff) {
    case FILTER_ID:
        c = id_cond(f, b, offset);
        break;
    case FILTER_ACL:
        c = acl_cond(f, b, offset);
        break;
    default:
        c.exact = false; // locations and positions: left to the chain
        break;
    }
    if (!(f->type & FILTER_NOT))
        return c;
    if (!c.exact)
        return Cond{}; // the negation of an approximation says nothing
    switch (c.kind) {
    case Kind::All:
        c.kind = Kind::None;
        break;
    case Kind::None:
        c.kind = Kind::All;
        break;
    case Kind::Sql:
        c.sql = "NOT (" + c.sql + ")";
        break;
    }
    return c;
}

} // namespace detail

// Translates the chain with that key. Placeholders start at first_param and
// use marker ('?' or '$'). An unknown key, an empty chain, or one for which
// nothing narrows the rows gives an empty condition.
inline Where translate(int filter, char marker, int first_param) {
    using namespace detail;
    Where out;
    const auto* chain = static_cast<const j_fchain*>(j_filter_arg(filter));
    if (!chain || !chain->head.tqh_first)
        return out;
    // Walk the chain as j_filter_apply does: a group starts at the first
    // element and at every element not joined by AND; the chain matches
    // when any group matches, a group when all its elements match.
    Builder b{marker, first_param};
    std::vector<std::string> groups;
    std::vector<std::string> terms;
    bool any_all_group = false;
    auto close_group = [&]() {
        if (terms.empty()) {
            any_all_group = true;
            return;
        }
        std::string g;
        for (const std::string& t : terms)
            g += (g.empty() ? "(" : " AND (") + t + ")";
        groups.push_back(g);
        terms.clear();
    };
    // A chain whose first element is not joined by AND matches everything
    // (the walk ends at that element with the initial result).
    if (!(chain->head.tqh_first->type & FILTER_CONCAT_AND))
        return out;
    std::vector<Param> params;
    for (const j_filter* f = chain->head.tqh_first; f; f = f->link.tqe_next) {
        if (f != chain->head.tqh_first && !(f->type & FILTER_CONCAT_AND))
            close_group();
        Cond c = element_cond(f, b, params.size());
        if (c.kind == Kind::None)
            terms.push_back("1 = 0");
        else if (c.kind == Kind::Sql)
            terms.push_back(c.sql);
        for (Param& p : c.params)
            params.push_back(std::move(p));
        if (params.size() > MAX_PARAMS)
            return out;
    }
    close_group();
    if (any_all_group)
        return out;
    for (const std::string& g : groups)
        out.sql += (out.sql.empty() ? "((" : " OR (") + g + ")";
    out.sql += ")";
    out.params = std::move(params);
    return out;
}

} // namespace jorvanel_pushdown
