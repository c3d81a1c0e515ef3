/*
 * Runs the HTTP server for real: the tests start it on a port the system picks, talk to it over
 * sockets, TLS streams or curl, and check the bytes that come back, the time they took and what is
 * left open. TestServer ties a handler to the life of a server, and Exchange is the usual client.
 * The server closes a connection after its answer, so reading to the end of the stream is how a
 * test waits for the reply. Handlers run on the server's threads, so what they write for a test is
 * atomic or under a mutex.
 */
#include <Fendralix/HashMap.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>
#include <gtest/gtest.h>

#include "internal/HttpServerTesting.hpp"
#include "internal/TlsTesting.hpp"
#include "support/Chaos.hpp"
#include "support/HttpReference.hpp"
#include "support/LogCapture.hpp"
#include "support/Network.hpp"
#include "support/Process.hpp"
#include "support/TestCerts.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::ConnectTo;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FindProgram;
using fendralix::test::LogCapture;
using fendralix::test::OpenDescriptors;
using fendralix::test::ProgramRun;
using fendralix::test::RunProgram;
using fendralix::test::TestCerts;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot stretch or shorten a
// measured deadline.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The threads of this process. A thread is started and joined first, since ThreadSanitizer
// adds a helper thread of its own at the first thread a process starts: counted every time,
// it cancels out.
size_t Threads()
{
    std::thread([] {}).join();
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir)) {
            // The directory has one entry for each thread, named by its number; the entries "."
            // and ".." are left out.
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// Waits, within a generous bound, until condition holds; whether it did.
bool Eventually(const std::function<bool()> &condition, int timeoutMillis = 30000)
{
    Clock::time_point start = Clock::now();
    // The condition is looked at before the clock, so it gets at least one try even with a timeout
    // of 0.
    while (!condition()) {
        if (SecondsSince(start) * 1000 > timeoutMillis) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// send may take just a part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error; without it SIGPIPE would end the test
// process. Several callers ignore the result because the reply shows what happened.
bool SendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What a client read until the server closed the connection.
struct Reply {
    // Kept on a timeout too, so a failed test can show what had arrived until then.
    std::string bytes;
    bool closed = false;  // the server ended the connection (end of stream or a reset)
};

// The limit holds for the whole read and not for one wait: left shrinks on every pass, so a server
// that sends a little now and then cannot keep the client here. When the time runs out or poll
// fails, closed stays false; an orderly end (recv gives 0) and a reset (recv gives -1) both set
// it.
Reply ReadUntilClosed(int fd, int timeoutMillis = 30000)
{
    Reply reply;
    Clock::time_point start = Clock::now();
    char buffer[4096];
    for (;;) {
        int left = timeoutMillis - static_cast<int>(SecondsSince(start) * 1000);
        pollfd entry = {fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) != 1) {
            return reply;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        reply.bytes.append(buffer, static_cast<size_t>(n));
    }
}

// Sends request on a connection of its own, then with endInput the end of the stream, and
// reads the reply until the server closes.
Reply Exchange(int port, const std::string &request, bool endInput = false)
{
    int fd = ConnectTo(port);
    // The empty Reply has closed false, so a test that expects the server to close fails on it.
    if (fd < 0) {
        return {};
    }
    SendAll(fd, request);
    // Ends the sending side alone: the server sees the end of the request while its answer can
    // still be read.
    if (endInput) {
        shutdown(fd, SHUT_WR);
    }
    Reply reply = ReadUntilClosed(fd);
    close(fd);
    return reply;
}

// A handler of the test's own, for any number of requests on any worker.
using Body = std::function<void(HttpServerContext *)>;

// The server takes a plain function and one pointer; this adapter carries a std::function through
// that pointer. The Body must outlive the server's threads, and as several workers may call it at
// once, what it captures must stand concurrent use.
void CallBody(HttpServerContext *context, void *body) { (*static_cast<Body *>(body))(context); }

// Answers 200 with "hello" and its length.
void Hello(HttpServerContext *context)
{
    // The order counts: headers are set first, HttpSendHeaders writes the head, and the body
    // follows on the same stream.
    HttpResponseHeader(context, "Content-Length", "5");
    HttpSendHeaders(context);
    StreamPuts(HttpServerStream(context), "hello");
}

// The exact bytes that Hello produces. The lines of a response head end in a bare "\n", while
// requests need "\r\n".
constexpr const char *kHelloReply = "HTTP/1.0 200 Ok\nContent-Length: 5\n\nhello";

// The defaults give two workers and plain TCP, so a test names just what it changes. The paths are
// borrowed and have to last until HttpServerCreate has copied them.
struct Options {
    uint32_t threads = 2;
    uint32_t maxConnections = 64;
    uint32_t flags = 0;
    const char *cert = nullptr;
    const char *key = nullptr;
};

// A server on a port the system picked, started, and stopped, joined and freed at the end.
class TestServer {
public:
    // The zeroed configuration leaves the port 0, which asks the system for a free one. A failure
    // in creating or starting throws nothing but leaves started_ false, so a test asserts
    // Started() before it connects.
    explicit TestServer(Body body, Options options = {}) : body_(std::move(body))
    {
        HttpServerConfig config = {};
        config.threads = options.threads;
        config.maxConnections = options.maxConnections;
        config.flags = options.flags;
        config.tlsCert = options.cert;
        config.tlsKey = options.key;
        config.handler = CallBody;
        config.handlerArgs = &body_;
        server_ = HttpServerCreate(&config);
        started_ = server_ && HttpServerStart(server_);
    }
    // Stop tells the threads to end, Join waits for them and Free releases the rest. The members
    // are destroyed after this body, so no worker can still be calling body_ by then. All three
    // calls accept null, so a failed creation needs no check.
    ~TestServer()
    {
        HttpServerStop(server_);
        HttpServerJoin(server_);
        HttpServerFree(server_);
    }
    // A copy would stop and free the same server a second time, and the server's handlerArgs
    // points at body_ inside this very object.
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool Started() const { return started_; }
    HttpServer *get() const { return server_; }
    // Read from the server's own configuration, where the port the system picked has replaced the
    // 0.
    int Port() const { return server_ ? HttpServerConfigGet(server_)->port : 0; }

private:
    Body body_;
    HttpServer *server_ = nullptr;
    bool started_ = false;
};

// Shorter head and handshake deadlines for the guard's lifetime.
class ShortDeadlines {
public:
    // The setters take no server, so the guard is made before the server under test and, being
    // destroyed after it, outlasts it. A value of 0 stands for the usual deadline: an omitted
    // handshakeMillis passes it, and the destructor sets it for both.
    explicit ShortDeadlines(uint64_t headMillis, uint64_t handshakeMillis = 0)
    {
        fendralix::internal::HttpServerHeadTimeoutSet(headMillis);
        fendralix::internal::TlsHandshakeTimeoutSet(handshakeMillis);
    }
    ~ShortDeadlines()
    {
        fendralix::internal::HttpServerHeadTimeoutSet(0);
        fendralix::internal::TlsHandshakeTimeoutSet(0);
    }
    ShortDeadlines(const ShortDeadlines &) = delete;
    ShortDeadlines &operator=(const ShortDeadlines &) = delete;
};

// What handlers saw, written on the workers and read by the test.
class Seen {
public:
    void Record(HttpServerContext *context)
    {
        // Everything is copied into strings and maps of its own, because the test reads it after
        // the handler has returned. The copying is done before the lock is taken, so workers wait
        // for one another just during the push.
        Request request;
        request.method = HttpRequestMethodGet(context);
        request.path = HttpRequestPath(context);
        request.params = fendralix::test::Entries(HttpRequestParams(context));
        request.headers = fendralix::test::Entries(HttpRequestHeaders(context));
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
    }

    // The maps are optional to keep a null map apart from an empty one: the target "/x?" gives
    // empty params, and "/x?y" gives none.
    struct Request {
        HttpRequestMethod method = 0;
        std::string path;
        std::optional<std::map<std::string, std::string>> params;
        std::optional<std::map<std::string, std::string>> headers;
    };

    std::vector<Request> Requests()
    {
        // Returns a copy made under the lock, so the caller can walk it while workers still add to
        // the original.
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<Request> requests_;
};

std::string CurlPath() { return FindProgram("curl"); }

// -sS hides the progress display but keeps error messages, which the tests print from err;
// --max-time ends a transfer that hangs after 30 seconds, so the test fails and does not block.
ChildResult Curl(std::vector<std::string> arguments)
{
    ProgramRun run;
    run.argv = {CurlPath(), "-sS", "--max-time", "30"};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    return RunProgram(run);
}

// ---------------------------------------------------------------------------------------
// Requests

TEST(HttpServer, HandsTheParsedRequestToTheHandler)
{
    // Declared before the server and so destroyed after it, when no handler can record any more.
    Seen seen;
    TestServer server([&seen](HttpServerContext *context) { seen.Record(context); });
    ASSERT_TRUE(server.Started());
    EXPECT_NE(server.Port(), 0) << "port 0 reads back as the port the system picked";

    using Map = std::map<std::string, std::string>;
    struct Case {
        const char *request;
        HttpRequestMethod method;
        const char *path;
        std::optional<Map> params;
        Map headers;
    };
    // The query starts at the first "?", so "r=1?s" keeps the second one in its value. The path is
    // handed over undecoded ("/p%20q"), parameters are decoded (%41 becomes A) and header names
    // come in lower case. A query that does not parse, with a "=" missing or a bad escape, gives
    // no parameters, but the request is still served.
    const Case cases[] = {
        {"GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_GET, "/a/b",
         Map{{"x", "1"}, {"y", "A"}}, Map{{"host", "h"}}},
        {"GET /x? HTTP/1.0\r\n\r\n", HTTP_GET, "/x", Map{}, {}},
        {"GET /x?y HTTP/1.0\r\n\r\n", HTTP_GET, "/x", std::nullopt, {}},
        {"GET /x?a=%zz HTTP/1.0\r\n\r\n", HTTP_GET, "/x", std::nullopt, {}},
        {"DELETE /p%20q?r=1?s HTTP/1.0\r\n\r\n", HTTP_DELETE, "/p%20q", Map{{"r", "1?s"}}, {}},
        // Two spaces after the method make the empty target.
        {"PATCH  HTTP/1.1\r\n\r\n", HTTP_PATCH, "", std::nullopt, {}},
        {"OPTIONS * HTTP/1.1\r\nA: 1\r\nB:2\r\n\r\n", HTTP_OPTIONS, "*", std::nullopt,
         Map{{"a", "1"}, {"b", "2"}}},
        // The stream may end after the request line: the header block is then empty.
        {"HEAD / HTTP/1.0\r\n", HTTP_HEAD, "/", std::nullopt, {}},
    };
    for (const Case &c : cases) {
        Reply reply = Exchange(server.Port(), c.request, true);
        EXPECT_TRUE(reply.closed) << c.request;
        EXPECT_EQ(reply.bytes, "") << c.request << ": a handler that writes nothing";
    }
    std::vector<Seen::Request> requests = seen.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    // Record i belongs to case i: Exchange returns once the server has closed, which comes after
    // the handler has recorded, so the next request cannot overtake it.
    for (size_t i = 0; i < requests.size(); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(requests[i].method, c.method) << c.request;
        EXPECT_EQ(requests[i].path, c.path) << c.request;
        EXPECT_EQ(requests[i].params, c.params) << c.request;
        EXPECT_EQ(requests[i].headers, c.headers) << c.request;
    }
}

TEST(HttpServer, AnswersWhatItCannotHandOver)
{
    std::atomic<int> handled{0};
    TestServer server([&handled](HttpServerContext *) { handled++; });
    ASSERT_TRUE(server.Started());

    // The server writes these refusals itself, without calling the handler. A stream that ends
    // before its first byte gets the 400 as well, unlike a connection that stays open and silent
    // until its deadline, which is closed without an answer.
    const std::string bad = "HTTP/1.0 400 Bad Request\nConnection: close\n";
    const std::string uriTooLong = "HTTP/1.0 414 URI Too Long\nConnection: close\n";
    const std::string headersTooLarge =
        "HTTP/1.0 431 Request Header Fields Too Large\nConnection: close\n";
    // A request line of exactly the limit, its "\r\n" included, is served.
    std::string longest = "GET /" + std::string(HTTP_REQUEST_LINE_MAX - 16, 'a') + " HTTP/1.1\r\n";
    // "GET /" has 5 bytes and " HTTP/1.1\r\n" has 11, together the 16 taken off the limit. tooLong
    // takes off 15 and is one byte over.
    ASSERT_EQ(longest.size(), size_t{HTTP_REQUEST_LINE_MAX});
    std::string tooLong = "GET /" + std::string(HTTP_REQUEST_LINE_MAX - 15, 'a') + " HTTP/1.1\r\n";
    // The value alone has the length of the limit, so the name and the line ending push the line
    // beyond it.
    std::string longHeader = "X: " + std::string(HTTP_HEADER_LINE_MAX, 'v') + "\r\n";
    std::string manyHeaders;
    // Lines of a little over 1000 bytes are added until their sum passes the limit of the block,
    // so the total is what is tested and not one huge line.
    for (int i = 0; manyHeaders.size() <= HTTP_HEADER_BLOCK_MAX; i++) {
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    }

    struct Case {
        const char *name;
        std::string request;
        std::string reply;
    };
    // The row with the zero byte gives its length, 21, because a string built from the bare
    // literal would end at the zero.
    const Case cases[] = {
        {"bare line feed", "GET /a/b HTTP/1.1\nHost: h\n\n", bad},
        {"method in lower case", "get / HTTP/1.1\r\n\r\n", bad},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", bad},
        {"other version", "GET / HTTP/2.0\r\n\r\n", bad},
        {"no version", "GET /\r\n\r\n", bad},
        {"no space", "GET\r\n\r\n", bad},
        {"third space", "GET / HTTP/1.1 \r\n\r\n", bad},
        {"two spaces before the target", "GET  / HTTP/1.1\r\n\r\n", bad},
        {"shorter than its version", "GET / \r\n", bad},
        {"line ending alone after the version's place", "GET / H\n", bad},
        {"other byte before the line feed", "GET / HTTP/1.1x\n\r\n", bad},
        {"zero byte", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), bad},
        {"end before a line ending", "GET / HTTP/1.1", bad},
        {"nothing at all", "", bad},
        {"request line beyond the limit", tooLong, uriTooLong},
        {"request line far beyond the limit", "GET /" + std::string(1 << 20, 'a'), uriTooLong},
        {"header line beyond the limit", "GET / HTTP/1.1\r\n" + longHeader + "\r\n",
         headersTooLarge},
        {"header block beyond the limit", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n",
         headersTooLarge},
    };
    for (const Case &c : cases) {
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, c.request);
        shutdown(fd, SHUT_WR);  // "nothing at all" and a cut request end here
        Reply reply = ReadUntilClosed(fd);
        close(fd);
        EXPECT_EQ(reply.bytes, c.reply) << c.name;
        EXPECT_TRUE(reply.closed) << c.name;
    }
    EXPECT_EQ(handled.load(), 0);
    // The counter was still 0 after all the refusals, so the 1 read next can come from this
    // request alone and shows that the limit itself is allowed.
    EXPECT_TRUE(Exchange(server.Port(), longest + "\r\n").closed);
    EXPECT_EQ(handled.load(), 1) << "a request line of exactly the limit";
}

TEST(HttpServer, WritesTheResponseHeadAsTheHandlerSetsIt)
{
    struct Case {
        const char *name;
        Body body;
        const char *reply;
    };
    // A code without a known phrase is written as "Unknown", and a handler that sets no status
    // answers 200.
    const Case cases[] = {
        {"404 with a content type",
         [](HttpServerContext *context) {
             HttpResponseStatus(context, 404);
             EXPECT_EQ(HttpResponseStatusGet(context), 404u);
             HttpResponseHeader(context, "Content-Type", "text/plain");
             HttpSendHeaders(context);
         },
         "HTTP/1.0 404 Not Found\nContent-Type: text/plain\n\n"},
        {"status without a phrase",
         [](HttpServerContext *context) {
             HttpResponseStatus(context, 299);
             HttpSendHeaders(context);
         },
         "HTTP/1.0 299 Unknown\n\n"},
        {"default status, then a body",
         [](HttpServerContext *context) {
             EXPECT_EQ(HttpResponseStatusGet(context), 200u);
             HttpSendHeaders(context);
             StreamPuts(HttpServerStream(context), "body");
         },
         "HTTP/1.0 200 Ok\n\nbody"},
        {"a later value replaces an earlier one",
         [](HttpServerContext *context) {
             // The call gives back the value it replaced, or null for a new name. Here that value
             // is a literal, so there is nothing to free. A null name or value adds no line and
             // gives null too.
             EXPECT_EQ(HttpResponseHeader(context, "X", "1"), nullptr);
             char *earlier = HttpResponseHeader(context, "X", "2");
             EXPECT_STREQ(earlier, "1");
             EXPECT_EQ(HttpResponseHeader(context, "Y", nullptr), nullptr);
             EXPECT_EQ(HttpResponseHeader(context, nullptr, "v"), nullptr);
             HttpSendHeaders(context);
         },
         "HTTP/1.0 200 Ok\nX: 2\n\n"},
        {"no header adds a line of its own",
         [](HttpServerContext *context) {
             // A line break in a name or value would make the rest read as another header, so such
             // a header is dropped whole. Names that are empty or hold a colon or a space are
             // dropped as well. Within a value a colon and a tab are allowed, so "Ok" is the one
             // line that remains.
             HttpResponseHeader(context, "Location", "/a\r\nSet-Cookie: stolen=1");
             HttpResponseHeader(context, "Refresh", "0\nX: y");
             HttpResponseHeader(context, "X-Bad\r\nSet-Cookie", "1");
             HttpResponseHeader(context, "Colon:", "1");
             HttpResponseHeader(context, "", "1");
             HttpResponseHeader(context, "Space d", "1");
             HttpResponseHeader(context, "Ok", "a: b\tc");
             HttpSendHeaders(context);
         },
         "HTTP/1.0 200 Ok\nOk: a: b\tc\n\n"},
    };
    for (const Case &c : cases) {
        TestServer server(c.body, {.threads = 1});
        ASSERT_TRUE(server.Started());
        Reply reply = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.bytes, c.reply) << c.name;
        EXPECT_TRUE(reply.closed) << c.name;
    }
}

TEST(HttpServer, ReleasesTrackedHeaderValuesAndLeavesOthersAlone)
{
    // Whatever the server released wrongly shows up in the hook; a leak in the test's check.
    static std::atomic<int> badPointers{0};
    // The hook is set before the server exists and removed after the inner scope has destroyed it,
    // so it also sees what the server releases at its end. The lambda captures nothing, which is
    // why the counter is static.
    MemoryHook(
        [](MemoryAction action, MemoryInfo *, void *) {
            if (action == MEMORY_BAD_POINTER) {
                badPointers++;
            }
        },
        nullptr);
    std::string outside = "kept";
    {
        TestServer server([&outside](HttpServerContext *context) {
            // A block from StrDuplicate passes to the server, which releases it after the answer.
            // Literals and the buffer of a std::string are not such blocks and must be left alone.
            HttpResponseHeader(context, "Tracked", StrDuplicate("given"));
            HttpResponseHeader(context, "Twice", StrDuplicate("replaced"));
            char *earlier = HttpResponseHeader(context, "Twice", StrDuplicate("given too"));
            FX_FREE(earlier);  // the earlier value is the caller's again
            HttpResponseHeader(context, "Constant", "constant");
            HttpResponseHeader(context, "Outside", outside.c_str());
            // One block stored under two names must be released once; a second release would reach
            // the hook as a bad pointer.
            char *shared = StrDuplicate("one block, two names");
            HttpResponseHeader(context, "First", shared);
            HttpResponseHeader(context, "Second", shared);
            HttpSendHeaders(context);
        });
        ASSERT_TRUE(server.Started());
        Reply reply = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
        // Searched for one at a time, so the test does not depend on the order in which the server
        // writes the headers.
        for (const char *line : {"Tracked: given\n", "Twice: given too\n", "Constant: constant\n",
                                 "Outside: kept\n", "First: one block, two names\n",
                                 "Second: one block, two names\n"}) {
            EXPECT_NE(reply.bytes.find(line), std::string::npos) << line << reply.bytes;
        }
    }
    MemoryHook(nullptr, nullptr);
    EXPECT_EQ(badPointers.load(), 0);
    EXPECT_EQ(outside, "kept");
    // The leak listener checks that every block given to the server went.
}

TEST(HttpServer, ServesCurlOverPlainTcpAndTls)
{
    if (CurlPath().empty()) {
        GTEST_SKIP() << "curl is not installed";
    }
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    Body echo = [](HttpServerContext *context) {
        HashMap *headers = HttpRequestHeaders(context);
        const char *length = static_cast<const char *>(HashMapGet(headers, "content-length"));
        std::string body;
        // Reads as many bytes as Content-Length announces and no more: the client keeps the
        // connection open while it waits for the answer, so one further read would block. Without
        // the header the body counts as empty.
        for (int i = 0, n = length ? atoi(length) : 0; i < n; i++) {
            int c = StreamGetc(HttpServerStream(context));
            if (c < 0) {
                break;
            }
            body += static_cast<char>(c);
        }
        const char *name = static_cast<const char *>(HashMapGet(HttpRequestParams(context), "name"));
        const char *test = static_cast<const char *>(HashMapGet(headers, "x-test"));
        std::string answer = std::string(HttpRequestMethodToString(HttpRequestMethodGet(context))) +
                             " " + HttpRequestPath(context) + " " + (name ? name : "-") + " " +
                             (test ? test : "-") + " " + body;
        HttpResponseHeader(context, "Content-Length", StrInt(static_cast<int64_t>(answer.size())));
        HttpResponseHeader(context, "Content-Type", "text/plain");
        HttpSendHeaders(context);
        StreamPuts(HttpServerStream(context), answer.c_str());
    };
    for (bool tls : {false, true}) {
        Options options;
        if (tls) {
            options.flags = HTTP_FLAG_TLS;
            options.cert = certs.CertFile().c_str();
            options.key = certs.KeyFile().c_str();
        }
        TestServer server(echo, options);
        ASSERT_TRUE(server.Started());
        // The host is given by name because curl checks it against the certificate over TLS.
        // %C3%BC is the letter ü in UTF-8 and has to come back as those two bytes.
        std::string url = std::string(tls ? "https" : "http") + "://localhost:" +
                          std::to_string(server.Port()) + "/a/b?name=J%C3%BCrgen";
        std::vector<std::string> arguments = {"-H", "X-Test: yes", url};
        if (tls) {
            arguments.insert(arguments.begin(), {"--cacert", certs.CaFile()});
        }
        ChildResult get = Curl(arguments);
        EXPECT_EQ(get.exitCode, 0) << get.err;
        // The space at the end separates the body, which is empty for a GET.
        EXPECT_EQ(get.out, "GET /a/b J\xC3\xBCrgen yes ") << (tls ? "TLS" : "plain");
        // Inserted before the last argument, so that the url stays at the end. With --data-binary
        // curl sends a POST and announces the 7 bytes in Content-Length.
        arguments.insert(arguments.end() - 1, {"--data-binary", "payload"});
        ChildResult post = Curl(arguments);
        EXPECT_EQ(post.exitCode, 0) << post.err;
        EXPECT_EQ(post.out, "POST /a/b J\xC3\xBCrgen yes payload") << (tls ? "TLS" : "plain");
        // Throws the body away and prints the status code in its place.
        arguments.insert(arguments.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
        ChildResult status = Curl(arguments);
        EXPECT_EQ(status.out, "200") << (tls ? "TLS" : "plain");
    }
}

TEST(HttpServer, SurvivesAClientThatLeavesBeforeTheAnswer)
{
    // Writing to a connection the client has reset must fail, not raise SIGPIPE.
    std::atomic<int> failedWrites{0};
    TestServer server([&failedWrites](HttpServerContext *context) {
        if (std::string(HttpRequestPath(context)) == "/hello") {
            Hello(context);
            return;
        }
        // Up to 256 chunks of 64 KiB, 16 MiB in all, so that the handler is still writing when the
        // client goes. The loop ends at the first stream error.
        std::string chunk(65536, 'x');
        Stream *stream = HttpServerStream(context);
        for (int i = 0; i < 256 && !StreamError(stream); i++) {
            StreamPuts(stream, chunk.c_str());
            StreamFlush(stream);
        }
        failedWrites += StreamError(stream) != 0;
    });
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big HTTP/1.1\r\n\r\n");
    char byte;
    ASSERT_EQ(recv(fd, &byte, 1, 0), 1);  // the handler is writing
    // Lingering switched on with a time of 0 makes close reset the connection at once, where a
    // plain close would end it in an orderly way.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    EXPECT_EQ(Exchange(server.Port(), "GET /hello HTTP/1.1\r\n\r\n").bytes, kHelloReply);
    EXPECT_EQ(failedWrites.load(), 1);
}

TEST(HttpServer, ServesManyClientsAtOnce)
{
    // As many slots as clients but just four workers, so requests have to wait for a worker. All
    // 16 * 40 = 640 replies must arrive whole.
    TestServer server(Hello, {.threads = 4, .maxConnections = 16});
    ASSERT_TRUE(server.Started());
    constexpr int kClients = 16;
    constexpr int kRequests = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&] {
            for (int j = 0; j < kRequests; j++) {
                good += Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").bytes == kHelloReply;
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(good.load(), kClients * kRequests);
}

// ---------------------------------------------------------------------------------------
// Slow, silent and stalling clients

TEST(HttpServer, SilentConnectionsHoldNoWorker)
{
    ShortDeadlines deadlines(400);
    TestServer server(Hello, {.threads = 1, .maxConnections = 64});
    ASSERT_TRUE(server.Started());
    // If a connection took a worker as soon as it was accepted, the first of these would hold the
    // single one until the deadline of 400 ms.
    std::vector<int> silent;
    for (int i = 0; i < 20; i++) {
        silent.push_back(ConnectTo(server.Port()));
        ASSERT_GE(silent.back(), 0);
    }
    // One worker, twenty silent connections: a request is still served at once.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").bytes, kHelloReply);
    EXPECT_LT(SecondsSince(start), 0.4) << "served before any silent connection expired";
    for (int fd : silent) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "") << "a silent connection is closed without an answer";
        close(fd);
    }
    // The clock started after the twenty connections were made, so the last close may come a
    // little less than 400 ms later; 0.3 leaves room for that and still rules out an early close.
    EXPECT_GE(SecondsSince(start), 0.3);
}

TEST(HttpServer, ClosesAHeadThatTricklesPastTheDeadline)
{
    // The deadline counts from the first bytes and bytes that keep coming do not extend it,
    // whether they come as one byte per read or, over TLS, as one byte at a time of a single
    // record. Meanwhile the server's one worker serves others.
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::TrustedCa trust(certs);
    ShortDeadlines deadlines(600);
    for (bool tls : {false, true}) {
        std::atomic<int> handled{0};
        Options options{.threads = 1};
        if (tls) {
            options.flags = HTTP_FLAG_TLS;
            options.cert = certs.CertFile().c_str();
            options.key = certs.KeyFile().c_str();
        }
        TestServer server(
            [&handled](HttpServerContext *context) {
                handled++;
                Hello(context);
            },
            options);
        ASSERT_TRUE(server.Started());
        int tcp = ConnectTo(server.Port());
        ASSERT_GE(tcp, 0);
        // Over TLS the client speaks through a relay of the test's, which passes the
        // handshake at once and then the request one byte every 20 ms.
        int pair[2] = {-1, -1};
        Stream *client = nullptr;
        // Matters to the relay alone: over TLS it starts false, so that the handshake passes at
        // full speed, and is switched on before the request is sent.
        std::atomic<bool> trickle{!tls};
        std::atomic<bool> done{false};
        std::thread relay;
        if (tls) {
            // The TLS client speaks into pair[0]; the relay copies between pair[1] and the
            // server's socket in both directions.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            relay = std::thread([&] {
                char buffer[4096];
                while (!done) {
                    // Waits 20 ms at most, so that the relay looks at done again even when no
                    // bytes move.
                    pollfd entries[2] = {{pair[1], POLLIN, 0}, {tcp, POLLIN, 0}};
                    if (poll(entries, 2, 20) < 0) {
                        return;
                    }
                    if (entries[1].revents) {
                        ssize_t n = recv(tcp, buffer, sizeof(buffer), 0);
                        if (n <= 0) {
                            return;  // the server closed
                        }
                        SendAll(pair[1], std::string(buffer, static_cast<size_t>(n)));
                    }
                    if (entries[0].revents) {
                        ssize_t n = recv(pair[1], buffer, trickle ? 1 : sizeof(buffer), 0);
                        if (n <= 0) {
                            return;
                        }
                        SendAll(tcp, std::string(buffer, static_cast<size_t>(n)));
                        if (trickle) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }
                    }
                }
            });
            client = TlsClientStream(pair[0], "localhost");
            ASSERT_NE(client, nullptr);
            // The handshake's last bytes pass at full speed too.
            EXPECT_TRUE(Eventually([&] {
                int pending = 0;
                // FIONREAD tells how many bytes the relay has yet to read at its end; none means
                // that it has picked up the client's last part of the handshake.
                return ioctl(pair[1], FIONREAD, &pending) == 0 && pending == 0;
            }));
            trickle = true;
        }
        Clock::time_point start = Clock::now();
        // 5 + 200 + 13 = 218 bytes, which at 20 ms each take more than 4 seconds. The deadline of
        // 600 ms therefore falls in the middle of the request.
        std::string request = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n";
        if (tls) {
            StreamPuts(client, request.c_str());
            StreamFlush(client);
            // curl opens a connection of its own and needs the one worker, while the relay is
            // still passing on the first request byte by byte.
            ChildResult served = Curl({"--cacert", certs.CaFile(),
                                       "https://localhost:" + std::to_string(server.Port()) + "/"});
            EXPECT_EQ(served.out, "hello") << served.err;
        } else {
            for (size_t i = 0; i < request.size(); i++) {
                pollfd entry = {tcp, POLLIN, 0};
                // This poll is also the pause between two bytes: it gives 0 after 20 quiet
                // milliseconds, and 1 as soon as the server closes, since the end of a stream
                // counts as readable.
                if (poll(&entry, 1, 20) != 0 || !SendAll(tcp, request.substr(i, 1))) {
                    break;  // the server closed the connection
                }
                // Six bytes in, after some 120 ms of the 600, the trickling head is still open,
                // and another client must be served in the meantime.
                if (i == 5) {
                    EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").bytes, kHelloReply);
                }
            }
        }
        Reply reply;
        if (tls) {
            // The relay returns when the server closes its connection, so joining it is the wait
            // for the close. What the server sent before went on to the TLS client, which is why
            // reply.bytes stays empty here.
            relay.join();
            reply.closed = true;
        } else {
            reply = ReadUntilClosed(tcp);
        }
        double seconds = SecondsSince(start);
        done = true;
        EXPECT_TRUE(reply.closed) << (tls ? "TLS" : "plain");
        EXPECT_EQ(reply.bytes, "") << (tls ? "TLS" : "plain");
        EXPECT_GE(seconds, 0.5) << (tls ? "TLS" : "plain");
        EXPECT_LT(seconds, 3.5) << (tls ? "TLS" : "plain") << ": 200 bytes at 20 ms would take 4 s";
        // The one call belongs to the other client; the unfinished request must not reach the
        // handler.
        EXPECT_EQ(handled.load(), 1);
        if (client) {
            StreamClose(client);  // closes pair[0]
        }
        if (pair[1] >= 0) {
            close(pair[1]);
        }
        close(tcp);
    }
}

TEST(HttpServer, TheHeadDeadlineRunsFromTheFirstBytes)
{
    // Silent for two thirds of the deadline, then the head in pieces over two thirds more:
    // served, since the head took less than the deadline from its first byte.
    ShortDeadlines deadlines(900);
    TestServer server(Hello, {.threads = 1});
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The pieces go out at about 600, 900 and 1200 ms. Counted from the connection, the deadline
    // of 900 ms would pass before the last piece; counted from the first piece it ends at 1500 ms,
    // with 300 ms to spare.
    for (const char *piece : {"GET / HT", "TP/1.1\r\nHost:", " h\r\n\r\n"}) {
        SendAll(fd, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Reply reply = ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(reply.bytes, kHelloReply);
}

// The first record a TLS client sends, its ClientHello, caught on a socket pair.
std::string CaptureClientHello()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return "";
    }
    // On a thread of its own, because TlsClientStream waits for an answer to its hello, and none
    // comes until the other end is closed below.
    std::thread client([&pair] {
        if (Stream *stream = TlsClientStream(pair[0], "localhost")) {
            StreamClose(stream);
        } else {
            close(pair[0]);
        }
    });
    std::string hello;
    char buffer[4096];
    // A TLS record starts with 5 bytes, the last two of which give the length of the rest, high
    // byte first. Those 5 are read alone, then want grows: the bytes 2 and 0 mean 512 more, so 517
    // in all.
    size_t want = 5;
    while (hello.size() < want) {
        ssize_t n = recv(pair[1], buffer, std::min(sizeof(buffer), want - hello.size()), 0);
        if (n <= 0) {
            break;
        }
        hello.append(buffer, static_cast<size_t>(n));
        if (want == 5 && hello.size() == 5) {
            // Cast to unsigned first: where char is signed, a byte of 0x80 or more would count as
            // negative and spoil the length.
            want += static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]);
        }
    }
    close(pair[1]);  // the client's handshake fails
    client.join();
    return hello;
}

TEST(HttpServer, AStalledHandshakeCostsNoWorkerOrOnlyItsOwn)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    std::string hello = CaptureClientHello();
    ASSERT_GT(hello.size(), 5u);
    // The head gets 1500 ms and the handshake 500 ms, far enough apart that the time a connection
    // lasted tells which deadline closed it.
    ShortDeadlines deadlines(1500, 500);
    auto server = std::make_unique<TestServer>(Hello, Options{.threads = 1,
                                                              .flags = HTTP_FLAG_TLS,
                                                              .cert = certs.CertFile().c_str(),
                                                              .key = certs.KeyFile().c_str()});
    ASSERT_TRUE(server->Started());
    // A record begun and never finished stays with the listener: the one worker serves
    // meanwhile, and the head deadline closes the stalled connection.
    int partial = ConnectTo(server->Port());
    ASSERT_GE(partial, 0);
    SendAll(partial, hello.substr(0, hello.size() / 2));
    Clock::time_point start = Clock::now();
    ChildResult served = Curl({"--cacert", certs.CaFile(),
                               "https://localhost:" + std::to_string(server->Port()) + "/"});
    EXPECT_EQ(served.out, "hello") << served.err;
    pollfd entry = {partial, POLLIN, 0};
    // Without waiting, 0 means that there is neither data nor an end of stream: the stalled
    // connection is still open after curl got its answer.
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "served while the other handshake stalls";
    Reply reply = ReadUntilClosed(partial);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    // The clock started after the half hello was sent, so the bound lies below 1.5 s, yet well
    // above the handshake's 0.5 s.
    EXPECT_GE(SecondsSince(start), 1.0);
    close(partial);
    // A whole ClientHello goes to the worker, whose handshake then waits for the rest of the
    // client's part up to its own deadline.
    int stalled = ConnectTo(server->Port());
    ASSERT_GE(stalled, 0);
    SendAll(stalled, hello);
    start = Clock::now();
    reply = ReadUntilClosed(stalled);
    EXPECT_TRUE(reply.closed);
    EXPECT_NE(reply.bytes, "") << "the server's part of the handshake";
    // The client is waiting for TLS records, so the server must not send an HTTP error in clear
    // text.
    EXPECT_EQ(reply.bytes.find("HTTP"), std::string::npos);
    EXPECT_GE(SecondsSince(start), 0.4);
    EXPECT_LT(SecondsSince(start), 1.4) << "the handshake's deadline, not the head's";
    close(stalled);
    server.reset();  // the workers' log lines are complete once they are joined
    EXPECT_NE(log.Lines().find("TlsInitServer(): Handshake timed out after 500 ms."),
              std::string::npos)
        << log.Lines();
}

TEST(HttpServer, ClosesEveryConnectionOfAnUnreadableCertificateUnanswered)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    std::string missing = certs.Dir().Path() + "/missing.pem";
    std::atomic<int> handled{0};
    auto server = std::make_unique<TestServer>(
        [&handled](HttpServerContext *) { handled++; },
        Options{.flags = HTTP_FLAG_TLS, .cert = missing.c_str(), .key = certs.KeyFile().c_str()});
    // Creating and starting succeed without the certificate file; the failure shows at each
    // connection, when its handshake needs the file.
    ASSERT_TRUE(server->Started());
    for (int i = 0; i < 3; i++) {
        Reply reply = Exchange(server->Port(), "GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "") << "no HTTP answer";
    }
    if (!CurlPath().empty()) {
        ChildResult curl = Curl({"--cacert", certs.CaFile(),
                                 "https://localhost:" + std::to_string(server->Port()) + "/"});
        EXPECT_NE(curl.exitCode, 0);
        EXPECT_EQ(curl.out, "");
    }
    server.reset();
    EXPECT_EQ(handled.load(), 0);
    EXPECT_NE(log.Lines().find("TlsInitServer(): Unable to set certificate file: " + missing),
              std::string::npos)
        << log.Lines();
}

// ---------------------------------------------------------------------------------------
// Connection limits, stop and restart

TEST(HttpServer, HoldsAtMostMaxConnections)
{
    ShortDeadlines deadlines(600);
    // One worker and two slots: two silent connections take both, so a request waits in the
    // backlog until the first of them is dropped at its deadline.
    TestServer server(Hello, {.threads = 1, .maxConnections = 2});
    ASSERT_TRUE(server.Started());
    // Taken with the server running, so its own descriptors are part of the base and the rest is
    // due to connections.
    size_t base = OpenDescriptors();
    int first = ConnectTo(server.Port());
    int second = ConnectTo(server.Port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    Clock::time_point start = Clock::now();
    // The kernel completes the connection in the listen backlog, so the client connects and sends
    // at once and then waits for its answer until a slot is free.
    Reply reply = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.bytes, kHelloReply);
    EXPECT_GE(SecondsSince(start), 0.5) << "served only once a slot came free";
    EXPECT_TRUE(ReadUntilClosed(first).closed);
    EXPECT_TRUE(ReadUntilClosed(second).closed);
    close(first);
    close(second);
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == base; }))
        << "both silent connections went, on either side";
}

TEST(HttpServer, WithoutWorkersHoldsConnectionsAndClosesThemAtStop)
{
    std::atomic<int> handled{0};
    size_t descriptors = OpenDescriptors();
    // With no workers even a complete request has nobody to serve it, so connections are held up
    // to the limit of three and no handler runs.
    auto server = std::make_unique<TestServer>([&handled](HttpServerContext *) { handled++; },
                                               Options{.threads = 0, .maxConnections = 3});
    ASSERT_TRUE(server->Started());
    size_t withServer = OpenDescriptors();
    std::vector<int> clients;
    for (int i = 0; i < 6; i++) {
        clients.push_back(ConnectTo(server->Port()));
        ASSERT_GE(clients.back(), 0);
        SendAll(clients.back(), "GET / HTTP/1.1\r\n\r\n");
    }
    // Six clients' ends, and the server's ends of the three it holds; the rest wait in the
    // backlog.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == withServer + 6 + 3; }))
        << OpenDescriptors() - withServer;
    HttpServerStop(server->get());
    HttpServerJoin(server->get());
    // Stopping and joining leave the listening socket open, so the count drops by the three held
    // connections and not down to that of a process without the server.
    EXPECT_EQ(OpenDescriptors(), withServer + 6) << "every held connection closed at stop";
    // Freeing the server closes the listening socket, and with it the three connections still in
    // the backlog. After this all six clients see the end.
    server.reset();
    for (int fd : clients) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        close(fd);
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(HttpServer, StopEndsHeadReadsAtOnceAndLetsHandlersFinish)
{
    // At the real deadline: a stop does not wait for a client that trickles or keeps
    // silent, but does wait for a running handler.
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    TestServer server(
        [&](HttpServerContext *context) {
            // Tells the test that the worker is busy, then holds it until release is set, so that
            // the stop surely comes while a handler runs.
            inHandler = true;
            while (!release) {
                std::this_thread::yield();
            }
            Hello(context);
            finished++;
        },
        {.threads = 3});
    ASSERT_TRUE(server.Started());
    int busy = ConnectTo(server.Port());
    SendAll(busy, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
    // Counts both ends of the busy connection already, so the two further clients add 2 * 2 = 4
    // once the server has accepted them.
    size_t descriptors = OpenDescriptors();
    int partial = ConnectTo(server.Port());
    SendAll(partial, "GET /half");
    int silent = ConnectTo(server.Port());
    // Both accepted (what still waits in the backlog at a stop waits for a restart).
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors + 4; }));
    Clock::time_point start = Clock::now();
    HttpServerStop(server.get());
    // Join cannot return while the handler is held, and it is this thread that releases the
    // handler, so the wait needs a thread of its own.
    std::thread joiner([&] { HttpServerJoin(server.get()); });
    for (int fd : {partial, silent}) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        close(fd);
    }
    EXPECT_LT(SecondsSince(start), 5.0) << "far less than the 30 s deadline";
    release = true;
    joiner.join();
    EXPECT_EQ(ReadUntilClosed(busy).bytes, kHelloReply) << "the handler finished its answer";
    EXPECT_EQ(finished.load(), 1);
    close(busy);
}

// Reads the body to its end under a deadline of millis and answers how many bytes came.
size_t CountBody(HttpServerContext *context, uint64_t millis)
{
    HttpRequestTimeout(context, millis);
    Stream *stream = HttpServerStream(context);
    size_t count = 0;
    // StreamGetc gives -1 for an error as well as for the end of the stream. With EAGAIN the pass
    // counts nothing, clears the error and tries again; another -1 ends the loop, which is how an
    // expired deadline leaves it.
    while (StreamGetc(stream) != -1 || (StreamError(stream) && errno == EAGAIN)) {
        count += !StreamError(stream);
        // If the flag stayed set after an EAGAIN, the bytes read later would not be counted.
        StreamClearError(stream);
    }
    HttpSendHeaders(context);
    StreamPrintf(stream, "read %zu", count);
    return count;
}

TEST(HttpServer, AHandlerBoundsTheReadsOfABodyThatNeverComes)
{
    // Plain and TLS: a body announced but never sent in full ends at the handler's deadline
    // (or at once for 0). The answer still reaches a plain client; a TLS connection whose
    // read was cut is broken, so its client sees the end of the stream.
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::TrustedCa trust(certs);
    for (bool tls : {false, true}) {
        for (uint64_t millis : {uint64_t{0}, uint64_t{300}}) {
            SCOPED_TRACE((tls ? "TLS, " : "plain, ") + std::to_string(millis) + " ms");
            Options options{.threads = 1};
            if (tls) {
                options.flags = HTTP_FLAG_TLS;
                options.cert = certs.CertFile().c_str();
                options.key = certs.KeyFile().c_str();
            }
            // No real count can be 99, since the body is announced as 10 bytes, so this value
            // means that the handler has not finished yet.
            std::atomic<size_t> read{99};
            TestServer server(
                [millis, &read](HttpServerContext *context) { read = CountBody(context, millis); },
                options);
            ASSERT_TRUE(server.Started());
            int fd = ConnectTo(server.Port());
            ASSERT_GE(fd, 0);
            // Ten bytes are announced and none or three are sent, while the client's sending side
            // stays open, so nothing but the deadline can end the handler's read.
            std::string request = "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
            Clock::time_point start = Clock::now();
            std::string answer;
            if (tls) {
                Stream *client = TlsClientStream(fd, "localhost");
                ASSERT_NE(client, nullptr);
                // The head goes alone, so that the 0 deadline cannot miss the body.
                StreamPuts(client, request.c_str());
                StreamFlush(client);
                if (millis) {
                    StreamPuts(client, "abc");
                    StreamFlush(client);
                }
                for (int c; (c = StreamGetc(client)) != -1;) {
                    answer += static_cast<char>(c);
                }
                StreamClose(client);
            } else {
                SendAll(fd, request + (millis ? "abc" : ""));
                answer = ReadUntilClosed(fd).bytes;
                close(fd);
            }
            EXPECT_LT(SecondsSince(start), 10.0) << "far less than forever";
            // A TLS client may see the end before the handler has returned.
            EXPECT_TRUE(Eventually([&] { return read.load() != 99; }));
            EXPECT_EQ(read.load(), millis ? 3u : 0u);
            EXPECT_EQ(answer, tls ? "" : std::string("HTTP/1.0 200 Ok\n\nread ") + (millis ? "3" : "0"));
        }
    }
}

TEST(HttpServer, StopEndsTheBodyReadsOfHandlers)
{
    std::atomic<bool> reading{false};
    TestServer server(
        [&](HttpServerContext *context) {
            // Set before the first read, so at the stop the handler may have read none, one or two
            // of the bytes. That is why the test compares the start of the answer alone: rfind
            // with position 0 finds the text just there.
            reading = true;
            CountBody(context, 600000);
        },
        {.threads = 2});
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    SendAll(fd, "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    ASSERT_TRUE(Eventually([&] { return reading.load(); }));
    Clock::time_point start = Clock::now();
    HttpServerStop(server.get());
    HttpServerJoin(server.get());
    EXPECT_LT(SecondsSince(start), 10.0) << "far less than the handler's 600 s";
    // Whatever the handler had read when the stop came, it still answered.
    EXPECT_EQ(ReadUntilClosed(fd).bytes.rfind("HTTP/1.0 200 Ok\n\nread ", 0), 0u);
    close(fd);

    // A deadline asked for while the server stops ends the reads at once.
    std::atomic<bool> asked{false};
    std::atomic<bool> entered{false};
    TestServer late(
        [&](HttpServerContext *context) {
            // The other order from above: the handler has started but has not set a deadline when
            // the stop comes.
            entered = true;
            while (!asked) {
                std::this_thread::yield();
            }
            CountBody(context, 600000);
        },
        {.threads = 1});
    ASSERT_TRUE(late.Started());
    fd = ConnectTo(late.Port());
    SendAll(fd, "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    HttpServerStop(late.get());
    std::thread joiner([&] { HttpServerJoin(late.get()); });
    // Set after HttpServerStop has returned, so HttpRequestTimeout is certain to be called on a
    // stopping server. The 600 s must not count, and as no body was sent the answer is "read 0".
    asked = true;
    joiner.join();
    EXPECT_EQ(ReadUntilClosed(fd).bytes, "HTTP/1.0 200 Ok\n\nread 0");
    close(fd);
}

TEST(HttpServer, StartsOnceRestartsAfterJoinAndGivesBackItsThreads)
{
    size_t threads = Threads();
    TestServer server(Hello, {.threads = 3});
    ASSERT_TRUE(server.Started());
    size_t running = Threads();
    EXPECT_EQ(running, threads + 4) << "three workers and the listener";
    EXPECT_EQ(HttpServerStart(server.get()), 1) << "already running";
    EXPECT_EQ(Threads(), running) << "started nothing more";
    // Each round uses the running server, ends it and starts it again, so the next round shows
    // that the restart really serves. The threads are counted right after Join, which must have
    // waited for their end. The last start is undone by the destructor.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").bytes, kHelloReply) << round;
        HttpServerStop(server.get());
        HttpServerJoin(server.get());
        EXPECT_EQ(Threads(), threads) << round;
        HttpServerJoin(server.get());  // a second join returns at once
        ASSERT_EQ(HttpServerStart(server.get()), 1) << round;
        EXPECT_EQ(Threads(), running) << round;
    }
}

TEST(HttpServer, RefusesBadConfigurations)
{
    // Acceptable as it stands; the copies below each break one field, so a refusal can be put down
    // to that field.
    HttpServerConfig config = {};
    config.threads = 1;
    config.maxConnections = 4;
    config.handler = CallBody;

    // A successful call may leave an old errno in place, so it is cleared first to show that this
    // very call set it.
    errno = 0;
    EXPECT_EQ(HttpServerCreate(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    HttpServerConfig noHandler = config;
    noHandler.handler = nullptr;
    errno = 0;
    EXPECT_EQ(HttpServerCreate(&noHandler), nullptr);
    EXPECT_EQ(errno, EINVAL);
    HttpServerConfig noConnections = config;
    noConnections.maxConnections = 0;
    errno = 0;
    EXPECT_EQ(HttpServerCreate(&noConnections), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // A port in use by a socket that does not share it.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // The socket was bound with port 0, and this tells which port the system gave it. It is
    // already listening, so the server cannot have that port.
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size), 0);
    HttpServerConfig inUse = config;
    // A socket address holds the port in network byte order, the configuration in that of the
    // host.
    inUse.port = ntohs(address.sin_port);
    size_t descriptors = OpenDescriptors();
    errno = 0;
    EXPECT_EQ(HttpServerCreate(&inUse), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "nothing left open";
    close(taken);

    // Each of these must bear a null server or context: the getters give null or 0, starting gives
    // 0 with EBADF, and calls without a result just return.
    EXPECT_EQ(HttpServerStart(nullptr), 0);
    EXPECT_EQ(errno, EBADF);
    HttpServerStop(nullptr);
    HttpServerJoin(nullptr);
    HttpServerFree(nullptr);
    EXPECT_EQ(HttpServerConfigGet(nullptr), nullptr);
    EXPECT_EQ(HttpRequestHeaders(nullptr), nullptr);
    EXPECT_EQ(HttpRequestMethodGet(nullptr), 0u);
    EXPECT_EQ(HttpRequestPath(nullptr), nullptr);
    EXPECT_EQ(HttpRequestParams(nullptr), nullptr);
    HttpResponseStatus(nullptr, 404);
    EXPECT_EQ(HttpResponseStatusGet(nullptr), 0u);
    EXPECT_EQ(HttpResponseHeader(nullptr, "a", "b"), nullptr);
    HttpSendHeaders(nullptr);
    EXPECT_EQ(HttpServerStream(nullptr), nullptr);
}

TEST(HttpServer, CopiesItsConfiguration)
{
    std::string cert = "cert.pem";
    std::string key = "key.pem";
    HttpServerConfig config = {};
    config.threads = 2;
    config.maxConnections = 8;
    // Creation does not need the files to be there, as the test with the missing certificate shows
    // too, so the names can be made up.
    config.flags = HTTP_FLAG_TLS;
    config.tlsCert = cert.c_str();
    config.tlsKey = key.c_str();
    config.handler = CallBody;
    // Passed on as a bare pointer: the copy has to hold the same address, and what it points to
    // stays with the caller.
    config.handlerArgs = &config;
    HttpServer *server = HttpServerCreate(&config);
    ASSERT_NE(server, nullptr);
    // Changed after creation, so the comparison below shows that the server kept text of its own
    // and not the caller's pointer.
    cert = "changed";
    const HttpServerConfig *copy = HttpServerConfigGet(server);
    EXPECT_NE(copy, &config);
    EXPECT_NE(copy->port, 0);
    EXPECT_EQ(copy->threads, 2u);
    EXPECT_EQ(copy->maxConnections, 8u);
    EXPECT_EQ(copy->flags, uint32_t{HTTP_FLAG_TLS});
    EXPECT_STREQ(copy->tlsCert, "cert.pem");
    EXPECT_STREQ(copy->tlsKey, "key.pem");
    EXPECT_EQ(copy->handler, &CallBody);
    EXPECT_EQ(copy->handlerArgs, &config);
    HttpServerFree(server);  // never started
}

TEST(HttpServer, FreeStopsARunningServer)
{
    size_t threads = Threads();
    size_t descriptors = OpenDescriptors();
    HttpServerConfig config = {};
    config.threads = 2;
    config.maxConnections = 4;
    Body body = Hello;
    config.handler = CallBody;
    config.handlerArgs = &body;
    HttpServer *server = HttpServerCreate(&config);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(HttpServerStart(server), 1);
    // Without a Stop or Join before it, so Free has to end and join the threads itself, as both
    // counts show. body is still alive here, as the workers need.
    HttpServerFree(server);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(HttpServer, HandlesAllocationFailure)
{
    // Creating, starting, one request and the end, with each allocation in turn failing: every
    // step reports it as documented, the client gets an answer or a closed connection, and
    // nothing is left behind (threads, descriptors and blocks).
    size_t threads = Threads();
    size_t descriptors = OpenDescriptors();
    Body body = [](HttpServerContext *context) {
        if (char *value = StrDuplicate("given")) {
            // The return value cannot tell a failure, since null is also the answer for a new
            // name. A cleared errno that turns into ENOMEM can, and then the block is still the
            // handler's to free.
            errno = 0;
            HttpResponseHeader(context, "X", value);
            if (errno == ENOMEM) {
                FX_FREE(value);  // not stored: still the handler's
            }
        }
        Hello(context);
    };
    // The lambda answers true when the client got its "hello" and false when a failure was
    // reported on the way. Both baselines were taken before the first run.
    ExpectAllocationFailuresHandled([&] {
        HttpServerConfig config = {};
        config.threads = 1;
        config.maxConnections = 4;
        config.handler = CallBody;
        config.handlerArgs = &body;
        errno = 0;
        HttpServer *server = HttpServerCreate(&config);
        if (!server) {
            EXPECT_EQ(errno, ENOMEM);
            return false;
        }
        if (!HttpServerStart(server)) {
            EXPECT_EQ(errno, ENOMEM);
            // The failure may come when some threads are already running; a failed start has to
            // end those before it returns.
            EXPECT_EQ(Threads(), threads);
            HttpServerFree(server);
            return false;
        }
        // The query and the header make the server build both maps, so the allocations for them
        // come up for failure as well.
        Reply reply = Exchange(HttpServerConfigGet(server)->port, "GET /x?a=1 HTTP/1.1\r\nA: b\r\n\r\n");
        HttpServerStop(server);
        HttpServerJoin(server);
        HttpServerFree(server);
        EXPECT_TRUE(reply.closed);
        bool served = reply.bytes.find("hello") != std::string::npos;
        // A failure during the request may still leave a complete "hello", for instance when just
        // the extra header was lost. Otherwise the client sees a bare close or the 500, but no
        // half answer.
        if (!served) {
            EXPECT_TRUE(reply.bytes == "" ||
                        reply.bytes == "HTTP/1.0 500 Internal Server Error\nConnection: close\n")
                << reply.bytes;
        }
        return served;
    });
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
