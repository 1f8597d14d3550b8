// SPDX-License-Identifier: MIT
/* Every public header compiles as strict C99 on its own and all together. */
#include <libjorvanel/libjorvanel.h>
#include <libjorvanel/util.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/frag.h>
#include <libjorvanel/filter.h>
#include <libjorvanel/db.h>

int main(void) {
    j_packet* pkt = 0;
    (void)pkt;
    return 0;
}
