/* Fendralix: the HTTP vocabulary shared by the server, the router and the client.
 *
 * Request methods and their names, status codes and their reason phrases, percent-coding of
 * URL text, the decoding of a query string into a parameter map and the reading of a header
 * block from a Stream into a header map. Nothing here keeps state between calls, so every
 * function may be called from any number of threads at once; none of them logs.
 *
 * Parameter and header maps are HashMaps (HashMap.h) from a name to a value string. The map
 * keeps its own copies of the names; every value is a tracked string owned by whoever owns
 * the map, who releases each value with MemoryFree before releasing the map with HashMapFree
 * (HashMapIterate with HashMapIterateFree(NULL, value) does it). Method names and reason
 * phrases are constant texts, never released.
 *
 * Percent-decoding is lenient, in the manner of reading each escape with the formatted-input
 * conversion "%2X": after a '%', white space (space, tab, line feed, vertical tab, form feed,
 * carriage return) is skipped, a '+' or '-' sign is accepted, and at most two characters,
 * sign included, are read as a hexadecimal number. Then:
 *   - no digit there (a non-hexadecimal character, or the end of the text): the decoding
 *     fails, so "%zz" and "100%" give null;
 *   - a number of 0: only the '%' is dropped and the characters after it are copied as
 *     ordinary text, so "%00x" gives "00x";
 *   - otherwise the low eight bits of the number are written as one byte and the '%' and the
 *     two characters after it are consumed, however many the number used: "%41" gives "A",
 *     "%4g" gives the byte 0x04 (the 'g' goes with it) and "%-1" the byte 0xFF. Where fewer
 *     than two characters follow the '%', only those are consumed: a text ending in "%4"
 *     ends in the byte 0x04. Nothing beyond the end of the text is ever read.
 * '+' is not a space: it stays '+'. Decoded text never contains a zero byte and is never
 * longer than the text it came from.
 *
 * The header reader bounds what a peer can make it hold: a header line (line ending
 * included) of more than HTTP_HEADER_LINE_MAX bytes, or a header block (every line up to
 * and including the blank line) of more than HTTP_HEADER_BLOCK_MAX bytes, fails the read
 * with errno EMSGSIZE. */
#ifndef FENDRALIX_HTTP_H
#define FENDRALIX_HTTP_H

#include <Fendralix/Api.h>

FX_BEGIN_DECLS

typedef struct HashMap HashMap;
typedef struct Stream Stream;

/* A request method: one of the HTTP_ values below, or 0 for no known method. */
typedef unsigned int HttpRequestMethod;
enum {
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
    HTTP_DELETE = 5,
    HTTP_CONNECT = 6,
    HTTP_OPTIONS = 7,
    HTTP_TRACE = 8,
    HTTP_PATCH = 9
};

/* A numeric status code such as 200 or 404. */
typedef unsigned int HttpStatus;

/* Bits of a server configuration's flags (HttpServer.h); a client request's flags know only
 * HTTP_FLAG_TLS. */
enum {
    HTTP_FLAG_TLS = 1,        /* serve, or request, over TLS */
    HTTP_FLAG_KEEP_ALIVE = 2, /* the server keeps connections open between requests */
    HTTP_FLAG_REUSE_PORT = 4  /* the server shares its port with other sockets that ask to */
};

/* The most bytes a header line (line ending included) and a whole header block (up to and
 * including its blank line) may take in HttpParseHeaders. */
enum { HTTP_HEADER_LINE_MAX = 8192, HTTP_HEADER_BLOCK_MAX = 65536 };

/* The method's constant name ("GET" ... "PATCH"); null for 0 and every value above 9. */
FX_API const char *HttpRequestMethodToString(HttpRequestMethod method);
/* The method whose name equals text exactly (case matters: "get" gives 0); 0 for any other
 * text and for null. */
FX_API HttpRequestMethod HttpRequestMethodFromString(const char *text);
/* The constant reason phrase of status ("Ok" for 200, "Not Found" for 404); null for a code
 * the library has no phrase for (102, 207, 402, 421 and every value below 100 or above 511,
 * among others). */
FX_API const char *HttpStatusToString(HttpStatus status);

/* Returns text percent-encoded as a new string: letters, digits and the marks ! ' ( ) * - . _
 * stay as they are, every other byte becomes '%' and two upper-case hexadecimal digits (a
 * space is %20, '~' is %7E, the byte 0xC3 is %C3). An empty text gives a new empty string.
 * Null for null (errno EINVAL) and when memory is exhausted (errno ENOMEM). */
FX_API char *HttpUrlEncode(const char *text);
/* Returns text percent-decoded, as the header comment above describes, as a new string. Null
 * for null, for an escape with no hexadecimal digit (errno EINVAL) and when memory is
 * exhausted (errno ENOMEM). */
FX_API char *HttpUrlDecode(const char *text);
/* Decodes a query string of name=value pairs separated by '&' into a new parameter map: names
 * and values are percent-decoded, a value runs to the next '&' and may hold '=' ("x=1=2" gives
 * x the value "1=2"), a name runs to the next '=' and may hold '&' ("a&b=1" names "a&b"), and
 * the last of several pairs with one name wins. An empty query gives an empty map, and a '&' at
 * the very end adds nothing. Null for null (errno EINVAL), for a pair without '=' or an escape
 * that does not decode (errno EINVAL) and when memory is exhausted (errno ENOMEM); no partly
 * built map is left behind. Release it as the header comment above says. */
FX_API HashMap *HttpParamDecode(const char *query);
/* Parameter maps have no encoding: always null, whatever params holds. */
FX_API char *HttpParamEncode(HashMap *params);
/* Reads a header block from stream into a new header map and leaves the stream just after it.
 * The block ends at a line that is "\r\n" or "\n" (consumed), or at the end of the stream or a
 * failed read, which end it without error (StreamEof and StreamError tell them apart from the
 * blank line; a line that a failed read cut short is dropped). For each header line: the name
 * is everything before the first ':', with A to Z folded to lower case and nothing trimmed
 * ("Host : x" names "host "); the value is what follows the ':' with white space removed at
 * both ends, case kept. A line without ':' is a name of the whole line folded, line ending
 * included, with an empty value. A zero byte ends a line's text: the rest of that line is
 * ignored. The last of several lines with one name wins. Null, with nothing left allocated, for
 * a null stream (errno EBADF), for a line or block beyond the limits above (errno EMSGSIZE; the
 * bytes up to the limit are consumed) and when memory is exhausted (errno ENOMEM). Release it
 * as the header comment above says. */
FX_API HashMap *HttpParseHeaders(Stream *stream);

FX_END_DECLS

#endif
