// SPDX-License-Identifier: MIT
/**
 * @file export.h
 * @brief Symbol visibility and C linkage for the public headers.
 *
 * Included by every other header; a program has no need to include it
 * itself.
 */
#ifndef LIBJORVANEL_EXPORT_H
#define LIBJORVANEL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
/**
 * Marks a function as part of the library's interface. The library is built
 * with hidden visibility, so only what carries this mark is exported.
 */
#define JORVANEL_API __attribute__((visibility("default")))
#else
#define JORVANEL_API
#endif

#ifdef __cplusplus
/** Opens a block of declarations with C linkage when compiled as C++. */
#define JORVANEL_BEGIN_DECLS extern "C" {
/** Closes the block opened by JORVANEL_BEGIN_DECLS. */
#define JORVANEL_END_DECLS }
#else
#define JORVANEL_BEGIN_DECLS
#define JORVANEL_END_DECLS
#endif

#endif
