// SPDX-License-Identifier: MIT
/* libjorvanel: small packets as UDP datagrams with remote jorvanel devices. */
#ifndef LIBJORVANEL_H
#define LIBJORVANEL_H

#include <libjorvanel/version.h>
#include <libjorvanel/util.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/frag.h>
#include <libjorvanel/filter.h>
#include <libjorvanel/db.h>

#endif
