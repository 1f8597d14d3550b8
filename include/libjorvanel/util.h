// SPDX-License-Identifier: MIT
/**
 * @file util.h
 * @brief Utilities: dotted decimal text, packed type codes, the 44-byte
 * location, CRC-16/XMODEM, byte stuffing, the millisecond clock, local
 * interfaces and the library's error codes and texts.
 *
 * Operations that write text take a caller buffer; given none, some use a
 * static buffer that the next such call overwrites (not safe across
 * threads, see @ref threads).
 */
#ifndef LIBJORVANEL_UTIL_H
#define LIBJORVANEL_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libjorvanel/export.h>

JORVANEL_BEGIN_DECLS

/**
 * The first of the library's own error codes. Codes below it are the
 * system's errno values; j_util_strerr() gives the text of both.
 */
#define ERR_BASE 224
/**
 * errno of j_acl_findfirst(), j_acl_findfirst_str() and j_acl_findnext():
 * the packet holds no (further) tuple of that type. Its text is "Tuple not
 * found in packet.".
 */
#define ERR_TUPLE_NOT_FOUND (ERR_BASE + 4)

/**
 * Reads dotted decimal text ("1.2.3") into bytes.
 *
 * Each field is a decimal number from 0 to 255; an empty field ("1..3", or
 * the empty text) counts as 0. Compare the result with the number of values
 * you need: 8 (or the short form 4) for a node ID, 4 for an IPv4 address, 44
 * for a location.
 *
 * @param dest where the values go, @p maxlen bytes. Caller-owned; may be
 *        null only when @p maxlen is 0.
 * @param src the text, terminated. Caller-owned.
 * @param maxlen most values to store.
 * @return the number of values stored when the text holds at most
 *         @p maxlen of them; @p maxlen + 1 when it holds more (the first
 *         @p maxlen are stored, the rest not read); -1 with errno:
 *         - EILSEQ: a character other than a digit or '.', or a value above
 *           255 (values before it may have been stored);
 *         - EINVAL: @p src null, @p maxlen negative, or @p dest null with
 *           @p maxlen above 0.
 */
JORVANEL_API int j_util_decode_dot(uint8_t* dest, const char* src, int maxlen);

/**
 * Packs a three-character type code ("tmp", "CAC") into its two bytes, high
 * byte first, as tuples carry it.
 *
 * Letters count without case; digits, '-', '/', ' ' and '@' are kept, ':'
 * packs as '-' and ';' as '/'; any other character, and missing characters
 * of a shorter text, pack as a space. Nothing past the terminator or the
 * third character is read.
 *
 * @param in the text; null packs like the empty text. Caller-owned.
 * @param out 2 bytes of room, or null for a static buffer that the next call
 *        with a null @p out overwrites.
 * @return @p out (or the static buffer); never fails.
 */
JORVANEL_API uint8_t* j_util_str2acl(const char* in, uint8_t* out);

/**
 * Unpacks a type code's two bytes (high byte first) into its three
 * characters, letters in lower case.
 *
 * @param in the 2 bytes. Caller-owned.
 * @param out 4 bytes of room (three characters and a terminator), or null
 *        for a static buffer that the next call with a null @p out
 *        overwrites.
 * @return @p out (or the static buffer), terminated; null with errno EINVAL
 *         when @p in is null.
 */
JORVANEL_API char* j_util_acl2str(const uint8_t* in, char* out);

/**
 * Packs a longer text three characters per two bytes, as j_util_str2acl()
 * packs one code.
 *
 * Nothing past @p srclen nor past a terminator of @p src is read: missing
 * characters of the last group, and every group after a terminator, pack as
 * spaces.
 *
 * @param dest 2 bytes of room for every started group of three characters
 *        (2 * ((srclen + 2) / 3)). Caller-owned.
 * @param src the text. Caller-owned.
 * @param srclen characters to pack.
 * @return the number of bytes written; 0 when @p srclen is 0 or less;
 *         -1 with errno EINVAL when @p dest or @p src is null.
 */
JORVANEL_API int j_util_3to2(uint8_t* dest, const char* src, int srclen);

/**
 * Unpacks bytes into text, three characters per two bytes, as
 * j_util_acl2str() unpacks one code. An odd last byte is unpacked as if
 * followed by 0; nothing past @p srclen is read.
 *
 * @param dest 3 bytes of room for every started pair of bytes plus a
 *        terminator (3 * ((srclen + 1) / 2) + 1). Caller-owned.
 * @param src the bytes. Caller-owned.
 * @param srclen bytes to unpack.
 * @return the number of characters written, terminator not counted (the
 *         empty text and 0 when @p srclen is 0 or less); -1 with errno
 *         EINVAL when @p dest is null, or @p src is null with bytes to read.
 */
JORVANEL_API int j_util_2to3(char* dest, const uint8_t* src, int srclen);

/**
 * Builds the 44-byte location record: a 16-byte root, four node names
 * packed into 6 bytes each, the scaled values x, y and z and a deviation
 * byte.
 *
 * A scaled value is one byte holding a mantissa (0 to 63) and a power of
 * ten (0 to 3): values up to 63 are exact, larger ones are rounded to the
 * nearest multiple of 10, 100 or 1000 that the mantissa can hold (125
 * becomes 130, 64 to 66 become 63, 640 to 669 become 630), and everything
 * above 63000 becomes 63000. Negative values are stored as 0.
 *
 * @param root the 16 root bytes, or null for zeros. Caller-owned.
 * @param node1 first node name, up to 9 characters (longer names are cut);
 *        null for none (spaces). Caller-owned.
 * @param node2 second node name, as @p node1.
 * @param node3 third node name, as @p node1.
 * @param node4 fourth node name, as @p node1.
 * @param x value stored in byte 40.
 * @param y value stored in byte 41.
 * @param z value stored in byte 42.
 * @param deviation byte 43, stored as it is.
 * @param loc 44 bytes of room for the record. Caller-owned. When null,
 *        nothing is written and errno is set to EINVAL.
 */
JORVANEL_API void j_util_location2raw(const uint8_t* root, const char* node1, const char* node2,
                                      const char* node3, const char* node4, int x, int y, int z,
                                      uint8_t deviation, uint8_t* loc);

/**
 * Splits a 44-byte location record into its parts, the reverse of
 * j_util_location2raw(). Every output may be null when that part is not
 * wanted.
 *
 * @param root out: 16 bytes of room for the root.
 * @param node1 out: 11 bytes of room for the first node name (nine
 *        characters, lower case, padded with spaces, and terminators).
 * @param node2 out: as @p node1, second name.
 * @param node3 out: as @p node1, third name.
 * @param node4 out: as @p node1, fourth name.
 * @param x out: the decoded value of byte 40 (0 to 63000).
 * @param y out: the decoded value of byte 41.
 * @param z out: the decoded value of byte 42.
 * @param deviation out: byte 43.
 * @param loc the 44-byte record. Caller-owned. When null, nothing is
 *        written and errno is set to EINVAL.
 */
JORVANEL_API void j_util_raw2location(uint8_t* root, char* node1, char* node2, char* node3,
                                      char* node4, int* x, int* y, int* z, uint8_t* deviation,
                                      const uint8_t* loc);

/**
 * The text j_util_location2WKT() gives for a location that holds no
 * coordinates.
 */
#define JORVANEL_DEFAULT_WKT "POINT(0.000000000 0.000000000)"

/**
 * The WKT point of a location.
 *
 * A location whose root starts with the bytes CC 9C 00 02 carries two
 * coordinates as packed decimal digits in bytes 4 to 9 and 10 to 15 (three
 * integer digits, then the fraction); they are written as "POINT(a b)". Any
 * other location gives #JORVANEL_DEFAULT_WKT.
 *
 * @param location the 44-byte record. Caller-owned.
 * @param wkt where the text goes. Caller-owned.
 * @param n size of @p wkt in bytes; at least 255.
 * @return @p wkt, terminated; null with errno EINVAL when @p location or
 *         @p wkt is null or @p n is below 255 (nothing written).
 */
JORVANEL_API char* j_util_location2WKT(const uint8_t* location, char* wkt, size_t n);

/**
 * Advances a CRC-16/XMODEM register (polynomial 0x1021, no reflection) over
 * bytes.
 *
 * Start a new CRC with both register bytes 0; pass the result of one call
 * to the next to cover data in pieces.
 *
 * @param buf the bytes. Caller-owned.
 * @param len number of bytes, at least 1.
 * @param phb in and out: the register's high byte.
 * @param plb in and out: the register's low byte.
 * @return 1; -1 with errno EACCES when @p buf is null or @p len is 0,
 *         EINVAL when @p phb or @p plb is null (the register is left
 *         as it was).
 */
JORVANEL_API int j_util_crc16(const uint8_t* buf, size_t len, uint8_t* phb, uint8_t* plb);

/**
 * Writes the CRC-16/XMODEM of a frame into its last two bytes, high byte
 * first.
 *
 * @param buf the frame: @p len - 2 bytes of data followed by 2 bytes for the
 *        CRC, which are overwritten. Caller-owned.
 * @param len the frame's length including the 2 CRC bytes; at least 3.
 * @return 1; -1 with errno EILSEQ when @p buf is null or @p len is 2 or
 *         less (with @p len 2 both bytes are set to 0).
 */
JORVANEL_API int j_util_crc16_append(uint8_t* buf, size_t len);

/**
 * Checks a frame that ends in its CRC-16/XMODEM (as j_util_crc16_append()
 * writes it).
 *
 * @param buf the frame, CRC included. Caller-owned.
 * @param len its length in bytes, CRC included.
 * @return 1 when the CRC matches, 0 when not; -1 with errno EILSEQ when
 *         @p buf is null or @p len is 0.
 */
JORVANEL_API int j_util_crc16_check(const uint8_t* buf, size_t len);

/**
 * Frames bytes for a byte stream: 0x00 starts the frame, 0xC0 ends it, and
 * 0x00, 0xC0 and 0xDB inside it travel as 0xDB followed by the byte plus
 * one.
 *
 * @param dest where the frame goes. Caller-owned. Give 2 * @p len + 2 bytes
 *        (the worst case) to be sure of a whole frame; with less, the frame
 *        is cut and closed in the last place.
 * @param src the bytes. Caller-owned; may be null when @p len is 0.
 * @param len number of bytes in @p src.
 * @param maxlen room in @p dest, at least 1.
 * @return the length of the frame written. When the room ran out in the
 *         middle of an escape pair, the length the whole frame needs, which
 *         is more than @p maxlen; when it ran out at an ordinary byte,
 *         @p maxlen (the rest is dropped). 0 with errno EINVAL when @p dest
 *         is null, @p maxlen is 0 or @p src is null with bytes to read.
 */
JORVANEL_API size_t j_util_escape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen);

/**
 * Reads one frame written by j_util_escape(): skips to the first 0x00,
 * then undoes the escapes up to 0xC0 or the end of @p src.
 *
 * @param dest where the data go, @p maxlen bytes. Caller-owned.
 * @param src the stream bytes. Caller-owned.
 * @param len number of bytes in @p src.
 * @param maxlen room in @p dest.
 * @return the number of data bytes written (0 when @p src holds no 0x00);
 *         more than @p maxlen when the room was too small (then @p maxlen
 *         bytes were written and the result tells about how much room the
 *         frame needs); -1 with errno:
 *         - EILSEQ: 0xDB followed by a byte other than 0x01, 0xC1 or 0xDC;
 *         - EINVAL: @p src null with bytes to read, or @p dest null with
 *           room given.
 */
JORVANEL_API ssize_t j_util_unescape(uint8_t* dest, const uint8_t* src, size_t len, size_t maxlen);

/**
 * Wall-clock time in milliseconds, wrapping modulo 2^32 (about every 49.7
 * days). Compare two readings by subtracting them as uint32_t, which stays
 * right across the wrap for spans below 24 days.
 *
 * @return the low 32 bits of the milliseconds since 1970.
 */
JORVANEL_API uint32_t j_util_getmstime(void);

/**
 * Sleeps the whole time asked for, however long, also when signals
 * interrupt the sleep.
 *
 * @param milliseconds how long.
 */
JORVANEL_API void j_util_sleepms(unsigned long milliseconds);

/**
 * Lists the local IPv4 interfaces other than loopback, with their broadcast
 * addresses.
 *
 * @param ip out: interface addresses, in network byte order. Caller-owned.
 * @param broadcast out: the broadcast address of each, in network byte
 *        order (the interface's own address when it has none).
 *        Caller-owned.
 * @param max size of each array in bytes (not entries); at most max / 4
 *        interfaces are stored.
 * @return the number of interfaces stored, 0 when there is none but
 *         loopback; -1 with errno:
 *         - ENODEV: the system's interface list could not be read or was
 *           empty (a message from the system is also written to standard
 *           error);
 *         - EINVAL: @p ip or @p broadcast null while @p max gives room.
 */
JORVANEL_API int j_util_get_local_interfaces(uint32_t* ip, uint32_t* broadcast, size_t max);

/**
 * The first interface of j_util_get_local_interfaces() with its broadcast
 * address.
 *
 * @param ip out: its address, in network byte order.
 * @param broadcast out: its broadcast address, in network byte order.
 * @return 1; -1 with errno ENODEV when the interfaces cannot be listed or
 *         there is none but loopback, EINVAL when a pointer is null.
 */
JORVANEL_API int j_util_get_local_addresses(uint32_t* ip, uint32_t* broadcast);

/**
 * Writes @p str and then the text of the current errno
 * (j_util_strerr(errno)) to standard output, without a separator between
 * them and without a line end: pass "context: " and print "\n" after it
 * yourself. errno is left as it was.
 *
 * @param str the leading text; null writes none. Caller-owned.
 */
JORVANEL_API void j_util_perror(const char* str);

/**
 * The text of an error code: the system's text (strerror) for codes below
 * #ERR_BASE, "Tuple not found in packet." for #ERR_TUPLE_NOT_FOUND, and
 * "Unknown Error" for other codes from #ERR_BASE up.
 *
 * @param error an errno value.
 * @return a text the caller must not change or free; the system's texts may
 *         be overwritten by a later call of strerror().
 */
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
