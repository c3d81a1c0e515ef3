/* Fendralix: an HTTP/1.x server on one event loop, with a pool of workers for the handlers.
 *
 * The application fills an HttpServerConfig, makes the server with HttpServerCreate (which
 * binds and listens at once), and starts it with HttpServerStart. One listener thread runs the
 * event loop (more loops when HTTP_SERVER_EVENT_LOOPS asks for them): it accepts connections,
 * runs TLS handshakes, reads request heads and small bodies, sends what the handlers wrote and
 * the client has not taken yet, and keeps connections between requests. A fixed pool of
 * worker threads runs the configured handler,
 * one request at a time each, with an HttpServerContext. A handler sets the status and
 * response headers, calls HttpSendHeaders, writes the body to HttpServerStream and returns.
 *
 * The request line must be the method (one of the nine of Http.h, case matters), one space,
 * the target, one space, "HTTP/1.1" or "HTTP/1.0", and "\r\n". The path is the target up to
 * its first '?', as received (not percent-decoded); the text after the '?' is decoded into
 * the parameter map (HttpParamDecode, Http.h): "/x?" gives an empty map, "/x" and a query
 * that does not decode give none. Each header line must be a field line of RFC 9112: a name
 * of token characters, a colon, a value of visible characters, spaces and tabs; white space
 * before the colon, a continuation line (obs-fold), a zero byte or a bare carriage return, two
 * Content-Length fields that differ or one that is not a number, Transfer-Encoding beside
 * Content-Length, and an HTTP/1.1 request without exactly one Host are refused, since on a
 * connection that carries several requests each of them lets a client frame a request one
 * way for the server and another for a proxy in front of it. Requests the server cannot hand
 * over are answered and the connection is closed:
 *
 *     "HTTP/1.0 400 Bad Request"        the request line or a header line is malformed, the
 *                                       method unknown, the version another, the framing
 *                                       ambiguous, or the connection ended within the head
 *     "HTTP/1.0 414 URI Too Long"       the request line takes more than
 *                                       HTTP_REQUEST_LINE_MAX bytes
 *     "HTTP/1.0 431 Request Header Fields Too Large"
 *                                       a header line or the header block is beyond the
 *                                       limits of HttpParseHeaders (Http.h)
 *     "HTTP/1.0 500 Internal Server Error"
 *                                       memory ran out
 *
 * each status line followed by "Connection: close", "Content-Length: 0" and the blank line.
 * Every line the server writes ends in "\r\n".
 *
 * One request per connection, unless the flags ask for more. Without HTTP_FLAG_KEEP_ALIVE
 * the connection is closed when the handler returns, the status line names HTTP/1.0 and the
 * server adds no header to a handler's answer. With it (Http.h), a request of HTTP/1.1
 * without "Connection: close", or of HTTP/1.0 with "Connection: keep-alive", may be followed
 * by another on the same connection, and the answer to an HTTP/1.1 request names HTTP/1.1.
 * The connection is kept only when the answer is framed: the handler set a Content-Length and
 * wrote exactly that many bytes after the head, or the answer has no body (a HEAD request, a
 * 1xx, 204 or 304 status, whose body bytes the server then drops); and the request's body
 * was read to its end, or is at most 64 KiB, which the server reads and drops. The server then
 * adds one header of its own, after the handler's, unless the handler set "Connection": with
 * the connection kept, "Connection: keep-alive" for an HTTP/1.0 request and nothing for
 * HTTP/1.1; otherwise "Connection: close", which it also writes when the answer has neither
 * a Content-Length nor a reason to have no body, and the connection ends after the handler.
 * Between requests a connection waits in the event loop, costing a slot and no worker, for
 * at most HTTP_SERVER_IDLE_TIMEOUT and at most HTTP_SERVER_MAX_REQUESTS requests. Requests
 * sent without waiting for the answers (pipelined) are read one after another: the bytes of
 * the next request never reach the current handler, and the answers leave in order.
 *
 * The body. A request whose Content-Length is at most HTTP_SERVER_BODY_LIMIT is read whole by
 * the event loop before the handler runs (while the server's buffer budget allows), so that
 * reading it costs the handler no wait; a larger one is read by the handler from the
 * connection, with no deadline unless the handler sets one (HttpRequestTimeout). Either way
 * the handler reads it from HttpServerStream, which ends after the Content-Length bytes; a
 * request without Content-Length has no body on a kept connection, and otherwise keeps the
 * stream open to the end of the connection, as does one with Transfer-Encoding (the server
 * does not decode it; such a connection is never kept). "Expect: 100-continue" is answered
 * with "HTTP/1.1 100 Continue" when the event loop begins to read the body or the handler
 * first waits for it, and not at all when the handler answers without reading it.
 *
 * No client can hold a worker. Every wait for a client belongs to the event loop: a connection
 * reaches a worker only with its TLS handshake done and its head complete (and its body, when
 * it is small). A head (the request line and the header block) must be complete within
 * HTTP_HEAD_TIMEOUT_MS of its first bytes, and a connection that stays silent after it was
 * accepted (or after its TLS handshake) is closed after as long; a small body must arrive
 * within the same deadline as its head. What a handler writes and the socket does not take
 * is kept by the connection and sent by the event loop after the handler returns, within
 * HTTP_SERVER_CONNECTION_BUFFER bytes for one connection and HTTP_SERVER_BUFFER_BUDGET for all
 * of them together with the bodies read ahead; past either, the handler's write waits for the
 * client to take bytes, and a connection that takes no byte of its answer for
 * HTTP_SERVER_SEND_TIMEOUT is closed, on the worker or in the loop. When the budget is spent,
 * the answers whose clients have taken nothing for the longest are given up first. When every
 * slot (maxConnections) is taken, a new connection closes the one that has waited longest
 * between requests, or else the one that has been silent longest since its accept, to take
 * its slot; only when none of those is left do new clients wait in the system's backlog.
 *
 * TLS (HTTP_FLAG_TLS): the handshake runs on the event loop, within TLS_HANDSHAKE_TIMEOUT_MS
 * of the first bytes of the ClientHello. The certificate and key are loaded once for the
 * process and loaded again when either file changes (looked at no more than once a second), so
 * that a renewed certificate is served without a restart, and clients resume their sessions.
 * A pair that fails to load is logged once at LOG_ERR and leaves the pair loaded before in use;
 * without one, connections are closed unanswered. A handshake that fails because of the
 * client (a reset, an end of data, bytes that are no TLS, a timeout) is logged at LOG_DEBUG.
 *
 * Stopping drains. HttpServerStop stops accepting at once and closes every connection without
 * a request in flight (silent, within its head, or between requests); requests whose head is
 * complete run to their end and answers being sent go on, for up to HTTP_SERVER_DRAIN_TIMEOUT;
 * then every connection is closed, waits of handlers for their client end (reads find the end
 * of the stream, writes fail), and HttpServerJoin returns once the handlers running have
 * returned.
 *
 * Writing to a client that has gone fails (STREAM_ERR) and never raises SIGPIPE.
 *
 * Threads: HttpServerStart, HttpServerJoin and HttpServerFree are for the application's
 * threads; HttpServerStop may be called from any thread and from a signal handler. Handlers
 * run on up to `threads` workers at once and must be safe to run concurrently. A context and
 * everything in it belong to one worker and one handler call. */
#ifndef FENDRALIX_HTTPSERVER_H
#define FENDRALIX_HTTPSERVER_H

#include <Fendralix/Api.h>
#include <Fendralix/Http.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

typedef struct HashMap HashMap;
typedef struct Stream Stream;

/* A server: opaque, from HttpServerCreate to HttpServerFree. */
typedef struct HttpServer HttpServer;
/* One request on one worker, from the end of its head to the handler's return. */
typedef struct HttpServerContext HttpServerContext;

/* Called once per request on a worker thread, with the configuration's handlerArgs. */
typedef void (*HttpHandler)(HttpServerContext *context, void *handlerArgs);

/* The most bytes a request line may take, its line ending included. */
enum { HTTP_REQUEST_LINE_MAX = 8192 };

/* How long a request head may take from its first bytes, and a connection may stay silent
 * after it was accepted, in milliseconds. */
#define HTTP_HEAD_TIMEOUT_MS 30000

/* What the application fills in; HttpServerCreate copies it. A configuration set to zero but
 * for threads, maxConnections and handler serves plain HTTP on every IPv4 interface. */
typedef struct HttpServerConfig {
    /* The TCP port to listen on; 0 lets the system pick one, which HttpServerConfigGet then
     * reports. */
    uint16_t port;
    /* Worker threads. 0 is allowed: connections are then accepted and held, never served. */
    uint32_t threads;
    /* The most connections open at once, from the accept to the close, and the backlog of
     * the listening socket. Each takes a slot of about four hundred bytes, all made by
     * HttpServerCreate, and what it holds meanwhile (a stream's buffers of 4 KiB each way
     * while it is read or written, TLS state, a body read ahead, an answer not yet sent).
     * With several event loops the slots are dealt evenly among them. 0 makes
     * HttpServerCreate fail. */
    uint32_t maxConnections;
    /* HTTP_FLAG_TLS, HTTP_FLAG_KEEP_ALIVE and HTTP_FLAG_REUSE_PORT (Http.h). Without
     * HTTP_FLAG_REUSE_PORT a port another socket is bound to makes HttpServerCreate fail
     * with EADDRINUSE; with it, servers that all ask for it share the port, and the system
     * spreads the connections over them. */
    uint32_t flags;
    /* The PEM certificate (with its chain) and private-key files, with HTTP_FLAG_TLS. */
    const char *tlsCert;
    const char *tlsKey;
    /* Required. */
    HttpHandler handler;
    /* Passed unchanged to every call of handler. */
    void *handlerArgs;
    /* The address to listen on, an IPv4 or IPv6 literal ("127.0.0.1", "::1", "::"; "::"
     * takes IPv4 clients too unless the system is set otherwise); null for "0.0.0.0". Copied.
     * A field after those the server always had, so that a configuration that never set it
     * listens on every IPv4 interface as before. */
    const char *address;
} HttpServerConfig;

/* Settings of a running or stopped server (HttpServerSet), each with its default. They are
 * read for every connection or request that comes after the change. Settings are functions
 * rather than configuration fields so that the record keeps its layout as they grow and a
 * value of 0 can mean what it says. */
typedef enum HttpServerSetting {
    /* Bytes of a request body the event loop reads before the handler runs: 65536. 0 reads
     * none, so that the handler reads every body from the connection. */
    HTTP_SERVER_BODY_LIMIT = 1,
    /* Bytes of unsent answer one connection may hold: 16777216 (16 MiB). */
    HTTP_SERVER_CONNECTION_BUFFER = 2,
    /* Bytes all connections together may hold in bodies read ahead and unsent answers:
     * 268435456 (256 MiB). */
    HTTP_SERVER_BUFFER_BUDGET = 3,
    /* Milliseconds a connection may take no byte of its answer before it is closed: 30000. */
    HTTP_SERVER_SEND_TIMEOUT = 4,
    /* Milliseconds a stop waits for the requests in flight and the answers being sent: 10000. */
    HTTP_SERVER_DRAIN_TIMEOUT = 5,
    /* Milliseconds a kept connection waits for its next request: 5000. */
    HTTP_SERVER_IDLE_TIMEOUT = 6,
    /* Requests one kept connection may carry: 1000. */
    HTTP_SERVER_MAX_REQUESTS = 7,
    /* Event loops, read at HttpServerStart: 1, the listener alone. Each further loop is a
     * thread of its own with a share of the slots; a connection stays with the loop that
     * accepted it. More loops spread the reading and parsing of requests over more
     * processors, which a busy server with keep-alive and many connections profits from; at
     * most 16, and no more than maxConnections. */
    HTTP_SERVER_EVENT_LOOPS = 8
} HttpServerSetting;

/* Returns a new server bound to config->address (every IPv4 interface for null) at
 * config->port and listening (clients may connect and wait in the backlog; nothing is
 * accepted before HttpServerStart). The configuration is copied, tlsCert, tlsKey and address
 * included. Null with EINVAL for a null configuration, a null handler, a maxConnections of 0
 * or an address that is no IPv4 or IPv6 literal; null with the failing call's errno when the
 * socket cannot be made, bound (EADDRINUSE for a port in use) or put to listen; null with
 * ENOMEM when memory is exhausted. */
FX_API HttpServer *HttpServerCreate(const HttpServerConfig *config);
/* Starts the workers and the listener. Returns 1 when they run, and at once when the server
 * was already running (nothing more is started); a server that was stopped and joined starts
 * again with new workers. Returns 0 for null (EBADF), and when a thread cannot be started
 * (errno from pthread_create, or ENOMEM): every thread started by the call is then stopped
 * and joined first, and the server is not running. */
FX_API int HttpServerStart(HttpServer *server);
/* Asks a running server to stop and returns at once: it stops accepting and drains (above).
 * Safe in a signal handler. Null does nothing. */
FX_API void HttpServerStop(HttpServer *server);
/* Waits until the listener and every worker have ended after HttpServerStop: at most the
 * drain timeout, and then as long as the handlers still running take to return. Returns at
 * once for a server that is not running. Null does nothing. */
FX_API void HttpServerJoin(HttpServer *server);
/* Closes the listening socket and releases the server. A server still running is stopped
 * and joined first. Null does nothing. */
FX_API void HttpServerFree(HttpServer *server);
/* The server's own copy of its configuration, for reading; port is the port bound (the one
 * the system picked for 0). Null for null. */
FX_API const HttpServerConfig *HttpServerConfigGet(const HttpServer *server);
/* Sets a setting; returns 1, or 0 for a null server (EBADF) or an unknown setting (EINVAL). */
FX_API int HttpServerSet(HttpServer *server, HttpServerSetting setting, uint64_t value);
/* The value of a setting; 0 for a null server or an unknown setting. */
FX_API uint64_t HttpServerGet(const HttpServer *server, HttpServerSetting setting);

/* For handlers. Each returns null or 0 for a null context and does nothing. Nothing a context
 * gives may be released or kept past the handler's return. */

/* The request's header map (Http.h: names in lower case). */
FX_API HashMap *HttpRequestHeaders(HttpServerContext *context);
/* The request's method, HTTP_GET to HTTP_PATCH. */
FX_API HttpRequestMethod HttpRequestMethodGet(HttpServerContext *context);
/* The request target up to its first '?', as received. */
FX_API const char *HttpRequestPath(HttpServerContext *context);
/* The parameters decoded from the text after the first '?'; null without a '?' or when that
 * text does not decode. */
FX_API HashMap *HttpRequestParams(HttpServerContext *context);
/* The client's address in text form ("127.0.0.1", "::1"), the context's own. */
FX_API const char *HttpRequestClientAddress(HttpServerContext *context);
/* Sets the status HttpSendHeaders writes; it starts as 200. */
FX_API void HttpResponseStatus(HttpServerContext *context, HttpStatus status);
/* The status HttpSendHeaders writes. */
FX_API HttpStatus HttpResponseStatusGet(HttpServerContext *context);
/* Sets the response header name to value (the name is copied) and returns the value it
 * replaces, now the caller's, or null. When the request is over, every value that is a live
 * block of the tracked allocator (Memory.h) is released with MemoryFree and every other
 * value (a constant, memory from elsewhere) is left alone: a handler may pass a constant, or
 * give the server a string it allocated. A tracked text that is not the handler's to give
 * (one inside a JSON tree, say, which JsonFree releases) must go through
 * HttpResponseHeaderCopy instead. Stores nothing and returns null for a null name or value,
 * and when memory is exhausted (errno ENOMEM; value stays the caller's). */
FX_API char *HttpResponseHeader(HttpServerContext *context, const char *name, const char *value);
/* Sets the response header name to a copy of value, which the server releases when the
 * request is over; value stays the caller's. A value it replaces is released if it is a
 * tracked block (as HttpResponseHeader's are at the end). The form for any text the handler
 * only borrows:
 *
 *     HttpResponseHeaderCopy(context, "Location", JsonValueAsString(JsonGet(tree, 1, "url")));
 *
 * Returns 1; 0 for a null name or value (EINVAL) or when memory is exhausted (ENOMEM), when
 * nothing is stored. */
FX_API int HttpResponseHeaderCopy(HttpServerContext *context, const char *name, const char *value);
/* Writes the response head to the stream: "HTTP/1.0 <status> <phrase>\r\n" (HTTP/1.1 for an
 * HTTP/1.1 request with HTTP_FLAG_KEEP_ALIVE) with the phrase of HttpStatusToString, or
 * "Unknown" for a status it has no phrase for, one "name: value\r\n" line per response header
 * in the map's order, the server's Connection header where it adds one (above), and "\r\n". A
 * header whose name is empty or holds ':', white space or another control byte, or whose
 * value holds a carriage return or a line feed, is left out, so that no value can add a line
 * of its own to the response. The head reaches the client when the stream is flushed or the
 * request ends. Call it once per request. */
FX_API void HttpSendHeaders(HttpServerContext *context);
/* The connection's stream: read the request body from it, write the response body to it.
 * The server flushes it when the handler returns; the handler must not close it. */
FX_API Stream *HttpServerStream(HttpServerContext *context);
/* Bounds the waits for the request body still to come: millis from now (at once for 0), a
 * read that would wait longer finds the end of the stream instead, and so does every later
 * one; bytes already there are read as before. A client that sends its body slowly, or less
 * of it than it announced, then holds the worker no longer, and the handler can still write
 * its answer; the connection is not kept after such a request. Calling it again moves the
 * deadline; the deadline ends with the request. While the server drains, the drain's own
 * deadline bounds every wait as well. Null does nothing. */
FX_API void HttpRequestTimeout(HttpServerContext *context, uint64_t millis);
/* Reads the request body: the request's Content-Length bytes, when that is at most limit,
 * within the deadline of HttpRequestTimeout if one was set. Returns a new tracked block
 * holding the body and a terminating zero byte after it (the body itself may hold zero
 * bytes), the caller's to release with MemoryFree, and stores the body's length in *length
 * (when length is not null); an empty body gives an empty block. Null on failure, with errno:
 *     ENODATA        the request has no Content-Length (411 Length Required, say), or frames
 *                    its body with Transfer-Encoding
 *     EINVAL         the Content-Length is no number (400), or context is null
 *     EFBIG          the Content-Length is above limit (413), told before any byte is read
 *     ECONNABORTED   the connection ended before the whole body came (400)
 *     ETIMEDOUT      the deadline of HttpRequestTimeout, or of a drain, passed first (408)
 *     EIO            reading failed
 *     ENOMEM         memory ran out
 * A body read in part stays read. */
FX_API char *HttpRequestBody(HttpServerContext *context, size_t limit, size_t *length);

FX_END_DECLS

#endif
