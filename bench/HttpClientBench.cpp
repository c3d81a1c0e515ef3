// Whole HTTP requests, one per connection, from the client to the library's own server on
// loopback, beside the least a program can do for the same exchange: a socket connected by
// hand, the request written in one call and the response read to the end of the connection.
// Both sides send the same request to the same server in the same run and check the status,
// so the difference is what the client itself costs: resolving the address, the context,
// the stream, and reading the status line and headers into a map. items_per_second is
// requests a second.
//
// Over TLS the peer is OpenSSL on a client context made once, trusting a file the size of
// the system's bundle, as ours does; both talk to the same TLS server.
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Stream.h>

#include "support/Peer.hpp"
#include "support/TestCerts.hpp"
#include "support/TrustBundle.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;
using fendralix::test::TestCerts;
using fendralix::test::TrustedCa;

// Each connection leaves a TIME_WAIT entry behind; a fixed count keeps a run well within
// the ephemeral ports of one loopback address pair.
constexpr int kRequests = 4000;
constexpr int kTlsRequests = 1000;

void Hello(HttpServerContext *context, void *)
{
    HttpResponseHeader(context, "Content-Type", "text/plain");
    HttpResponseHeader(context, "Content-Length", "5");
    HttpSendHeaders(context);
    StreamPuts(HttpServerStream(context), "hello");
}

// The certificates of the TLS server, and the trust file of both TLS clients.
const TestCerts &Certs()
{
    static TestCerts certs;
    return certs;
}

const std::string &TrustFile()
{
    static std::string path = fendralix::bench::WriteSystemSizedTrustFile(Certs());
    return path;
}

HttpServer *StartServer(uint32_t flags)
{
    HttpServerConfig config = {};
    config.threads = 4;
    config.maxConnections = 128;
    config.flags = flags;
    config.tlsCert = Certs().CertFile().c_str();
    config.tlsKey = Certs().KeyFile().c_str();
    config.handler = Hello;
    HttpServer *made = HttpServerCreate(&config);
    if (made && !HttpServerStart(made)) {
        HttpServerFree(made);
        made = nullptr;
    }
    return made;
}

// The servers both sides talk to, each made once: plain, or with HTTP_FLAG_TLS.
uint16_t ServerPort(uint32_t flags = 0)
{
    static HttpServer *plain = StartServer(0);
    static HttpServer *tls = StartServer(HTTP_FLAG_TLS);
    HttpServer *server = flags & HTTP_FLAG_TLS ? tls : plain;
    return server ? HttpServerConfigGet(server)->port : 0;
}

// The request the client sends to host.
std::string RequestTo(const std::string &host)
{
    return "GET / HTTP/1.0\r\nConnection: close\r\n"
           "User-Agent: Fendralix/((0 * 10000) + (4 * 100) + (1))\r\n"
           "Host: " +
           host + "\r\n\r\n";
}

// A socket connected to 127.0.0.1:port, or -1.
int ConnectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether a whole answer, read by read up to the end, is a 200 with its body.
template <typename Read>
bool RightAnswer(Read read)
{
    char response[1024];
    size_t size = 0;
    ssize_t n;
    while (size < sizeof(response) && (n = read(response + size, sizeof(response) - size)) > 0) {
        size += static_cast<size_t>(n);
    }
    std::string text(response, size);
    return text.rfind("HTTP/1.0 200 ", 0) == 0 && text.size() >= 5 &&
           text.compare(text.size() - 5, 5, "hello") == 0;
}

// One exchange by hand; true when the answer is a 200 with its body.
bool RawRequest(uint16_t port)
{
    static const std::string request = RequestTo("127.0.0.1");
    int fd = ConnectTo(port);
    bool right = fd >= 0 &&
                 send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size()) &&
                 RightAnswer([fd](char *data, size_t size) { return read(fd, data, size); });
    if (fd >= 0) {
        close(fd);
    }
    return right;
}

// OpenSSL's client context as an application would make it once: verifying the server
// against the trust file.
SSL_CTX *PeerContext()
{
    static SSL_CTX *context = [] {
        SSL_CTX *made = SSL_CTX_new(TLS_client_method());
        if (made && SSL_CTX_load_verify_locations(made, TrustFile().c_str(), nullptr) != 1) {
            SSL_CTX_free(made);
            made = nullptr;
        }
        if (made) {
            SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
        }
        return made;
    }();
    return context;
}

// One exchange by hand over TLS; true when the answer is a 200 with its body. As the client
// does, the socket sends at once: the handshake's last flight and the request go out back to
// back.
bool RawTlsRequest(uint16_t port)
{
    static const std::string request = RequestTo("localhost");
    int fd = ConnectTo(port);
    int on = 1;
    if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    SSL *ssl = fd >= 0 && PeerContext() ? SSL_new(PeerContext()) : nullptr;
    bool right = ssl && SSL_set1_host(ssl, "localhost") == 1 &&
                 SSL_set_tlsext_host_name(ssl, "localhost") == 1 && SSL_set_fd(ssl, fd) == 1 &&
                 SSL_connect(ssl) == 1 &&
                 SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                     static_cast<int>(request.size()) &&
                 RightAnswer([ssl](char *data, size_t size) {
                     return static_cast<ssize_t>(SSL_read(ssl, data, static_cast<int>(size)));
                 });
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (fd >= 0) {
        close(fd);
    }
    return right;
}

// One exchange through the client; true when the answer is a 200 with its body.
bool ClientRequest(uint16_t port, uint32_t flags, const char *host)
{
    HttpClientContext *context = HttpRequest(HTTP_GET, flags, port, host, "/");
    if (!context) {
        return false;
    }
    HttpRequestSendHeaders(context);
    bool right = HttpRequestSend(context) == 200;
    char body[16];
    right = right && StreamGets(HttpClientStream(context), body, sizeof(body)) &&
            strcmp(body, "hello") == 0;
    HttpClientContextFree(context);
    return right;
}

template <typename Request>
void TimeRequests(benchmark::State &state, bool peer, uint32_t flags, Request &&request)
{
    uint16_t port = ServerPort(flags);
    if (port == 0) {
        state.SkipWithError("the server does not start");
        return;
    }
    LoopClock clock;
    for (auto _ : state) {
        if (!request(port)) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    const char *peerName = flags & HTTP_FLAG_TLS ? "OpenSSL" : "raw sockets";
    if (peer) {
        RecordPeer(state, clock, peerName);
    } else {
        ReportSpeedup(state, clock, peerName);
    }
    state.SetItemsProcessed(state.iterations());
}

void RawSocketRequest(benchmark::State &state) { TimeRequests(state, true, 0, RawRequest); }
BENCHMARK(RawSocketRequest)->Iterations(kRequests)->UseRealTime();

void FendralixHttpRequest(benchmark::State &state)
{
    TimeRequests(state, false, 0, [](uint16_t port) { return ClientRequest(port, 0, "127.0.0.1"); });
}
BENCHMARK(FendralixHttpRequest)->Iterations(kRequests)->UseRealTime();

void OpensslRequest(benchmark::State &state)
{
    if (TrustFile().empty()) {
        state.SkipWithError("the system has no trust bundle");
        return;
    }
    TimeRequests(state, true, HTTP_FLAG_TLS, RawTlsRequest);
}
BENCHMARK(OpensslRequest)->Iterations(kTlsRequests)->UseRealTime();

void FendralixHttpsRequest(benchmark::State &state)
{
    if (TrustFile().empty()) {
        state.SkipWithError("the system has no trust bundle");
        return;
    }
    static TrustedCa trust(TrustFile());  // the trust file for good, as an application's
    TimeRequests(state, false, HTTP_FLAG_TLS,
                 [](uint16_t port) { return ClientRequest(port, HTTP_FLAG_TLS, "localhost"); });
}
BENCHMARK(FendralixHttpsRequest)->Iterations(kTlsRequests)->UseRealTime();

}  // namespace
