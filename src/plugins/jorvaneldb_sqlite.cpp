// SPDX-License-Identifier: MIT
// SQLite back-end: a durable store in one SQLite database file, opened as
// sqlite:///path/to/file.db. Every add is one committed transaction; queries
// select by time range (start < time stamp < stop) and optionally by filter
// chain and are cursors that read packets in the order of adding without
// removing them. Packets are kept whole: source ID, sequence number,
// location and every tuple, of any length. A filtered query asks the
// database only for the rows that the chain's source-ID and tuple-type
// conditions allow (see _pushdown.h) and applies the whole chain to each.
//
// Schema (created on first open; readable with the sqlite3 shell):
//
//   packets(id INTEGER PRIMARY KEY, timestamp INTEGER, src_id BLOB(8),
//           seq INTEGER, location BLOB(44), may_frag INTEGER)
//   tuples(packet_id -> packets.id, position INTEGER, type INTEGER,
//          type_text TEXT, data BLOB)
//   indexes on packets(timestamp), packets(src_id, timestamp),
//   tuples(type, packet_id)
//
// A file whose user_version is 0 but that already holds a table or index of
// one of these names belongs to something else: it is refused unchanged.
//
// Every value reaches SQL as a bound parameter.

#define JORVANELDB_BACKEND sqlite
#include "_dl.h"
#include "_pushdown.h"
#include "_tuples.h"

#include <libjorvanel/filter.h>
#include <libjorvanel/util.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using jorvanel_tuples::TupleList;

constexpr int NO_FILTER = -1;
constexpr int SQLITE_SCHEMA_VERSION = 1;
// Another process writing the same file holds its lock only for one add,
// but with many writers on a slow disk an add may queue behind many others
// (SQLite's wait is not first come, first served): wait long rather than
// lose the packet.
constexpr int SQLITE_BUSY_TIMEOUT_MS = 60000;
constexpr int SQLITE_SETUP_RETRY_MS = 10;
constexpr std::size_t TYPE_TEXT_SIZE = 4;

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS packets (
    id        INTEGER PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    src_id    BLOB    NOT NULL,
    seq       INTEGER NOT NULL,
    location  BLOB    NOT NULL,
    may_frag  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS packets_timestamp ON packets (timestamp);
CREATE TABLE IF NOT EXISTS tuples (
    packet_id INTEGER NOT NULL REFERENCES packets (id) ON DELETE CASCADE,
    position  INTEGER NOT NULL,
    type      INTEGER NOT NULL,
    type_text TEXT    NOT NULL,
    data      BLOB    NOT NULL,
    PRIMARY KEY (packet_id, position)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

// Indexes that filtered queries use; added to stores made before them too.
// The time stamp in the source-ID index answers "these sources in this
// range" from the index alone (it holds the row id as well).
constexpr const char* INDEX_SQL = R"sql(
CREATE INDEX IF NOT EXISTS packets_src_id ON packets (src_id, timestamp);
CREATE INDEX IF NOT EXISTS tuples_type ON tuples (type, packet_id);
)sql";

void report(const char* what, sqlite3* conn) {
    std::fprintf(stderr, "libjorvaneldb: sqlite: %s: %s\n", what, sqlite3_errmsg(conn));
}

bool exec(sqlite3* conn, const char* sql) {
    return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs a statement that returns no rows (or whose rows are not needed) and
// resets it. True on success.
bool run(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

void release(j_dl_sqlite_db* db) {
    sqlite3_stmt* stmts[] = {db->begin,         db->commit,       db->rollback,
                             db->insert_packet, db->insert_tuple, db->select_ids,
                             db->select_packet, db->select_tuples};
    for (sqlite3_stmt* s : stmts)
        sqlite3_finalize(s);
    sqlite3_close_v2(db->conn);
    std::free(db);
}

int schema_version(sqlite3* conn) {
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(conn, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
}

// True when the file holds no table or index under the names of this
// store's schema: a file with user_version 0 that does is someone else's.
// -1 when it cannot be read.
int names_free(sqlite3* conn) {
    sqlite3_stmt* s = nullptr;
    int result = -1;
    if (sqlite3_prepare_v2(conn,
                           "SELECT count(*) FROM sqlite_master WHERE name IN ('packets', "
                           "'tuples', 'packets_timestamp', 'packets_src_id', 'tuples_type')",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        result = sqlite3_column_int(s, 0) == 0 ? 1 : 0;
    sqlite3_finalize(s);
    return result;
}

bool in_wal_mode(sqlite3* conn) {
    sqlite3_stmt* s = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(conn, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        wal = sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal") == 0;
    sqlite3_finalize(s);
    return wal;
}

// True when the tables have the columns this back-end reads and writes.
bool tables_fit(sqlite3* conn) {
    for (const char* sql : {"SELECT id, timestamp, src_id, seq, location, may_frag FROM packets",
                            "SELECT packet_id, position, type, type_text, data FROM tuples"}) {
        sqlite3_stmt* s = nullptr;
        bool ok = sqlite3_prepare_v2(conn, sql, -1, &s, nullptr) == SQLITE_OK;
        sqlite3_finalize(s);
        if (!ok)
            return false;
    }
    return true;
}

// Checks that the file is a store of this back-end (or empty) and usable,
// before anything is written to it. False, with a message, when refused.
bool check_file(sqlite3* c, const char* path, int version) {
    if (version < 0) {
        report(path, c);
        return false;
    }
    if (version > SQLITE_SCHEMA_VERSION) {
        std::fprintf(stderr, "libjorvaneldb: sqlite: %s: unknown schema version %d\n", path,
                     version);
        return false;
    }
    if (version > 0 && !tables_fit(c)) {
        std::fprintf(stderr, "libjorvaneldb: sqlite: %s: tables do not fit this store\n", path);
        return false;
    }
    if (version == 0) {
        int free_names = names_free(c);
        if (free_names < 0) {
            report(path, c);
            return false;
        }
        if (free_names == 0) {
            std::fprintf(stderr, "libjorvaneldb: sqlite: %s: holds tables of another application\n",
                         path);
            return false;
        }
    }
    if (sqlite3_db_readonly(c, "main") == 1) {
        std::fprintf(stderr, "libjorvaneldb: sqlite: %s: not writable\n", path);
        return false;
    }
    return true;
}

// Sets up the connection and the schema and prepares every statement. A file
// that is not a database, or one that is not this back-end's, is refused
// before anything is written to it (not even the journal mode changes).
enum class Setup { Ok, Refused, Busy };

bool busy(sqlite3* c) {
    int rc = sqlite3_errcode(c) & 0xff;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Reports the failure, or says that it was only another process holding the
// file (where SQLite gives up at once rather than risk a deadlock, e.g. two
// processes switching a new file to WAL together).
Setup failed(sqlite3* c, const char* path) {
    if (busy(c))
        return Setup::Busy;
    report(path, c);
    return Setup::Refused;
}

// Checks the file and makes or completes the schema.
Setup setup_file(sqlite3* c, const char* path) {
    // One read transaction, so that the version and the table names are
    // seen as of one moment: another process may be making the schema.
    if (!exec(c, "BEGIN"))
        return failed(c, path);
    int version = schema_version(c);
    if (version < 0) {
        Setup r = failed(c, path);
        exec(c, "ROLLBACK");
        return r;
    }
    bool usable = check_file(c, path, version);
    exec(c, "COMMIT");
    if (!usable)
        return Setup::Refused;
    // WAL: one sync per committed add, and readers (the sqlite3 shell, other
    // processes) do not block writers. FULL keeps every commit on disk.
    // Switching needs the file to itself: a store already in WAL mode (every
    // store but a new one) is not switched again, so that opening it does
    // not wait for other writers.
    if ((!in_wal_mode(c) && !exec(c, "PRAGMA journal_mode = WAL")) ||
        !exec(c, "PRAGMA synchronous = FULL") || !exec(c, "PRAGMA foreign_keys = ON"))
        return failed(c, path);
    // Another process may have created the schema meanwhile: look again
    // under the write lock.
    if (!exec(c, "BEGIN IMMEDIATE"))
        return failed(c, path);
    version = schema_version(c);
    if (version < 0) {
        Setup r = failed(c, path);
        exec(c, "ROLLBACK");
        return r;
    }
    if (!check_file(c, path, version)) {
        exec(c, "ROLLBACK");
        return Setup::Refused;
    }
    if ((version == 0 && !exec(c, SCHEMA_SQL)) || !exec(c, INDEX_SQL) || !exec(c, "COMMIT")) {
        Setup r = failed(c, path);
        exec(c, "ROLLBACK");
        return r;
    }
    return Setup::Ok;
}

bool prepare(j_dl_sqlite_db* db, const char* path) {
    sqlite3* c = db->conn;
    sqlite3_extended_result_codes(c, 1);
    sqlite3_busy_timeout(c, SQLITE_BUSY_TIMEOUT_MS);
    // Several processes opening a new store at once: the one that loses a
    // lock race tries again after a short wait, for as long as an add would
    // wait for the lock.
    for (int waited_ms = 0;; waited_ms += SQLITE_SETUP_RETRY_MS) {
        Setup r = setup_file(c, path);
        if (r == Setup::Ok)
            break;
        if (r == Setup::Refused)
            return false;
        if (waited_ms >= SQLITE_BUSY_TIMEOUT_MS) {
            report(path, c);
            return false;
        }
        sqlite3_sleep(SQLITE_SETUP_RETRY_MS);
    }
    struct {
        sqlite3_stmt** stmt;
        const char* sql;
    } const statements[] = {
        {&db->begin, "BEGIN IMMEDIATE"},
        {&db->commit, "COMMIT"},
        {&db->rollback, "ROLLBACK"},
        {&db->insert_packet, "INSERT INTO packets (timestamp, src_id, seq, location, may_frag) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&db->insert_tuple, "INSERT INTO tuples (packet_id, position, type, type_text, data) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)"},
        {&db->select_ids,
         "SELECT id FROM packets WHERE timestamp > ?1 AND timestamp < ?2 ORDER BY id"},
        {&db->select_packet, "SELECT timestamp, src_id, seq, location, may_frag "
                             "FROM packets WHERE id = ?1"},
        {&db->select_tuples,
         "SELECT type, data FROM tuples WHERE packet_id = ?1 ORDER BY position"},
    };
    for (const auto& s : statements) {
        if (sqlite3_prepare_v3(c, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) !=
            SQLITE_OK) {
            report(path, c);
            return false;
        }
    }
    return true;
}

bool insert_tuples(j_dl_sqlite_db* db, const j_packet* p, sqlite3_int64 id) {
    int pos = 0;
    for (j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t), ++pos) {
        char text[TYPE_TEXT_SIZE];
        j_util_acl2str(t->acl_type, text);
        sqlite3_stmt* s = db->insert_tuple;
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int(s, 2, pos);
        sqlite3_bind_int(s, 3, (t->acl_type[0] << 8) | t->acl_type[1]);
        sqlite3_bind_text(s, 4, text, -1, SQLITE_TRANSIENT);
        // A zero-length blob still binds as a blob, not as NULL.
        sqlite3_bind_blob64(s, 5, t->acl_len ? t->acl_data : reinterpret_cast<const uint8_t*>(""),
                            t->acl_len, SQLITE_STATIC);
        if (!run(s))
            return false;
    }
    return true;
}

bool insert(j_dl_sqlite_db* db, const j_packet* p, time_t timestamp) {
    sqlite3_stmt* s = db->insert_packet;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(timestamp));
    sqlite3_bind_blob(s, 2, p->j_src_id, PKT_ID_LEN, SQLITE_STATIC);
    sqlite3_bind_int(s, 3, p->j_seq);
    sqlite3_bind_blob(s, 4, p->j_location, PKT_LOCATION_LEN, SQLITE_STATIC);
    sqlite3_bind_int(s, 5, (p->j_flags & PKT_MAY_FRAG) ? 1 : 0);
    if (!run(s))
        return false;
    return insert_tuples(db, p, sqlite3_last_insert_rowid(db->conn));
}

// Copies a blob column into a fixed field, zero-filling what it lacks and
// ignoring what exceeds the field (a row edited by hand must not overrun it).
void column_bytes(sqlite3_stmt* s, int col, uint8_t* out, std::size_t size) {
    std::memset(out, 0, size);
    const void* data = sqlite3_column_blob(s, col);
    std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(s, col));
    if (data)
        std::memcpy(out, data, len < size ? len : size);
}

// Reads the packet with this id. Null when it is gone (removed by hand since
// the query was made) or cannot be rebuilt.
j_packet* load(j_dl_sqlite_db* db, sqlite3_int64 id, time_t* timestamp) {
    sqlite3_stmt* s = db->select_packet;
    sqlite3_bind_int64(s, 1, id);
    if (sqlite3_step(s) != SQLITE_ROW) {
        sqlite3_reset(s);
        return nullptr;
    }
    uint8_t src[PKT_ID_LEN];
    uint8_t location[PKT_LOCATION_LEN];
    *timestamp = static_cast<time_t>(sqlite3_column_int64(s, 0));
    column_bytes(s, 1, src, sizeof(src));
    int seq = sqlite3_column_int(s, 2);
    column_bytes(s, 3, location, sizeof(location));
    bool may_frag = sqlite3_column_int(s, 4) != 0;
    sqlite3_reset(s);

    TupleList list;
    sqlite3_stmt* t = db->select_tuples;
    sqlite3_bind_int64(t, 1, id);
    int rc;
    while ((rc = sqlite3_step(t)) == SQLITE_ROW) {
        int type = sqlite3_column_int(t, 0);
        uint8_t raw[2] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
        const void* data = sqlite3_column_blob(t, 1);
        std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(t, 1));
        j_acl_tuple* tuple = j_acl_new(raw, static_cast<const uint8_t*>(data), data ? len : 0);
        bool kept = tuple != nullptr;
        if (kept) {
            try {
                list.tuples.push_back(tuple);
            } catch (const std::bad_alloc&) {
                std::free(tuple);
                kept = false;
            }
        }
        if (!kept) {
            sqlite3_reset(t);
            return nullptr;
        }
    }
    sqlite3_reset(t);
    if (rc != SQLITE_DONE)
        return nullptr;

    j_packet* p = j_pkt_alloc();
    if (!p)
        return nullptr;
    j_pkt_set_srcid(p, src);
    j_pkt_set_location(p, location);
    j_pkt_set_seq(p, static_cast<uint8_t>(seq));
    if (!jorvanel_tuples::attach_tuples(p, list, may_frag)) {
        j_pkt_free(p);
        return nullptr;
    }
    return p;
}

} // namespace

extern "C" {

void* j_dl_sqlite_db_open(const char* arg) {
    if (!arg || !*arg)
        return nullptr;
    auto* db = static_cast<j_dl_sqlite_db*>(std::calloc(1, sizeof(j_dl_sqlite_db)));
    if (!db)
        return nullptr;
    // The argument is a file path: a leading "file:" must not be read as a
    // URI with options, so such a path is opened as a relative one.
    std::vector<char> path;
    try {
        const char* prefix = std::strncmp(arg, "file:", 5) == 0 ? "./" : "";
        path.assign(prefix, prefix + std::strlen(prefix));
        path.insert(path.end(), arg, arg + std::strlen(arg) + 1);
    } catch (const std::bad_alloc&) {
        std::free(db);
        return nullptr;
    }
    int rc = sqlite3_open_v2(path.data(), &db->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
        if (db->conn)
            report(arg, db->conn);
        release(db);
        return nullptr;
    }
    if (!prepare(db, arg)) {
        release(db);
        return nullptr;
    }
    return db;
}

void j_dl_sqlite_db_close(void* handle) {
    if (handle)
        release(static_cast<j_dl_sqlite_db*>(handle));
}

int j_dl_sqlite_db_add(void* handle, void* pkt, time_t timestamp) {
    auto* db = static_cast<j_dl_sqlite_db*>(handle);
    auto* p = static_cast<const j_packet*>(pkt);
    if (!db || !p)
        return -1;
    if (!run(db->begin)) {
        report("add", db->conn);
        return -1;
    }
    if (!insert(db, p, timestamp) || !run(db->commit)) {
        report("add", db->conn);
        run(db->rollback);
        return -1;
    }
    return 0;
}

void* j_dl_sqlite_db_query_filtered(void* handle, int filter, time_t start, time_t stop) {
    auto* db = static_cast<j_dl_sqlite_db*>(handle);
    if (!db)
        return nullptr;
    auto* q = static_cast<j_dl_sqlite_query*>(std::calloc(1, sizeof(j_dl_sqlite_query)));
    if (!q)
        return nullptr;
    q->db = db;
    q->filter = filter;
    // The chain's conditions on source IDs and tuple types narrow the rows
    // read; fetch still applies the whole chain to each packet.
    sqlite3_stmt* s = db->select_ids;
    sqlite3_stmt* own = nullptr;
    if (filter != NO_FILTER) {
        jorvanel_pushdown::Where where;
        try {
            where = jorvanel_pushdown::translate(filter, '?', 3);
        } catch (const std::bad_alloc&) {
            // Without push-down the result is the same, only slower.
        }
        if (!where.sql.empty()) {
            std::string sql =
                "SELECT id FROM packets WHERE timestamp > ?1 AND timestamp < ?2 AND " + where.sql +
                " ORDER BY id";
            if (sqlite3_prepare_v2(db->conn, sql.c_str(), -1, &own, nullptr) != SQLITE_OK) {
                report("query", db->conn);
                std::free(q);
                return nullptr;
            }
            for (std::size_t i = 0; i < where.params.size(); ++i) {
                const jorvanel_pushdown::Param& p = where.params[i];
                int index = static_cast<int>(i) + 3;
                if (p.is_blob)
                    sqlite3_bind_blob(own, index, p.blob.data(), static_cast<int>(p.blob.size()),
                                      SQLITE_TRANSIENT);
                else
                    sqlite3_bind_int64(own, index, p.value);
            }
            s = own;
        }
    }
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(start));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(stop));
    std::size_t capacity = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (q->count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            auto* ids = static_cast<int64_t*>(std::realloc(q->ids, capacity * sizeof(int64_t)));
            if (!ids) {
                rc = SQLITE_NOMEM;
                break;
            }
            q->ids = ids;
        }
        q->ids[q->count++] = sqlite3_column_int64(s, 0);
    }
    sqlite3_reset(s);
    sqlite3_finalize(own);
    if (rc != SQLITE_DONE) {
        report("query", db->conn);
        std::free(q->ids);
        std::free(q);
        return nullptr;
    }
    return q;
}

void* j_dl_sqlite_db_query(void* db, time_t start, time_t stop) {
    return j_dl_sqlite_db_query_filtered(db, NO_FILTER, start, stop);
}

void* j_dl_sqlite_db_fetch(void* query, time_t* time) {
    auto* q = static_cast<j_dl_sqlite_query*>(query);
    if (!q)
        return nullptr;
    while (q->next < q->count) {
        time_t stamp = 0;
        j_packet* p = load(q->db, q->ids[q->next++], &stamp);
        if (!p)
            continue;
        if (q->filter == NO_FILTER || j_filter_apply(q->filter, p) == 1) {
            if (time)
                *time = stamp;
            return p;
        }
        j_pkt_free(p);
    }
    return nullptr;
}

void j_dl_sqlite_db_finalize(void* query) {
    auto* q = static_cast<j_dl_sqlite_query*>(query);
    if (!q)
        return;
    std::free(q->ids);
    std::free(q);
}

} // extern "C"
