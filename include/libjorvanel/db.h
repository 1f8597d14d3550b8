// SPDX-License-Identifier: MIT
/*
 * Storage front-end: a store is opened by a database id "name://argument";
 * the back-end plug-in libjorvaneldb_<name>.so is found along a search list,
 * loaded at run time, and every call is forwarded to it.
 *
 * Where a plug-in is looked for. j_db_open uses the list "SYSTEM;";
 * j_db_open_paths takes its own list of directories separated by ';' (empty
 * elements skipped) and tries them in order. An element holding "SYSTEM"
 * stands for, in this order:
 *   1. the plug-in directory below the library's own directory
 *      (<libdir>/libjorvanel0/, in the build tree build/lib/libjorvanel0/);
 *   2. the dynamic loader's own search for the bare file name:
 *      LD_LIBRARY_PATH (where an empty element, as in "a::b" or a leading or
 *      trailing ':', means the working directory), the ldconfig cache, the
 *      system's library directories;
 *   3. the library's own directory.
 * Warning: a relative directory in the list or in LD_LIBRARY_PATH is
 * resolved against the working directory at the moment of the open, so
 * whoever controls that directory chooses the code that is loaded. Give
 * absolute directories only. Back-end names holding '/', '\' or ".." are
 * refused.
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
