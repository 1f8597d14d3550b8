// Internal interface of the socket unit, shared with the fragmentation engine.
#pragma once

#include <libjorvanel/socket.h>

namespace jorvanel {

// Process-wide state of the socket unit. Callers serialise all calls.
extern j_socketlist j_allsockets;
extern j_packetlist j_lastacks;
extern int max_lastacks;
extern int max_lastdups;
extern int next_sendticket;

// The record whose fd equals the handle, or null; sets no errno.
j_socket* _get_socket(int fd);
int _socket_get_option(j_socket* sock, int option);
int _socket_set_option(j_socket* sock, int option, int mode);
// Answers a received request with ACM, CAC (is_ack set) and CAD through fd_out.
int _send_ack(int fd_out, j_packet* p);
// Advances next_sendticket, never handing out -1, 0 or 1.
void _next_ticket();

} // namespace jorvanel
