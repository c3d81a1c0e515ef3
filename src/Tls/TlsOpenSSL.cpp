// TLS connections over OpenSSL 3, and Streams over them.
#include <Fendralix/Io.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>

#include "internal/Deadline.hpp"
#include "internal/Io.hpp"
#include "internal/Mutex.hpp"
#include "internal/Tls.hpp"
#include "internal/TlsServer.hpp"
#include "internal/TlsTesting.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct TlsConnection {
    int fd;
    SSL_CTX *context;
    SSL *ssl;
    // Extra flags for every send and recv on fd: MSG_DONTWAIT while the handshake or the
    // close waits with poll, so that a blocking socket cannot outlast their deadlines. The
    // socket's own file status flags are never touched.
    int socketFlags;
};

namespace {

using fendralix::internal::IoDiscard;
using fendralix::internal::MonotonicMillis;

// The server's handshake deadline; only the test seam changes it.
std::atomic<uint64_t> handshakeTimeout{TLS_HANDSHAKE_TIMEOUT_MS};

static_assert(SSL_ERROR_NONE == 0 && SSL_ERROR_SSL == 1 && SSL_ERROR_WANT_READ == 2 &&
                  SSL_ERROR_WANT_WRITE == 3 && SSL_ERROR_WANT_X509_LOOKUP == 4 &&
                  SSL_ERROR_SYSCALL == 5 && SSL_ERROR_ZERO_RETURN == 6 &&
                  SSL_ERROR_WANT_CONNECT == 7 && SSL_ERROR_WANT_ACCEPT == 8,
              "the error texts are indexed by OpenSSL's codes");

// What the server's failure report says for each code of SSL_get_error.
constexpr const char *kErrorTexts[] = {
    "No error.",
    "SSL library error.",
    "The operation did not complete.",
    "The operation did not complete.",
    "X509 lookup failed.",
    "I/O Error.",
    "The TLS/SSL connection has been closed.",
    "The operation did not complete.",
    "The operation did not complete.",
};
constexpr const char *kUnknownError = "Unknown error.";

// ERR_error_string wants at least 256 bytes.
constexpr size_t kErrorTextSize = 256;

const char *ErrorText(int code)
{
    constexpr int count = static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]));
    return code >= 0 && code < count ? kErrorTexts[code] : kUnknownError;
}

// The text of OpenSSL's oldest queued error, taken off the queue.
struct OldestError {
    OldestError() { ERR_error_string_n(ERR_get_error(), text, sizeof(text)); }
    char text[kErrorTextSize];
};

// SSL_get_error is reliable only when the thread's error queue was empty before the call it
// classifies; an error left by an earlier failure, ours or the application's, would turn a
// plain "try again" into a failure.
void ClearStaleErrors()
{
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// Waits until fd is ready for what OpenSSL asked for (code WANT_READ or WANT_WRITE) or the
// deadline passes. True when it is ready, or has an error or hang-up for OpenSSL to find;
// false at the deadline (errno ETIMEDOUT) or when poll fails.
bool WaitUntilReady(int fd, int code, uint64_t deadline)
{
    return fendralix::internal::PollUntil(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                          deadline);
}

// Makes every send and recv of the connection non-blocking for the guard's lifetime.
class DontWait {
public:
    explicit DontWait(TlsConnection *connection) : connection_(connection)
    {
        connection_->socketFlags = MSG_DONTWAIT;
    }
    ~DontWait() { connection_->socketFlags = 0; }

    DontWait(const DontWait &) = delete;
    DontWait &operator=(const DontWait &) = delete;

private:
    TlsConnection *connection_;
};

// The socket BIO under every connection. OpenSSL's own writes with write(2), which raises
// SIGPIPE, fatal by default, when the peer has gone; this one sends with MSG_NOSIGNAL, so
// such a write fails like any other, and adds the connection's socketFlags to each call.

TlsConnection *ConnectionOf(BIO *bio) { return static_cast<TlsConnection *>(BIO_get_data(bio)); }

bool ShouldRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int SocketWrite(BIO *bio, const char *data, int size)
{
    TlsConnection *connection = ConnectionOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = send(connection->fd, data, static_cast<size_t>(size),
                     MSG_NOSIGNAL | connection->socketFlags);
    if (n < 0 && ShouldRetry(errno)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int SocketRead(BIO *bio, char *data, int size)
{
    TlsConnection *connection = ConnectionOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(connection->fd, data, static_cast<size_t>(size), connection->socketFlags);
    if (n == 0) {
        // OpenSSL tells a peer gone in mid-record from a retry by this flag (BIO_eof).
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    } else if (n < 0 && ShouldRetry(errno)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long SocketControl(BIO *bio, int command, long, void *pointer)
{
    switch (command) {
    case BIO_C_GET_FD:
        if (pointer) {
            *static_cast<int *>(pointer) = ConnectionOf(bio)->fd;
        }
        return ConnectionOf(bio)->fd;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

// Made on first use and kept for the life of the process.
BIO_METHOD *SocketMethod()
{
    static std::atomic<BIO_METHOD *> shared{nullptr};
    return fendralix::internal::TlsBioMethod(&shared, BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                             "Fendralix socket", SocketWrite, SocketRead,
                                             SocketControl);
}

// Binds the connection's SSL object to its socket; false when the BIO cannot be made.
bool BindSocket(TlsConnection *connection)
{
    BIO_METHOD *method = SocketMethod();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        return false;
    }
    BIO_set_data(bio, connection);
    BIO_set_init(bio, 1);
    SSL_set_bio(connection->ssl, bio, bio);  // one reference serves both directions
    return true;
}

// Allocates the record of one connection over fd, with no context yet. Null for a negative
// fd (EBADF) or when memory is exhausted.
TlsConnection *NewConnection(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    auto *connection = static_cast<TlsConnection *>(FX_ALLOC(sizeof(TlsConnection)));
    if (!connection) {
        return nullptr;
    }
    ClearStaleErrors();
    connection->fd = fd;
    return connection;
}

// Releases what a connection holds but its socket. A set-up that fails sends at most one
// close notify and never waits for it.
void ReleaseConnection(TlsConnection *connection)
{
    if (connection->ssl) {
        DontWait once(connection);
        SSL_shutdown(connection->ssl);
        SSL_free(connection->ssl);
    }
    SSL_CTX_free(connection->context);
    FX_FREE(connection);
    ERR_clear_error();  // nothing of this connection may colour the thread's next call
}

// Sends the close notify and waits up to the deadline for the peer's.
void ShutDown(TlsConnection *connection)
{
    uint64_t deadline = MonotonicMillis() + TLS_CLOSE_TIMEOUT_MS;
    DontWait scope(connection);
    for (;;) {
        ClearStaleErrors();
        int result = SSL_shutdown(connection->ssl);
        if (result > 0) {
            return;
        }
        if (result == 0) {
            // Ours went out; the next call looks for the peer's.
            if (MonotonicMillis() >= deadline) {
                return;
            }
            continue;
        }
        int code = SSL_get_error(connection->ssl, result);
        if ((code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) ||
            !WaitUntilReady(connection->fd, code, deadline)) {
            return;
        }
    }
}

// The -1 of a read or write that OpenSSL did not complete, with errno by its classification;
// callerError is errno as the caller left it, which OpenSSL clears before it reads.
ssize_t Failed(SSL *ssl, int result, int callerError)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        errno = EAGAIN;
        break;
    case SSL_ERROR_ZERO_RETURN:
        errno = callerError;  // a clean close by the peer leaves errno as it was
        break;
    default:
        errno = EIO;
        break;
    }
    return -1;
}

// One SSL_read or SSL_write (call) of at most INT_MAX bytes, since OpenSSL counts in int,
// with the results of TlsRead and TlsWrite.
template <typename Buffer, typename Call>
ssize_t Transfer(SSL *ssl, Buffer *buffer, size_t size, Call call)
{
    if (size == 0) {
        return 0;
    }
    int callerError = errno;
    ClearStaleErrors();
    int n = call(ssl, buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    return n > 0 ? n : Failed(ssl, n, callerError);
}

// TlsRead's and TlsWrite's checks of their arguments, then transfer (TlsSslRead or
// TlsSslWrite) on the connection's SSL object.
template <typename Buffer, typename Call>
ssize_t Checked(void *connection, Buffer *buffer, size_t size, Call transfer)
{
    auto *tls = static_cast<TlsConnection *>(connection);
    if (!tls) {
        errno = EBADF;
        return -1;
    }
    if (!buffer) {
        errno = EINVAL;
        return -1;
    }
    return transfer(tls->ssl, buffer, size);
}

// TLS carries host names only as the server name indication, never addresses.
bool IsAddress(const char *name)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// The client's context is made once and shared by every client connection, since loading
// the trust store is most of a client's set-up (a bundle of the system's size, some 140 CAs,
// takes tens of milliseconds to parse). It is made again whenever what the trust store would
// be read from has changed: the settings SSL_CERT_FILE and SSL_CERT_DIR (OpenSSL's defaults
// without them) and the file and directories they name, each known by its device, inode,
// size and times. So every connection trusts exactly what a context made for it alone would.

constexpr size_t kTrustKeySize = 32;  // a SHA-256 digest

pthread_mutex_t clientContextLock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *clientContext = nullptr;                // guarded by clientContextLock
unsigned char clientContextKey[kTrustKeySize];  // what clientContext was made from

// Adds to digest the identity of the file or directory at the length bytes of path, or that
// there is none.
bool AddIdentity(EVP_MD_CTX *digest, const char *path, size_t length)
{
    char terminated[PATH_MAX];
    struct stat status = {};
    if (length < sizeof(terminated)) {
        memcpy(terminated, path, length);
        terminated[length] = '\0';
        if (stat(terminated, &status) != 0) {
            status = {};
        }
    }
    const uint64_t identity[] = {
        status.st_dev,
        status.st_ino,
        static_cast<uint64_t>(status.st_size),
        static_cast<uint64_t>(status.st_mtim.tv_sec),
        static_cast<uint64_t>(status.st_mtim.tv_nsec),
        static_cast<uint64_t>(status.st_ctim.tv_sec),
        static_cast<uint64_t>(status.st_ctim.tv_nsec),
    };
    return EVP_DigestUpdate(digest, identity, sizeof(identity)) == 1;
}

// Adds the setting named by variable (defaultValue without it) to digest, with a terminator,
// and the identity of each path in it: the whole setting, or with a separator each part.
bool AddSetting(EVP_MD_CTX *digest, const char *variable, const char *defaultValue, char separator)
{
    const char *value = secure_getenv(variable);  // as OpenSSL reads it
    if (!value) {
        value = defaultValue;
    }
    size_t length = strlen(value);
    if (EVP_DigestUpdate(digest, value, length + 1) != 1) {
        return false;
    }
    for (const char *part = value; part <= value + length;) {
        const char *end = separator ? strchr(part, separator) : nullptr;
        if (!end) {
            end = value + length;
        }
        if (!AddIdentity(digest, part, static_cast<size_t>(end - part))) {
            return false;
        }
        part = end + 1;
    }
    return true;
}

// The digest of everything the trust store would be read from now; false when it cannot be
// computed.
bool TrustKey(unsigned char (&key)[kTrustKeySize])
{
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    unsigned int size = 0;
    bool made = digest && EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1 &&
                AddSetting(digest, X509_get_default_cert_file_env(), X509_get_default_cert_file(),
                           '\0') &&
                AddSetting(digest, X509_get_default_cert_dir_env(), X509_get_default_cert_dir(),
                           ':') &&
                EVP_DigestFinal_ex(digest, key, &size) == 1 && size == kTrustKeySize;
    EVP_MD_CTX_free(digest);
    return made;
}

// A client context trusting the default locations and requiring a valid server certificate;
// null, with OpenSSL's errors queued, when it cannot be made.
SSL_CTX *NewClientContext()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_set_default_verify_paths(context) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// A reference to the client context for the trust store as it is now, which the caller
// releases with SSL_CTX_free; null when none can be made (OpenSSL's errors queued). A context
// is made under the lock, so that threads arriving meanwhile wait for it instead of each
// loading the store.
SSL_CTX *ClientContext()
{
    unsigned char key[kTrustKeySize];
    bool keyed = TrustKey(key);
    fendralix::internal::MutexGuard guard(clientContextLock);
    if (keyed && clientContext && memcmp(key, clientContextKey, sizeof(key)) == 0) {
        SSL_CTX_up_ref(clientContext);
        return clientContext;
    }
    SSL_CTX *made = NewClientContext();
    if (!made || !keyed) {
        return made;  // what the store was read from is not known: this connection's alone
    }
    SSL_CTX_free(clientContext);  // connections still using it hold references of their own
    clientContext = made;
    memcpy(clientContextKey, key, sizeof(key));
    SSL_CTX_up_ref(made);
    return made;
}

// The client's side of set-up after the record exists, up to the handshake. Errors are left
// on OpenSSL's queue.
bool StartClient(TlsConnection *connection, const char *serverName)
{
    if (!connection->context) {
        return false;
    }
    connection->ssl = SSL_new(connection->context);
    if (!connection->ssl) {
        return false;
    }
    // SSL_set1_host takes an address in text form as an address to match.
    if (SSL_set1_host(connection->ssl, serverName) != 1) {
        return false;
    }
    if (!IsAddress(serverName) && SSL_set_tlsext_host_name(connection->ssl, serverName) != 1) {
        return false;
    }
    return BindSocket(connection);
}

// How a set-up failed: the classification of the failing step's result and the system's
// error number just after it.
using Failure = fendralix::internal::TlsFailure;

Failure FailureOf(SSL *ssl, int result)
{
    int error = errno;
    return {SSL_get_error(ssl, result), error};
}

// Runs step (SSL_connect or SSL_accept) until it succeeds, fails or the deadline passes,
// waiting with poll whenever it asks to be called again. On failure *failure is the last
// step's; when the wait ended the handshake, its error number is ETIMEDOUT at the deadline
// (the step's classification, which still wants the socket, stays), or else poll's with
// SSL_ERROR_SYSCALL.
bool Handshake(TlsConnection *connection, int (*step)(SSL *), uint64_t deadline,
               Failure *failure)
{
    DontWait scope(connection);
    for (;;) {
        ClearStaleErrors();
        errno = 0;  // so that the error number left on failure is this handshake's own
        int result = step(connection->ssl);
        if (result > 0) {
            return true;
        }
        *failure = FailureOf(connection->ssl, result);
        if (failure->code != SSL_ERROR_WANT_READ && failure->code != SSL_ERROR_WANT_WRITE) {
            return false;
        }
        if (!WaitUntilReady(connection->fd, failure->code, deadline)) {
            *failure = {errno == ETIMEDOUT ? failure->code : SSL_ERROR_SYSCALL, errno};
            return false;
        }
    }
}

// The server's handshake, given up after the handshake's timeout.
bool Accept(TlsConnection *connection, Failure *failure)
{
    uint64_t timeout = handshakeTimeout.load(std::memory_order_relaxed);
    if (Handshake(connection, SSL_accept, MonotonicMillis() + timeout, failure)) {
        return true;
    }
    // Only the deadline ends a handshake that still wants the socket.
    if (failure->code == SSL_ERROR_WANT_READ || failure->code == SSL_ERROR_WANT_WRITE) {
        Log(LOG_ERR, "TlsInitServer(): Handshake timed out after %llu ms.",
            static_cast<unsigned long long>(timeout));
    }
    Log(LOG_ERR, "TlsInitServer(): Unable to accept connection.");
    return false;
}

// The server's set-up once the record has its context; on failure *failure says how.
bool ConnectServer(TlsConnection *connection, Failure *failure)
{
    connection->ssl = SSL_new(connection->context);
    if (!connection->ssl) {
        *failure = fendralix::internal::TlsFailureBeforeSession();
        Log(LOG_ERR, "TlsInitServer(): Unable to create SSL object.");
        return false;
    }
    if (!BindSocket(connection)) {
        *failure = FailureOf(connection->ssl, 0);
        Log(LOG_ERR, "TlsInitServer(): Unable to set file descriptor.");
        return false;
    }
    return Accept(connection, failure);
}

void ReportServerFailure(const Failure &failure, const char *text)
{
    if (failure.code == SSL_ERROR_SYSCALL) {
        char buffer[256];  // strerror_r: the listener and other threads may report at once
        Log(LOG_ERR, "TlsServerInit(): System error: %s",
            strerror_r(failure.error, buffer, sizeof(buffer)));
    }
    Log(LOG_ERR, "TlsServerInit(): %s", ErrorText(failure.code));
    Log(LOG_ERR, "TlsServerInit(): %s", text ? text : OldestError().text);
}

// A Stream over an established connection; null, with the connection released and its
// socket left open, when the handle or the stream cannot be made.
Stream *StreamOver(TlsConnection *connection)
{
    if (!connection) {
        return nullptr;
    }
    Io *io = IoCreate(connection, IoFunctions{TlsRead, TlsWrite, nullptr, TlsClose});
    Stream *stream = io ? StreamIo(io) : nullptr;
    if (!stream) {
        int error = errno;
        IoDiscard(io);
        ReleaseConnection(connection);
        errno = error;
    }
    return stream;
}

}  // namespace

namespace fendralix::internal {

void TlsHandshakeTimeoutSet(uint64_t millis)
{
    handshakeTimeout.store(millis ? millis : TLS_HANDSHAKE_TIMEOUT_MS, std::memory_order_relaxed);
}

TlsConnection *TlsInitClientUntil(int fd, const char *serverName, uint64_t deadline)
{
    // An empty name would switch the host name check off. A negative fd is EBADF whatever
    // the name (NewConnection).
    if (fd >= 0 && (!serverName || !*serverName)) {
        errno = EINVAL;
        return nullptr;
    }
    TlsConnection *connection = NewConnection(fd);
    if (!connection) {
        return nullptr;
    }
    connection->context = ClientContext();
    errno = 0;
    Failure failure = {};
    if (StartClient(connection, serverName)) {
        if (Handshake(connection, SSL_connect, deadline, &failure)) {
            return connection;
        }
    } else {
        failure.error = errno;
    }
    int error = failure.error;
    if (error == ETIMEDOUT) {
        Log(LOG_ERR, "TlsClientInit(): Handshake timed out.");
    } else {
        Log(LOG_ERR, "TlsClientInit(): %s", OldestError().text);
    }
    ReleaseConnection(connection);
    errno = error ? error : EPROTO;
    return nullptr;
}

void TlsCloseAtOnce(TlsConnection *connection)
{
    if (connection) {
        int fd = connection->fd;
        ReleaseConnection(connection);
        close(fd);
    }
}

uint64_t TlsHandshakeTimeoutMillis() { return handshakeTimeout.load(std::memory_order_relaxed); }

void TlsReportContextFailure(const TlsContextFailure &failure, const char *certFile,
                             const char *keyFile)
{
    switch (failure.step) {
    case TlsContextFailure::Step::kContext:
        Log(LOG_ERR, "TlsInitServer(): Unable to create SSL Context.");
        break;
    case TlsContextFailure::Step::kCertificate:
        Log(LOG_ERR, "TlsInitServer(): Unable to set certificate file: %s",
            certFile ? certFile : "(null)");
        break;
    case TlsContextFailure::Step::kKey:
        Log(LOG_ERR, "TlsInitServer(): Unable to set key file: %s", keyFile ? keyFile : "(null)");
        break;
    }
    ReportServerFailure(failure, failure.text);
}

TlsFailure TlsFailureBeforeSession()
{
    unsigned long oldest = ERR_peek_error();
    if (ERR_GET_LIB(oldest) == ERR_LIB_SYS) {
        return {SSL_ERROR_SYSCALL, ERR_GET_REASON(oldest)};
    }
    return {SSL_ERROR_SSL, errno};
}

ssize_t TlsSslRead(SSL *ssl, void *buffer, size_t size)
{
    return Transfer(ssl, buffer, size, SSL_read);
}

ssize_t TlsSslWrite(SSL *ssl, const void *buffer, size_t size)
{
    return Transfer(ssl, buffer, size, SSL_write);
}

}  // namespace fendralix::internal

extern "C" {

TlsConnection *TlsInitClient(int fd, const char *serverName)
{
    return fendralix::internal::TlsInitClientUntil(fd, serverName,
                                                   MonotonicMillis() + TLS_HANDSHAKE_TIMEOUT_MS);
}

TlsConnection *TlsInitServer(int fd, const char *certFile, const char *keyFile)
{
    TlsConnection *connection = NewConnection(fd);
    if (!connection) {
        return nullptr;
    }
    fendralix::internal::TlsContextFailure contextFailure;
    bool fresh = false;
    connection->context = fendralix::internal::TlsServerContext(certFile, keyFile,
                                                                &contextFailure, &fresh);
    Failure failure = {};
    if (!connection->context) {
        fendralix::internal::TlsReportContextFailure(contextFailure, certFile, keyFile);
        failure = contextFailure;
    } else if (ConnectServer(connection, &failure)) {
        return connection;
    } else {
        ReportServerFailure(failure, nullptr);
    }
    ReleaseConnection(connection);
    errno = failure.error ? failure.error : EPROTO;
    return nullptr;
}

ssize_t TlsRead(void *connection, void *buffer, size_t size)
{
    return Checked(connection, buffer, size, fendralix::internal::TlsSslRead);
}

ssize_t TlsWrite(void *connection, const void *buffer, size_t size)
{
    return Checked(connection, buffer, size, fendralix::internal::TlsSslWrite);
}

int TlsClose(void *connection)
{
    auto *tls = static_cast<TlsConnection *>(connection);
    if (!tls) {
        return 0;
    }
    ShutDown(tls);
    SSL_free(tls->ssl);
    SSL_CTX_free(tls->context);
    close(tls->fd);
    FX_FREE(tls);
    ERR_clear_error();
    return 0;
}

Stream *TlsClientStream(int fd, const char *serverName)
{
    return StreamOver(TlsInitClient(fd, serverName));
}

Stream *TlsServerStream(int fd, const char *certFile, const char *keyFile)
{
    return StreamOver(TlsInitServer(fd, certFile, keyFile));
}

}  // extern "C"
