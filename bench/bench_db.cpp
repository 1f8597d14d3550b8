// SPDX-License-Identifier: MIT
// Adds and queries per second of each storage back-end, for 10 000 packets.
// The items/s column is packets per second. The in-memory store holds 100
// packets at a time, so its 10 000 go through it in rounds of 100.
//
// Filtered queries (BM_Filtered/sqlite, BM_Filtered/pgsql): a store of
// JORVANEL_BENCH_DB_PACKETS packets (default 20 000; the documented figure
// uses 1 000 000) from 1 000 source IDs in turn, queried with a chain on one
// source ID. first_ms is the time to the first packet (query and first
// fetch), all_ms the whole result; base_first_ms and base_all_ms the same
// result got as it was before the back-ends narrowed the rows (a query of
// the whole range, the chain applied to every packet in memory); speedup is
// base_all_ms / all_ms. The store is filled in bulk through the database's
// own interface (the back-end's add commits each packet, far too slow for a
// million), after the back-end made its schema.
//
// Many writers (BM_Writers/<backend>/N): N processes add
// JORVANEL_BENCH_DB_WRITER_PACKETS packets in all (default 800) to one
// store at once; adds_per_s over all of them, and lost (packets missing or
// doubled afterwards, always 0).
//
// The pgsql benchmarks need a server: run the program through
// tests/pg/pg-cluster.sh run (scripts/bench.sh does); without one they are
// skipped.
//
// Files are written below $TMPDIR (or /tmp). The SQLite store commits and
// syncs every add, so its add rate is bounded by the file system's sync rate
// (TMPDIR=/dev/shm shows the rate without syncs). The store that its add
// benchmark fills is kept for its query benchmark.
#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>

#include <libjorvanel/filter.h>
#include <libjorvanel/util.h>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PACKETS = 10000;
constexpr int DUMMY_ROUND = 100;

std::string temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/jorvanel-bench-db-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void remove_tree(const std::string& dir) {
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Typical packets: a few tuples, about 30 payload bytes.
std::vector<j_packet*> make_packets(int n) {
    std::vector<j_packet*> out;
    for (int i = 0; i < n; ++i) {
        j_packet* p = j_pkt_alloc();
        uint8_t id[PKT_ID_LEN] = {
            1, 1, 1, 1, 10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        uint8_t loc[PKT_LOCATION_LEN] = {};
        loc[0] = static_cast<uint8_t>(i);
        j_pkt_set_srcid(p, id);
        j_pkt_set_location(p, loc);
        j_pkt_set_seq(p, static_cast<uint8_t>(i));
        uint8_t data[8] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
        j_acl_add_str(p, "tmp", data, 4, 0);
        j_acl_add_str(p, "hum", data, 2, 0);
        j_acl_add_str(p, "gps", data, 8, 0);
        out.push_back(p);
    }
    return out;
}

void free_packets(std::vector<j_packet*>& packets) {
    for (j_packet* p : packets)
        j_pkt_free(p);
    packets.clear();
}

int drain(j_db* db) {
    int n = 0;
    j_query* q = j_db_query(db, LLONG_MIN, LLONG_MAX);
    while (j_packet* p = j_db_fetch(q, nullptr)) {
        j_pkt_free(p);
        ++n;
    }
    j_db_finalize(q);
    return n;
}

// The SQLite store filled by BM_Add, reused by BM_QuerySqlite.
std::string sqlite_dir;

int fill(j_db* db, const std::vector<j_packet*>& packets) {
    int added = 0;
    for (size_t i = 0; i < packets.size(); ++i)
        added += j_db_add(db, packets[i], static_cast<time_t>(i + 1)) == 0;
    return added;
}

// Opens a fresh store of the back-end, adds 10 000 packets and closes it
// (the CSV store writes its file at close).
void BM_Add(benchmark::State& state, const char* backend) {
    std::vector<j_packet*> packets = make_packets(PACKETS);
    bool sqlite = std::string(backend) == "sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = temp_dir();
        std::string id = std::string(backend) + "://" + dir + "/store.db";
        state.ResumeTiming();
        j_db* db = j_db_open(id.c_str());
        if (!db) {
            state.SkipWithError("open failed");
            break;
        }
        for (int i = 0; i < PACKETS; ++i) {
            if (j_db_add(db, packets[i], i + 1) != 0) {
                state.PauseTiming();
                // The in-memory store is full: empty it, outside the timing
                // of adds.
                drain(db);
                state.ResumeTiming();
                j_db_add(db, packets[i], i + 1);
            }
        }
        j_db_close(db);
        state.PauseTiming();
        if (std::string(backend) == "dummy") {
            j_db* d = j_db_open("dummy://x");
            drain(d);
            j_db_close(d);
        }
        if (sqlite && sqlite_dir.empty())
            sqlite_dir = dir;
        else
            remove_tree(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PACKETS);
    free_packets(packets);
}

// Queries the whole time range of a store of 10 000 packets and fetches
// every packet.
void BM_QuerySqlite(benchmark::State& state) {
    bool fresh = sqlite_dir.empty();
    if (fresh)
        sqlite_dir = temp_dir();
    std::string id = "sqlite://" + sqlite_dir + "/store.db";
    j_db* db = j_db_open(id.c_str());
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    if (fresh) {
        std::vector<j_packet*> packets = make_packets(PACKETS);
        fill(db, packets);
        free_packets(packets);
    }
    for (auto _ : state) {
        j_query* q = j_db_query(db, 0, PACKETS + 1);
        int n = 0;
        while (j_packet* p = j_db_fetch(q, nullptr)) {
            j_pkt_free(p);
            ++n;
        }
        j_db_finalize(q);
        if (n != PACKETS)
            state.SkipWithError("query lost packets");
    }
    state.SetItemsProcessed(state.iterations() * PACKETS);
    j_db_close(db);
    remove_tree(sqlite_dir);
    sqlite_dir.clear();
}

// The in-memory store is drained by its readers: 100 rounds of filling it
// (not timed) and fetching all 100 back.
void BM_QueryDummy(benchmark::State& state) {
    std::vector<j_packet*> packets = make_packets(DUMMY_ROUND);
    j_db* db = j_db_open("dummy://x");
    if (!db) {
        state.SkipWithError("open failed");
        return;
    }
    drain(db);
    for (auto _ : state) {
        for (int round = 0; round < PACKETS / DUMMY_ROUND; ++round) {
            state.PauseTiming();
            for (int i = 0; i < DUMMY_ROUND; ++i)
                j_db_add(db, packets[i], i + 1);
            state.ResumeTiming();
            j_query* q = j_db_query(db, 0, DUMMY_ROUND + 1);
            while (j_packet* p = j_db_fetch(q, nullptr))
                j_pkt_free(p);
            j_db_finalize(q);
        }
    }
    state.SetItemsProcessed(state.iterations() * PACKETS);
    j_db_close(db);
    free_packets(packets);
}

// ---- filtered queries and many writers of the SQL back-ends ----

constexpr int SOURCES = 1000;
// The source ID queried; its first packet is the 778th stored.
constexpr int QUERIED_SOURCE = 777;

long env_count(const char* name, long fallback) {
    const char* v = std::getenv(name);
    long n = v ? std::atol(v) : 0;
    return n > 0 ? n : fallback;
}

bool have_pg() {
    return std::getenv("JORVANEL_PG_DIR") != nullptr;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void source_id(int k, uint8_t* id) {
    const uint8_t fixed[PKT_ID_LEN] = {1, 1, 1, 1, 10, 0, 0, 0};
    std::copy(fixed, fixed + PKT_ID_LEN, id);
    id[6] = static_cast<uint8_t>(k >> 8);
    id[7] = static_cast<uint8_t>(k);
}

int type_code(const char* text) {
    uint8_t raw[2];
    j_util_str2acl(text, raw);
    return (raw[0] << 8) | raw[1];
}

// Runs SQL on a PostgreSQL database of the cluster; false on failure.
bool pg_exec(const std::string& db, const std::string& sql) {
    std::string conninfo = "dbname=" + db;
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            std::fprintf(stderr, "bench_db: %s", PQerrorMessage(c));
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

// A fresh PostgreSQL database; its store id.
std::string pg_fresh(const std::string& name) {
    pg_exec("postgres", "DROP DATABASE IF EXISTS " + name);
    pg_exec("postgres", "CREATE DATABASE " + name);
    return "pgsql:///" + name;
}

// Fills a SQLite store (schema made by the back-end) with n packets in one
// transaction: source k = i % SOURCES, time stamp i + 1, three tuples.
bool fill_sqlite(const std::string& path, long n) {
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK)
        return false;
    sqlite3_stmt* pk = nullptr;
    sqlite3_stmt* tu = nullptr;
    bool ok = sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(c,
                                 "INSERT INTO packets (timestamp, src_id, seq, location, "
                                 "may_frag) VALUES (?1, ?2, ?3, zeroblob(44), 0)",
                                 -1, &pk, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(c,
                                 "INSERT INTO tuples (packet_id, position, type, type_text, "
                                 "data) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 -1, &tu, nullptr) == SQLITE_OK;
    const char* texts[] = {"tmp", "hum", "gps"};
    const int lengths[] = {4, 2, 8};
    const uint8_t data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (long i = 0; ok && i < n; ++i) {
        uint8_t id[PKT_ID_LEN];
        source_id(static_cast<int>(i % SOURCES), id);
        sqlite3_bind_int64(pk, 1, i + 1);
        sqlite3_bind_blob(pk, 2, id, PKT_ID_LEN, SQLITE_TRANSIENT);
        sqlite3_bind_int(pk, 3, static_cast<int>(i & 0xff));
        ok = sqlite3_step(pk) == SQLITE_DONE;
        sqlite3_reset(pk);
        sqlite3_int64 row = sqlite3_last_insert_rowid(c);
        for (int t = 0; ok && t < 3; ++t) {
            sqlite3_bind_int64(tu, 1, row);
            sqlite3_bind_int(tu, 2, t);
            sqlite3_bind_int(tu, 3, type_code(texts[t]));
            sqlite3_bind_text(tu, 4, texts[t], -1, SQLITE_STATIC);
            sqlite3_bind_blob(tu, 5, data, lengths[t], SQLITE_STATIC);
            ok = sqlite3_step(tu) == SQLITE_DONE;
            sqlite3_reset(tu);
        }
    }
    sqlite3_finalize(pk);
    sqlite3_finalize(tu);
    ok = ok && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(c);
    return ok;
}

// The same store in PostgreSQL, made by the server in two statements.
bool fill_pgsql(const std::string& db, long n) {
    std::string sql = "INSERT INTO packets (time, src_id, seq, location, may_frag) "
                      "SELECT to_timestamp(g), '\\x010101010a00'::bytea || "
                      "substring(int4send(((g - 1) % " +
                      std::to_string(SOURCES) +
                      ")::int) FROM 3 FOR 2), ((g - 1) % 256)::smallint, "
                      "decode(repeat('00', 44), 'hex'), false FROM generate_series(1, " +
                      std::to_string(n) +
                      ") g;"
                      "INSERT INTO tuples (packet_id, position, type, type_text, data) "
                      "SELECT p.id, t.pos, t.type, t.text, t.data FROM packets p, (VALUES (0, " +
                      std::to_string(type_code("tmp")) + ", 'tmp', '\\x00010203'::bytea), (1, " +
                      std::to_string(type_code("hum")) + ", 'hum', '\\x0001'::bytea), (2, " +
                      std::to_string(type_code("gps")) +
                      ", 'gps', '\\x0001020304050607'::bytea)) AS t(pos, type, text, data);"
                      "ANALYZE;";
    return pg_exec(db, sql);
}

struct QueryTimes {
    double first_ms = 0;
    double all_ms = 0;
    long count = 0;
};

// The chain on one source ID, as the back-end gets it.
QueryTimes filtered(j_db* db, int chain) {
    QueryTimes t;
    auto t0 = std::chrono::steady_clock::now();
    j_query* q = j_db_query_filtered(db, chain, LLONG_MIN, LLONG_MAX);
    while (j_packet* p = j_db_fetch(q, nullptr)) {
        if (t.count++ == 0)
            t.first_ms = ms_since(t0);
        j_pkt_free(p);
    }
    j_db_finalize(q);
    t.all_ms = ms_since(t0);
    return t;
}

// The same result as before the rows were narrowed: every packet of the
// range read and the chain applied in memory.
QueryTimes in_memory(j_db* db, int chain) {
    QueryTimes t;
    auto t0 = std::chrono::steady_clock::now();
    j_query* q = j_db_query(db, LLONG_MIN, LLONG_MAX);
    while (j_packet* p = j_db_fetch(q, nullptr)) {
        if (j_filter_apply(chain, p) == 1 && t.count++ == 0)
            t.first_ms = ms_since(t0);
        j_pkt_free(p);
    }
    j_db_finalize(q);
    t.all_ms = ms_since(t0);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Filtered(benchmark::State& state, const char* backend) {
    bool pg = std::string(backend) == "pgsql";
    if (pg && !have_pg()) {
        state.SkipWithError("no PostgreSQL server: run through tests/pg/pg-cluster.sh run");
        return;
    }
    long n = env_count("JORVANEL_BENCH_DB_PACKETS", 20000);
    std::string dir = temp_dir();
    std::string id = pg ? pg_fresh("bench_filtered") : "sqlite://" + dir + "/store.db";
    j_db* db = j_db_open(id.c_str());
    bool filled = db && (pg ? fill_pgsql("bench_filtered", n) : fill_sqlite(dir + "/store.db", n));
    int chain = j_filter_create("one source");
    uint8_t src[PKT_ID_LEN];
    source_id(QUERIED_SOURCE, src);
    j_filter_add(chain, FILTER_ID, src);
    long want = n / SOURCES + (n % SOURCES > QUERIED_SOURCE ? 1 : 0);
    std::vector<double> first;
    std::vector<double> all;
    QueryTimes base;
    for (auto _ : state) {
        if (!filled) {
            state.SkipWithError("store not filled");
            break;
        }
        // Five rounds; the baseline (slow at a million packets) once.
        for (int round = 0; round < 5; ++round) {
            QueryTimes t = filtered(db, chain);
            if (t.count != want)
                state.SkipWithError("filtered query gave a wrong count");
            first.push_back(t.first_ms);
            all.push_back(t.all_ms);
        }
        base = in_memory(db, chain);
        if (base.count != want)
            state.SkipWithError("in-memory filter gave a wrong count");
    }
    state.counters["packets"] = static_cast<double>(n);
    state.counters["first_ms"] = median(first);
    state.counters["all_ms"] = median(all);
    state.counters["base_first_ms"] = base.first_ms;
    state.counters["base_all_ms"] = base.all_ms;
    state.counters["speedup"] = median(all) > 0 ? base.all_ms / median(all) : 0;
    j_filter_destroy(chain);
    j_db_close(db);
    remove_tree(dir);
}

// N processes add their share of the packets to one store at once.
void BM_Writers(benchmark::State& state, const char* backend) {
    bool pg = std::string(backend) == "pgsql";
    if (pg && !have_pg()) {
        state.SkipWithError("no PostgreSQL server: run through tests/pg/pg-cluster.sh run");
        return;
    }
    int writers = static_cast<int>(state.range(0));
    long total = env_count("JORVANEL_BENCH_DB_WRITER_PACKETS", 800);
    long each = total / writers;
    std::string dir = temp_dir();
    std::string name = "bench_writers_" + std::to_string(writers);
    std::string id = pg ? pg_fresh(name) : "sqlite://" + dir + "/store.db";
    // The store and its schema exist before the clock starts.
    j_db* db = j_db_open(id.c_str());
    double seconds = 0;
    long lost = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> pids;
        for (int w = 0; w < writers; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                j_db* mine = j_db_open(id.c_str());
                int status = mine ? 0 : 1;
                for (long i = 0; mine && i < each; ++i) {
                    j_packet* p = j_pkt_alloc();
                    uint8_t src[PKT_ID_LEN];
                    source_id(w, src);
                    j_pkt_set_srcid(p, src);
                    j_pkt_set_seq(p, static_cast<uint8_t>(i));
                    uint8_t data[4] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
                    j_acl_add_str(p, "tmp", data, 4, 0);
                    if (j_db_add(mine, p, i + 1) != 0)
                        status = 1;
                    j_pkt_free(p);
                }
                j_db_close(mine);
                _exit(status);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        seconds = ms_since(t0) / 1000;
        // Every writer's packets once: count them per (writer, number).
        std::vector<int> seen(static_cast<size_t>(writers * each), 0);
        j_query* q = j_db_query(db, LLONG_MIN, LLONG_MAX);
        while (j_packet* p = j_db_fetch(q, nullptr)) {
            int w = p->j_src_id[7];
            const j_acl_tuple* t = j_acl_first(p);
            long i = t ? (t->acl_data[0] << 8) | t->acl_data[1] : -1;
            if (w < writers && i >= 0 && i < each)
                ++seen[static_cast<size_t>(w * each + i)];
            j_pkt_free(p);
        }
        j_db_finalize(q);
        for (int c : seen)
            lost += c != 1;
    }
    state.counters["writers"] = writers;
    state.counters["adds_per_s"] = seconds > 0 ? static_cast<double>(writers * each) / seconds : 0;
    state.counters["lost"] = static_cast<double>(lost);
    j_db_close(db);
    remove_tree(dir);
}

} // namespace

BENCHMARK_CAPTURE(BM_Filtered, sqlite, "sqlite")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Filtered, pgsql, "pgsql")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writers, sqlite, "sqlite")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writers, pgsql, "pgsql")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, csv, "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, dummy, "dummy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, sqlite, "sqlite")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueryDummy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuerySqlite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
