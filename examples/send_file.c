// SPDX-License-Identifier: MIT
/*
 * send_file: sends a file to one node as a fragmented transfer and shows its
 * progress and final status.
 *
 *   send_file FILE NODE-ID
 *
 * Try it with the gateway keeping what arrives (inside a private network
 * namespace):
 *   jorvanel_listen -p 5556 -o 5555 -i 1.1.1.1.198.51.100.2 -F files:/tmp/in &
 *   send_file /etc/hostname 1.1.1.1.198.51.100.2
 * Exit status: 0 finished, 1 given up or failed to start, 2 usage.
 */
#include <libjorvanel/libjorvanel.h>

#include <errno.h>
#include <stdio.h>

int main(int argc, char** argv) {
    int out, in, ticket, status;
    uint64_t done = 0, total = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: send_file FILE NODE-ID\n");
        return 2;
    }
    /* Parts go out on 5556; the answers come back on 5555. */
    out = j_socket_open(0, 0, 5556);
    in = j_socket_open(0, 0, 5555);
    if (out < 0 || in < 0) {
        fprintf(stderr, "send_file: cannot open the sockets: %s\n", j_util_strerr(errno));
        return 1;
    }
    /* Answers name the sending node, so the answer socket carries its ID. */
    j_socket_set_id(in, j_socket_get_id(out));
    /* Bulk sends go through a non-blocking socket; the answer socket is
     * read after j_socket_select, so it need not block either. */
    j_socket_set_option(out, SOCKET_BLOCKING, 0);
    j_socket_set_option(in, SOCKET_BLOCKING, 0);

    {
        uint8_t node[8];
        uint8_t type[2];
        if (j_util_decode_dot(node, argv[2], 8) != 8 || j_util_str2acl("fil", type) == NULL) {
            fprintf(stderr, "send_file: %s is not a node ID of eight numbers\n", argv[2]);
            return 2;
        }
        ticket = j_socket_send_file(out, in, argv[1], node, type);
    }
    if (ticket < 0) {
        fprintf(stderr, "send_file: %s: %s\n", argv[1], j_util_strerr(errno));
        return 1;
    }

    /* The library keeps no timer: each receive call on the answer socket
     * takes in answers, sends the next part and resends late ones. */
    while ((status = j_socket_get_send_status(ticket)) == FRAG_ACTIVE) {
        if (j_socket_select(in, 50) >= 0)
            j_pkt_free(j_socket_recv(in, out));
        j_socket_get_send_progress(ticket, &done, &total);
        fprintf(stderr, "\r%llu of %llu bytes", (unsigned long long)done,
                (unsigned long long)total);
    }
    j_socket_get_send_progress(ticket, &done, &total);
    fprintf(stderr, "\n");
    printf("%s: %llu of %llu bytes, %d parts resent\n",
           status == FRAG_FINISHED ? "finished" : "given up", (unsigned long long)done,
           (unsigned long long)total, j_socket_get_send_resent(ticket));
    j_socket_delete_send_context(ticket);
    j_socket_close(in);
    j_socket_close(out);
    return status == FRAG_FINISHED ? 0 : 1;
}
