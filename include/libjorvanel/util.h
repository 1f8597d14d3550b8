// SPDX-License-Identifier: MIT
/*
 * Utilities: dotted decimal text, packed type codes, the 44-byte location,
 * CRC-16/XMODEM, byte stuffing, the millisecond clock, local interfaces and
 * the library's error codes and texts.
 *
 * Operations that write text take a caller buffer; given none, they use a
 * static buffer that the next such call overwrites.
 */
#ifndef LIBJORVANEL_UTIL_H
#define LIBJORVANEL_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libjorvanel/export.h>

JORVANEL_BEGIN_DECLS

/* The library's own error codes start here; lower codes are errno values. */
#define ERR_BASE 224
#define ERR_TUPLE_NOT_FOUND (ERR_BASE + 4)

/* Dotted decimal text ("1.2.3") to bytes. Returns the number of values stored,
 * maxlen + 1 when the text holds more values, -1 with EILSEQ on a bad field. */
JORVANEL_API int j_util_decode_dot(uint8_t* dest, const char* src, int maxlen);

/* One three-character type code to its two packed bytes (high byte first) and
 * back. A null out uses a static buffer. str2acl reads no further than the
 * terminator or the third character and never fails (a null text packs like
 * the empty text); acl2str fails only for a null in (null, EINVAL). */
JORVANEL_API uint8_t* j_util_str2acl(const char* in, uint8_t* out);
JORVANEL_API char* j_util_acl2str(const uint8_t* in, char* out);

/* The same packing for longer texts: three characters per two bytes. Nothing
 * past srclen (nor past a terminator of src) is read: missing characters
 * count as spaces and a missing last byte as 0. dest of j_util_2to3 holds
 * 3 bytes per started pair plus a terminator. */
JORVANEL_API int j_util_3to2(uint8_t* dest, const char* src, int srclen);
JORVANEL_API int j_util_2to3(char* dest, const uint8_t* src, int srclen);

/* The 44-byte location: root (16 bytes), four packed node names of up to nine
 * characters, the scaled values x, y, z and one deviation byte. Node name
 * buffers given to j_util_raw2location hold at least 11 bytes. Negative x, y
 * or z are stored as 0. */
JORVANEL_API void j_util_location2raw(const uint8_t* root, const char* node1, const char* node2,
                                      const char* node3, const char* node4, int x, int y, int z,
                                      uint8_t deviation, uint8_t* loc);
JORVANEL_API void j_util_raw2location(uint8_t* root, char* node1, char* node2, char* node3,
                                      char* node4, int* x, int* y, int* z, uint8_t* deviation,
                                      const uint8_t* loc);
/* WKT point of a location; n is the buffer size and must be at least 255.
 * A location without packed-decimal coordinates gives JORVANEL_DEFAULT_WKT. */
#define JORVANEL_DEFAULT_WKT "POINT(0.000000000 0.000000000)"
JORVANEL_API char* j_util_location2WKT(const uint8_t* location, char* wkt, size_t n);

/* CRC-16/XMODEM. j_util_crc16 continues from the register bytes passed in. */
JORVANEL_API int j_util_crc16(const uint8_t* buf, size_t len, uint8_t* phb, uint8_t* plb);
JORVANEL_API int j_util_crc16_append(uint8_t* buf, size_t len);
JORVANEL_API int j_util_crc16_check(const uint8_t* buf, size_t len);

/* Byte stuffing: 0x00 starts a frame, 0xC0 ends it, 0xDB escapes.
 * Give j_util_escape 2 * len + 2 bytes of room; with less, the frame is cut
 * and closed in the last place. j_util_unescape returns the number of data
 * bytes, more than maxlen when the room was too small, -1 with EILSEQ on a
 * bad escape. */
JORVANEL_API size_t j_util_escape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen);
JORVANEL_API ssize_t j_util_unescape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen);

/* Wall-clock milliseconds, wrapping modulo 2^32. */
JORVANEL_API uint32_t j_util_getmstime(void);
/* Sleeps the whole time asked for, however long. */
JORVANEL_API void j_util_sleepms(unsigned long milliseconds);

/* Local IPv4 interfaces (loopback skipped), addresses in network byte order.
 * max is the size of each array in bytes. */
JORVANEL_API int j_util_get_local_interfaces(uint32_t* ip, uint32_t* broadcast, size_t max);
/* The first interface's address and broadcast address; 1, or -1 with ENODEV
 * when the enumeration fails or finds no interface. */
JORVANEL_API int j_util_get_local_addresses(uint32_t* ip, uint32_t* broadcast);

/* Error texts: the system's for codes up to 223, the library's above. */
JORVANEL_API void j_util_perror(const char* str);
JORVANEL_API const char* j_util_strerr(int error);

/**
 * The version of the library loaded at run time, "MAJOR.MINOR.PATCH".
 *
 * It may differ from JORVANEL_VERSION_STRING, the version of the headers a
 * program was compiled with, when the library was upgraded since.
 *
 * @return a static text, never null; the caller must not free it.
 */
JORVANEL_API const char* j_util_version(void);

JORVANEL_END_DECLS

#endif
