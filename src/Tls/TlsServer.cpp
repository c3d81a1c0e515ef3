// Server contexts made once per certificate and key, and server sessions over a caller's byte
// transport, for the HTTP server's event loop.
//
// A context is the costly part of a TLS server: parsing the certificate chain and the key
// takes longer than the handshake itself. So each pair of files has one context for the
// process, shared by every connection and every server (OpenSSL lets any number of threads
// make sessions from one context at once), which also lets clients resume their sessions.
// The files are looked at again no more than once a second: a rotated certificate is picked up
// without a restart, and a pair that fails to load leaves the working context in place.
//
// The cache lives as long as the process and is allocated with OpenSSL's allocator, as
// OpenSSL's own caches are: it is a part of the TLS layer, not memory of the application's,
// and stays reachable to the end (OpenSSL cleans up at exit before static destructors could).
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>

#include "internal/Deadline.hpp"
#include "internal/Mutex.hpp"
#include "internal/TlsServer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

struct fendralix::internal::TlsSession {
    SSL *ssl;
    TlsWire wire;
};

namespace {

using fendralix::internal::MutexGuard;
using fendralix::internal::TlsContextFailure;
using fendralix::internal::TlsSession;
using fendralix::internal::TlsWire;

constexpr uint64_t kRecheckMillis = 1000;

// What a file was when it was loaded: a change of content, owner or mode changes one of them.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};
    bool exists = false;

    bool operator==(const FileStamp &other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FileStamp StampOf(const char *path)
{
    FileStamp stamp;
    struct stat status;
    if (stat(path, &status) == 0) {
        stamp.exists = true;
        stamp.device = status.st_dev;
        stamp.inode = status.st_ino;
        stamp.size = status.st_size;
        stamp.modified = status.st_mtim;
        stamp.changed = status.st_ctim;
    }
    return stamp;
}

struct Entry {
    Entry *next;
    char *cert;
    char *key;
    SSL_CTX *context;  // the working context, or null
    FileStamp certStamp;
    FileStamp keyStamp;
    uint64_t checkedAt;
    bool tried;
    bool reported;              // a caller was told of failure
    TlsContextFailure failure;  // why the last load failed
};

pthread_mutex_t cacheLock = PTHREAD_MUTEX_INITIALIZER;
Entry *entries = nullptr;

// The failure of step, taken off OpenSSL's queue.
TlsContextFailure FailureOf(TlsContextFailure::Step step)
{
    TlsContextFailure failure{fendralix::internal::TlsFailureBeforeSession(), step};
    ERR_error_string_n(ERR_get_error(), failure.text, sizeof(failure.text));
    ERR_clear_error();
    return failure;
}

// A new context with the pair loaded, or null with *failure set.
SSL_CTX *Load(const char *cert, const char *key, TlsContextFailure *failure)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *failure = FailureOf(TlsContextFailure::Step::kContext);
        return nullptr;
    }
    using Step = TlsContextFailure::Step;
    Step step = Step::kCertificate;
    // An absent path is reported like an unreadable one rather than handed to OpenSSL.
    bool loaded = cert && SSL_CTX_use_certificate_chain_file(context, cert) >= 1;
    if (loaded) {
        step = Step::kKey;
        loaded = key && SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) >= 1;
    }
    if (!loaded) {
        *failure = FailureOf(step);
        SSL_CTX_free(context);
        return nullptr;
    }
    // Sessions are resumed, by ticket and from the cache; idle connections keep no buffers.
    static const unsigned char kSessionContext[] = "fendralix";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof(kSessionContext) - 1);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    return context;
}

char *Duplicate(const char *text) { return text ? OPENSSL_strdup(text) : nullptr; }

bool Same(const char *a, const char *b) { return a && b ? strcmp(a, b) == 0 : a == b; }

// The entry of the pair, made when missing; null when memory is exhausted. Under cacheLock.
Entry *EntryOf(const char *cert, const char *key)
{
    for (Entry *entry = entries; entry; entry = entry->next) {
        if (Same(entry->cert, cert) && Same(entry->key, key)) {
            return entry;
        }
    }
    auto *entry = static_cast<Entry *>(OPENSSL_zalloc(sizeof(Entry)));
    if (!entry) {
        return nullptr;
    }
    entry->cert = Duplicate(cert);
    entry->key = Duplicate(key);
    if ((cert && !entry->cert) || (key && !entry->key)) {
        OPENSSL_free(entry->cert);
        OPENSSL_free(entry->key);
        OPENSSL_free(entry);
        return nullptr;
    }
    entry->next = entries;
    entries = entry;
    return entry;
}

// Loads the pair again when it changed (or was never loaded). Under cacheLock.
void Refresh(Entry *entry, uint64_t now)
{
    if (entry->tried && now - entry->checkedAt < kRecheckMillis) {
        return;
    }
    entry->checkedAt = now;
    FileStamp cert = entry->cert ? StampOf(entry->cert) : FileStamp();
    FileStamp key = entry->key ? StampOf(entry->key) : FileStamp();
    if (entry->tried && cert == entry->certStamp && key == entry->keyStamp) {
        return;
    }
    entry->tried = true;
    entry->certStamp = cert;
    entry->keyStamp = key;
    TlsContextFailure failure;
    if (SSL_CTX *context = Load(entry->cert, entry->key, &failure)) {
        SSL_CTX_free(entry->context);  // sessions made from it keep their own references
        entry->context = context;
        return;
    }
    if (entry->context) {
        Log(LOG_ERR, "TlsInitServer(): Keeping the certificate loaded before: %s and %s: %s",
            entry->cert, entry->key, failure.text);
    }
    entry->failure = failure;
    entry->reported = false;
}

// The socket BIO's place: every read and write goes to the session's wire.
TlsSession *SessionOf(BIO *bio) { return static_cast<TlsSession *>(BIO_get_data(bio)); }

int WireRead(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    TlsSession *session = SessionOf(bio);
    ssize_t n = session->wire.read(session->wire.cookie, data, static_cast<size_t>(size));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

int WireWrite(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    TlsSession *session = SessionOf(bio);
    return static_cast<int>(session->wire.write(session->wire.cookie, data, static_cast<size_t>(size)));
}

long WireControl(BIO *, int command, long, void *)
{
    // OpenSSL flushes after each flight; the wire has no buffer of its own to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *WireMethod()
{
    static std::atomic<BIO_METHOD *> shared{nullptr};
    return fendralix::internal::TlsBioMethod(&shared, BIO_TYPE_SOURCE_SINK, "Fendralix wire",
                                             WireWrite, WireRead, WireControl);
}

// Why a handshake failed, for the debug log: OpenSSL's reason, or the system's.
void LogHandshakeFailure(int code, int error)
{
    char text[256];
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        char buffer[256];
        Log(LOG_DEBUG, "TLS handshake failed: %s",
            error ? strerror_r(error, buffer, sizeof(buffer)) : "the client ended the connection");
    } else {
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        Log(LOG_DEBUG, "TLS handshake failed: %s", text);
    }
    ERR_clear_error();
}

}  // namespace

namespace fendralix::internal {

BIO_METHOD *TlsBioMethod(std::atomic<BIO_METHOD *> *shared, int typeFlags, const char *name,
                         TlsBioWrite write, TlsBioRead read, TlsBioControl control)
{
    if (BIO_METHOD *method = shared->load(std::memory_order_acquire)) {
        return method;
    }
    int type = BIO_get_new_index();
    BIO_METHOD *method = type == -1 ? nullptr : BIO_meth_new(type | typeFlags, name);
    if (!method || !BIO_meth_set_write(method, write) || !BIO_meth_set_read(method, read) ||
        !BIO_meth_set_ctrl(method, control)) {
        BIO_meth_free(method);
        return nullptr;
    }
    BIO_METHOD *first = nullptr;
    if (!shared->compare_exchange_strong(first, method, std::memory_order_acq_rel)) {
        BIO_meth_free(method);  // another thread made one first
        return first;
    }
    return method;
}

SSL_CTX *TlsServerContext(const char *certFile, const char *keyFile, TlsContextFailure *failure,
                          bool *fresh)
{
    MutexGuard guard(cacheLock);
    Entry *entry = EntryOf(certFile, keyFile);
    if (!entry) {
        *failure = {};
        failure->code = SSL_ERROR_SYSCALL;
        failure->error = ENOMEM;
        snprintf(failure->text, sizeof(failure->text), "%s", strerror(ENOMEM));
        *fresh = true;
        return nullptr;
    }
    Refresh(entry, fendralix::internal::MonotonicMillis());
    if (entry->context) {
        SSL_CTX_up_ref(entry->context);
        return entry->context;
    }
    *failure = entry->failure;
    *fresh = !entry->reported;
    entry->reported = true;
    return nullptr;
}

TlsSession *TlsSessionAccept(SSL_CTX *context, TlsWire wire)
{
    auto *session = static_cast<TlsSession *>(FX_ALLOC(sizeof(TlsSession)));
    if (!session) {
        return nullptr;
    }
    session->wire = wire;
    ERR_clear_error();
    session->ssl = SSL_new(context);
    BIO_METHOD *method = WireMethod();
    BIO *bio = session->ssl && method ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(session->ssl);
        FX_FREE(session);
        ERR_clear_error();
        errno = ENOMEM;
        return nullptr;
    }
    BIO_set_data(bio, session);
    BIO_set_init(bio, 1);
    SSL_set_bio(session->ssl, bio, bio);  // one reference serves both directions
    SSL_set_accept_state(session->ssl);
    return session;
}

TlsHandshake TlsSessionHandshake(TlsSession *session)
{
    ERR_clear_error();
    errno = 0;
    int result = SSL_do_handshake(session->ssl);
    if (result > 0) {
        return TlsHandshake::kDone;
    }
    int error = errno;
    int code = SSL_get_error(session->ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        return TlsHandshake::kWant;
    }
    LogHandshakeFailure(code, error);
    return TlsHandshake::kFailed;
}

ssize_t TlsSessionRead(TlsSession *session, void *buffer, size_t size)
{
    return TlsSslRead(session->ssl, buffer, size);
}

ssize_t TlsSessionWrite(TlsSession *session, const void *buffer, size_t size)
{
    return TlsSslWrite(session->ssl, buffer, size);
}

bool TlsSessionPending(TlsSession *session) { return SSL_pending(session->ssl) > 0; }

void TlsSessionFree(TlsSession *session, bool notify)
{
    if (!session) {
        return;
    }
    if (notify && SSL_is_init_finished(session->ssl)) {
        SSL_shutdown(session->ssl);  // ours goes out; the peer's is not waited for
    }
    SSL_free(session->ssl);
    FX_FREE(session);
    ERR_clear_error();
}

}  // namespace fendralix::internal
