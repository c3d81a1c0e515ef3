// The HTTP client: one blocking request per connection, and no wait without an end. The
// socket is non-blocking from its connect on, and the stream reads and writes through the
// context itself as its Io backend, plain or over TLS: whenever the connection has nothing to
// give or cannot take more, the backend waits in poll up to the deadline in force, which is
// the request's (from HttpRequest to the answer's last header) until HttpRequestSend has read
// a head, and after that a fresh bound for each wait. Reads that wait lose no byte: the
// codecs' resumable readers keep what came before. The head is assembled in the stream's
// buffer and reaches the network at the first flush.
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/Io.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>

#include "internal/Deadline.hpp"
#include "internal/Http.hpp"
#include "internal/HttpClientTesting.hpp"
#include "internal/Io.hpp"
#include "internal/Stream.hpp"
#include "internal/Tls.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

using fendralix::internal::DeadlineAfter;
using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;
using fendralix::internal::MonotonicMillis;
using fendralix::internal::PollUntil;

struct HttpClientContext {
    HashMap *headers;     // the response's, once HttpRequestSend has read them
    Stream *stream;       // over the context itself as its Io backend
    int fd;               // the socket, non-blocking; closed with the stream
    TlsConnection *tls;   // the TLS connection over fd; null on a plain one
    uint64_t started;     // when HttpRequest began, in MonotonicMillis
    uint64_t timeout;     // the request's deadline, counted from started
    uint64_t readTimeout;  // once the answer's head is read, the bound on each wait
    bool answered;        // HttpRequestSend has read a head
    bool timedOut;        // a wait ran out: the server has stopped answering
};

namespace {

constexpr char kUserAgent[] = "Fendralix/((0 * 10000) + (4 * 100) + (1))";

// White space as the C locale has it, whatever locale the process chose.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes that would end or split a request line or a header line if written into one.
bool IsControl(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A host or path that can be written into the request line or the Host header as it is.
bool Writable(const char *text)
{
    for (const char *at = text; *at; at++) {
        if (*at == ' ' || IsControl(*at)) {
            return false;
        }
    }
    return true;
}

bool ValidHeader(const char *name, const char *value)
{
    for (const char *at = name; *at; at++) {
        if (*at == ':' || IsSpace(*at)) {
            return false;
        }
    }
    return !strpbrk(value, "\r\n");
}

// What the test seam may change: the deadline new requests start with, and the resolver.
std::atomic<uint64_t> defaultTimeout{HTTP_CLIENT_TIMEOUT_MS};
std::atomic<fendralix::internal::HttpClientResolve> resolve{getaddrinfo};
std::atomic<fendralix::internal::HttpClientRelease> release{freeaddrinfo};

// The deadline in force for a wait that begins now.
uint64_t Deadline(const HttpClientContext *context)
{
    return context->answered ? DeadlineAfter(MonotonicMillis(), context->readTimeout)
                             : DeadlineAfter(context->started, context->timeout);
}

// One read or write of the connection (transfer, with the results of TlsRead and TlsWrite),
// repeated after a wait for the socket to be ready for events whenever the connection asks
// for that, until it moves a byte, fails, or the deadline in force passes (-1, ETIMEDOUT).
template <typename Transfer>
ssize_t Bounded(HttpClientContext *context, short events, Transfer transfer)
{
    uint64_t deadline = Deadline(context);
    int callerError = errno;
    for (;;) {
        errno = 0;
        ssize_t n = transfer();
        if (n >= 0 || errno == 0) {
            errno = callerError;  // a clean TLS close, -1 with errno unchanged, stays so
            return n;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -1;
        }
        if (!PollUntil(context->fd, events, deadline)) {
            context->timedOut = errno == ETIMEDOUT;
            return -1;
        }
    }
}

ssize_t ClientRead(void *cookie, void *buffer, size_t size)
{
    auto *context = static_cast<HttpClientContext *>(cookie);
    return Bounded(context, POLLIN, [&] {
        return context->tls ? TlsRead(context->tls, buffer, size)
                            : recv(context->fd, buffer, size, 0);
    });
}

ssize_t ClientWrite(void *cookie, const void *buffer, size_t size)
{
    auto *context = static_cast<HttpClientContext *>(cookie);
    return Bounded(context, POLLOUT, [&] {
        // MSG_NOSIGNAL: a server that has gone fails the write instead of raising SIGPIPE.
        return context->tls ? TlsWrite(context->tls, buffer, size)
                            : send(context->fd, buffer, size, MSG_NOSIGNAL);
    });
}

// Closes the connection. Over TLS it sends its close notify and waits for no answer: the
// client is done with the connection, and a server that stalls would hold it (TlsClose waits
// up to a second).
int ClientClose(void *cookie)
{
    auto *context = static_cast<HttpClientContext *>(cookie);
    if (!context->tls) {
        return close(context->fd);
    }
    fendralix::internal::TlsCloseAtOnce(context->tls);
    return 0;
}

// The service getaddrinfo resolves: the port in decimal, else the scheme's service name.
const char *Service(uint32_t flags, uint16_t port, char (&decimal)[8])
{
    if (port != 0) {
        snprintf(decimal, sizeof(decimal), "%u", static_cast<unsigned>(port));
        return decimal;
    }
    return flags & HTTP_FLAG_TLS ? "https" : "www";
}

// A non-blocking socket connected to address by deadline; -1 with errno the failure's
// (ETIMEDOUT at the deadline).
int ConnectTo(const addrinfo *address, uint64_t deadline)
{
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address->ai_protocol);
    if (fd < 0) {
        return -1;
    }
    // The TLS handshake's last flight and the head, or the head and the body, go out one
    // after the other: none may wait for the acknowledgement of what went before it.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
        return fd;
    }
    // A connect that a signal interrupts goes on by itself, as one in progress does. Writable
    // without an error or a hang-up, the socket is connected; otherwise it says why not.
    short found = 0;
    if ((errno == EINPROGRESS || errno == EINTR) && PollUntil(fd, POLLOUT, deadline, &found)) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (!(found & (POLLERR | POLLHUP)) ||
            (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)) {
            return fd;
        }
        errno = error;
    }
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// A socket connected to one of the addresses host and service resolve to, tried in turn,
// each within an equal share of the time left before deadline, so that an address that never
// answers leaves time for the ones after it. -1 when the name does not resolve or no address
// connects, errno then the last address's failure (ETIMEDOUT when the deadline passed).
int Connect(const char *host, const char *service, uint64_t deadline)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (resolve.load()(host, service, &hints, &addresses) != 0) {
        return -1;
    }
    size_t left = 0;
    for (addrinfo *address = addresses; address; address = address->ai_next) {
        left++;
    }
    int fd = -1;
    int error = errno;
    for (addrinfo *address = addresses; address && fd < 0; address = address->ai_next, left--) {
        uint64_t now = MonotonicMillis();
        if (now >= deadline) {
            error = ETIMEDOUT;
            break;
        }
        fd = ConnectTo(address, now + (deadline - now) / left);
        error = errno;
    }
    release.load()(addresses);
    errno = error;
    return fd;
}

// Connects the context and puts its stream over the connection; false, with nothing left
// open and errno the failure's, when either fails.
bool Open(HttpClientContext *context, const char *host, const char *service, bool tls)
{
    uint64_t deadline = DeadlineAfter(context->started, context->timeout);
    context->fd = Connect(host, service, deadline);
    if (context->fd < 0) {
        return false;
    }
    if (tls) {
        context->tls = fendralix::internal::TlsInitClientUntil(context->fd, host, deadline);
        if (!context->tls) {
            int error = errno;
            close(context->fd);  // a failed handshake leaves the socket to us
            errno = error;
            return false;
        }
    }
    Io *io = IoCreate(context, IoFunctions{ClientRead, ClientWrite, nullptr, ClientClose});
    context->stream = io ? StreamIo(io) : nullptr;
    if (context->stream) {
        return true;
    }
    int error = errno;
    fendralix::internal::IoDiscard(io);
    ClientClose(context);
    errno = error;
    return false;
}

bool WriteHeader(Stream *stream, const char *name, const char *value)
{
    return StreamPrintf(stream, "%s: %s\r\n", name, value) >= 0;
}

// The status of a status line of at least 12 bytes: after the version and one byte not
// looked at, white space, then a decimal number with an optional sign, as strtol reads it;
// 0 when the version is another, no number follows or the number lies beyond int.
int ParseStatus(const char *line)
{
    if (strncmp(line, "HTTP/1.0", 8) != 0 && strncmp(line, "HTTP/1.1", 8) != 0) {
        return 0;
    }
    const char *at = line + 9;
    while (IsSpace(*at)) {
        at++;
    }
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
        at++;
    }
    long long value = 0;
    for (; *at >= '0' && *at <= '9'; at++) {
        value = value * 10 + (*at - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return 0;
        }
    }
    value = negative ? -value : value;
    return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

// Reads the status line. Returns its status, or 0.
int ReadStatus(HttpClientContext *context)
{
    LineBuffer line;
    LineRead read = StreamReadLine(context->stream, '\n', HTTP_HEADER_LINE_MAX, &line,
                                   fendralix::internal::HttpReserveLine);
    int status = read == LineRead::kLine && line.length >= 12 ? ParseStatus(line.text) : 0;
    FX_FREE(line.text);
    return status;
}

// Reads the header block as HttpParseHeaders does. Null when a line or the block is too
// long, memory runs out or the deadline passes.
HashMap *ReadHeaders(HttpClientContext *context)
{
    HttpHeaderReader reader;
    switch (reader.Read(context->stream)) {
    case HttpHeaderReader::Result::kFailed:
        if (context->timedOut) {
            return nullptr;  // a head cut short by a server that stalled is no head
        }
        return reader.Take();  // a failed read ends the block, as the end of data does
    case HttpHeaderReader::Result::kBlankLine:
    case HttpHeaderReader::Result::kEnd:
        return reader.Take();
    case HttpHeaderReader::Result::kTooLarge:
    case HttpHeaderReader::Result::kNoMemory:
        break;
    }
    return nullptr;
}

}  // namespace

namespace fendralix::internal {

void HttpClientTimeoutDefaultSet(uint64_t millis)
{
    defaultTimeout.store(millis ? millis : HTTP_CLIENT_TIMEOUT_MS);
}

void HttpClientResolverSet(HttpClientResolve resolver, HttpClientRelease releaser)
{
    resolve.store(resolver ? resolver : getaddrinfo);
    release.store(releaser ? releaser : freeaddrinfo);
}

}  // namespace fendralix::internal

extern "C" {

HttpClientContext *HttpRequest(HttpRequestMethod method, uint32_t flags, uint16_t port,
                               const char *host, const char *path)
{
    uint64_t started = MonotonicMillis();
    const char *methodName = HttpRequestMethodToString(method);
    if (!methodName || !host || !path || !Writable(host) || !Writable(path)) {
        errno = EINVAL;
        return nullptr;
    }
    char decimal[8];
    const char *service = Service(flags, port, decimal);
    auto *context = static_cast<HttpClientContext *>(FX_ALLOC(sizeof(HttpClientContext)));
    if (!context) {
        return nullptr;
    }
    context->started = started;
    context->timeout = defaultTimeout.load();
    context->readTimeout = HTTP_CLIENT_READ_TIMEOUT_MS;
    if (!Open(context, host, service, flags & HTTP_FLAG_TLS)) {
        int error = errno;
        FX_FREE(context);
        errno = error;
        return nullptr;
    }
    if (StreamPrintf(context->stream, "%s %s HTTP/1.0\r\n", methodName, path) < 0 ||
        !WriteHeader(context->stream, "Connection", "close") ||
        !WriteHeader(context->stream, "User-Agent", kUserAgent) ||
        !WriteHeader(context->stream, "Host", host)) {
        HttpClientContextFree(context);
        return nullptr;
    }
    return context;
}

void HttpClientTimeoutSet(HttpClientContext *context, uint64_t millis)
{
    if (context) {
        context->timeout = millis;
    }
}

void HttpClientReadTimeoutSet(HttpClientContext *context, uint64_t millis)
{
    if (context) {
        context->readTimeout = millis;
    }
}

void HttpRequestHeader(HttpClientContext *context, const char *name, const char *value)
{
    if (context && name && value && ValidHeader(name, value)) {
        WriteHeader(context->stream, name, value);
    }
}

void HttpRequestSendHeaders(HttpClientContext *context)
{
    if (context) {
        StreamPuts(context->stream, "\r\n");
        StreamFlush(context->stream);
    }
}

Stream *HttpClientStream(HttpClientContext *context) { return context ? context->stream : nullptr; }

int HttpRequestSend(HttpClientContext *context)
{
    if (!context) {
        return 0;
    }
    StreamFlush(context->stream);
    int status = ReadStatus(context);
    HashMap *headers = status != 0 ? ReadHeaders(context) : nullptr;
    if (!headers) {
        if (context->timedOut) {
            errno = ETIMEDOUT;
        }
        return 0;
    }
    HttpMapFree(context->headers);  // a response read before
    context->headers = headers;
    context->answered = true;
    return status;
}

HashMap *HttpResponseHeaders(HttpClientContext *context)
{
    return context ? context->headers : nullptr;
}

void HttpClientContextFree(HttpClientContext *context)
{
    if (!context) {
        return;
    }
    HttpMapFree(context->headers);
    StreamClose(context->stream);
    FX_FREE(context);
}

}  // extern "C"
