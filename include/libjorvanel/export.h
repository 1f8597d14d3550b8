// SPDX-License-Identifier: MIT
/* Symbol visibility and C linkage for the public headers of libjorvanel. */
#ifndef LIBJORVANEL_EXPORT_H
#define LIBJORVANEL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define JORVANEL_API __attribute__((visibility("default")))
#else
#define JORVANEL_API
#endif

#ifdef __cplusplus
#define JORVANEL_BEGIN_DECLS extern "C" {
#define JORVANEL_END_DECLS }
#else
#define JORVANEL_BEGIN_DECLS
#define JORVANEL_END_DECLS
#endif

#endif
