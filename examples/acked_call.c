// SPDX-License-Identifier: MIT
/*
 * acked_call (C): an acknowledged call to one node, then every reply that
 * arrives within a second.
 *
 *   acked_call_c [NODE-ID]      (default 1.1.1.1.198.51.100.2)
 *
 * Try it with a simulated node (inside a private network namespace):
 *   jorvanel_simnode -i 1.1.1.1.198.51.100.2 &  acked_call_c
 * Exit status: 0 answered, 2 no acknowledgement, 1 any other failure.
 */
#include <libjorvanel/libjorvanel.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

static void print_reply(const j_packet* reply) {
    char src[64];
    j_acl_tuple* t;
    printf("reply from %s seq %d:", j_pkt_get_srcid_str(reply, src, sizeof src),
           j_pkt_get_seq(reply));
    for (t = j_acl_first(reply); t != NULL; t = j_acl_next(reply, t)) {
        char type[4];
        uint8_t* data = NULL;
        ssize_t len = j_acl_get_data(t, &data);
        ssize_t i;
        printf(" %s:", j_acl_get_type_str(t, type));
        for (i = 0; i < len; i++)
            printf("%s%d", i > 0 ? "." : "", data[i]);
    }
    printf("\n");
}

int main(int argc, char** argv) {
    const char* node = argc > 1 ? argv[1] : "1.1.1.1.198.51.100.2";
    /* Calls go out on 5556, where the nodes listen; they answer on 5555. */
    int out = j_socket_open(0, 0, 5556);
    int in = j_socket_open(0, 0, 5555);
    const uint8_t temperature[2] = {21, 5};
    j_packet* call;
    int status = 0;

    if (out < 0 || in < 0) {
        fprintf(stderr, "acked_call_c: cannot open the sockets: %s\n", j_util_strerr(errno));
        return 1;
    }
    /* The acknowledgement names the calling node, so both sockets carry one
     * ID; with several interfaces every broadcast arrives once per
     * interface, and the duplicate filter keeps one copy. */
    j_socket_set_id(in, j_socket_get_id(out));
    j_socket_set_option(in, SOCKET_DUPFILTER, 1);
    /* Non-blocking, so that a dropped copy ends the receive call instead of
     * waiting for the next datagram; the wait is j_socket_select's. */
    j_socket_set_option(in, SOCKET_BLOCKING, 0);

    call = j_pkt_alloc();
    if (call == NULL || j_acl_add_str(call, "tmp", temperature, sizeof temperature, 0) != 0) {
        fprintf(stderr, "acked_call_c: %s\n", j_util_strerr(errno));
        j_pkt_free(call);
        return 1;
    }
    if (j_socket_send_acked_str(out, in, call, node) < 0) {
        status = errno == EPROTO ? 2 : 1;
        fprintf(stderr, "acked_call_c: no acknowledgement from %s: %s\n", node,
                j_util_strerr(errno));
    } else {
        printf("acknowledged by %s\n", node);
        /* The node's readings follow the acknowledgement. */
        while (j_socket_select(in, 1000) > 0) {
            j_packet* reply = j_socket_recv(in, out);
            if (reply != NULL) {
                print_reply(reply);
                j_pkt_free(reply);
            }
        }
    }
    j_pkt_free(call);
    j_socket_close(in);
    j_socket_close(out);
    return status;
}
