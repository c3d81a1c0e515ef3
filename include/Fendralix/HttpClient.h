/* Fendralix: a small blocking HTTP/1.0 client, one connection per request.
 *
 * HttpRequest resolves the host, connects over TCP (or TLS with HTTP_FLAG_TLS, Http.h) and
 * writes the request line and three fixed headers into the connection's buffer; the
 * application may add headers with HttpRequestHeader, ends the head with
 * HttpRequestSendHeaders, may write a body to HttpClientStream, and then calls
 * HttpRequestSend, which reads the response's status line and header block. The body stays
 * in HttpClientStream for the application to read. A GET of "/x" from "h" without extra
 * headers sends exactly
 *
 *     GET /x HTTP/1.0\r\n
 *     Connection: close\r\n
 *     User-Agent: Fendralix/((0 * 10000) + (4 * 100) + (1))\r\n
 *     Host: h\r\n
 *     \r\n
 *
 * Every line the client writes ends in a carriage return and a line feed. The path is written
 * as given, not encoded (HttpUrlEncode encodes a component), and the Host header carries the
 * host as given, without the port.
 *
 * No request can be split or smuggled through its arguments: HttpRequest refuses a host or a
 * path holding a space, a carriage return, a line feed or any other control byte (bytes 0x00
 * to 0x1F and 0x7F), and HttpRequestHeader writes nothing for a name or value holding a
 * carriage return or a line feed, or a name holding ':', a space or another white-space byte.
 *
 * Over TLS the server's certificate must be trusted and valid for the host (Tls.h). Writing
 * to a server that has gone fails (STREAM_ERR, EPIPE on a plain connection) and never raises
 * SIGPIPE.
 *
 * No call waits without an end. Each request has a deadline, HTTP_CLIENT_TIMEOUT_MS after
 * HttpRequest was called unless HttpClientTimeoutSet moves it, for everything up to the last
 * header of the answer: connecting (each address the name resolves to in turn, each given an
 * equal share of the time left, so that one that never answers leaves time for the next),
 * the TLS handshake, writing the head and any request body, and reading the status line and
 * the header block. Past it, the call that was waiting fails with errno ETIMEDOUT: HttpRequest
 * returns null, with its descriptor closed and its blocks released; HttpRequestSend returns
 * 0, and the context stays for HttpClientContextFree. Once HttpRequestSend has read the
 * answer's head, each read of the body from HttpClientStream (and any write) waits at most
 * HTTP_CLIENT_READ_TIMEOUT_MS for its next byte unless HttpClientReadTimeoutSet says
 * otherwise, and fails past it (STREAM_ERR, errno ETIMEDOUT); a server that keeps sending
 * bytes within that bound keeps the read going. While the client waits it sits in poll, so a
 * signal ends no wait early, and no byte read before a wait is lost. HttpClientContextFree
 * waits for nothing but the flush of what was written and not yet sent, within the same
 * bounds: over TLS it sends its close notify and closes without waiting for the server's.
 *
 * Name resolution is the one step no deadline cuts short: getaddrinfo has no time limit of
 * its own. Its time counts against the request's deadline, but a resolver that does not
 * answer holds HttpRequest for as long as the system's resolver waits: with glibc up to
 * `timeout` seconds (5 by default) for each name server in each of `attempts` rounds (2 by
 * default), set in /etc/resolv.conf or the environment setting RES_OPTIONS (for instance
 * "timeout:1 attempts:1"). A caller bounds it with those settings, or by passing an address
 * in text form, which is never looked up (over TLS the certificate must then be valid for
 * that address).
 *
 * A context belongs to one thread at a time; contexts are independent, so any number of
 * requests may run at once on different threads. */
#ifndef FENDRALIX_HTTPCLIENT_H
#define FENDRALIX_HTTPCLIENT_H

#include <Fendralix/Api.h>
#include <Fendralix/Http.h>

#include <stdint.h>

FX_BEGIN_DECLS

typedef struct HashMap HashMap;
typedef struct Stream Stream;

/* One request and its connection, from HttpRequest to HttpClientContextFree. */
typedef struct HttpClientContext HttpClientContext;

/* A request's deadline, in milliseconds after HttpRequest was called, for everything up to
 * the answer's last header. */
#define HTTP_CLIENT_TIMEOUT_MS 30000
/* Once the answer's head is read, how long each read or write may wait for its next byte, in
 * milliseconds. */
#define HTTP_CLIENT_READ_TIMEOUT_MS 30000

/* Connects to host (a name or an address) on port, or on the service "https" (with
 * HTTP_FLAG_TLS in flags) or "www" when port is 0, trying each address the name resolves to
 * in turn, and writes the request line for method and path and the fixed headers. Returns the
 * context, nothing flushed yet; null when the host does not resolve, no address connects or
 * the TLS handshake fails (logged, Tls.h), with errno ETIMEDOUT when the deadline passed
 * first, when memory runs out (no descriptor, address list or context is left behind), and
 * with errno EINVAL, before any network activity, for a method that is not one of the nine, a
 * null host or path, or a host or path holding a space or a control byte. Flags other than
 * HTTP_FLAG_TLS mean nothing. */
FX_API HttpClientContext *HttpRequest(HttpRequestMethod method, uint32_t flags, uint16_t port,
                                      const char *host, const char *path);
/* Moves the request's deadline to millis after HttpRequest was called (the time HttpRequest
 * took counts); it bounds every wait up to the answer's last header. A deadline already past
 * fails the next wait at once; UINT64_MAX never passes. Null does nothing. */
FX_API void HttpClientTimeoutSet(HttpClientContext *context, uint64_t millis);
/* Makes each read or write after the answer's head wait at most millis for its next byte; 0
 * fails any read that would wait. Null does nothing. */
FX_API void HttpClientReadTimeoutSet(HttpClientContext *context, uint64_t millis);
/* Writes the header line "name: value" after the ones written before. Writes nothing when any
 * argument is null, when name or value holds a carriage return or a line feed, or when name
 * holds ':' or white space. */
FX_API void HttpRequestHeader(HttpClientContext *context, const char *name, const char *value);
/* Writes the empty line that ends the head and flushes it to the server. Null does nothing. */
FX_API void HttpRequestSendHeaders(HttpClientContext *context);
/* The connection's stream, owned by the context: write a request body to it before
 * HttpRequestSend, read the response body from it after, each wait bounded as above. It has
 * no descriptor (StreamFileno gives -1). Null for null. */
FX_API Stream *HttpClientStream(HttpClientContext *context);
/* Flushes what is waiting, reads the response's status line and header block, and returns
 * the status: the decimal number after "HTTP/1.0" or "HTTP/1.1", one more byte and any white
 * space (the reason phrase is ignored). Returns 0 for null, when the connection ends or fails
 * first, for a status line shorter than 12 bytes (line ending included), of another version,
 * with no number, a number of 0 or one beyond the range of int, when the header block cannot
 * be read, and with errno ETIMEDOUT when the request's deadline passes first. The context stays
 * valid either way. */
FX_API int HttpRequestSend(HttpClientContext *context);
/* The response's header map (names in lower case, Http.h), owned by the context; null before
 * a successful HttpRequestSend and for null. */
FX_API HashMap *HttpResponseHeaders(HttpClientContext *context);
/* Releases the context: the response headers, and the stream, which flushes (within the
 * bounds above) and closes the connection. Null does nothing. */
FX_API void HttpClientContextFree(HttpClientContext *context);

FX_END_DECLS

#endif
