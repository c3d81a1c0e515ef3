/* Fendralix: a multi-threaded HTTP/1.x server, one request per connection.
 *
 * The application fills an HttpServerConfig, makes the server with HttpServerCreate (which
 * binds and listens at once), and starts it with HttpServerStart. One listener thread accepts
 * connections and a fixed pool of worker threads serves them: a worker reads the request
 * line and the header block, calls the configured handler with an HttpServerContext, and
 * closes the connection when the handler returns. There is no keep-alive. A handler sets the
 * status and response headers, calls HttpSendHeaders, writes the body to HttpServerStream
 * and returns; the server never writes a response head of its own for a request it handed
 * over, never adds a header and never reads the request body, which stays in the stream.
 *
 * The request line must be the method (one of the nine of Http.h, case matters), one space,
 * the target, one space, "HTTP/1.1" or "HTTP/1.0", and "\r\n". The path is the target up to
 * its first '?', as received (not percent-decoded); the text after the '?' is decoded into
 * the parameter map (HttpParamDecode, Http.h): "/x?" gives an empty map, "/x" and a query
 * that does not decode give none. Requests the server cannot hand over are answered with two
 * lines and the connection is closed:
 *
 *     "HTTP/1.0 400 Bad Request\n"      the request line is missing, malformed, names an
 *                                       unknown method or another version, or the
 *                                       connection ended before it
 *     "HTTP/1.0 414 URI Too Long\n"     the request line takes more than
 *                                       HTTP_REQUEST_LINE_MAX bytes
 *     "HTTP/1.0 431 Request Header Fields Too Large\n"
 *                                       a header line or the header block is beyond the
 *                                       limits of HttpParseHeaders (Http.h)
 *     "HTTP/1.0 500 Internal Server Error\n"
 *                                       memory ran out
 *
 * each followed by "Connection: close\n". Every line the server writes ends in a single line
 * feed, and its status lines always name HTTP/1.0.
 *
 * No client can hold the server. Until its request head is complete a connection's socket
 * is non-blocking: a worker reads what has arrived and, when that is not the whole head, hands
 * the connection back to the listener with everything read so far, to go on when more bytes
 * come. A connection that has sent nothing waits in the listener, not on a worker, and over
 * TLS a connection goes to a worker only once its first record (the ClientHello) is all
 * there. The head (the TLS handshake, the request line and the header block) must be complete
 * within HTTP_HEAD_TIMEOUT_MS of the connection's first bytes, however slowly they trickle in,
 * and a connection still silent HTTP_HEAD_TIMEOUT_MS after it was accepted is dropped; either
 * is closed without an answer. Connections whose head is not complete (waiting for bytes,
 * queued for a worker, or being read) number at most maxConnections; further clients wait in
 * the system's backlog. So silent and trickling clients cost a connection slot each, never a
 * worker; what a client can hold a worker for is a TLS handshake that stalls after a whole
 * ClientHello, up to TLS_HANDSHAKE_TIMEOUT_MS (as many such clients as workers delay every
 * other request by up to that), and a handler's own reads and writes: the body is the
 * handler's to read, with no deadline unless the handler sets one (HttpRequestTimeout).
 *
 * TLS (HTTP_FLAG_TLS): the handshake runs on the worker that took the connection (Tls.h:
 * TlsServerStream, which reads the certificate and key files for every connection and gives
 * up after TLS_HANDSHAKE_TIMEOUT_MS). A failed handshake closes the connection without an
 * answer; the reason is logged (LOG_ERR).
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

#include <stdint.h>

FX_BEGIN_DECLS

typedef struct HashMap HashMap;
typedef struct Stream Stream;

/* A server: opaque, from HttpServerCreate to HttpServerFree. */
typedef struct HttpServer HttpServer;
/* One request on one worker, from the end of its header block to the handler's return. */
typedef struct HttpServerContext HttpServerContext;

/* Called once per request on a worker thread, with the configuration's handlerArgs. */
typedef void (*HttpHandler)(HttpServerContext *context, void *handlerArgs);

/* The most bytes a request line may take, its line ending included. */
enum { HTTP_REQUEST_LINE_MAX = 8192 };

/* How long a request head may take from the connection's first bytes, and a connection may
 * stay silent after it was accepted, in milliseconds. */
#define HTTP_HEAD_TIMEOUT_MS 30000

/* What the application fills in; HttpServerCreate copies it. */
typedef struct HttpServerConfig {
    /* The TCP port to listen on, on every IPv4 interface; 0 lets the system pick one, which
     * HttpServerConfigGet then reports. */
    uint16_t port;
    /* Worker threads. 0 is allowed: connections are then accepted and held, never served. */
    uint32_t threads;
    /* The most accepted connections whose request head is not complete, held at once, and
     * the backlog of the listening socket. Each takes a slot of a couple of hundred bytes,
     * all made by HttpServerCreate. 0 makes HttpServerCreate fail. */
    uint32_t maxConnections;
    /* HTTP_FLAG_TLS (Http.h) serves TLS; no other bit means anything. */
    uint32_t flags;
    /* The PEM certificate and private-key files, read for every TLS connection. */
    const char *tlsCert;
    const char *tlsKey;
    /* Required. */
    HttpHandler handler;
    /* Passed unchanged to every call of handler. */
    void *handlerArgs;
} HttpServerConfig;

/* Returns a new server bound to 0.0.0.0 at config->port and listening (clients may connect
 * and wait in the backlog; nothing is accepted before HttpServerStart). The configuration is
 * copied, tlsCert and tlsKey included. Null with EINVAL for a null configuration, a null
 * handler or a maxConnections of 0; null with the failing call's errno when the socket cannot
 * be made, bound or put to listen; null with ENOMEM when memory is exhausted. */
FX_API HttpServer *HttpServerCreate(const HttpServerConfig *config);
/* Starts the workers and the listener. Returns 1 when they run, and at once when the server
 * was already running (nothing more is started); a server that was stopped and joined starts
 * again with new workers. Returns 0 for null (EBADF), and when a thread cannot be started
 * (errno from pthread_create, or ENOMEM): every thread started by the call is then stopped
 * and joined first, and the server is not running. */
FX_API int HttpServerStart(HttpServer *server);
/* Asks a running server to stop and returns at once: the listener stops accepting, workers
 * finish the handler they run, and connections not yet handed to a handler are closed
 * without an answer. Safe in a signal handler. Null does nothing. */
FX_API void HttpServerStop(HttpServer *server);
/* Waits until the listener and every worker have ended after HttpServerStop; returns at once
 * for a server that is not running. Null does nothing. */
FX_API void HttpServerJoin(HttpServer *server);
/* Closes the listening socket and releases the server. A server still running is stopped
 * and joined first. Null does nothing. */
FX_API void HttpServerFree(HttpServer *server);
/* The server's own copy of its configuration, for reading; port is the port bound (the one
 * the system picked for 0). Null for null. */
FX_API const HttpServerConfig *HttpServerConfigGet(const HttpServer *server);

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
/* Sets the status HttpSendHeaders writes; it starts as 200. */
FX_API void HttpResponseStatus(HttpServerContext *context, HttpStatus status);
/* The status HttpSendHeaders writes. */
FX_API HttpStatus HttpResponseStatusGet(HttpServerContext *context);
/* Sets the response header name to value (the name is copied) and returns the value it
 * replaces, now the caller's, or null. When the request is over, every value that is a live
 * block of the tracked allocator (Memory.h) is released with MemoryFree and every other
 * value (a constant, memory from elsewhere) is left alone: a handler may pass a constant, or
 * give the server a string it allocated. Stores nothing and returns null for a null name or
 * value, and when memory is exhausted (errno ENOMEM; value stays the caller's). */
FX_API char *HttpResponseHeader(HttpServerContext *context, const char *name, const char *value);
/* Writes the response head to the stream: "HTTP/1.0 <status> <phrase>\n" with the phrase of
 * HttpStatusToString, or "Unknown" for a status it has no phrase for, one "name: value\n"
 * line per response header in the map's order, and "\n". A header whose name is empty or
 * holds ':', white space or another control byte, or whose value holds a carriage return or
 * a line feed, is left out, so that no value can add a line of its own to the response. The
 * head reaches the client when the stream is flushed or the request ends. */
FX_API void HttpSendHeaders(HttpServerContext *context);
/* The connection's stream: read the request body from it, write the response body to it.
 * The server closes it when the handler returns. */
FX_API Stream *HttpServerStream(HttpServerContext *context);
/* Bounds the reads still to come from the connection, as the head's are bounded: millis
 * from now (at once for 0, and at once when the server is stopping), the listener shuts the
 * socket's read side, so a read that waits then, or comes later, finds the end of the
 * stream (TLS: fails). A client that sends its body slowly, or less of it than it announced,
 * then holds the worker no longer. On a plain connection the handler can still write its
 * answer; a TLS connection whose read was cut is broken, and the client sees it end. Calling it
 * again moves the deadline; the deadline ends with the request. The deadline is looked at
 * every half second or so. Null does nothing. */
FX_API void HttpRequestTimeout(HttpServerContext *context, uint64_t millis);

FX_END_DECLS

#endif
