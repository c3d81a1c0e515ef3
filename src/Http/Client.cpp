// The HTTP client: one blocking request per connection. The head is assembled in the
// stream's buffer and reaches the network at the first flush; the response's status line and
// header block are read with the codecs' resumable readers, so that a read the connection
// asks to repeat (EAGAIN, as a TLS stream reports) loses no byte: the client waits with poll
// for the socket to become readable and reads on.
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>

#include "internal/Http.hpp"
#include "internal/Stream.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;

struct HttpClientContext {
    HashMap *headers;  // the response's, once HttpRequestSend has read them
    Stream *stream;
    int fd;            // the socket under the stream, which owns it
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

// Waits, without a time limit, until fd has something to read (or has failed, which the
// next read reports).
void WaitReadable(int fd)
{
    pollfd wait = {fd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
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

// The first address of host and service that accepts a connection, as a connected socket;
// -1 when none does or the name does not resolve.
int Connect(const char *host, const char *service)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo *address = addresses; address && fd < 0; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                    address->ai_protocol);
        if (fd >= 0 && connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(addresses);
    return fd;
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

// Reads the status line, waiting whenever the connection asks to be read again. Returns its
// status, or 0.
int ReadStatus(HttpClientContext *context)
{
    LineBuffer line;
    LineRead read;
    while ((read = StreamReadLine(context->stream, '\n', HTTP_HEADER_LINE_MAX, &line,
                                  fendralix::internal::HttpReserveLine)) == LineRead::kFailed &&
           errno == EAGAIN) {
        StreamClearError(context->stream);
        WaitReadable(context->fd);
    }
    int status = read == LineRead::kLine && line.length >= 12 ? ParseStatus(line.text) : 0;
    FX_FREE(line.text);
    return status;
}

// Reads the header block as HttpParseHeaders does, waiting whenever the connection asks to
// be read again. Null when a line or the block is too long or memory runs out.
HashMap *ReadHeaders(HttpClientContext *context)
{
    HttpHeaderReader reader;
    for (;;) {
        switch (reader.Read(context->stream)) {
        case HttpHeaderReader::Result::kFailed:
            if (errno == EAGAIN) {
                StreamClearError(context->stream);
                WaitReadable(context->fd);
                continue;
            }
            return reader.Take();  // a failed read ends the block, as the end of data does
        case HttpHeaderReader::Result::kBlankLine:
        case HttpHeaderReader::Result::kEnd:
            return reader.Take();
        case HttpHeaderReader::Result::kTooLarge:
        case HttpHeaderReader::Result::kNoMemory:
            return nullptr;
        }
    }
}

}  // namespace

extern "C" {

HttpClientContext *HttpRequest(HttpRequestMethod method, uint32_t flags, uint16_t port,
                               const char *host, const char *path)
{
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
    context->fd = Connect(host, service);
    if (context->fd < 0) {
        FX_FREE(context);
        return nullptr;
    }
    context->stream = flags & HTTP_FLAG_TLS ? TlsClientStream(context->fd, host)
                                            : fendralix::internal::StreamSocket(context->fd);
    if (!context->stream) {
        close(context->fd);  // a stream that could not be made leaves the socket to us
        FX_FREE(context);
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
    if (status == 0) {
        return 0;
    }
    HashMap *headers = ReadHeaders(context);
    if (!headers) {
        return 0;
    }
    HttpMapFree(context->headers);  // a response read before
    context->headers = headers;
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
