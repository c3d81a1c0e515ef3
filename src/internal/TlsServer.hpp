// The server side of TLS for the HTTP server's event loop and for TlsInitServer: contexts made
// once per certificate and key, and sessions that run over a byte transport of the caller's
// without ever waiting. Defined in src/Tls/TlsServer.cpp.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace fendralix::internal {

// How a step of a set-up failed.
struct TlsFailure {
    int code = 0;   // SSL_get_error's classification of the step's result
    int error = 0;  // the system error number of a failing system call
};

// The failure of a step before any session exists, by OpenSSL's queue, which is left as it
// is: SSL_ERROR_SYSCALL with the error number a failing system call put on the queue,
// otherwise SSL_ERROR_SSL with errno. Defined in src/Tls/TlsOpenSSL.cpp.
TlsFailure TlsFailureBeforeSession();

// Why no server context could be made for a certificate and key: SSL_ERROR_SYSCALL or
// SSL_ERROR_SSL, the step, and OpenSSL's oldest error text.
struct TlsContextFailure : TlsFailure {
    enum class Step { kContext, kCertificate, kKey };
    Step step = Step::kContext;
    char text[256] = {};
};

// The process's server context for certFile and keyFile, with a reference for the caller,
// who drops it with SSL_CTX_free. It is made at the first call for the pair, and made again
// when either file has changed, looked at no more than once a second; when the files fail to
// load then, the context made before stays and *failure says why. Null when no context could
// be made at all: *failure says why, and *fresh whether that failure is new since a caller
// was last told of this pair's failure (so that a server logs each cause once).
SSL_CTX *TlsServerContext(const char *certFile, const char *keyFile, TlsContextFailure *failure,
                          bool *fresh);

// Logs why no context could be made, as TlsInitServer does: the step that failed, then the
// failure report (Tls.h). Defined in src/Tls/TlsOpenSSL.cpp.
void TlsReportContextFailure(const TlsContextFailure &failure, const char *certFile,
                             const char *keyFile);

// The raw bytes under a session. read returns a count, 0 at the end of data, or -1 with errno
// (EAGAIN when nothing is there yet); write takes every byte or fails with -1.
struct TlsWire {
    void *cookie;
    ssize_t (*read)(void *cookie, void *buffer, size_t size);
    ssize_t (*write)(void *cookie, const void *buffer, size_t size);
};

// A server session over a TlsWire; one thread at a time.
struct TlsSession;

// A session accepting a handshake with context (the session takes its own reference); null
// when memory is exhausted.
TlsSession *TlsSessionAccept(SSL_CTX *context, TlsWire wire);

enum class TlsHandshake {
    kDone,    // the handshake is complete
    kWant,    // it needs more bytes from the peer: call again when they are there
    kFailed   // it failed (logged at LOG_DEBUG: a client's failure is not the server's)
};
// Takes the handshake as far as the bytes there allow.
TlsHandshake TlsSessionHandshake(TlsSession *session);

// Read and write with TlsRead's and TlsWrite's results (Tls.h).
ssize_t TlsSessionRead(TlsSession *session, void *buffer, size_t size);
ssize_t TlsSessionWrite(TlsSession *session, const void *buffer, size_t size);
// Whether decrypted bytes wait in the session, so that a reader must not wait on the socket.
bool TlsSessionPending(TlsSession *session);
// Releases the session; with notify it first writes the close notify, without waiting for
// the peer's.
void TlsSessionFree(TlsSession *session, bool notify);

// A BIO method of the given type flags, name and callbacks, made on first use and kept in
// *shared for the life of the process; null when it cannot be made (the next call tries
// again). Defined in src/Tls/TlsServer.cpp.
using TlsBioWrite = int (*)(BIO *, const char *, int);
using TlsBioRead = int (*)(BIO *, char *, int);
using TlsBioControl = long (*)(BIO *, int, long, void *);
BIO_METHOD *TlsBioMethod(std::atomic<BIO_METHOD *> *shared, int typeFlags, const char *name,
                         TlsBioWrite write, TlsBioRead read, TlsBioControl control);

// The server handshake's deadline, TLS_HANDSHAKE_TIMEOUT_MS unless the test seam changed it.
uint64_t TlsHandshakeTimeoutMillis();

// SSL_read and SSL_write of at most INT_MAX bytes at once, with TlsRead's and TlsWrite's
// results (Tls.h) for a non-null buffer. Defined in src/Tls/TlsOpenSSL.cpp.
ssize_t TlsSslRead(SSL *ssl, void *buffer, size_t size);
ssize_t TlsSslWrite(SSL *ssl, const void *buffer, size_t size);

}  // namespace fendralix::internal
