// SPDX-License-Identifier: MIT
// PostgreSQL back-end: one store on a database server that many gateways
// write to and other machines query. The id is pgsql://ARG, where ARG is a
// libpq connection URI without its scheme (pgsql://user@db.example/jorvanel,
// pgsql:///jorvanel?host=/run/postgresql). The password comes from libpq's
// own sources (PGPASSWORD, ~/.pgpass, a service file); an id that carries
// one is refused, so that no secret sits in command lines or logs.
//
// Schema, created on first open inside one transaction under an advisory
// lock (gateways opening at once do not collide), in the connection's
// current schema (search_path):
//
//   jorvanel_schema(version integer)              one row: 1
//   packets(id bigint identity, time timestamptz, src_id bytea, seq smallint,
//           location bytea, may_frag boolean)
//   tuples(packet_id -> packets.id, position integer, type integer,
//          type_text text, data bytea)
//   indexes on packets(time), packets(src_id, id), tuples(type, packet_id)
//
// A newer version is refused; so is a database that holds a table named
// packets or tuples but no version, which belongs to something else (it is
// left unchanged). Time stamps are exact seconds. Every add is one statement
// committed before it returns, with every value bound as a parameter. A
// connection found lost is re-established once per call. Queries are
// server-side cursors, fetched in batches, over what had been committed when
// the query was made; they run on a second connection of the store, so adds
// made meanwhile commit at once. A filtered query asks only for the rows
// that the chain's source-ID and tuple-type conditions allow (_pushdown.h)
// and applies the whole chain to each packet.

#define JORVANELDB_BACKEND pgsql
#include "_dl.h"
#include "_pushdown.h"
#include "_tuples.h"

#include <libjorvanel/filter.h>
#include <libjorvanel/util.h>

#include <libpq-fe.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using jorvanel_tuples::TupleList;

constexpr int NO_FILTER = -1;
constexpr int PGSQL_SCHEMA_VERSION = 1;
// Rows fetched from a cursor at a time: few at first, so that the first
// packet comes quickly, then more per round trip.
constexpr int FETCH_FIRST_BATCH = 16;
constexpr int FETCH_MAX_BATCH = 1024;
// An unreachable server fails the open after this many seconds unless the
// id sets connect_timeout itself.
constexpr const char* CONNECT_TIMEOUT_S = "10";
// The advisory lock that serializes schema creation: "jorvanel" in ASCII.
constexpr const char* SCHEMA_LOCK_KEY = "7670337837335848300";
constexpr std::size_t TYPE_TEXT_SIZE = 4;

// Type OIDs of the bound parameters.
constexpr Oid OID_BOOL = 16;
constexpr Oid OID_BYTEA = 17;
constexpr Oid OID_INT2 = 21;
constexpr Oid OID_INT4 = 23;
constexpr Oid OID_TEXT = 25;
constexpr Oid OID_BYTEA_ARRAY = 1001;
constexpr Oid OID_INT4_ARRAY = 1007;
constexpr Oid OID_TEXT_ARRAY = 1009;
constexpr Oid OID_TIMESTAMPTZ = 1184;

// timestamptz on the wire: microseconds since 2000-01-01 UTC; the server
// accepts 4714 BC to 294276 AD, and the extremes of int64 mean -infinity and
// infinity.
constexpr int64_t PG_EPOCH_OFFSET_S = 946684800;
constexpr int64_t USECS = 1000000;
constexpr int64_t PG_MIN_TIMESTAMP = -211813488000000000LL;
constexpr int64_t PG_END_TIMESTAMP = 9223371331200000000LL;
constexpr int64_t PG_NEG_INFINITY = std::numeric_limits<int64_t>::min();
constexpr int64_t PG_POS_INFINITY = std::numeric_limits<int64_t>::max();

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE jorvanel_schema (version integer NOT NULL);
INSERT INTO jorvanel_schema VALUES (1);
CREATE TABLE packets (
    id       bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    time     timestamptz NOT NULL,
    src_id   bytea       NOT NULL,
    seq      smallint    NOT NULL,
    location bytea       NOT NULL,
    may_frag boolean     NOT NULL
);
CREATE INDEX packets_time ON packets (time);
CREATE INDEX packets_src_id ON packets (src_id, id);
CREATE TABLE tuples (
    packet_id bigint  NOT NULL REFERENCES packets (id) ON DELETE CASCADE,
    position  integer NOT NULL,
    type      integer NOT NULL,
    type_text text    NOT NULL,
    data      bytea   NOT NULL,
    PRIMARY KEY (packet_id, position)
);
CREATE INDEX tuples_type ON tuples (type, packet_id);
)sql";

// One add: the packet row and its tuples from three parallel arrays, as one
// statement (so one implicit transaction, committed when it returns).
constexpr const char* ADD_SQL =
    "WITH p AS (INSERT INTO packets (time, src_id, seq, location, may_frag) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING id) "
    "INSERT INTO tuples (packet_id, position, type, type_text, data) "
    "SELECT p.id, t.ord - 1, t.type, t.type_text, t.data FROM p, "
    "unnest($6::integer[], $7::text[], $8::bytea[]) WITH ORDINALITY AS t(type, type_text, data, "
    "ord)";
constexpr const char* ADD_STMT = "jorvanel_add";

// The columns a cursor reads: the packet and its tuples in one byte string
// (per tuple: two type bytes, a four-byte length, the data).
constexpr const char* SELECT_SQL =
    "SELECT time, src_id, seq, location, may_frag, "
    "(SELECT string_agg(substring(int4send(t.type) FROM 3 FOR 2) || int4send(length(t.data)) || "
    "t.data, ''::bytea ORDER BY t.position) FROM tuples t WHERE t.packet_id = packets.id) "
    "FROM packets WHERE time > $1 AND time < $2";

} // namespace

// A store: the connection for adds and, made on the first query, one for
// queries.
struct j_dl_pgsql_db {
    std::string conninfo;
    PGconn* conn = nullptr;
    bool add_prepared = false;
    PGconn* reader = nullptr;
    // The reader holds a transaction while queries are open; every failure
    // or reconnection of the reader starts a new generation, whose queries
    // are the only ones still backed by a cursor.
    unsigned generation = 0;
    int open_queries = 0;
    unsigned long long next_cursor = 0;
};

struct j_dl_pgsql_query {
    j_dl_pgsql_db* db = nullptr;
    int filter = NO_FILTER;
    unsigned generation = 0;
    std::string cursor;
    PGresult* batch = nullptr;
    int batch_size = FETCH_FIRST_BATCH;
    int row = 0;
    bool done = false;
};

namespace {

// Frees a PGresult when it goes out of scope.
struct Result {
    PGresult* r;
    explicit Result(PGresult* res) : r(res) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ExecStatusType status() const { return PQresultStatus(r); }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
};

// libpq's message without its final newline.
std::string reason(const PGconn* conn) {
    std::string m = conn ? PQerrorMessage(conn) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
        m.pop_back();
    return m;
}

void report(const char* what, const PGconn* conn) {
    std::fprintf(stderr, "libjorvaneldb: pgsql: %s: %s\n", what, reason(conn).c_str());
}

bool lost(const PGconn* conn) {
    return PQstatus(conn) != CONNECTION_OK;
}

PGconn* connect(const std::string& conninfo) {
    // connect_timeout comes first so that a value in the id overrides it.
    const char* const keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* const values[] = {CONNECT_TIMEOUT_S, "libjorvanel", conninfo.c_str(), nullptr};
    return PQconnectdbParams(keys, values, 1);
}

// Big-endian encoders for the binary parameter format.
void put32(std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}
void put64(std::string& out, int64_t v) {
    put32(out, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    put32(out, static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
int64_t get64(const uint8_t* p) {
    return static_cast<int64_t>((uint64_t{get32(p)} << 32) | get32(p + 4));
}

// A one-dimensional array in the binary format: element type, then each
// element as its length and its bytes.
class ArrayWriter {
  public:
    explicit ArrayWriter(Oid element) : element_(element) {}
    void add(const void* data, std::size_t len) {
        put32(items_, static_cast<uint32_t>(len));
        items_.append(static_cast<const char*>(data), len);
        ++count_;
    }
    std::string finish() const {
        std::string out;
        put32(out, count_ ? 1 : 0); // dimensions
        put32(out, 0);              // no nulls
        put32(out, element_);
        if (count_) {
            put32(out, count_);
            put32(out, 1); // lower bound
        }
        return out + items_;
    }

  private:
    Oid element_;
    uint32_t count_ = 0;
    std::string items_;
};

// The time stamp as a timestamptz value; false when the server cannot hold
// it.
bool to_pg_time(time_t t, int64_t& out) {
    int64_t s = static_cast<int64_t>(t);
    if (s < PG_MIN_TIMESTAMP / USECS + PG_EPOCH_OFFSET_S ||
        s >= PG_END_TIMESTAMP / USECS + PG_EPOCH_OFFSET_S)
        return false;
    out = (s - PG_EPOCH_OFFSET_S) * USECS;
    return true;
}

// A query bound: times beyond what the server holds become -infinity or
// infinity, which compare the same way with every stored time.
int64_t bound_pg_time(time_t t) {
    int64_t v;
    if (to_pg_time(t, v))
        return v;
    return static_cast<int64_t>(t) < 0 ? PG_NEG_INFINITY : PG_POS_INFINITY;
}

time_t from_pg_time(int64_t us) {
    int64_t s = us / USECS;
    if (us % USECS < 0)
        --s;
    return static_cast<time_t>(s + PG_EPOCH_OFFSET_S);
}

// Parameters for PQexecParams, all in binary form.
struct Params {
    std::vector<std::string> values;
    std::vector<Oid> types;

    void add(Oid type, std::string v) {
        types.push_back(type);
        values.push_back(std::move(v));
    }
    void add64(Oid type, int64_t v) {
        std::string s;
        put64(s, v);
        add(type, std::move(s));
    }
    void add32(Oid type, int32_t v) {
        std::string s;
        put32(s, static_cast<uint32_t>(v));
        add(type, std::move(s));
    }
    void add16(Oid type, int16_t v) {
        uint16_t n = htons(static_cast<uint16_t>(v));
        add(type, std::string(reinterpret_cast<const char*>(&n), 2));
    }

    PGresult* exec(PGconn* conn, const char* sql, int result_format) const {
        std::vector<const char*> ptrs;
        std::vector<int> lengths;
        std::vector<int> formats(values.size(), 1);
        for (const std::string& v : values) {
            ptrs.push_back(v.data());
            lengths.push_back(static_cast<int>(v.size()));
        }
        return PQexecParams(conn, sql, static_cast<int>(values.size()), types.data(), ptrs.data(),
                            lengths.data(), formats.data(), result_format);
    }
    PGresult* exec_prepared(PGconn* conn, const char* name) const {
        std::vector<const char*> ptrs;
        std::vector<int> lengths;
        std::vector<int> formats(values.size(), 1);
        for (const std::string& v : values) {
            ptrs.push_back(v.data());
            lengths.push_back(static_cast<int>(v.size()));
        }
        return PQexecPrepared(conn, name, static_cast<int>(values.size()), ptrs.data(),
                              lengths.data(), formats.data(), 0);
    }
};

bool exec(PGconn* conn, const char* sql) {
    Result r(PQexec(conn, sql));
    return r.ok();
}

// The first column of the first row as text, or null.
std::string scalar(PGconn* conn, const char* sql, bool& ok) {
    Result r(PQexec(conn, sql));
    ok = r.ok();
    if (!ok || PQntuples(r.r) < 1 || PQgetisnull(r.r, 0, 0))
        return {};
    return PQgetvalue(r.r, 0, 0);
}

// Creates or checks the schema under the advisory lock. False, with a
// message, when the database is refused; nothing is changed then.
bool setup_schema(PGconn* c) {
    if (!exec(c, "BEGIN") || !exec(c, "SET LOCAL client_min_messages = warning")) {
        report("schema", c);
        return false;
    }
    auto fail = [&](const std::string& why) {
        if (why.empty())
            report("schema", c);
        else
            std::fprintf(stderr, "libjorvaneldb: pgsql: %s\n", why.c_str());
        exec(c, "ROLLBACK");
        return false;
    };
    bool ok = false;
    std::string lock = std::string("SELECT pg_advisory_xact_lock(") + SCHEMA_LOCK_KEY + ")";
    scalar(c, lock.c_str(), ok);
    if (!ok)
        return fail("");
    std::string have_version = scalar(c, "SELECT to_regclass('jorvanel_schema') IS NOT NULL", ok);
    if (!ok)
        return fail("");
    if (have_version == "t") {
        std::string v = scalar(c, "SELECT max(version) FROM jorvanel_schema", ok);
        if (!ok)
            return fail("");
        long version = std::strtol(v.c_str(), nullptr, 10);
        if (version > PGSQL_SCHEMA_VERSION || version < 1)
            return fail("unknown schema version " + (v.empty() ? std::string("(none)") : v));
        Result fit(PQexec(c, "SELECT time, src_id, seq, location, may_frag, id FROM packets "
                             "LIMIT 0; SELECT packet_id, position, type, type_text, data "
                             "FROM tuples LIMIT 0"));
        if (!fit.ok())
            return fail("tables do not fit this store: " + reason(c));
        return exec(c, "COMMIT") || fail("");
    }
    std::string taken = scalar(c,
                               "SELECT string_agg(n, ', ') FROM unnest(ARRAY['packets', "
                               "'tuples']) AS n WHERE to_regclass(n) IS NOT NULL",
                               ok);
    if (!ok)
        return fail("");
    if (!taken.empty())
        return fail("the database holds tables of another application (" + taken + ")");
    if (!exec(c, SCHEMA_SQL) || !exec(c, "COMMIT"))
        return fail("");
    return true;
}

// Puts the add connection back after a loss: one reconnection.
bool reconnect(PGconn* conn) {
    PQreset(conn);
    return !lost(conn);
}

bool prepare_add(j_dl_pgsql_db* db) {
    if (db->add_prepared)
        return true;
    Result r(PQprepare(db->conn, ADD_STMT, ADD_SQL, 0, nullptr));
    db->add_prepared = r.ok();
    return db->add_prepared;
}

bool add_params(const j_packet* p, time_t timestamp, Params& params) {
    int64_t when;
    if (!to_pg_time(timestamp, when))
        return false;
    params.add64(OID_TIMESTAMPTZ, when);
    params.add(OID_BYTEA, std::string(reinterpret_cast<const char*>(p->j_src_id), PKT_ID_LEN));
    params.add16(OID_INT2, p->j_seq);
    params.add(OID_BYTEA,
               std::string(reinterpret_cast<const char*>(p->j_location), PKT_LOCATION_LEN));
    params.add(OID_BOOL, std::string(1, (p->j_flags & PKT_MAY_FRAG) ? '\1' : '\0'));
    ArrayWriter types(OID_INT4);
    ArrayWriter texts(OID_TEXT);
    ArrayWriter datas(OID_BYTEA);
    for (j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t)) {
        char text[TYPE_TEXT_SIZE];
        j_util_acl2str(t->acl_type, text);
        uint32_t type = htonl((uint32_t{t->acl_type[0]} << 8) | t->acl_type[1]);
        types.add(&type, 4);
        texts.add(text, std::strlen(text));
        datas.add(t->acl_data, t->acl_len);
    }
    params.add(OID_INT4_ARRAY, types.finish());
    params.add(OID_TEXT_ARRAY, texts.finish());
    params.add(OID_BYTEA_ARRAY, datas.finish());
    return true;
}

// Copies a byte-string column into a fixed field, zero-filling what it lacks
// and ignoring what exceeds it (a row edited by hand must not overrun it).
void column_bytes(const PGresult* r, int row, int col, uint8_t* out, std::size_t size) {
    std::memset(out, 0, size);
    std::size_t len = static_cast<std::size_t>(PQgetlength(r, row, col));
    std::memcpy(out, PQgetvalue(r, row, col), len < size ? len : size);
}

// Rebuilds the packet of one cursor row; null when the row cannot be read.
j_packet* row_packet(const PGresult* r, int row, time_t* timestamp) {
    if (PQnfields(r) != 6 || PQgetlength(r, row, 0) != 8 || PQgetlength(r, row, 2) != 2 ||
        PQgetlength(r, row, 4) != 1)
        return nullptr;
    *timestamp = from_pg_time(get64(reinterpret_cast<const uint8_t*>(PQgetvalue(r, row, 0))));
    uint8_t src[PKT_ID_LEN];
    uint8_t location[PKT_LOCATION_LEN];
    column_bytes(r, row, 1, src, sizeof(src));
    const auto* seq = reinterpret_cast<const uint8_t*>(PQgetvalue(r, row, 2));
    column_bytes(r, row, 3, location, sizeof(location));
    bool may_frag = PQgetvalue(r, row, 4)[0] != 0;

    TupleList list;
    if (!PQgetisnull(r, row, 5)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(r, row, 5));
        std::size_t len = static_cast<std::size_t>(PQgetlength(r, row, 5));
        if (!jorvanel_tuples::parse_tuple_records(data, len, list))
            return nullptr;
    }
    j_packet* p = j_pkt_alloc();
    if (!p)
        return nullptr;
    j_pkt_set_srcid(p, src);
    j_pkt_set_location(p, location);
    j_pkt_set_seq(p, seq[1]);
    if (!jorvanel_tuples::attach_tuples(p, list, may_frag)) {
        j_pkt_free(p);
        return nullptr;
    }
    return p;
}

// Ends the reader's transaction and every cursor in it.
void reader_failed(j_dl_pgsql_db* db) {
    ++db->generation;
    db->open_queries = 0;
    if (!lost(db->reader))
        exec(db->reader, "ROLLBACK");
}

// The reader connection, made or re-established as needed; false with a
// message when there is none.
bool reader_ready(j_dl_pgsql_db* db, bool& retried) {
    if (!db->reader) {
        db->reader = connect(db->conninfo);
        if (!db->reader) {
            report("query", nullptr);
            return false;
        }
    } else if (lost(db->reader) && !retried) {
        retried = true;
        reader_failed(db);
        PQreset(db->reader);
    }
    if (lost(db->reader)) {
        report("query", db->reader);
        return false;
    }
    return true;
}

// Declares the query's cursor on the reader (opening the reader's
// transaction for the first open query). False on failure.
bool declare(j_dl_pgsql_db* db, j_dl_pgsql_query* q, const std::string& sql, const Params& params) {
    if (db->open_queries == 0) {
        if (!exec(db->reader, "BEGIN"))
            return false;
    }
    Result r(params.exec(db->reader, sql.c_str(), 1));
    if (!r.ok()) {
        // The failure ended the transaction, and the other open cursors
        // with it.
        reader_failed(db);
        return false;
    }
    ++db->open_queries;
    q->generation = db->generation;
    return true;
}

} // namespace

extern "C" {

void* j_dl_pgsql_db_open(const char* arg) {
    if (!arg || !*arg)
        return nullptr;
    j_dl_pgsql_db* db = nullptr;
    try {
        db = new j_dl_pgsql_db;
        db->conninfo = std::string("postgresql://") + arg;
    } catch (const std::bad_alloc&) {
        delete db;
        return nullptr;
    }
    // The id must parse, and must not carry a password.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(db->conninfo.c_str(), &error);
    if (!options) {
        std::fprintf(stderr, "libjorvaneldb: pgsql: bad id: %s\n", error ? error : "out of memory");
        PQfreemem(error);
        delete db;
        return nullptr;
    }
    bool has_password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            has_password = true;
    PQconninfoFree(options);
    if (has_password) {
        std::fprintf(stderr, "libjorvaneldb: pgsql: the id must not carry a password "
                             "(use PGPASSWORD or ~/.pgpass)\n");
        delete db;
        return nullptr;
    }
    db->conn = connect(db->conninfo);
    if (!db->conn || lost(db->conn)) {
        report("connect", db->conn);
        PQfinish(db->conn);
        delete db;
        return nullptr;
    }
    if (!setup_schema(db->conn)) {
        PQfinish(db->conn);
        delete db;
        return nullptr;
    }
    return db;
}

void j_dl_pgsql_db_close(void* handle) {
    auto* db = static_cast<j_dl_pgsql_db*>(handle);
    if (!db)
        return;
    PQfinish(db->conn);
    if (db->reader)
        PQfinish(db->reader);
    delete db;
}

int j_dl_pgsql_db_add(void* handle, void* pkt, time_t timestamp) {
    auto* db = static_cast<j_dl_pgsql_db*>(handle);
    auto* p = static_cast<const j_packet*>(pkt);
    if (!db || !p)
        return -1;
    try {
        Params params;
        if (!add_params(p, timestamp, params)) {
            std::fprintf(stderr, "libjorvaneldb: pgsql: add: time stamp %lld out of range\n",
                         static_cast<long long>(timestamp));
            return -1;
        }
        bool retried = false;
        if (lost(db->conn)) {
            retried = true;
            db->add_prepared = false;
            if (!reconnect(db->conn)) {
                report("add", db->conn);
                return -1;
            }
        }
        for (;;) {
            if (prepare_add(db)) {
                Result r(params.exec_prepared(db->conn, ADD_STMT));
                if (r.ok())
                    return 0;
            }
            // Only a lost connection is worth one more try: the statement
            // never committed there. Anything else is the server's answer.
            if (retried || !lost(db->conn)) {
                report("add", db->conn);
                return -1;
            }
            retried = true;
            db->add_prepared = false;
            if (!reconnect(db->conn)) {
                report("add", db->conn);
                return -1;
            }
        }
    } catch (const std::bad_alloc&) {
        std::fputs("libjorvaneldb: pgsql: add: out of memory\n", stderr);
        return -1;
    }
}

void* j_dl_pgsql_db_query_filtered(void* handle, int filter, time_t start, time_t stop) {
    auto* db = static_cast<j_dl_pgsql_db*>(handle);
    if (!db)
        return nullptr;
    j_dl_pgsql_query* q = nullptr;
    try {
        q = new j_dl_pgsql_query;
        q->db = db;
        q->filter = filter;
        q->cursor = "jorvanel_cursor_" + std::to_string(++db->next_cursor);
        Params params;
        params.add64(OID_TIMESTAMPTZ, bound_pg_time(start));
        params.add64(OID_TIMESTAMPTZ, bound_pg_time(stop));
        // The cursor's name is made here from a counter, never from data.
        std::string sql = "DECLARE " + q->cursor + " NO SCROLL CURSOR FOR " + SELECT_SQL;
        if (filter != NO_FILTER) {
            jorvanel_pushdown::Where where = jorvanel_pushdown::translate(filter, '$', 3);
            if (!where.sql.empty()) {
                sql += " AND " + where.sql;
                for (const jorvanel_pushdown::Param& p : where.params) {
                    if (p.is_blob)
                        params.add(OID_BYTEA, std::string(p.blob.begin(), p.blob.end()));
                    else
                        params.add32(OID_INT4, static_cast<int32_t>(p.value));
                }
            }
        }
        sql += " ORDER BY id";
        bool retried = false;
        for (;;) {
            if (!reader_ready(db, retried))
                break;
            if (declare(db, q, sql, params))
                return q;
            if (retried || !lost(db->reader)) {
                report("query", db->reader);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        std::fputs("libjorvaneldb: pgsql: query: out of memory\n", stderr);
    }
    delete q;
    return nullptr;
}

void* j_dl_pgsql_db_query(void* db, time_t start, time_t stop) {
    return j_dl_pgsql_db_query_filtered(db, NO_FILTER, start, stop);
}

void* j_dl_pgsql_db_fetch(void* query, time_t* time) {
    auto* q = static_cast<j_dl_pgsql_query*>(query);
    if (!q)
        return nullptr;
    j_dl_pgsql_db* db = q->db;
    while (!q->done) {
        if (q->generation != db->generation) {
            q->done = true; // the cursor went with a lost connection
            break;
        }
        if (!q->batch || q->row >= PQntuples(q->batch)) {
            q->row = 0;
            if (q->batch)
                q->batch_size = std::min(q->batch_size * 4, FETCH_MAX_BATCH);
            PQclear(q->batch);
            q->batch = nullptr;
            std::string fetch = "FETCH " + std::to_string(q->batch_size) + " FROM " + q->cursor;
            q->batch =
                PQexecParams(db->reader, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
            if (PQresultStatus(q->batch) != PGRES_TUPLES_OK) {
                report("fetch", db->reader);
                reader_failed(db);
                q->done = true;
                break;
            }
            if (PQntuples(q->batch) == 0) {
                q->done = true;
                break;
            }
        }
        time_t stamp = 0;
        j_packet* p = row_packet(q->batch, q->row++, &stamp);
        if (!p)
            continue;
        if (q->filter == NO_FILTER || j_filter_apply(q->filter, p) == 1) {
            if (time)
                *time = stamp;
            return p;
        }
        j_pkt_free(p);
    }
    PQclear(q->batch);
    q->batch = nullptr;
    return nullptr;
}

void j_dl_pgsql_db_finalize(void* query) {
    auto* q = static_cast<j_dl_pgsql_query*>(query);
    if (!q)
        return;
    j_dl_pgsql_db* db = q->db;
    PQclear(q->batch);
    if (q->generation == db->generation && db->open_queries > 0) {
        std::string close = "CLOSE " + q->cursor;
        bool ok = exec(db->reader, close.c_str());
        if (--db->open_queries == 0)
            ok = exec(db->reader, "COMMIT") && ok;
        if (!ok)
            reader_failed(db);
    }
    delete q;
}

} // extern "C"
