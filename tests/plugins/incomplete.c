// SPDX-License-Identifier: MIT
/* Test back-ends that lack entry points. Built twice:
 *   libjorvaneldb_noentry.so  exports none of the seven names;
 *   libjorvaneldb_partial.so  lacks fetch and finalize, so the front-end must
 *                             name fetch (the first missing in binding order).
 */
#include <stddef.h>
#include <time.h>

#define API __attribute__((visibility("default")))

#ifdef INCOMPLETE_PARTIAL
API void* j_dl_partial_db_open(const char* arg) {
    (void)arg;
    return NULL;
}
API void j_dl_partial_db_close(void* db) {
    (void)db;
}
API void* j_dl_partial_db_query(void* db, time_t start, time_t stop) {
    (void)db;
    (void)start;
    (void)stop;
    return NULL;
}
API void* j_dl_partial_db_query_filtered(void* db, int filter, time_t start, time_t stop) {
    (void)db;
    (void)filter;
    (void)start;
    (void)stop;
    return NULL;
}
API int j_dl_partial_db_add(void* db, void* pkt, time_t timestamp) {
    (void)db;
    (void)pkt;
    (void)timestamp;
    return -1;
}
#else
/* Something else entirely: a library that happens to carry the file name. */
API int noentry_answer(void) {
    return 42;
}
#endif
