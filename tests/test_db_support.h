// SPDX-License-Identifier: MIT
// Helpers shared by the storage tests: where the plug-ins of the build tree
// lie, capturing standard error, building packets with the shared wire
// helpers and comparing them.
#pragma once

#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include <gtest/gtest.h>

#include "support/wire.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <ctime>
#include <utility>
#include <unistd.h>
#include <vector>

namespace db_test {

using namespace wire_test;

// The build tree, as jorvanel_add_test passes it.
inline std::string build_dir() {
    const char* dir = std::getenv("JORVANEL_BUILD_DIR");
    return dir ? dir : "";
}
// The real plug-ins: their directory below the library's.
inline std::string lib_dir() {
    return build_dir() + "/" JORVANEL_TEST_PLUGIN_SUBDIR;
}
// The tests' own plug-ins (tests/plugins).
inline std::string test_plugin_dir() {
    return build_dir() + "/tests/plugins";
}

// Redirects file descriptor 2 into a temporary file while alive; text()
// returns what was written so far.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        char name[] = "/tmp/jorvanel-db-stderr-XXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        lseek(fd_, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

// A temporary directory removed with its files at the end of the test.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/jorvanel-db-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

struct DbCloser {
    void operator()(j_db* db) const { j_db_close(db); }
};
using Db = std::unique_ptr<j_db, DbCloser>;

// A packet with the given source ID, sequence number and location bytes and
// the tuples in order; may_frag attaches them as tuples that may be
// fragmented (no 64-byte limit).
inline Packet make_packet(const std::vector<uint8_t>& id, uint8_t seq,
                          const std::vector<uint8_t>& location, const std::vector<Tuple>& tuples,
                          bool may_frag = false) {
    Packet p = new_packet();
    EXPECT_TRUE(p);
    if (!p)
        return p;
    EXPECT_EQ(id.size(), size_t{PKT_ID_LEN});
    EXPECT_EQ(location.size(), size_t{PKT_LOCATION_LEN});
    j_pkt_set_srcid(p.get(), id.data());
    j_pkt_set_location(p.get(), location.data());
    j_pkt_set_seq(p.get(), seq);
    add_tuples(p.get(), tuples, may_frag ? 1 : 0);
    return p;
}

inline std::vector<uint8_t> bytes(size_t n, uint8_t first = 0, uint8_t step = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i * step);
    return v;
}

// A readable test name for a row of a parameter table: its index and the
// letters and digits of a text describing it.
inline std::string param_name(size_t index, const std::string& text) {
    std::string name = std::to_string(index) + (text.empty() ? "_empty" : "_");
    for (char c : text.substr(0, 40))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Sequence numbers and time stamps of what a query yields until null.
inline std::vector<std::pair<int, time_t>> fetch_all(j_query* q) {
    std::vector<std::pair<int, time_t>> out;
    time_t t = 0;
    while (Packet p{j_db_fetch(q, &t)})
        out.emplace_back(j_pkt_get_seq(p.get()), t);
    return out;
}

// What a store must keep of a packet: source ID, sequence number, location
// and every tuple (type bytes and data), as one comparable text.
inline std::string content(const j_packet* p) {
    if (!p)
        return "(null)";
    std::string s;
    char buf[16];
    for (uint8_t b : p->j_src_id) {
        std::snprintf(buf, sizeof(buf), "%u.", b);
        s += buf;
    }
    std::snprintf(buf, sizeof(buf), " seq %u loc ", p->j_seq);
    s += buf;
    for (uint8_t b : p->j_location) {
        std::snprintf(buf, sizeof(buf), "%u.", b);
        s += buf;
    }
    for (const j_acl_tuple* t = p->j_acl_list.tqh_first; t; t = t->entries.tqe_next) {
        std::snprintf(buf, sizeof(buf), " [%02x%02x:", t->acl_type[0], t->acl_type[1]);
        s += buf;
        for (size_t i = 0; i < t->acl_len; ++i) {
            std::snprintf(buf, sizeof(buf), " %u", t->acl_data[i]);
            s += buf;
        }
        s += "]";
    }
    return s;
}

} // namespace db_test
