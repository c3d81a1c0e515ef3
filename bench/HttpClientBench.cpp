// Whole HTTP requests, one per connection, from the client to the library's own server on
// loopback, beside the least a program can do for the same exchange: a socket connected by
// hand, the request written in one call and the response read to the end of the connection.
// Both sides send the same request to the same server in the same run and check the status,
// so the difference is what the client itself costs: resolving the address, the context,
// the stream, and reading the status line and headers into a map. items_per_second is
// requests a second.
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Stream.h>

#include "support/Peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

// Each connection leaves a TIME_WAIT entry behind; a fixed count keeps a run well within
// the ephemeral ports of one loopback address pair.
constexpr int kRequests = 4000;

void Hello(HttpServerContext *context, void *)
{
    HttpResponseHeader(context, "Content-Type", "text/plain");
    HttpResponseHeader(context, "Content-Length", "5");
    HttpSendHeaders(context);
    StreamPuts(HttpServerStream(context), "hello");
}

// The server both sides talk to, made once.
uint16_t ServerPort()
{
    static HttpServer *server = [] {
        HttpServerConfig config = {};
        config.threads = 4;
        config.maxConnections = 128;
        config.handler = Hello;
        HttpServer *made = HttpServerCreate(&config);
        if (made && !HttpServerStart(made)) {
            HttpServerFree(made);
            made = nullptr;
        }
        return made;
    }();
    return server ? HttpServerConfigGet(server)->port : 0;
}

const char kRequest[] = "GET / HTTP/1.0\r\nConnection: close\r\n"
                        "User-Agent: Fendralix/((0 * 10000) + (4 * 100) + (1))\r\n"
                        "Host: 127.0.0.1\r\n\r\n";

// One exchange by hand; true when the answer is a 200 with its body.
bool RawRequest(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool right = false;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof(kRequest) - 1)) {
        char response[1024];
        size_t size = 0;
        ssize_t n;
        while (size < sizeof(response) &&
               (n = read(fd, response + size, sizeof(response) - size)) > 0) {
            size += static_cast<size_t>(n);
        }
        std::string text(response, size);
        right = text.rfind("HTTP/1.0 200 ", 0) == 0 && text.size() >= 5 &&
                text.compare(text.size() - 5, 5, "hello") == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return right;
}

// One exchange through the client; true when the answer is a 200 with its body.
bool ClientRequest(uint16_t port)
{
    HttpClientContext *context = HttpRequest(HTTP_GET, 0, port, "127.0.0.1", "/");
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
void TimeRequests(benchmark::State &state, bool peer, Request &&request)
{
    uint16_t port = ServerPort();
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
    if (peer) {
        RecordPeer(state, clock, "raw sockets");
    } else {
        ReportSpeedup(state, clock, "raw sockets");
    }
    state.SetItemsProcessed(state.iterations());
}

void RawSocketRequest(benchmark::State &state) { TimeRequests(state, true, RawRequest); }
BENCHMARK(RawSocketRequest)->Iterations(kRequests)->UseRealTime();

void FendralixHttpRequest(benchmark::State &state) { TimeRequests(state, false, ClientRequest); }
BENCHMARK(FendralixHttpRequest)->Iterations(kRequests)->UseRealTime();

}  // namespace
