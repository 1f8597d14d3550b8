// SPDX-License-Identifier: MIT
/*
 * Storage front-end: a store is opened by a database id "name://argument";
 * the back-end plug-in libjorvaneldb_<name>.so is found along a search list,
 * loaded at run time, and every call is forwarded to it.
 */
#ifndef LIBJORVANEL_DB_H
#define LIBJORVANEL_DB_H

#include <time.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

/* The seven entry points of a back-end. */
typedef void* (*DBOPEN)(const char* arg);
typedef void (*DBCLOSE)(void* db);
typedef void* (*DBQUERY)(void* db, time_t start, time_t stop);
typedef void* (*DBQUERY_FILTER)(void* db, int filter, time_t start, time_t stop);
typedef void* (*DBFETCH)(void* query, time_t* time);
typedef int (*DBADD)(void* db, void* pkt, time_t timestamp);
typedef void (*DBFINALIZE)(void* query);

typedef struct j_db {
    void* handle;
    void* db;
    DBOPEN dbopen;
    DBCLOSE dbclose;
    DBQUERY dbquery;
    DBQUERY_FILTER dbqueryfilter;
    DBFETCH dbfetch;
    DBADD dbadd;
    DBFINALIZE dbfinalize;
} j_db;

typedef struct j_query {
    void* query;
    DBFETCH dbfetch;
    DBFINALIZE dbfinalize;
} j_query;

JORVANEL_API j_db* j_db_open_paths(const char* _db_id, const char* searchpaths);
JORVANEL_API j_db* j_db_open(const char* _db_id);
JORVANEL_API void j_db_close(j_db* db);
JORVANEL_API j_query* j_db_query(j_db* db, time_t start, time_t stop);
JORVANEL_API j_query* j_db_query_filtered(j_db* db, int filter, time_t start, time_t stop);
JORVANEL_API j_packet* j_db_fetch(j_query* q, time_t* time);
JORVANEL_API void j_db_finalize(j_query* q);
JORVANEL_API int j_db_add(j_db* db, j_packet* p, time_t timestamp);

JORVANEL_END_DECLS

#endif
