// SPDX-License-Identifier: MIT
/**
 * @file libjorvanel.h
 * @brief The umbrella header: includes every C header of the library.
 *
 * @code
 * #include <libjorvanel/libjorvanel.h>
 * @endcode
 * and link with `-ljorvanel` (pkg-config `libjorvanel`, CMake
 * `libjorvanel::jorvanel`). See @ref errors for the error convention and
 * @ref threads for the rules on threads.
 */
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
