// SPDX-License-Identifier: MIT
/*
 * filter_text: builds a filter chain from its text form, prints it, and
 * applies it to three packets made in memory. Opens no socket.
 *
 *   filter_text [KEYWORDS:ARGUMENT]...
 *
 * Each argument is one condition, as the call tool's -f takes them, for
 * example "ACL AND:tmp" or "ID AND WILDCARD:1.1.1.1.*". Without arguments the
 * chain is: a tmp tuple, and not from node 1.1.1.1.0.0.0.9.
 */
#include <libjorvanel/libjorvanel.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static j_packet* make_packet(const char* src, const char* type) {
    const uint8_t data[2] = {21, 5};
    j_packet* p = j_pkt_alloc();
    if (p != NULL &&
        (j_pkt_set_srcid_str(p, src) != 0 || j_acl_add_str(p, type, data, sizeof data, 0) != 0)) {
        j_pkt_free(p);
        return NULL;
    }
    return p;
}

int main(int argc, char** argv) {
    static const char* const defaults[] = {"ACL AND:tmp", "ID AND NOT:1.1.1.1.0.0.0.9"};
    const char* const* conditions = argc > 1 ? (const char* const*)(argv + 1) : defaults;
    int count = argc > 1 ? argc - 1 : 2;
    static const char* const sources[] = {"1.1.1.1.0.0.0.7", "1.1.1.1.0.0.0.9", "1.1.1.1.0.0.0.7"};
    static const char* const types[] = {"tmp", "tmp", "hum"};
    int chain = j_filter_create("from text");
    int i;

    if (chain <= 0)
        return 1;
    for (i = 0; i < count; i++) {
        /* "KEYWORDS:ARGUMENT": the keywords, then the argument. */
        char keywords[128];
        const char* colon = strchr(conditions[i], ':');
        size_t n = colon != NULL ? (size_t)(colon - conditions[i]) : 0;
        if (colon == NULL || n >= sizeof keywords) {
            fprintf(stderr, "filter_text: %s: give KEYWORDS:ARGUMENT\n", conditions[i]);
            return 2;
        }
        memcpy(keywords, conditions[i], n);
        keywords[n] = '\0';
        if (j_filter_add_str(chain, keywords, colon + 1) < 0) {
            fprintf(stderr, "filter_text: %s: %s\n", conditions[i], j_util_strerr(errno));
            return 2;
        }
    }
    j_describe_filter(chain);
    for (i = 0; i < 3; i++) {
        j_packet* p = make_packet(sources[i], types[i]);
        if (p == NULL)
            return 1;
        printf("%s %s: %s\n", sources[i], types[i],
               j_filter_apply(chain, p) == 1 ? "matches" : "does not match");
        j_pkt_free(p);
    }
    j_filter_destroy(chain);
    return 0;
}
