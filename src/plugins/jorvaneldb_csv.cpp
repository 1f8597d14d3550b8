// SPDX-License-Identifier: MIT
// CSV back-end: a write-only store. Added packets are copied and kept in
// memory; closing the store writes them, in the order of adding, to the CSV
// file named by the database id's argument (csv:///tmp/packets.csv).
//
// Columns: time;id;seq;location, then for every tuple type seen in any stored
// packet its position column "T_pos" and one column per data byte ("T" when
// the longest tuple of that type has one byte, "T[i]" otherwise). Since the
// header depends on all packets, nothing is written before close.
//
// Close writes a temporary file in the same directory and renames it over
// the path only once every line is on disk, so the path always holds either
// the earlier complete file or the new complete one (never a cut file, also
// after a kill or a full disk). Nothing but a regular file is replaced: a
// symbolic link, FIFO, device or directory at the path is refused. The new
// file's mode is 0644 whatever the umask. A failed write is reported on
// standard error with the system's reason, and errno is left set.

#define JORVANELDB_BACKEND csv
#include "_dl.h"

#include <libjorvanel/util.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Text buffers for the source ID and the location; both texts always fit.
constexpr std::size_t CSV_TEXT_SIZE = 256;
// Type text: three characters and a terminator.
constexpr std::size_t CSV_TYPE_TEXT_SIZE = 4;
// Mode of the written file, independent of the umask.
constexpr mode_t CSV_FILE_MODE = 0644;
// Output buffer of the temporary file.
constexpr std::size_t CSV_BUFFER_SIZE = 1 << 16;

// Always-on check of the type list's invariants: a broken list would write a
// wrong file, so the process stops with the failed condition instead.
#define CSV_CHECK(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__,        \
                         "acl_list_insert", #cond);                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Links `entry` into the list at *list after `prev` (at the head when prev is
// null).
void acl_list_insert(acl_list** list, acl_list* entry, acl_list* prev) {
    acl_list* head = *list;
    if (prev) {
        entry->next = prev->next;
        prev->next = entry;
    } else {
        entry->next = head;
        *list = entry;
    }
    CSV_CHECK(head != nullptr || (entry->next == nullptr && prev == nullptr));
    CSV_CHECK(entry->next != prev || entry->next == nullptr);
    CSV_CHECK(entry->next != entry);
    CSV_CHECK(entry != prev);
    CSV_CHECK(*list != entry || entry->next == head);
}

uint16_t type_word(const uint8_t* type) {
    return static_cast<uint16_t>((type[0] << 8) | type[1]);
}

// Records a tuple type and length: widens an entry of the same type, or
// appends a new entry at the end. False when memory runs out.
bool acl_list_note(j_dl_csv_db* db, uint16_t type, size_t len) {
    acl_list* last = nullptr;
    for (acl_list* e = db->acl_list; e; e = e->next) {
        if (e->type == type) {
            if (len > e->max_len)
                e->max_len = len;
            return true;
        }
        last = e;
    }
    auto* entry = static_cast<acl_list*>(std::calloc(1, sizeof(acl_list)));
    if (!entry)
        return false;
    entry->type = type;
    entry->max_len = len;
    acl_list_insert(&db->acl_list, entry, last);
    return true;
}

// A copy that holds every tuple of `p`. j_pkt_dup copies through a 64-byte
// buffer; a packet with a longer payload (a PKT_MAY_FRAG packet, or one
// parsed from a long frame) is rebuilt tuple by tuple instead, so that no
// data is lost.
j_packet* copy_packet(const j_packet* p) {
    j_packet* copy = j_pkt_dup(p);
    if (copy && copy->j_acl_count == p->j_acl_count && copy->j_payload_size == p->j_payload_size)
        return copy;
    if (copy)
        j_pkt_free(copy);
    copy = j_pkt_alloc();
    if (!copy)
        return nullptr;
    j_pkt_set_srcid(copy, p->j_src_id);
    j_pkt_set_location(copy, p->j_location);
    j_pkt_set_seq(copy, p->j_seq);
    for (j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t)) {
        j_acl_tuple* dup = j_acl_new(t->acl_type, t->acl_data, t->acl_len);
        // Every tuple is attached as one that may be fragmented: that lifts
        // the 64-byte limit, which this copy, never sent, does not need.
        if (!dup || j_acl_add_tuple(copy, dup, 1) != 0) {
            std::free(dup);
            j_pkt_free(copy);
            return nullptr;
        }
    }
    return copy;
}

// The time column: UTC, with the hour written one higher (1 to 24) and no
// zero padding. A time stamp that gmtime cannot break down is written as the
// plain number of seconds.
void write_time(FILE* f, time_t t) {
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        std::fprintf(f, "%lld", static_cast<long long>(t));
        return;
    }
    std::fprintf(f, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour + 1, tm.tm_min, tm.tm_sec);
}

void write_header(FILE* f, const j_dl_csv_db* db) {
    std::fputs("time;id;seq;location", f);
    for (const acl_list* e = db->acl_list; e; e = e->next) {
        uint8_t raw[2] = {static_cast<uint8_t>(e->type >> 8), static_cast<uint8_t>(e->type)};
        char type[CSV_TYPE_TEXT_SIZE];
        j_util_acl2str(raw, type);
        std::fprintf(f, ";%s_pos", type);
        if (e->max_len == 1)
            std::fprintf(f, ";%s", type);
        else
            for (size_t i = 0; i < e->max_len; ++i)
                std::fprintf(f, ";%s[%zu]", type, i);
    }
    std::fputc('\n', f);
}

void write_line(FILE* f, const j_dl_csv_db* db, const j_packet_time& entry) {
    const j_packet* p = entry.packet;
    char id[CSV_TEXT_SIZE];
    char location[CSV_TEXT_SIZE];
    write_time(f, entry.time);
    std::fprintf(f, ";%s;%d;%s", j_pkt_get_srcid_str(p, id, sizeof(id)), j_pkt_get_seq(p),
                 j_pkt_get_location_str(p, location, sizeof(location)));
    for (const acl_list* e = db->acl_list; e; e = e->next) {
        // The first tuple of this type, and its position among all tuples.
        const j_acl_tuple* found = nullptr;
        int pos = 0;
        for (const j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t), ++pos) {
            if (type_word(t->acl_type) == e->type) {
                found = t;
                break;
            }
        }
        if (found)
            std::fprintf(f, ";%d", pos);
        else
            std::fputc(';', f);
        for (size_t i = 0; i < e->max_len; ++i) {
            if (found && i < found->acl_len)
                std::fprintf(f, ";%d", found->acl_data[i]);
            else
                std::fputc(';', f);
        }
    }
    std::fputc('\n', f);
}

// "prefix: reason" on standard error, as perror() writes it, keeping errno.
void report(const char* prefix, int err) {
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(err));
    errno = err;
}

// The directory part of a path ("." for a bare name) and the name part.
std::string dir_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0 when the path may be written: nothing there, or a regular file. Else
// the errno that refuses it (a link is never followed).
int check_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    return 0;
}

// Makes the temporary file beside the path, mode 0644. Its name is written
// to tmp. -1 with errno on failure.
int create_temp(const std::string& path, std::string& tmp) {
    tmp = dir_of(path) + "/." + base_of(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, CSV_FILE_MODE) != 0) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// Writes every line to the temporary file, syncs it and renames it over the
// path. 0, or the errno of the step that failed (reported by the caller).
int write_file(j_dl_csv_db* db, const std::string& path, const char*& step) {
    step = "csv open";
    if (int err = check_target(path.c_str()))
        return err;
    std::string tmp;
    int fd = create_temp(path, tmp);
    if (fd < 0)
        return errno;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        return err;
    }
    std::setvbuf(f, nullptr, _IOFBF, CSV_BUFFER_SIZE);
    step = "csv write";
    // The first failed write's reason is kept: later calls may change errno.
    int err = 0;
    write_header(f, db);
    for (size_t i = 0; i < db->num_packets && !std::ferror(f); ++i)
        write_line(f, db, db->log[i]);
    if (std::ferror(f))
        err = errno ? errno : EIO;
    else if (std::fflush(f) != 0)
        err = errno ? errno : EIO;
    else if (fsync(fd) != 0)
        err = errno;
    if (std::fclose(f) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        step = "csv rename";
    }
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the directory.
    int dir = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

void release(j_dl_csv_db* db) {
    for (size_t i = 0; i < db->num_packets; ++i)
        if (db->log[i].packet)
            j_pkt_free(db->log[i].packet);
    std::free(db->log);
    std::free(db->name);
    for (acl_list* e = db->acl_list; e;) {
        acl_list* next = e->next;
        std::free(e);
        e = next;
    }
    std::free(db);
}

} // namespace

extern "C" {

void* j_dl_csv_db_open(const char* arg) {
    if (!arg)
        return nullptr;
    auto* db = static_cast<j_dl_csv_db*>(std::calloc(1, sizeof(j_dl_csv_db)));
    if (!db)
        return nullptr;
    db->name = strdup(arg);
    if (!db->name) {
        std::free(db);
        return nullptr;
    }
    return db;
}

int j_dl_csv_db_add(void* handle, void* pkt, time_t timestamp) {
    auto* db = static_cast<j_dl_csv_db*>(handle);
    auto* p = static_cast<const j_packet*>(pkt);
    if (!db || !p)
        return -1;
    auto* log = static_cast<j_packet_time*>(
        std::realloc(db->log, (db->num_packets + 1) * sizeof(j_packet_time)));
    if (!log)
        return -1;
    db->log = log;
    j_packet* copy = copy_packet(p);
    if (!copy)
        return -1;
    // Note the types before the packet counts as stored, so that a failure
    // leaves the store as it was (a type noted already does no harm).
    for (const j_acl_tuple* t = j_acl_first(p); t; t = j_acl_next(p, t)) {
        if (!acl_list_note(db, type_word(t->acl_type), t->acl_len)) {
            j_pkt_free(copy);
            return -1;
        }
    }
    db->log[db->num_packets].packet = copy;
    db->log[db->num_packets].time = timestamp;
    ++db->num_packets;
    return 0;
}

void j_dl_csv_db_close(void* handle) {
    auto* db = static_cast<j_dl_csv_db*>(handle);
    if (!db)
        return;
    const char* step = "csv open";
    int err = 0;
    try {
        errno = 0;
        err = write_file(db, db->name, step);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    release(db);
    if (err != 0)
        report(step, err);
}

void* j_dl_csv_db_query(void*, time_t, time_t) {
    return nullptr;
}

void* j_dl_csv_db_query_filtered(void*, int, time_t, time_t) {
    return nullptr;
}

void* j_dl_csv_db_fetch(void*, time_t*) {
    return nullptr;
}

void j_dl_csv_db_finalize(void* query) {
    std::free(query);
}

} // extern "C"
