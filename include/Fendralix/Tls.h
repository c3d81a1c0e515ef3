/* Fendralix: TLS over a connected socket, as an Io backend.
 *
 * TlsInitClient and TlsInitServer run the handshake on a socket the caller has connected or
 * accepted and return a connection; TlsRead, TlsWrite and TlsClose have the shapes of the
 * read, write and close slots of IoFunctions (Io.h), so TlsClientStream and TlsServerStream
 * put a Stream (Stream.h) over the connection that reads and writes like any other. The
 * protocol is OpenSSL 3's.
 *
 * A server's context is made once per pair of certificate (with its chain) and key files and
 * shared by every server connection of the process, so the files are not parsed per
 * connection and clients resume their sessions; the files are looked at again no more than
 * once a second, and when either changed the pair is loaded anew: a renewed certificate is
 * served from the next connection on, and a pair that fails to load leaves the one loaded
 * before in use (logged at LOG_ERR). The client's context, which holds the trust store, is made once and shared by every client
 * connection of the process; it is made again, before the next handshake, whenever
 * SSL_CERT_FILE or SSL_CERT_DIR changes or a file or directory they name (or OpenSSL's default
 * locations, without them) has changed, so a client trusts what a fresh context would. No
 * client session is resumed either.
 *
 * The client verifies its peer. The server's certificate must chain to a certificate of the
 * system's trust store (OpenSSL's default locations, which the environment settings
 * SSL_CERT_FILE and SSL_CERT_DIR replace) and be valid for the server name the caller gave,
 * a host name or an IP address; the host name is also sent as the server name indication
 * (an IP address is not, as TLS allows only host names there). A failed verification fails
 * the handshake.
 *
 * Bounds on a peer that neither answers nor closes: the server's handshake and the client's
 * give up after 10 seconds, whether the socket blocks or not, and TlsClose waits at most 1
 * second for the peer's close notify. Writing to a peer that has gone fails with -1 (EIO); it
 * never raises SIGPIPE.
 *
 * Set-up failures are logged at LOG_ERR through Log (Log.h): the client's as one line
 * "TlsClientInit(): " with OpenSSL's error text, or "TlsClientInit(): Handshake timed out.";
 * the server's as a line "TlsInitServer(): " naming the step that failed followed by lines
 * "TlsServerInit(): " with the system error (for a system call's failure), the kind of
 * failure and OpenSSL's error text. On every set-up failure the socket stays open and the
 * caller's to close.
 *
 * A connection has no lock: one thread at a time per connection. Connections on different
 * threads are independent. */
#ifndef FENDRALIX_TLS_H
#define FENDRALIX_TLS_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <sys/types.h>

FX_BEGIN_DECLS

typedef struct Stream Stream;

/* One TLS connection over a socket; it owns the socket once the handshake has succeeded. */
typedef struct TlsConnection TlsConnection;

/* The server's handshake and the client's give up after this many milliseconds. */
#define TLS_HANDSHAKE_TIMEOUT_MS 10000
/* TlsClose waits at most this many milliseconds for the peer's close notify. */
#define TLS_CLOSE_TIMEOUT_MS 1000

/* Runs the client's handshake on the connected socket fd, verifying that the server's
 * certificate is trusted and valid for serverName (a host name, or an IPv4 or IPv6 address
 * in text form), giving up after TLS_HANDSHAKE_TIMEOUT_MS. fd may block or not; its file
 * status flags are left as they were. Returns the connection, which owns fd from then on;
 * null on failure, with fd still open and errno the failing system call's (ETIMEDOUT when the
 * handshake ran out of time, EPROTO when no system call failed). Null without a log line for
 * a negative fd (EBADF) or a null or empty serverName (EINVAL). */
FX_API TlsConnection *TlsInitClient(int fd, const char *serverName);
/* Runs the server's handshake on the accepted socket fd with the PEM certificate in certFile
 * and the PEM private key in keyFile, giving up after TLS_HANDSHAKE_TIMEOUT_MS. fd may block
 * or not; its file status flags are left as they were. Returns the connection, which owns fd
 * from then on; null on failure, with fd still open and errno the failing system call's
 * (ETIMEDOUT when the handshake ran out of time, EPROTO when no system call failed). Null
 * without a log line for a negative fd (EBADF). */
FX_API TlsConnection *TlsInitServer(int fd, const char *certFile, const char *keyFile);

/* Reads up to size bytes (at most INT_MAX in one call) from connection. Returns the count,
 * never 0 for a size above 0; -1 with EAGAIN when the call must be repeated (no data yet on
 * a non-blocking socket, or a signal interrupted it), with errno unchanged when the peer
 * closed the TLS connection cleanly, with EIO on any other failure (the peer gone without a
 * close notify included). A size of 0 returns 0. -1 with EBADF for null, EINVAL for a null
 * buffer. */
FX_API ssize_t TlsRead(void *connection, void *buffer, size_t size);
/* Writes up to size bytes (at most INT_MAX in one call) to connection: all of them or, on
 * failure, none. Returns the count; -1 as TlsRead. A size of 0 returns 0. */
FX_API ssize_t TlsWrite(void *connection, const void *buffer, size_t size);
/* Sends the close notify, waits up to TLS_CLOSE_TIMEOUT_MS for the peer's, then releases the
 * connection and closes its socket. Always returns 0; null does nothing. */
FX_API int TlsClose(void *connection);

/* TlsInitClient, then a new Stream over the connection; StreamClose closes the connection and
 * its socket. Null on failure, with fd still open. The stream has no descriptor
 * (StreamFileno gives -1), is never line-buffered and cannot seek (StreamSeek: EINVAL). A
 * clean close by the peer reads as a failure (StreamError), not as end of data. */
FX_API Stream *TlsClientStream(int fd, const char *serverName);
/* TlsInitServer, then a new Stream over the connection, as TlsClientStream. */
FX_API Stream *TlsServerStream(int fd, const char *certFile, const char *keyFile);

FX_END_DECLS

#endif
