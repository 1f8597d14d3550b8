// SPDX-License-Identifier: MIT
/*
 * Shared header of the storage back-end plug-ins.
 *
 * A back-end source defines JORVANELDB_BACKEND to its name (csv, dummy,
 * sqlite, pgsql) before including this header; the header then declares the seven
 * entry points j_dl_<name>_db_open ... _add with C linkage and default
 * visibility, with exactly the signatures that the front-end binds
 * (DBOPEN ... DBADD of <libjorvanel/db.h>). Everything else in a plug-in is
 * built with hidden visibility, so these seven are its only exports.
 *
 * It also declares the store and query records of the back-ends.
 */
#ifndef JORVANEL_PLUGINS_DL_H
#define JORVANEL_PLUGINS_DL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>

#ifndef JORVANELDB_BACKEND
#error "define JORVANELDB_BACKEND to the back-end name before including _dl.h"
#endif

#define J_DL_API __attribute__((visibility("default")))
#define J_DL_CAT3_(a, b, c) a##b##c
#define J_DL_CAT3(a, b, c) J_DL_CAT3_(a, b, c)
/* j_dl_<backend><suffix>, e.g. J_DL_ENTRY(_db_open) is j_dl_csv_db_open. */
#define J_DL_ENTRY(suffix) J_DL_CAT3(j_dl_, JORVANELDB_BACKEND, suffix)

JORVANEL_BEGIN_DECLS

/* CSV back-end: packets are kept in memory and written to one CSV file when
 * the store is closed. */
typedef struct j_packet_time {
    j_packet* packet; /* owned copy of the added packet */
    time_t time;      /* time stamp given to add */
} j_packet_time;

/* One tuple type seen in the stored packets, in order of first occurrence.
 * max_len is wide enough for the longest tuple of any packet (tuples of a
 * PKT_MAY_FRAG packet may be longer than 255 bytes), so no data column is
 * ever cut off. */
typedef struct acl_list {
    uint16_t type;
    size_t max_len;
    struct acl_list* next;
} acl_list;

typedef struct j_dl_csv_db {
    char* name;
    acl_list* acl_list;
    size_t num_packets;
    j_packet_time* log;
} j_dl_csv_db;

typedef struct j_dl_csv_query {
    time_t start;
    time_t stop;
    int filter;
} j_dl_csv_query;

/* In-memory back-end: one process-wide buffer shared by all its stores. */
typedef struct j_dl_dummy_db {
    int i;
} j_dl_dummy_db;

typedef struct j_dl_dummy_query {
    time_t start;
    time_t stop;
    int filter; /* filter-chain key, or -1 for none */
} j_dl_dummy_query;

/* SQLite back-end: one database connection per store. */
struct sqlite3;
struct sqlite3_stmt;

typedef struct j_dl_sqlite_db {
    struct sqlite3* conn;
    struct sqlite3_stmt* begin;
    struct sqlite3_stmt* commit;
    struct sqlite3_stmt* rollback;
    struct sqlite3_stmt* insert_packet;
    struct sqlite3_stmt* insert_tuple;
    struct sqlite3_stmt* select_ids;
    struct sqlite3_stmt* select_packet;
    struct sqlite3_stmt* select_tuples;
} j_dl_sqlite_db;

/* A query is a cursor over the ids of the packets that matched the time
 * range when it was made; fetch reads them in order of adding and leaves the
 * store unchanged. */
typedef struct j_dl_sqlite_query {
    j_dl_sqlite_db* db;
    int filter; /* filter-chain key, or -1 for none */
    int64_t* ids;
    size_t count;
    size_t next;
} j_dl_sqlite_query;

/* PostgreSQL back-end: a connection for adds and one for queries per store;
 * the records hold C++ members and are defined in jorvaneldb_pgsql.cpp. */
typedef struct j_dl_pgsql_db j_dl_pgsql_db;
typedef struct j_dl_pgsql_query j_dl_pgsql_query;

/* The seven entry points of the including back-end. */
J_DL_API void* J_DL_ENTRY(_db_open)(const char* arg);
J_DL_API void J_DL_ENTRY(_db_close)(void* db);
J_DL_API void* J_DL_ENTRY(_db_query)(void* db, time_t start, time_t stop);
J_DL_API void* J_DL_ENTRY(_db_query_filtered)(void* db, int filter, time_t start, time_t stop);
J_DL_API void* J_DL_ENTRY(_db_fetch)(void* query, time_t* time);
J_DL_API void J_DL_ENTRY(_db_finalize)(void* query);
J_DL_API int J_DL_ENTRY(_db_add)(void* db, void* pkt, time_t timestamp);

JORVANEL_END_DECLS

#ifdef __cplusplus
#include <type_traits>
/* The entry points must match the front-end's function-pointer types. */
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_open)), DBOPEN>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_close)), DBCLOSE>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_query)), DBQUERY>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_query_filtered)), DBQUERY_FILTER>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_fetch)), DBFETCH>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_finalize)), DBFINALIZE>);
static_assert(std::is_same_v<decltype(&J_DL_ENTRY(_db_add)), DBADD>);
#endif

#endif
