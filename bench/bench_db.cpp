// SPDX-License-Identifier: MIT
// Adds and queries per second of each storage back-end, for 10 000 packets.
// The items/s column is packets per second. The in-memory store holds 100
// packets at a time, so its 10 000 go through it in rounds of 100.
//
// Files are written below $TMPDIR (or /tmp). The SQLite store commits and
// syncs every add, so its add rate is bounded by the file system's sync rate
// (TMPDIR=/dev/shm shows the rate without syncs). The store that its add
// benchmark fills is kept for its query benchmark.
#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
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

} // namespace

BENCHMARK_CAPTURE(BM_Add, csv, "csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, dummy, "dummy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, sqlite, "sqlite")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueryDummy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuerySqlite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
