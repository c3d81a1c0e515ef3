#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpClient.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"
#include "support/LogCapture.hpp"
#include "support/Network.hpp"
#include "support/TempDir.hpp"
#include "support/TestCerts.hpp"

#include "internal/HttpClientTesting.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using fendralix::test::ConnectTo;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::Listener;
using fendralix::test::LogCapture;
using fendralix::test::OpenDescriptors;
using fendralix::test::OpensslServer;
using fendralix::test::PythonHttpServer;
using fendralix::test::TempDir;
using fendralix::test::TestCerts;
using fendralix::test::TrustedCa;
using fendralix::test::WriteFile;

namespace {

// Compared byte for byte with what the client sends, so a change to the client's own text must be
// repeated here.
const std::string kUserAgent = "User-Agent: Fendralix/((0 * 10000) + (4 * 100) + (1))\r\n";

// The fixed part of every head the client sends to host.
std::string FixedHead(const std::string &requestLine, const std::string &host)
{
    // Stops after the Host line without the blank line, so that a test can append its own headers
    // before closing the head.
    return requestLine + "\r\nConnection: close\r\n" + kUserAgent + "Host: " + host + "\r\n";
}

// A server of the test's own for one connection: it runs onAccept on the socket (when
// given), reads the request head and bodyBytes more (unless told not to read), calls
// beforeAnswer (when given), writes response and closes, or with holds keeps the connection
// open, saying nothing more, until the server object ends. With certs it speaks TLS with the
// localhost certificate.
class OneShotServer {
public:
    struct Options {
        size_t bodyBytes = 0;
        int port = 0;
        const TestCerts *certs = nullptr;
        std::function<void(int fd)> onAccept;
        bool readsRequest = true;
        std::function<void()> beforeAnswer;
        bool holds = false;
    };

    explicit OneShotServer(std::string response) : OneShotServer(std::move(response), Options{}) {}
    OneShotServer(std::string response, Options options)
        : listener_(options.port),
          thread_([this, response = std::move(response), options = std::move(options)] {
              Serve(response, options);
          })
    {
    }
    ~OneShotServer()
    {
        released_.set_value();
        Join();
    }

    // The thread holds this object's address, so the object cannot be copied.
    OneShotServer(const OneShotServer &) = delete;
    OneShotServer &operator=(const OneShotServer &) = delete;

    int Port() const { return listener_.Port(); }
    // Everything the client sent, once the connection is over.
    const std::string &Request()
    {
        // The server thread appends to request_ without a lock. Joining it first is what makes the
        // string complete and the read free of a race.
        Join();
        return request_;
    }
    // Resolves once the request has been read, before the answer.
    std::future<void> Requested() { return requested_.get_future(); }

private:
    void Serve(const std::string &response, const Options &options)
    {
        int fd = listener_.Port() ? listener_.Accept() : -1;
        Stream *stream = nullptr;
        if (fd >= 0) {
            if (options.onAccept) {
                options.onAccept(fd);
            }
            stream = options.certs ? TlsServerStream(fd, options.certs->CertFile().c_str(),
                                                     options.certs->KeyFile().c_str())
                                   : nullptr;
        }
        if (fd >= 0 && (!options.certs || stream)) {
            if (options.readsRequest) {
                ReadRequest(fd, stream, options.bodyBytes);
            }
            requested_.set_value();
            if (options.beforeAnswer) {
                options.beforeAnswer();
            }
            Answer(fd, stream, response);
        } else {
            requested_.set_value();
        }
        if (options.holds) {
            released_.get_future().wait();
        }
        if (stream) {
            StreamClose(stream);
        } else if (fd >= 0) {
            close(fd);
        }
    }

    void ReadRequest(int fd, Stream *stream, size_t bodyBytes)
    {
        for (;;) {
            // The request is complete when the blank line and bodyBytes more are in: with the
            // blank line at offset 100 and a body of 4, that is 108 bytes. A client that closes
            // earlier leaves whatever has arrived.
            size_t head = request_.find("\r\n\r\n");
            if (head != std::string::npos && request_.size() >= head + 4 + bodyBytes) {
                return;
            }
            if (stream) {
                // One byte at a time, so that completeness is checked before asking for more and
                // the server does not wait for bytes the client will not send. The plain read
                // below can take 4096 because it returns with what is there.
                int c = StreamGetc(stream);
                if (c < 0) {
                    return;
                }
                request_.push_back(static_cast<char>(c));
            } else {
                char buffer[4096];
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    return;
                }
                request_.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    static void Answer(int fd, Stream *stream, const std::string &response)
    {
        if (stream) {
            // This path takes a C string, so a response with a zero byte would be cut there; the
            // plain path sends by length.
            StreamPuts(stream, response.c_str());
            StreamFlush(stream);
            return;
        }
        // A client that stops reading early must not raise SIGPIPE in the test.
        for (size_t sent = 0; sent < response.size();) {
            // The call may take only part of the data, hence the loop that goes on from sent.
            ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    void Join()
    {
        // Request() and the destructor may both come here, and joining a thread twice throws.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Listener listener_;
    std::string request_;
    std::promise<void> requested_;
    std::promise<void> released_;
    std::thread thread_;
};

// The header map's value for name, or "(none)".
std::string Header(HttpClientContext *context, const char *name)
{
    // The keys are in lower case, so name must be too. After a failed send the map itself is null,
    // and the tests count on the lookup then finding nothing.
    auto *value = static_cast<const char *>(HashMapGet(HttpResponseHeaders(context), name));
    return value ? value : "(none)";
}

// The rest of the response: the body up to the end of the connection.
std::string Body(HttpClientContext *context)
{
    std::string body;
    // Any negative result ends the loop, a read error as much as the end of the connection.
    // Content-Length is not consulted, so a body cut short shows only when compared with the
    // expected text.
    for (int c; (c = StreamGetc(HttpClientStream(context))) >= 0;) {
        body.push_back(static_cast<char>(c));
    }
    return body;
}

struct Response {
    // Stays -1 when HttpRequest gave no context, which sets that case apart from the 0 of a failed
    // HttpRequestSend.
    int status = -1;
    std::string headerA;  // the value of x-a
    std::string body;
};

// One whole GET of path from 127.0.0.1:port.
Response Get(int port, const std::string &path, uint32_t flags = 0,
             const std::string &host = "127.0.0.1")
{
    Response response;
    HttpClientContext *context =
        HttpRequest(HTTP_GET, flags, static_cast<uint16_t>(port), host.c_str(), path.c_str());
    if (!context) {
        return response;
    }
    HttpRequestSendHeaders(context);
    response.status = HttpRequestSend(context);
    // Header copies the value out of the map, which has to happen before the context is freed. The
    // body comes after HttpRequestSend because that call reads the head from the same stream.
    response.headerA = Header(context, "x-a");
    response.body = Body(context);
    HttpClientContextFree(context);
    return response;
}

TEST(HttpRequest, RefusesBadArgumentsWithoutNetworkActivity)
{
    Listener listener;
    ASSERT_GT(listener.Port(), 0);
    auto port = static_cast<uint16_t>(listener.Port());
    // Counted with the listener already open, so any difference at the end comes from the refused
    // requests.
    size_t descriptors = OpenDescriptors();
    struct Case {
        HttpRequestMethod method;
        const char *host;
        const char *path;
    } cases[] = {
        {0, "127.0.0.1", "/"},
        {10, "127.0.0.1", "/"},
        {HTTP_GET, nullptr, "/"},
        {HTTP_GET, "127.0.0.1", nullptr},
        // Nothing may end the request line early or add a line of its own.
        {HTTP_GET, "127.0.0.1", "/a b"},
        {HTTP_GET, "127.0.0.1", "/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b"},
        {HTTP_GET, "127.0.0.1", "/a\n"},
        {HTTP_GET, "127.0.0.1", "/a\r"},
        {HTTP_GET, "127.0.0.1", "/a\tb"},
        {HTTP_GET, "127.0.0.1", "/\x01"},
        {HTTP_GET, "127.0.0.1", "/\x1f"},
        {HTTP_GET, "127.0.0.1", "/\x7f"},
        {HTTP_GET, "127.0.0.1\r\nX-Injected: 1", "/"},
        {HTTP_GET, "127.0.0.1 ", "/"},
    };
    for (const Case &c : cases) {
        // Cleared each time, so that EINVAL must come from this very call.
        errno = 0;
        EXPECT_EQ(HttpRequest(c.method, 0, port, c.host, c.path), nullptr)
            << c.method << " " << (c.host ? c.host : "(null)") << " "
            << (c.path ? c.path : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
    // Nothing accepts here, so a connection would still be waiting in the listener's queue even if
    // the client had closed it at once.
    EXPECT_FALSE(listener.Pending()) << "a refused request connected";
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(HttpRequest, SendsTheExactHeadOfAGetAndReadsTheResponse)
{
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Mixed-Case: Value\r\n"
                         "\r\nhello");
    ASSERT_GT(server.Port(), 0);
    HttpClientContext *context =
        HttpRequest(HTTP_GET, 0, static_cast<uint16_t>(server.Port()), "127.0.0.1", "/x");
    ASSERT_NE(context, nullptr);
    // There is no map before the response has been read.
    EXPECT_EQ(HttpResponseHeaders(context), nullptr);
    HttpRequestSendHeaders(context);
    // An error status is a complete response like any other: the call gives the number, and
    // headers and body can be read.
    EXPECT_EQ(HttpRequestSend(context), 404);
    EXPECT_EQ(Header(context, "content-length"), "5");
    EXPECT_EQ(Header(context, "x-mixed-case"), "Value");
    EXPECT_EQ(Header(context, "Content-Length"), "(none)") << "names are lower case";
    EXPECT_EQ(Body(context), "hello");
    HttpClientContextFree(context);
    EXPECT_EQ(server.Request(), FixedHead("GET /x HTTP/1.0", "127.0.0.1") + "\r\n");
}

TEST(HttpRequest, WritesHeadersInCallOrderAndRefusesSplittingOnes)
{
    OneShotServer::Options options;
    // Makes the server wait for the four bytes of the body; without this it could answer and close
    // as soon as it had the head.
    options.bodyBytes = 4;
    OneShotServer server("HTTP/1.0 201 Created\r\n\r\n", options);
    ASSERT_GT(server.Port(), 0);
    HttpClientContext *context = HttpRequest(HTTP_POST, 0, static_cast<uint16_t>(server.Port()),
                                             "localhost", "/p?q=1&r=%20");
    ASSERT_NE(context, nullptr);
    HttpRequestHeader(context, "Content-Length", "4");
    HttpRequestHeader(context, "Accept", "*/*");
    const char *refused[][2] = {
        {"X-B\r\nX-C", "1"}, {"X-B", "1\r\nX-C: 2"}, {"X-B", "1\n"},  {"X-B", "\r"},
        {"X B", "1"},        {"X:B", "1"},          {"X\tB", "1"},    {"X-B ", "1"},
        {nullptr, "1"},      {"X-B", nullptr},
    };
    // The call reports nothing, so the refusals show only in the exact comparison of the request
    // below. A tab is refused in a name but, as X-Last shows, kept in a value.
    for (const auto &header : refused) {
        HttpRequestHeader(context, header[0], header[1]);
    }
    HttpRequestHeader(nullptr, "X-B", "1");
    HttpRequestHeader(context, "X-Last", "a: b\tc");
    HttpRequestSendHeaders(context);
    // The body goes straight to the stream after the head; its length had to be announced by the
    // caller's own Content-Length.
    EXPECT_EQ(StreamPuts(HttpClientStream(context), "body"), 0);
    EXPECT_EQ(HttpRequestSend(context), 201);
    HttpClientContextFree(context);
    EXPECT_EQ(server.Request(), FixedHead("POST /p?q=1&r=%20 HTTP/1.0", "localhost") +
                                    "Content-Length: 4\r\nAccept: */*\r\nX-Last: a: b\tc\r\n\r\n"
                                    "body");
    // Null does nothing.
    HttpRequestSendHeaders(nullptr);
    EXPECT_EQ(HttpRequestSend(nullptr), 0);
    EXPECT_EQ(HttpClientStream(nullptr), nullptr);
    EXPECT_EQ(HttpResponseHeaders(nullptr), nullptr);
    HttpClientContextFree(nullptr);
}

TEST(HttpRequestSend, ReadsTheStatusLine)
{
    // The lengths are chosen around a minimum of 12 bytes: "HTTP/1.1 2" with CR and LF has 8 + 1 +
    // 1 + 2 = 12 and gives 2, with LF alone it has 11 and fails, and "HTTP/1.1 20" with LF has 12
    // again. The value 4294967496 is 2^32 + 200, which would pass for 200 if it were cut to 32
    // bits.
    struct Case {
        std::string line;
        int status;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\n", 404},
        {"HTTP/1.0 301\r\n", 301},
        {"HTTP/1.1 2\r\n", 2},  // 12 bytes, the shortest there is
        {"HTTP/1.1 20\n", 20},
        {"HTTP/1.1 2\n", 0},  // 11 bytes
        {"HTTP/1.1 \r\n", 0},
        {"HTTP/2 200 OK\r\n", 0},
        {"HTTP/1.1 OK\r\n", 0},
        {"HTTP/1.2 200 OK\r\n", 0},
        {"http/1.1 200 OK\r\n", 0},
        // The byte after the version is not looked at; white space after it is skipped.
        {"HTTP/1.1x200 Ok\r\n", 200},
        {"HTTP/1.1\t \t200 Ok\r\n", 200},
        {"HTTP/1.1 000200\r\n", 200},
        {"HTTP/1.1 0 Zero\r\n", 0},
        // A sign, as strtol reads it; no range check within int.
        {"HTTP/1.1 +7 x\r\n", 7},
        {"HTTP/1.1 -5 x\r\n", -5},
        {"HTTP/1.1 - 5\r\n", 0},
        {"HTTP/1.1 999 x\r\n", 999},
        {"HTTP/1.1 2147483647\r\n", INT_MAX},
        {"HTTP/1.1 -2147483648\r\n", INT_MIN},
        // Beyond int a status would wrap into another; it fails instead.
        {"HTTP/1.1 4294967496 x\r\n", 0},
        {"HTTP/1.1 2147483648\r\n", 0},
        {"HTTP/1.1 99999999999999999999999\r\n", 0},
        // A status line beyond the header line limit.
        {"HTTP/1.1 200 " + std::string(HTTP_HEADER_LINE_MAX, 'x') + "\r\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        OneShotServer server(c.line + "X-A: 1\r\n\r\nbody");
        ASSERT_GT(server.Port(), 0);
        HttpClientContext *context =
            HttpRequest(HTTP_GET, 0, static_cast<uint16_t>(server.Port()), "127.0.0.1", "/");
        ASSERT_NE(context, nullptr);
        HttpRequestSendHeaders(context);
        EXPECT_EQ(HttpRequestSend(context), c.status);
        // A caller cannot tell a failure from a status line that says 0: both give 0 and leave the
        // map null.
        if (c.status != 0) {
            EXPECT_EQ(Header(context, "x-a"), "1");
            EXPECT_EQ(Body(context), "body");
        } else {
            EXPECT_EQ(HttpResponseHeaders(context), nullptr);
        }
        HttpClientContextFree(context);  // also after a failed send
    }
}

// Header lines of more than bytes bytes in all.
std::string FillerHeaders(size_t bytes)
{
    std::string lines;
    // Each line has 10 + 100 + 2 = 112 bytes, and the loop stops once the total is past the bound:
    // 200 gives two lines, 224 bytes. The lines are short so that their sum, not a single line,
    // goes over the limit.
    while (lines.size() <= bytes) {
        lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
    }
    return lines;
}

TEST(HttpRequestSend, EndsOfTheResponse)
{
    // A connection that closes early still gives a response if a status could be read, together
    // with the headers that arrived. Silence gives 0, and so does a header block past its limit,
    // although its status line was good.
    struct Case {
        std::string response;
        int status;
        std::string headerA;
    } cases[] = {
        {"", 0, "(none)"},                                   // closed without a word
        {"HTTP/1.1 200", 200, "(none)"},                     // closed within the status line
        {"HTTP/1.1 200 Ok\r\nX-A: 1\r\n", 200, "1"},         // closed within the header block
        {"HTTP/1.1 200 Ok\r\nX-A: 1\r\nX-A: 2\r\n\r\n", 200, "2"},  // the last one wins
        // A header block beyond its limit.
        {"HTTP/1.1 200 Ok\r\n" + FillerHeaders(HTTP_HEADER_BLOCK_MAX) + "\r\n", 0, "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response.substr(0, 40));
        OneShotServer server(c.response);
        ASSERT_GT(server.Port(), 0);
        Response response = Get(server.Port(), "/");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headerA, c.headerA);
    }
}

// A server that answers and closes without reading the body: the client's writes then fail,
// and the process lives on (SIGPIPE would end it).
TEST(HttpRequest, WritingToAServerThatHasGoneFailsWithoutASignal)
{
    OneShotServer server("HTTP/1.0 413 Payload Too Large\r\n\r\n");
    ASSERT_GT(server.Port(), 0);
    // Runs in a child process because an unhandled SIGPIPE would end the whole test run. The
    // lambda's result is the exit code: 2 for no connection, 3 when no write failed.
    fendralix::test::ChildResult result = fendralix::test::RunInChild([&] {
        signal(SIGPIPE, SIG_DFL);  // as an application has it; the test runner ignores it
        HttpClientContext *context = HttpRequest(HTTP_POST, 0, static_cast<uint16_t>(server.Port()),
                                                 "127.0.0.1", "/upload");
        if (!context) {
            return 2;
        }
        HttpRequestHeader(context, "Content-Length", "16777216");
        HttpRequestSendHeaders(context);
        // 256 chunks of 65536 bytes make exactly the 16777216 announced in Content-Length.
        std::string chunk(65536, 'b');
        Stream *stream = HttpClientStream(context);
        // Past the first failure, which may be the reset, every write meets the closed socket.
        for (int i = 0; i < 256; i++) {
            StreamPuts(stream, chunk.c_str());
            StreamFlush(stream);
        }
        // Asked before HttpRequestSend, so that the error belongs to the writes and not to reading
        // the answer.
        bool failed = StreamError(stream);
        HttpRequestSend(context);  // 413, or 0 when the reset took the answer with it
        HttpClientContextFree(context);
        return failed ? 0 : 3;
    });
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(HttpRequest, FailuresLeaveNothingBehind)
{
    int closedPort;
    {
        // Opened only to learn a port number; when the block ends the listener closes and nothing
        // answers on that port.
        Listener gone;
        closedPort = gone.Port();
    }
    ASSERT_GT(closedPort, 0);
    size_t descriptors = OpenDescriptors();
    // Nothing listens there any more; "x..y" is a name no resolver can look up.
    EXPECT_EQ(HttpRequest(HTTP_GET, 0, static_cast<uint16_t>(closedPort), "127.0.0.1", "/"),
              nullptr);
    EXPECT_EQ(HttpRequest(HTTP_GET, 0, static_cast<uint16_t>(closedPort), "x..y", "/"), nullptr);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// With port 0 the client asks for the service "www" (80), or "https" (443) for TLS. Binding
// those ports needs privileges and a free port; the test is skipped without them.
TEST(HttpRequest, PortZeroNamesTheService)
{
    {
        OneShotServer::Options options;
        options.port = 80;
        OneShotServer server("HTTP/1.0 200 Ok\r\nX-A: www\r\n\r\n", options);
        // The skip leaves the whole test, so the TLS half below is not tried either.
        if (server.Port() != 80) {
            GTEST_SKIP() << "port 80 cannot be bound here";
        }
        EXPECT_EQ(Get(0, "/").headerA, "www");
    }
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    TrustedCa trust(certs);
    OneShotServer::Options options;
    options.port = 443;
    options.certs = &certs;
    OneShotServer server("HTTP/1.0 200 Ok\r\nX-A: https\r\n\r\n", options);
    if (server.Port() != 443) {
        GTEST_SKIP() << "port 443 cannot be bound here";
    }
    EXPECT_EQ(Get(0, "/", HTTP_FLAG_TLS, "localhost").headerA, "https");
}

TEST(HttpClient, AgainstPythonHttpServer)
{
    TempDir dir;
    std::string content(10000, 'c');
    ASSERT_TRUE(WriteFile(dir.Join("file.txt"), content));
    PythonHttpServer server(dir.Path());
    ASSERT_GT(server.Port(), 0) << server.Program().Err();
    auto port = static_cast<uint16_t>(server.Port());

    HttpClientContext *context = HttpRequest(HTTP_GET, 0, port, "127.0.0.1", "/file.txt");
    ASSERT_NE(context, nullptr);
    HttpRequestHeader(context, "Accept", "text/plain");
    HttpRequestSendHeaders(context);
    EXPECT_EQ(HttpRequestSend(context), 200);
    EXPECT_EQ(Header(context, "content-length"), std::to_string(content.size()));
    EXPECT_EQ(Header(context, "content-type"), "text/plain");
    EXPECT_EQ(Body(context), content);
    HttpClientContextFree(context);

    EXPECT_EQ(Get(port, "/missing").status, 404);

    context = HttpRequest(HTTP_HEAD, 0, port, "127.0.0.1", "/file.txt");
    ASSERT_NE(context, nullptr);
    HttpRequestSendHeaders(context);
    // A HEAD response carries the headers of the matching GET, with the file's full length, but no
    // body.
    EXPECT_EQ(HttpRequestSend(context), 200);
    EXPECT_EQ(Header(context, "content-length"), std::to_string(content.size()));
    EXPECT_EQ(Body(context), "");
    HttpClientContextFree(context);
}

TEST(HttpClient, RequestsRunConcurrently)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("a"), "alpha"));
    PythonHttpServer server(dir.Path());
    ASSERT_GT(server.Port(), 0) << server.Program().Err();
    // Eight threads make ten requests each and count their failures here; the one expectation is
    // checked by the main thread after all of them have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; round++) {
                Response response = Get(server.Port(), "/a");
                if (response.status != 200 || response.body != "alpha") {
                    wrong++;
                }
            }
        });
    }
    // Each thread refers to server and wrong, so all must be joined before those go out of scope.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Every allocation of a whole request failing in turn: each call reports the failure, and
// neither a tracked block nor a descriptor is left behind.
void ExpectRequestsSurviveAllocationFailure(int port, uint32_t flags, const char *host,
                                            const char *path, const std::string &body)
{
    // Each run is a whole request of its own, and the descriptors are counted within it, so a leak
    // shows in the run that caused it. The result is true only if the request got through to a 200
    // with the expected body.
    ExpectAllocationFailuresHandled([&] {
        size_t descriptors = OpenDescriptors();
        HttpClientContext *context =
            HttpRequest(HTTP_GET, flags, static_cast<uint16_t>(port), host, path);
        bool done = false;
        if (context) {
            HttpRequestHeader(context, "Accept", "*/*");
            HttpRequestSendHeaders(context);
            // Looks for the text inside the body instead of comparing it whole, because s_server's
            // page is known only in part.
            done = HttpRequestSend(context) == 200 && Body(context).find(body) != std::string::npos;
            HttpClientContextFree(context);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        return done;
    });
}

TEST(HttpClient, SurvivesAllocationFailure)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.Join("a"), "alpha"));
    // Every attempt that gets far enough makes a new connection, so this needs a server that
    // accepts many, which a OneShotServer does not.
    PythonHttpServer server(dir.Path());
    ASSERT_GT(server.Port(), 0) << server.Program().Err();
    ExpectRequestsSurviveAllocationFailure(server.Port(), 0, "127.0.0.1", "/a", "alpha");
}

class HttpClientTls : public testing::Test {
protected:
    // The checks stand here because a fatal failure in SetUp keeps the test body from running, and
    // ASSERT macros cannot be used in a constructor.
    void SetUp() override
    {
        ASSERT_TRUE(certs_.Ready());
        ASSERT_TRUE(log_.Ready());
    }

    // trust_ is built from certs_, so certs_ has to be declared first; it is then also destroyed
    // after it.
    TestCerts certs_;
    TrustedCa trust_{certs_};
    LogCapture log_;
};

TEST_F(HttpClientTls, AgainstOpensslSServer)
{
    // With -www the server answers each request with an HTML status page; -naccept 2 lets it end
    // after two connections, one for each host below.
    OpensslServer server(certs_.CertFile(), certs_.KeyFile(), {"-www", "-naccept", "2"});
    ASSERT_GT(server.Port(), 0);
    for (const char *host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        HttpClientContext *context =
            HttpRequest(HTTP_GET, HTTP_FLAG_TLS, static_cast<uint16_t>(server.Port()), host, "/");
        ASSERT_NE(context, nullptr) << log_.Lines();
        HttpRequestSendHeaders(context);
        EXPECT_EQ(HttpRequestSend(context), 200);
        EXPECT_EQ(Header(context, "content-type"), "text/html");
        EXPECT_NE(Body(context).find("<HTML>"), std::string::npos);
        HttpClientContextFree(context);
    }
    // Successful connections must log nothing, closing included.
    EXPECT_EQ(log_.Lines(), "");
}

TEST_F(HttpClientTls, RefusesAServerPresentingAnotherName)
{
    OpensslServer server(certs_.OtherCertFile(), certs_.OtherKeyFile(), {"-www", "-naccept", "1"});
    ASSERT_GT(server.Port(), 0);
    size_t descriptors = OpenDescriptors();
    // The certificate is checked while connecting, so the refusal comes from HttpRequest itself:
    // there is no context to free, and the socket must already be closed.
    EXPECT_EQ(HttpRequest(HTTP_GET, HTTP_FLAG_TLS, static_cast<uint16_t>(server.Port()),
                          "localhost", "/"),
              nullptr);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_NE(log_.Lines().find("TlsClientInit(): "), std::string::npos) << log_.Lines();
    EXPECT_NE(log_.Lines().find("certificate verify failed"), std::string::npos) << log_.Lines();
}

TEST_F(HttpClientTls, SurvivesAllocationFailure)
{
    // No -naccept here: the number of connections depends on how many allocations a request makes.
    OpensslServer server(certs_.CertFile(), certs_.KeyFile(), {"-www"});
    ASSERT_GT(server.Port(), 0);
    ExpectRequestsSurviveAllocationFailure(server.Port(), HTTP_FLAG_TLS, "localhost", "/",
                                           "<HTML>");
}

// The system call the thread tid is blocked in, or -1 while it runs.
long BlockedIn(pid_t tid)
{
    std::string text = fendralix::test::ReadFile("/proc/self/task/" + std::to_string(tid) +
                                                 "/syscall");
    // Linux puts the call's number first while the thread is blocked in one, so "0 0x5 ..." gives
    // 0. The word "running", a leading -1 for a thread blocked outside a system call, and an empty
    // text all give -1.
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : atol(text.c_str());
}

// Waits until the thread tid is blocked in one of the system calls; false after a generous
// bound.
bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls)
{
    // A steady clock keeps the bound at 30 seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        long call = BlockedIn(tid);
        for (long wanted : calls) {
            if (call == wanted) {
                return true;
            }
        }
        sched_yield();
    }
    return false;
}

// A signal that cuts the client's wait for the answer short does not end it: the client
// waits on in poll, plain and over TLS, and the answer still arrives whole.
TEST_F(HttpClientTls, ASignalDoesNotEndAWait)
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the blocked call returns EINTR
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::promise<void> answer;
        OneShotServer::Options options;
        options.certs = tls ? &certs_ : nullptr;
        options.beforeAnswer = [future = answer.get_future().share()] { future.wait(); };
        OneShotServer server("HTTP/1.0 200 Ok\r\nX-A: after the wait\r\n\r\n", options);
        ASSERT_GT(server.Port(), 0);
        std::future<void> requested = server.Requested();

        std::atomic<pid_t> tid{0};
        Response response;
        std::thread client([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            response = Get(server.Port(), "/", tls ? HTTP_FLAG_TLS : 0, "localhost");
        });
        requested.wait();
        bool polling = WaitUntilBlockedIn(tid, {SYS_poll, SYS_ppoll});
        pthread_kill(client.native_handle(), SIGUSR1);
        bool pollingAgain = polling && WaitUntilBlockedIn(tid, {SYS_poll, SYS_ppoll});
        answer.set_value();
        client.join();

        EXPECT_TRUE(polling) << "the client never waited in poll for the answer";
        EXPECT_TRUE(pollingAgain) << "after the cut-short wait the client did not wait again";
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headerA, "after the wait");
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

// Deadlines against servers that stall, on real sockets: each step fails in time with
// ETIMEDOUT, and the client's descriptor comes back (its tracked blocks too, as the leak
// check of every test asserts).

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The deadline the stalling servers meet, in milliseconds: long enough that a working step
// on a loaded machine finishes well within it.
constexpr uint64_t kDeadline = 600;

// Makes new requests start with a short deadline for the guard's lifetime, for stalls that
// HttpRequest itself meets (connecting, the handshake), before a caller could set one.
struct ShortDefaultDeadline {
    explicit ShortDefaultDeadline(uint64_t millis = kDeadline)
    {
        fendralix::internal::HttpClientTimeoutDefaultSet(millis);
    }
    ~ShortDefaultDeadline() { fendralix::internal::HttpClientTimeoutDefaultSet(0); }
};

// A listener whose backlog is full: a connect to it is never answered.
struct UnansweredPort {
    UnansweredPort() : listener(0, 0), filler(ConnectTo(listener.Port())) {}
    ~UnansweredPort()
    {
        if (filler >= 0) {
            close(filler);
        }
    }
    Listener listener;
    int filler;
};

// Where the request meets the stall, and so which call must fail.
enum class Step {
    kRequest,  // HttpRequest: connecting or the TLS handshake
    kHead,     // HttpRequestSend: the status line or the header block
    kBody,     // a read of the body after a 200
    kUpload,   // writing a request body the server never reads
};

TEST_F(HttpClientTls, EveryWaitEndsAtItsDeadline)
{
    struct Case {
        const char *name;
        bool tls;
        Step step;
        std::string response;  // what the server says before it stalls
        bool serverTls;        // the server completes a TLS handshake first
        bool serverHello;      // the server answers the ClientHello with its ServerHello alone
        bool readsRequest;
    } cases[] = {
        {"a connect nobody answers", false, Step::kRequest, "", false, false, false},
        {"a server that never reads the ClientHello", true, Step::kRequest, "", false, false,
         false},
        {"a ServerHello and then nothing", true, Step::kRequest, "", false, true, false},
        {"accepted and silent", false, Step::kHead, "", false, false, true},
        {"silent after the handshake", true, Step::kHead, "", true, false, true},
        {"half a status line", false, Step::kHead, "HTTP/1.1 20", false, false, true},
        {"half a head", false, Step::kHead, "HTTP/1.1 200 OK\r\nContent-Le", false, false, true},
        {"half a head over TLS", true, Step::kHead, "HTTP/1.1 200 OK\r\nX-A: 1\r\n", true, false,
         true},
        {"stops mid-body", false, Step::kBody, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf",
         false, false, true},
        {"stops mid-body over TLS", true, Step::kBody,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", true, false, true},
        {"never reads the upload", false, Step::kUpload, "", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        size_t descriptors = OpenDescriptors();
        double seconds = 0;
        {
            UnansweredPort unanswered;
            ASSERT_GE(unanswered.filler, 0);
            bool connects = c.step != Step::kRequest || c.tls;
            OneShotServer::Options options;
            options.certs = c.serverTls ? &certs_ : nullptr;
            options.readsRequest = c.readsRequest;
            options.holds = true;
            if (c.serverHello) {
                options.onAccept = [this](int fd) {
                    EXPECT_TRUE(fendralix::test::AnswerWithServerHelloOnly(fd, certs_.CertFile(),
                                                                           certs_.KeyFile()));
                };
            }
            std::optional<OneShotServer> server;
            if (connects) {
                server.emplace(c.response, options);
                ASSERT_GT(server->Port(), 0);
            }
            int port = connects ? server->Port() : unanswered.listener.Port();
            ShortDefaultDeadline shortened;
            Clock::time_point start = Clock::now();
            errno = 0;
            HttpRequestMethod method = c.step == Step::kUpload ? HTTP_POST : HTTP_GET;
            HttpClientContext *context = HttpRequest(method, c.tls ? HTTP_FLAG_TLS : 0,
                                                     static_cast<uint16_t>(port), "localhost", "/");
            seconds = SecondsSince(start);
            // The deadline that ends the wait: the default for HttpRequest's own steps, the
            // caller's own for the head and the upload, the bound per wait for the body.
            uint64_t deadline = kDeadline;
            if (c.step == Step::kRequest) {
                EXPECT_EQ(context, nullptr);
                EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
                EXPECT_NE(log_.Lines().find(c.tls ? "TlsClientInit(): Handshake timed out." : ""),
                          std::string::npos)
                    << log_.Lines();
            } else {
                ASSERT_NE(context, nullptr) << log_.Lines();
                if (c.step != Step::kBody) {
                    deadline = 2 * kDeadline;
                    HttpClientTimeoutSet(context, deadline);
                }
                HttpClientReadTimeoutSet(context, kDeadline);
                Stream *stream = HttpClientStream(context);
                if (c.step == Step::kUpload) {
                    HttpRequestHeader(context, "Content-Length", "67108864");
                }
                HttpRequestSendHeaders(context);
                if (c.step == Step::kUpload) {
                    std::string chunk(65536, 'u');
                    bool failed = false;
                    for (int i = 0; i < 1024 && !failed; i++) {
                        failed = StreamPuts(stream, chunk.c_str()) != 0 || StreamFlush(stream) != 0;
                    }
                    EXPECT_TRUE(failed) << "the whole upload went out";
                    EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
                    seconds = SecondsSince(start);
                }
                errno = 0;
                int status = HttpRequestSend(context);
                if (c.step == Step::kBody) {
                    EXPECT_EQ(status, 200);
                    EXPECT_EQ(Header(context, "content-length"), "9");
                    start = Clock::now();
                    errno = 0;
                    EXPECT_EQ(Body(context), "half");
                    EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
                    EXPECT_TRUE(StreamError(stream));
                    seconds = SecondsSince(start);
                } else {
                    EXPECT_EQ(status, 0);
                    EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
                    EXPECT_EQ(HttpResponseHeaders(context), nullptr);
                    if (c.step == Step::kHead) {
                        seconds = SecondsSince(start);
                    }
                }
                Clock::time_point freeing = Clock::now();
                HttpClientContextFree(context);
                // TlsClose would wait a second for the server's close notify.
                EXPECT_LT(SecondsSince(freeing), 0.9) << "the free waited for the stalled server";
            }
            EXPECT_GE(seconds, deadline / 1000.0 - 0.01);
            EXPECT_LT(seconds, deadline / 1000.0 + 10) << "a generous bound above the deadline";
            printf("[   INFO   ] %s: failed after %.3f s\n", c.name, seconds);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

// Freeing a request whose server still holds the connection open waits for nothing: over TLS
// the client sends its close notify and does not wait for the server's.
TEST_F(HttpClientTls, FreeWaitsForNoAnswer)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        OneShotServer::Options options;
        options.certs = tls ? &certs_ : nullptr;
        options.holds = true;
        OneShotServer server("HTTP/1.0 200 Ok\r\nContent-Length: 100\r\n\r\nsome", options);
        ASSERT_GT(server.Port(), 0);
        HttpClientContext *context = HttpRequest(HTTP_GET, tls ? HTTP_FLAG_TLS : 0,
                                                 static_cast<uint16_t>(server.Port()),
                                                 "localhost", "/");
        ASSERT_NE(context, nullptr) << log_.Lines();
        HttpRequestSendHeaders(context);
        EXPECT_EQ(HttpRequestSend(context), 200);
        Clock::time_point start = Clock::now();
        HttpClientContextFree(context);
        EXPECT_LT(SecondsSince(start), 0.9) << "TlsClose would wait a second";
    }
}

// Addresses of the test's own for every name the client looks up, for a name that resolves
// to several: 127.0.0.1 at each of resolvedPorts.
std::vector<int> resolvedPorts;
addrinfo resolvedInfo[4];
sockaddr_in resolvedAddresses[4];

int ResolveToPorts(const char *, const char *, const addrinfo *, addrinfo **addresses)
{
    size_t count = std::min(resolvedPorts.size(), std::size(resolvedInfo));
    for (size_t i = 0; i < count; i++) {
        resolvedAddresses[i] = {};
        resolvedAddresses[i].sin_family = AF_INET;
        resolvedAddresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        resolvedAddresses[i].sin_port = htons(static_cast<uint16_t>(resolvedPorts[i]));
        resolvedInfo[i] = {};
        resolvedInfo[i].ai_family = AF_INET;
        resolvedInfo[i].ai_socktype = SOCK_STREAM;
        resolvedInfo[i].ai_addrlen = sizeof(sockaddr_in);
        resolvedInfo[i].ai_addr = reinterpret_cast<sockaddr *>(&resolvedAddresses[i]);
        resolvedInfo[i].ai_next = i + 1 < count ? &resolvedInfo[i + 1] : nullptr;
    }
    *addresses = count ? resolvedInfo : nullptr;
    return count ? 0 : EAI_NONAME;
}

struct ResolvedToPorts {
    explicit ResolvedToPorts(std::vector<int> ports)
    {
        resolvedPorts = std::move(ports);
        fendralix::internal::HttpClientResolverSet(ResolveToPorts, [](addrinfo *) {});
    }
    ~ResolvedToPorts() { fendralix::internal::HttpClientResolverSet(nullptr, nullptr); }
};

// An address that never answers takes its share of the deadline and no more, so the next
// ones are still tried; when none answers the request fails at the deadline, not after one
// deadline per address.
TEST(HttpRequest, TriesEveryAddressWithinTheDeadline)
{
    UnansweredPort first;
    UnansweredPort second;
    ASSERT_GE(first.filler, 0);
    ASSERT_GE(second.filler, 0);
    OneShotServer server("HTTP/1.0 200 Ok\r\nX-A: third\r\n\r\n");
    ASSERT_GT(server.Port(), 0);
    {
        // A third of the deadline for the first address, half of what is then left for the
        // second, and the third has a third, plenty, for its whole exchange.
        ShortDefaultDeadline shortened(4 * kDeadline);
        ResolvedToPorts resolved({first.listener.Port(), second.listener.Port(), server.Port()});
        Clock::time_point start = Clock::now();
        Response response = Get(0, "/", 0, "several.test");
        double seconds = SecondsSince(start);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headerA, "third");
        EXPECT_GE(seconds, 2 * 4 * kDeadline / 3 / 1000.0 - 0.01);
    }
    ShortDefaultDeadline shortened;
    size_t descriptors = OpenDescriptors();
    ResolvedToPorts resolved({first.listener.Port(), second.listener.Port()});
    Clock::time_point start = Clock::now();
    errno = 0;
    EXPECT_EQ(HttpRequest(HTTP_GET, 0, 0, "several.test", "/"), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
    double seconds = SecondsSince(start);
    EXPECT_GE(seconds, kDeadline / 1000.0 - 0.01);
    EXPECT_LT(seconds, kDeadline / 1000.0 + 10);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
