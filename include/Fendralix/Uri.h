/* Fendralix: splitting an absolute URI into scheme, host, port and path.
 *
 * UriParse takes text of the form scheme "://" host [":" port] [path] and fills a record of
 * fixed-size fields, ready to hand host, port and path to HttpRequest (HttpClient.h). It
 * neither validates nor decodes the parts. Four patterns are tried in this order, each on a
 * freshly zeroed record, and the first that fits gives the result (widths count bytes, the
 * terminator not included):
 *
 *   1. scheme (1-7 bytes, no ':') "://" host (1-127, no ':') ":" port path (1-255, no '\n')
 *   2. scheme "://" host (1-127, no '/') path (1-255, no '\n')
 *   3. scheme "://" host (1-127, no ':') ":" port, and whatever follows the port is ignored
 *   4. scheme "://" host (1-127, no '\n')
 *
 * So 's://h:8080/a?b=1' is 's', 'h', 8080, '/a?b=1'; 's://h/x' is 's', 'h', 0, '/x';
 * 's://h:81' is 's', 'h', 81, "/"; and 's://h' is 's', 'h', 0, "/". The path keeps the
 * query and fragment; bytes of the path beyond 255 are dropped, while a host longer than 127
 * bytes runs on into the path (pattern 2). A scheme of more than 7 bytes fits no pattern.
 *
 * A port is decimal digits after optional white space, with no sign, from 0 to 65535; a
 * port with a sign or a larger value fails its pattern (the next one is tried), and a field
 * that a failed pattern wrote never reaches the result: 's://h/a:80' is host 'h', port 0,
 * path '/a:80'. An empty path becomes "/". No default port is filled in: 0 means the URI
 * named none. */
#ifndef FENDRALIX_URI_H
#define FENDRALIX_URI_H

#include <Fendralix/Api.h>

#include <stdint.h>

FX_BEGIN_DECLS

/* A parsed URI; applications read the fields directly. Every text is terminated. */
typedef struct Uri {
    char proto[8];   /* the scheme, at most 7 bytes */
    char host[128];  /* the host, at most 127 bytes */
    char path[256];  /* the rest up to a line feed, at most 255 bytes; "/" when there is none */
    uint16_t port;   /* the port the URI names, or 0 */
} Uri;

/* Returns a new record for text, released with UriFree; null with EINVAL when text is null
 * or no pattern fits, and null when memory is exhausted. */
FX_API Uri *UriParse(const char *text);
/* Releases a record made by UriParse. Null does nothing. */
FX_API void UriFree(Uri *uri);

FX_END_DECLS

#endif
