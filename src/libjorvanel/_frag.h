// Internal interface of the fragmentation engine, shared with the socket unit.
#pragma once

#include <libjorvanel/frag.h>

namespace jorvanel {

// Every transfer of the process; the socket unit reads and edits it too.
extern j_fraglist j_allfrags;

// Appends a received fragment to a receiving transfer and acknowledges it.
int _frag_append(j_frag* frag, j_packet* pkt);

} // namespace jorvanel
