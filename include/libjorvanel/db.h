// SPDX-License-Identifier: MIT
/**
 * @file db.h
 * @brief Storage front-end: stores of packets behind back-end plug-ins
 * loaded at run time.
 *
 * A store is opened by a database id "name://argument"; the back-end plug-in
 * `libjorvaneldb_<name>.so` is found along a search list, loaded at run time,
 * and every call is forwarded to it. The back-ends built with the library
 * are "csv", "dummy", "sqlite" and "pgsql" (see the README for their ids and
 * behaviour).
 *
 * Where a plug-in is looked for. j_db_open() uses the list "SYSTEM;";
 * j_db_open_paths() takes its own list of directories separated by ';'
 * (empty elements skipped) and tries them in order. An element holding
 * "SYSTEM" stands for, in this order:
 *   1. the plug-in directory below the library's own directory
 *      (`<libdir>/libjorvanel0/`, in the build tree `build/lib/libjorvanel0/`);
 *   2. the dynamic loader's own search for the bare file name:
 *      LD_LIBRARY_PATH (where an empty element, as in "a::b" or a leading or
 *      trailing ':', means the working directory), the ldconfig cache, the
 *      system's library directories;
 *   3. the library's own directory.
 *
 * Warning: a relative directory in the list or in LD_LIBRARY_PATH is
 * resolved against the working directory at the moment of the open, so
 * whoever controls that directory chooses the code that is loaded. Give
 * absolute directories only. Back-end names holding '/', '\' or ".." are
 * refused.
 *
 * Errors. A failed open writes what failed to standard error, with a second
 * line naming the form of an id and the back-ends found, and sets errno.
 * The other calls forward to the back-end, which reports its own failures
 * on standard error ("libjorvaneldb: ..." or "<back-end> <step>: ...");
 * they set no errno of their own (see @ref errors).
 */
#ifndef LIBJORVANEL_DB_H
#define LIBJORVANEL_DB_H

#include <time.h>

#include <libjorvanel/export.h>
#include <libjorvanel/packet.h>

JORVANEL_BEGIN_DECLS

/** @name The seven entry points of a back-end
 * A back-end "name" exports them as j_dl_name_db_open, j_dl_name_db_close,
 * j_dl_name_db_query, j_dl_name_db_query_filtered, j_dl_name_db_fetch,
 * j_dl_name_db_finalize and j_dl_name_db_add, with C linkage.
 * @{ */
/** Opens a store from the argument of the id (the text after
 * "name://"); returns the back-end's store handle, or null. */
typedef void* (*DBOPEN)(const char* arg);
/** Closes a store, writing what it must, and releases it. */
typedef void (*DBCLOSE)(void* db);
/** Starts a query of the packets stored with a time stamp t where
 * start < t < stop; returns the back-end's query handle, or null. */
typedef void* (*DBQUERY)(void* db, time_t start, time_t stop);
/** As DBQUERY, for the packets that the filter chain with the given key
 * also matches. */
typedef void* (*DBQUERY_FILTER)(void* db, int filter, time_t start, time_t stop);
/** The next packet of a query (a j_packet the caller releases with
 * j_pkt_free()) with its time stamp in *time, or null when there are no
 * more. */
typedef void* (*DBFETCH)(void* query, time_t* time);
/** Stores a copy of a packet (a j_packet, not taken over) with a time
 * stamp; 0, or -1 on failure. */
typedef int (*DBADD)(void* db, void* pkt, time_t timestamp);
/** Ends a query and releases it. */
typedef void (*DBFINALIZE)(void* query);
/** @} */

/** An open store: the loaded plug-in, its store and its entry points. The
 * record is the library's. */
typedef struct j_db {
    /** The plug-in's handle from dlopen(). */
    void* handle;
    /** The back-end's store handle. */
    void* db;
    /** The back-end's open. */
    DBOPEN dbopen;
    /** The back-end's close. */
    DBCLOSE dbclose;
    /** The back-end's query. */
    DBQUERY dbquery;
    /** The back-end's filtered query. */
    DBQUERY_FILTER dbqueryfilter;
    /** The back-end's fetch. */
    DBFETCH dbfetch;
    /** The back-end's add. */
    DBADD dbadd;
    /** The back-end's finalize. */
    DBFINALIZE dbfinalize;
} j_db;

/** A query under way. The record is the library's. */
typedef struct j_query {
    /** The back-end's query handle. */
    void* query;
    /** The back-end's fetch. */
    DBFETCH dbfetch;
    /** The back-end's finalize. */
    DBFINALIZE dbfinalize;
} j_query;

/**
 * Opens a store, looking for its back-end along a list of directories.
 *
 * @param _db_id the database id "name://argument", e.g.
 *        "sqlite:///var/lib/jorvanel/packets.db"; the back-end gets the text
 *        from the fourth character after the name on. Caller-owned.
 * @param searchpaths directories separated by ';', an element holding
 *        "SYSTEM" standing for the default places (see above). Caller-owned.
 * @return the store, which the caller closes with j_db_close(); null with
 *         errno:
 *         - EINVAL: the id names no usable back-end, no plug-in of that
 *           name was found or loaded, the plug-in lacks an entry point, or
 *           the back-end could not open the store (an argument it refuses,
 *           a file it cannot open, a server it cannot reach);
 *         - ENOMEM: no memory for the record.
 *
 *         The reason is written to standard error.
 */
JORVANEL_API j_db* j_db_open_paths(const char* _db_id, const char* searchpaths);

/**
 * Opens a store with the default search list "SYSTEM;": the plug-ins
 * installed with the library are found without any environment variable.
 *
 * @param _db_id the database id "name://argument". Caller-owned.
 * @return as j_db_open_paths().
 */
JORVANEL_API j_db* j_db_open(const char* _db_id);

/**
 * Closes a store (the back-end writes what it keeps, e.g. the CSV file),
 * unloads its plug-in and releases the record. Finalize every query of the
 * store first.
 *
 * @param db the store, or null (nothing happens). Not to be used
 *        afterwards.
 *
 * A back-end that fails to write its data says so on standard error and
 * leaves errno set to the reason; a close that succeeds may leave errno
 * changed too, so set it to 0 before the call to tell.
 */
JORVANEL_API void j_db_close(j_db* db);

/**
 * Starts a query of the packets stored with a time stamp t where
 * start < t < stop (for the back-ends built with the library).
 *
 * @param db the store.
 * @param start the range's start, exclusive.
 * @param stop the range's end, exclusive.
 * @return the query: fetch with j_db_fetch(), then release with
 *         j_db_finalize(); null when @p db is null, the back-end has no
 *         queries (csv) or the query failed (the back-end says why on
 *         standard error). No errno is set by the front-end.
 */
JORVANEL_API j_query* j_db_query(j_db* db, time_t start, time_t stop);

/**
 * As j_db_query(), for the packets that a filter chain also matches.
 *
 * @param db the store.
 * @param filter the chain's key (j_filter_create()); it must live until the
 *        query is finalized.
 * @param start the range's start, exclusive.
 * @param stop the range's end, exclusive.
 * @return as j_db_query().
 */
JORVANEL_API j_query* j_db_query_filtered(j_db* db, int filter, time_t start, time_t stop);

/**
 * The next packet of a query.
 *
 * @param q the query.
 * @param time out: the packet's time stamp; may be null.
 * @return a new packet, which the caller releases with j_pkt_free(); null
 *         when the query has no more packets, @p q is null or the back-end
 *         failed (it says why on standard error). The in-memory "dummy"
 *         back-end removes each packet it returns.
 */
JORVANEL_API j_packet* j_db_fetch(j_query* q, time_t* time);

/**
 * Ends a query and releases it.
 *
 * @param q the query, or null (nothing happens). Not to be used afterwards.
 */
JORVANEL_API void j_db_finalize(j_query* q);

/**
 * Stores a packet with a time stamp. The sqlite and pgsql back-ends have
 * committed it when the call returns; csv writes its file on close.
 *
 * @param db the store.
 * @param p the packet; the store keeps a copy, the packet stays the
 *        caller's.
 * @param timestamp the time stamp, e.g. time(NULL).
 * @return 0; -1 when @p db is null or the back-end could not store the
 *         packet (it says why on standard error; the front-end sets no
 *         errno).
 */
JORVANEL_API int j_db_add(j_db* db, j_packet* p, time_t timestamp);

JORVANEL_END_DECLS

#endif
