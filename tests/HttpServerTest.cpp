/*
 * Runs an HTTP server inside the test process and drives it over real sockets, with hand-written
 * bytes as well as curl, openssl, Node and Python, then compares replies, timings, threads and
 * descriptors. A TestServer owns a handler closure and passes its address to the server, whose
 * workers enter it through CallBody; the client helpers then send a request and read until the
 * close or for one framed answer. Handlers run on worker threads, so what they report travels
 * through atomics, a mutex or the connection's close. State a handler captures is declared before
 * its server, since the server's destructor joins the workers that still use it. Timing checks
 * leave slack on both sides of the configured deadline, and descriptor counts include both ends of
 * a connection, as client and server share the process.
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
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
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

// The clock is the steady one, so a change of the system's time cannot stretch or shorten a
// measured deadline. The result keeps its fraction: 250 ms reads as 0.25.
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
            // The directory has one entry per thread, named by its id, besides "." and "..", which
            // the test of the first character leaves out. The calling thread is counted too, so
            // results are meant to be compared with an earlier call and not read as absolute
            // numbers.
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// Waits, within a generous bound, until condition holds; whether it did.
bool Eventually(const std::function<bool()> &condition, int timeoutMillis = 30000)
{
    // The condition is tried before the clock is read, so one that already holds succeeds whatever
    // the bound. The bound is looked at only between tries: a condition that blocks, such as one
    // that makes a whole TLS connection, can run past it.
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (SecondsSince(start) * 1000 > timeoutMillis) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Repeats send until the whole string is taken, since a stream socket may accept a part.
// MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE would
// end the test process. An empty string succeeds without a call.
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
    std::string bytes;
    bool closed = false;  // the server ended the connection (end of stream or a reset)
};

// The timeout bounds the whole read and not each wait, so a peer that keeps trickling cannot
// prolong it. On a timeout the bytes read so far come back with closed still false, which lets a
// test tell a silent server from one that hung up.
Reply ReadUntilClosed(int fd, int timeoutMillis = 30000)
{
    Reply reply;
    Clock::time_point start = Clock::now();
    char buffer[4096];
    for (;;) {
        // The remaining time is worked out anew on each round: with a bound of 30000 ms and 1.5 s
        // gone, poll may wait 28500 ms more. At zero or below the loop ends before poll, to which
        // a negative time would mean waiting without end.
        int left = timeoutMillis - static_cast<int>(SecondsSince(start) * 1000);
        pollfd entry = {fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) != 1) {
            return reply;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Zero is the orderly end of the stream and a negative result an error such as a reset;
        // both count as closed. poll also wakes for a hang-up or an error, so those arrive here
        // instead of running into the timeout.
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
    // A failed connection gives the default Reply, with closed false, so a test that expects a
    // close fails instead of taking the empty reply for a silent server.
    int fd = ConnectTo(port);
    if (fd < 0) {
        return {};
    }
    // The result is left unchecked on purpose of the flow: a server may answer and close before it
    // has taken the whole request, and the reply decides the test then.
    SendAll(fd, request);
    if (endInput) {
        // Only the sending half ends here. The server sees the end of the request's stream while
        // its answer can still be read from the same descriptor.
        shutdown(fd, SHUT_WR);
    }
    Reply reply = ReadUntilClosed(fd);
    close(fd);
    return reply;
}

// One answer read off a kept connection: its head and a body of its Content-Length.
struct Answer {
    std::string head;  // through the blank line
    std::string body;
    bool complete = false;
};

// Reads one answer, keeping what follows it in rest for the next.
Answer ReadAnswer(int fd, std::string *rest, bool headOnly = false, int timeoutMillis = 30000)
{
    Answer answer;
    Clock::time_point start = Clock::now();
    // Appends one read to rest and answers false on a timeout, an end or an error. The start time
    // is shared by all calls, so head and body together have one deadline.
    auto fill = [&] {
        char buffer[4096];
        int left = timeoutMillis - static_cast<int>(SecondsSince(start) * 1000);
        pollfd entry = {fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) != 1) {
            return false;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        rest->append(buffer, static_cast<size_t>(n));
        return true;
    };
    size_t end;
    // The search starts over in the whole of rest after each read, because the four bytes that end
    // the head may be split between two reads. An answer left over from an earlier call is found
    // without touching the socket.
    while ((end = rest->find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return answer;
        }
    }
    answer.head = rest->substr(0, end + 4);
    rest->erase(0, end + 4);
    size_t length = 0;
    size_t at = answer.head.find("Content-Length: ");
    // The field's name, colon and space are 16 characters, so the number starts at at + 16, and
    // stoul stops at the carriage return: "Content-Length: 13\r\n" gives 13. With headOnly the
    // length stays 0, since an answer to HEAD announces a body that does not follow. Without the
    // field it stays 0 as well, and an unframed body remains in rest for the caller.
    if (at != std::string::npos && !headOnly) {
        length = std::stoul(answer.head.substr(at + 16));
    }
    while (rest->size() < length) {
        // A body cut short returns with its head filled in, the body empty and complete false; the
        // part that came stays in rest.
        if (!fill()) {
            return answer;
        }
    }
    answer.body = rest->substr(0, length);
    // Exactly length bytes leave rest. With pipelined requests the next answer may have come in
    // the same read, and it must be there for the next call.
    rest->erase(0, length);
    answer.complete = true;
    return answer;
}

// Whether the server has closed fd, within a generous bound (what it still sends is read
// and dropped).
bool ClosedByServer(int fd, int timeoutMillis = 30000)
{
    return ReadUntilClosed(fd, timeoutMillis).closed;
}

// A handler of the test's own, for any number of requests on any worker.
using Body = std::function<void(HttpServerContext *)>;

// Bridges the server's plain function pointer to a std::function: the untyped argument is the
// address set as handlerArgs. Several workers may call the same Body at once, so what it shares
// has to be atomic or locked, and the object has to outlive the server's workers.
void CallBody(HttpServerContext *context, void *body) { (*static_cast<Body *>(body))(context); }

// Answers 200 with "hello" and its length.
void Hello(HttpServerContext *context)
{
    // The order matters: fields are set first, HttpSendHeaders writes the head, and what goes to
    // the stream after that is the body. The length must match the five bytes of "hello", or a
    // kept connection would lose its framing.
    HttpResponseHeader(context, "Content-Length", "5");
    HttpSendHeaders(context);
    StreamPuts(HttpServerStream(context), "hello");
}

// Carries a Host field because the server answers 400 to an HTTP/1.1 request without one.
constexpr const char *kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
// The reply of a server without the keep-alive flag: it says HTTP/1.0 even to an HTTP/1.1 request
// and adds no Connection field. With the flag the same handler gives a different head, so tests of
// kept connections spell theirs out.
constexpr const char *kHelloReply = "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\n\r\nhello";

// Filled with designated initializers, which must follow the order of declaration, so moving a
// member breaks the callers. The three text pointers are borrowed and have to stay valid until the
// server has been created. The settings are applied between creation and start.
struct Options {
    uint32_t threads = 2;
    uint32_t maxConnections = 64;
    uint32_t flags = 0;
    const char *cert = nullptr;
    const char *key = nullptr;
    std::vector<std::pair<HttpServerSetting, uint64_t>> settings = {};
    const char *address = nullptr;
};

// A server on a port the system picked, started, and stopped, joined and freed at the end.
class TestServer {
public:
    // The closure is moved into the member before the server is created, because the server gets
    // the member's address. If creation fails, server_ stays null, the start is skipped and
    // Started() answers false, so a test must check it before connecting.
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
        config.address = options.address;
        server_ = HttpServerCreate(&config);
        // Settings go in before the start, so no connection is ever handled under the defaults
        // that a test meant to replace.
        for (auto [setting, value] : options.settings) {
            HttpServerSet(server_, setting, value);
        }
        started_ = server_ && HttpServerStart(server_);
    }
    ~TestServer()
    {
        // Stop asks for the end, join waits for the threads, and free comes last. The members are
        // destroyed after this body, so body_ is still alive while the last handler runs. All
        // three calls accept a null server, and a test may already have stopped and joined it.
        HttpServerStop(server_);
        HttpServerJoin(server_);
        HttpServerFree(server_);
    }
    // The server holds the address of body_, so the object must stay where it was built. Deleting
    // the copies also keeps the compiler from providing moves.
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool Started() const { return started_; }
    HttpServer *get() const { return server_; }
    // Read back from the server's own configuration, since the port asked for was 0 and the real
    // one is known only after the creation.
    int Port() const { return server_ ? HttpServerConfigGet(server_)->port : 0; }

private:
    Body body_;
    HttpServer *server_ = nullptr;
    bool started_ = false;
};

// The options of a TLS server with the test certificates.
Options TlsOptions(const TestCerts &certs, Options options = {})
{
    // The flag is added to those the caller chose, so keep-alive and TLS combine. The paths are
    // borrowed from certs, which therefore has to live at least until the server has been created.
    options.flags |= HTTP_FLAG_TLS;
    options.cert = certs.CertFile().c_str();
    options.key = certs.KeyFile().c_str();
    return options;
}

// Shorter head and handshake deadlines for the guard's lifetime.
class ShortDeadlines {
public:
    // Both values belong to the process and not to a server, so they hold for whatever server runs
    // meanwhile. Declare the guard before the server: the server is then gone before the
    // destructor sets the values back to 0. Guards do not nest, since the end of an inner one also
    // clears the outer one's values.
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
    // Copies the request into strings and maps of its own while the handler still runs, so the
    // test can read them after the context has gone. The lock covers only the append; the copying
    // works on data of this one request.
    void Record(HttpServerContext *context)
    {
        Request request;
        request.method = HttpRequestMethodGet(context);
        request.path = HttpRequestPath(context);
        request.params = fendralix::test::Entries(HttpRequestParams(context));
        request.headers = fendralix::test::Entries(HttpRequestHeaders(context));
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
    }

    // The two maps are optional so that "no map" and "an empty map" stay apart: "/x?" gives empty
    // params, while "/x" without a query and "/x?y" without an equals sign give none.
    struct Request {
        HttpRequestMethod method = 0;
        std::string path;
        std::optional<std::map<std::string, std::string>> params;
        std::optional<std::map<std::string, std::string>> headers;
    };

    // Hands out a copy made under the lock, so a worker may append while the test walks the
    // result.
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<Request> requests_;
};

std::string CurlPath() { return FindProgram("curl"); }

// The silent option drops the progress output but keeps error messages, which the tests print on a
// failure. The time limit turns a server that never answers into a non-zero exit code. The
// caller's arguments come last, so they can add options and the URL.
ChildResult Curl(std::vector<std::string> arguments)
{
    ProgramRun run;
    run.argv = {CurlPath(), "-sS", "--max-time", "30"};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    return RunProgram(run);
}

// The whole environment of the test, for interpreters that need it to find themselves.
std::vector<std::string> Environment()
{
    std::vector<std::string> env;
    // environ is an array that a null pointer ends. Each entry is copied as it stands, in the form
    // name=value.
    for (char **variable = environ; *variable; variable++) {
        env.emplace_back(*variable);
    }
    return env;
}

// Reads the whole body through the stream, as a handler that echoes it would.
std::string ReadBody(HttpServerContext *context)
{
    std::string body;
    Stream *stream = HttpServerStream(context);
    // c is an int so that the end value -1 stays apart from the characters. The loop has no
    // deadline of its own: it ends when the body ends, when the client stops sending, or when a
    // deadline of the server or of the request cuts the wait.
    for (int c; (c = StreamGetc(stream)) != -1;) {
        body += static_cast<char>(c);
    }
    return body;
}

// Answers with what the request was: method, path and body, framed.
void Echo(HttpServerContext *context)
{
    // The body is read in full before the head goes out, because the answer's length depends on
    // it: "PUT /echo abc" is 3 + 1 + 5 + 1 + 3 = 13 bytes. Without a body the answer ends in a
    // space, which the expected texts include.
    std::string answer = std::string(HttpRequestMethodToString(HttpRequestMethodGet(context))) +
                         " " + HttpRequestPath(context) + " " + ReadBody(context);
    // The copying call is needed here: the text of to_string is a temporary that is gone at the
    // end of this statement, while the head is written by the next one.
    HttpResponseHeaderCopy(context, "Content-Length", std::to_string(answer.size()).c_str());
    HttpSendHeaders(context);
    StreamPuts(HttpServerStream(context), answer.c_str());
}

// ---------------------------------------------------------------------------------------
// Requests

TEST(HttpServer, HandsTheParsedRequestToTheHandler)
{
    Seen seen;
    // The handler writes nothing at all, which is why the replies below are expected to be empty
    // although each request was accepted.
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
    // Params are decoded and the path is not: "%41" becomes "A", but "/p%20q" stays as sent. Only
    // the first question mark splits the target, so "r=1?s" has the value "1?s". A query that
    // cannot be parsed, such as "a=%zz", gives no params and still reaches the handler. Header
    // names come back in lower case, and white space after the colon is optional.
    const Case cases[] = {
        {"GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_GET, "/a/b",
         Map{{"x", "1"}, {"y", "A"}}, Map{{"host", "h"}}},
        {"GET /x? HTTP/1.0\r\n\r\n", HTTP_GET, "/x", Map{}, {}},
        {"GET /x?y HTTP/1.0\r\n\r\n", HTTP_GET, "/x", std::nullopt, {}},
        {"GET /x?a=%zz HTTP/1.0\r\n\r\n", HTTP_GET, "/x", std::nullopt, {}},
        {"DELETE /p%20q?r=1?s HTTP/1.0\r\n\r\n", HTTP_DELETE, "/p%20q", Map{{"r", "1?s"}}, {}},
        // Two spaces after the method make the empty target.
        {"PATCH  HTTP/1.1\r\nHost: h\r\n\r\n", HTTP_PATCH, "", std::nullopt, Map{{"host", "h"}}},
        {"OPTIONS * HTTP/1.1\r\nA: 1\r\nHost:h\r\nB:2\r\n\r\n", HTTP_OPTIONS, "*", std::nullopt,
         Map{{"a", "1"}, {"b", "2"}, {"host", "h"}}},
        // Bare line feeds end header lines, and a Content-Length may come twice alike.
        {"PUT / HTTP/1.0\r\nContent-Length: 0\nContent-Length: 0\n\n", HTTP_PUT, "/",
         std::nullopt, Map{{"content-length", "0"}}},
        // The stream may end after the request line: the header block is then empty.
        {"HEAD / HTTP/1.0\r\n", HTTP_HEAD, "/", std::nullopt, {}},
    };
    for (const Case &c : cases) {
        // The requests go one after another, each read to its close before the next is sent. That
        // keeps the recorded order equal to the order of the cases, on which the comparison by
        // index relies even with two workers. Ending the input lets the case without a blank line
        // finish.
        Reply reply = Exchange(server.Port(), c.request, true);
        EXPECT_TRUE(reply.closed) << c.request;
        EXPECT_EQ(reply.bytes, "") << c.request << ": a handler that writes nothing";
    }
    std::vector<Seen::Request> requests = seen.Requests();
    // An assertion and not an expectation: the loop below indexes cases by position, so a
    // different count must stop the test first.
    ASSERT_EQ(requests.size(), std::size(cases));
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

    // Refusals share one form: an HTTP/1.0 status line, a close and an empty body. They come from
    // the server itself, so no handler runs.
    auto answer = [](const char *status) {
        return std::string("HTTP/1.0 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string bad = answer("400 Bad Request");
    const std::string uriTooLong = answer("414 URI Too Long");
    const std::string headersTooLarge = answer("431 Request Header Fields Too Large");
    // A request line of exactly the limit, its "\r\n" included, is served.
    std::string longest = "GET /" + std::string(HTTP_REQUEST_LINE_MAX - 16, 'a') + " HTTP/1.0\r\n";
    // Checks the arithmetic of the line built above: "GET /" is 5 bytes and " HTTP/1.0\r\n" is 11,
    // so 16 are taken from the limit. The next string takes off 15 and is thus one byte beyond the
    // limit.
    ASSERT_EQ(longest.size(), size_t{HTTP_REQUEST_LINE_MAX});
    std::string tooLong = "GET /" + std::string(HTTP_REQUEST_LINE_MAX - 15, 'a') + " HTTP/1.1\r\n";
    // The value alone has the size of the limit, so with its name and line ending the line is
    // certainly beyond it.
    std::string longHeader = "X: " + std::string(HTTP_HEADER_LINE_MAX, 'v') + "\r\n";
    std::string manyHeaders;
    // Passes the limit of the whole block with many lines of about 1000 bytes, each under a name
    // of its own, where the case before it uses a single long line.
    for (int i = 0; manyHeaders.size() <= HTTP_HEADER_BLOCK_MAX; i++) {
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    }
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";

    struct Case {
        const char *name;
        std::string request;
        std::string reply;
    };
    // Where a request holds a zero byte its length is given explicitly, since a plain literal
    // would end there: "GET /a", the zero, "b", " HTTP/1.1" and two line endings make 21 bytes.
    // The too large Content-Length has 20 digits, beyond the largest 64-bit number of about 1.8 *
    // 10^19. Each framing case differs from a valid request in one point, so a change that starts
    // accepting it shows under its name.
    const Case cases[] = {
        {"bare line feed", "GET /a/b HTTP/1.1\nHost: h\n\n", bad},
        {"method in lower case", "get / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", bad},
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
        {"header line beyond the limit", get + longHeader + "\r\n", headersTooLarge},
        {"header block beyond the limit", get + manyHeaders + "\r\n", headersTooLarge},
        // Framing a proxy in front could read otherwise.
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", bad},
        {"two Hosts", get + "Host: i\r\n\r\n", bad},
        {"white space before the colon", get + "Transfer-Encoding : chunked\r\n\r\n", bad},
        {"a name that is no token", get + "X(y): 1\r\n\r\n", bad},
        {"a line without a colon", get + "no colon\r\n\r\n", bad},
        {"an empty name", get + ": v\r\n\r\n", bad},
        {"a continuation line", get + "X: a\r\n b\r\n\r\n", bad},
        {"a zero byte in a value", get + std::string("X: a\0b\r\n\r\n", 10), bad},
        {"a bare carriage return", get + "X: a\rb\r\n\r\n", bad},
        {"two Content-Lengths that differ", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         bad},
        {"a Content-Length that is no number", get + "Content-Length: 1x\r\n\r\n", bad},
        {"a negative Content-Length", get + "Content-Length: -1\r\n\r\n", bad},
        {"a Content-Length beyond 64 bits", get + "Content-Length: 99999999999999999999\r\n\r\n",
         bad},
        {"Transfer-Encoding beside Content-Length",
         get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", bad},
    };
    for (const Case &c : cases) {
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        // The send may fail part of the way, as when the server refuses a request line of a
        // megabyte before having read it all. The reply is what the case checks.
        SendAll(fd, c.request);
        shutdown(fd, SHUT_WR);  // "nothing at all" and a cut request end here
        Reply reply = ReadUntilClosed(fd);
        close(fd);
        EXPECT_EQ(reply.bytes, c.reply) << c.name;
        EXPECT_TRUE(reply.closed) << c.name;
    }
    // Checked before the valid request below, so that the later count of 1 belongs to that request
    // alone.
    EXPECT_EQ(handled.load(), 0);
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
    // The handlers' expectations run on a worker thread. They are expectations and not assertions,
    // since a failed assertion would only return from the closure and the answer would be missing
    // as well.
    const Case cases[] = {
        {"404 with a content type",
         [](HttpServerContext *context) {
             HttpResponseStatus(context, 404);
             EXPECT_EQ(HttpResponseStatusGet(context), 404u);
             HttpResponseHeader(context, "Content-Type", "text/plain");
             HttpSendHeaders(context);
         },
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n"},
        {"status without a phrase",
         [](HttpServerContext *context) {
             // A status without a known phrase is still sent, with "Unknown" in the phrase's
             // place.
             HttpResponseStatus(context, 299);
             HttpSendHeaders(context);
         },
         "HTTP/1.0 299 Unknown\r\n\r\n"},
        {"default status, then a body",
         [](HttpServerContext *context) {
             EXPECT_EQ(HttpResponseStatusGet(context), 200u);
             HttpSendHeaders(context);
             StreamPuts(HttpServerStream(context), "body");
         },
         "HTTP/1.0 200 Ok\r\n\r\nbody"},
        {"a later value replaces an earlier one",
         [](HttpServerContext *context) {
             // The call returns the value it replaces, or null if there was none. A null value or
             // a null name also returns null and changes nothing: the expected head holds neither
             // Y nor an entry for "v".
             EXPECT_EQ(HttpResponseHeader(context, "X", "1"), nullptr);
             char *earlier = HttpResponseHeader(context, "X", "2");
             EXPECT_STREQ(earlier, "1");
             EXPECT_EQ(HttpResponseHeader(context, "Y", nullptr), nullptr);
             EXPECT_EQ(HttpResponseHeader(context, nullptr, "v"), nullptr);
             HttpSendHeaders(context);
         },
         "HTTP/1.0 200 Ok\r\nX: 2\r\n\r\n"},
        {"no header adds a line of its own",
         [](HttpServerContext *context) {
             // The first six fields are dropped whole and not cleaned up: a line break in a value,
             // a bare line feed, a line break in a name, a colon in a name, an empty name and a
             // space in a name. The last one shows that a colon and a tab inside a value are
             // allowed, so it is the single line in the expected head.
             HttpResponseHeader(context, "Location", "/a\r\nSet-Cookie: stolen=1");
             HttpResponseHeader(context, "Refresh", "0\nX: y");
             HttpResponseHeader(context, "X-Bad\r\nSet-Cookie", "1");
             HttpResponseHeader(context, "Colon:", "1");
             HttpResponseHeader(context, "", "1");
             HttpResponseHeader(context, "Space d", "1");
             HttpResponseHeader(context, "Ok", "a: b\tc");
             HttpSendHeaders(context);
         },
         "HTTP/1.0 200 Ok\r\nOk: a: b\tc\r\n\r\n"},
    };
    for (const Case &c : cases) {
        // A server of its own for each case, since the handler is fixed when the server is
        // created.
        TestServer server(c.body, {.threads = 1});
        ASSERT_TRUE(server.Started());
        Reply reply = Exchange(server.Port(), kGet);
        EXPECT_EQ(reply.bytes, c.reply) << c.name;
        EXPECT_TRUE(reply.closed) << c.name;
    }
}

TEST(HttpServer, ReleasesTrackedHeaderValuesAndCopiesBorrowedOnes)
{
    // Whatever the server released wrongly shows up in the hook; a leak in the test's check.
    static std::atomic<int> badPointers{0};
    // The hook is a plain function pointer, so its closure cannot capture, and the counter has to
    // be static. It must be atomic too, because blocks are released on the workers as well as on
    // the test's thread.
    MemoryHook(
        [](MemoryAction action, MemoryInfo *, void *) {
            if (action == MEMORY_BAD_POINTER) {
                badPointers++;
            }
        },
        nullptr);
    std::string outside = "kept";
    {
        // The inner block makes the server end while the hook is still set, so releases made
        // during the teardown are watched too.
        TestServer server([&outside](HttpServerContext *context) {
            HttpResponseHeader(context, "Tracked", StrDuplicate("given"));
            // The server takes over a tracked block with the call. Setting the name again hands
            // the first block back, and the handler then has to release it.
            HttpResponseHeader(context, "Twice", StrDuplicate("replaced"));
            char *earlier = HttpResponseHeader(context, "Twice", StrDuplicate("given too"));
            FX_FREE(earlier);  // the earlier value is the caller's again
            HttpResponseHeader(context, "Constant", "constant");
            HttpResponseHeader(context, "Outside", outside.c_str());
            // One block under two names tests that the server releases it once: a second release
            // would reach the hook as a bad pointer.
            char *shared = StrDuplicate("one block, two names");
            HttpResponseHeader(context, "First", shared);
            HttpResponseHeader(context, "Second", shared);
            // A tracked text the handler only borrows, such as a string of a JSON tree the
            // handler releases before it returns: copied, so both releases stay apart.
            char *borrowed = StrDuplicate("/elsewhere");
            EXPECT_EQ(HttpResponseHeaderCopy(context, "Location", borrowed), 1);
            FX_FREE(borrowed);
            EXPECT_EQ(HttpResponseHeaderCopy(context, "Replaced", "first"), 1);
            // Replacing the copied "first" returns the server's copy, which is released here. The
            // copying call after it answers only 1 or 0, so the value it replaces cannot come back
            // to the handler and the server has to release it.
            FX_FREE(HttpResponseHeader(context, "Replaced", StrDuplicate("given, then replaced")));
            EXPECT_EQ(HttpResponseHeaderCopy(context, "Replaced", "copied last"), 1);
            errno = 0;
            EXPECT_EQ(HttpResponseHeaderCopy(context, "X", nullptr), 0);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(HttpResponseHeaderCopy(nullptr, "X", "v"), 0);
            HttpSendHeaders(context);
        });
        ASSERT_TRUE(server.Started());
        Reply reply = Exchange(server.Port(), kGet);
        // Each line is looked for anywhere in the reply, so the test does not fix the order in
        // which the fields are written.
        for (const char *line : {"Tracked: given\r\n", "Twice: given too\r\n", "Constant: constant\r\n",
                                 "Outside: kept\r\n", "First: one block, two names\r\n",
                                 "Second: one block, two names\r\n", "Location: /elsewhere\r\n",
                                 "Replaced: copied last\r\n"}) {
            EXPECT_NE(reply.bytes.find(line), std::string::npos) << line << reply.bytes;
        }
    }
    // The hook is taken out only after the server has gone, and before the counter is read, so the
    // count is final.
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
    // Reports all that the handler can see in one line: method, path, the decoded name parameter,
    // a request header, the body and the client's address. A missing parameter or header shows as
    // "-", so it cannot be mistaken for an empty one.
    Body echo = [](HttpServerContext *context) {
        HashMap *headers = HttpRequestHeaders(context);
        const char *name = static_cast<const char *>(HashMapGet(HttpRequestParams(context), "name"));
        const char *test = static_cast<const char *>(HashMapGet(headers, "x-test"));
        std::string answer = std::string(HttpRequestMethodToString(HttpRequestMethodGet(context))) +
                             " " + HttpRequestPath(context) + " " + (name ? name : "-") + " " +
                             (test ? test : "-") + " " + ReadBody(context) + " " +
                             HttpRequestClientAddress(context);
        HttpResponseHeader(context, "Content-Length", StrInt(static_cast<int64_t>(answer.size())));
        HttpResponseHeader(context, "Content-Type", "text/plain");
        HttpSendHeaders(context);
        StreamPuts(HttpServerStream(context), answer.c_str());
    };
    for (bool tls : {false, true}) {
        Options options = tls ? TlsOptions(certs) : Options{};
        TestServer server(echo, options);
        ASSERT_TRUE(server.Started());
        // The URL uses the name localhost and not an address, so that curl's check of the
        // certificate has a name to compare. The query holds the two bytes of a letter in UTF-8,
        // percent-encoded, which the handler must see decoded.
        std::string url = std::string(tls ? "https" : "http") + "://localhost:" +
                          std::to_string(server.Port()) + "/a/b?name=J%C3%BCrgen";
        std::vector<std::string> arguments = {"-H", "X-Test: yes", url};
        if (tls) {
            arguments.insert(arguments.begin(), {"--cacert", certs.CaFile()});
        }
        ChildResult get = Curl(arguments);
        EXPECT_EQ(get.exitCode, 0) << get.err;
        // The two spaces before the address enclose the empty body of a GET. The path is shown
        // without its query.
        EXPECT_EQ(get.out, "GET /a/b J\xC3\xBCrgen yes  127.0.0.1") << (tls ? "TLS" : "plain");
        // The option goes in before the last argument, which is the URL. Giving data makes curl
        // send a POST, so no method has to be named.
        arguments.insert(arguments.end() - 1, {"--data-binary", "payload"});
        ChildResult post = Curl(arguments);
        EXPECT_EQ(post.exitCode, 0) << post.err;
        EXPECT_EQ(post.out, "POST /a/b J\xC3\xBCrgen yes payload 127.0.0.1") << (tls ? "TLS" : "plain");
    }
}

TEST(HttpServer, ListensOnTheAddressItIsGiven)
{
    struct Case {
        const char *address;
        int family;
        const char *loopback;
    } cases[] = {{"127.0.0.1", AF_INET, "127.0.0.1"}, {"::1", AF_INET6, "::1"}};
    // The IPv4 case comes first, because a machine without an IPv6 loopback leaves the test at the
    // skip in the second round.
    for (const Case &c : cases) {
        TestServer server(Hello, {.address = c.address});
        if (c.family == AF_INET6 && !server.Started()) {
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        ASSERT_TRUE(server.Started()) << c.address;
        EXPECT_STREQ(HttpServerConfigGet(server.get())->address, c.address);
        int fd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A sockaddr_storage is large and aligned enough for both families. Each branch also sets
        // size to its own structure, which is the length that connect is given.
        sockaddr_storage storage = {};
        socklen_t size;
        if (c.family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(server.Port()));
            inet_pton(AF_INET, c.loopback, &v4->sin_addr);
            size = sizeof(*v4);
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(server.Port()));
            inet_pton(AF_INET6, c.loopback, &v6->sin6_addr);
            size = sizeof(*v6);
        }
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&storage), size), 0) << c.address;
        SendAll(fd, kGet);
        EXPECT_EQ(ReadUntilClosed(fd).bytes, kHelloReply) << c.address;
        close(fd);
    }
    // Bound to the loopback only: no other address of the machine reaches it.
    TestServer local(Hello, {.address = "127.0.0.1"});
    ASSERT_TRUE(local.Started());
    EXPECT_EQ(Exchange(local.Port(), kGet).bytes, kHelloReply);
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
        // The loop offers up to 1024 * 64 KiB = 64 MiB, far more than the 1 MiB that the
        // connection may buffer, so the handler is still writing when the client leaves. It ends
        // at the first stream error instead of writing on to a dead connection.
        std::string chunk(65536, 'x');
        Stream *stream = HttpServerStream(context);
        for (int i = 0; i < 1024 && !StreamError(stream); i++) {
            StreamPuts(stream, chunk.c_str());
            StreamFlush(stream);
        }
        failedWrites += StreamError(stream) != 0;
    }, {.settings = {{HTTP_SERVER_CONNECTION_BUFFER, 1 << 20}}});
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    char byte;
    // One byte of the answer proves that the handler has begun, so the reset below hits it in the
    // middle of its writes.
    ASSERT_EQ(recv(fd, &byte, 1, 0), 1);  // the handler is writing
    // Lingering with a time of zero makes close send a reset in place of an orderly end. With an
    // orderly end the server could go on writing for a while without an error.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    EXPECT_EQ(Exchange(server.Port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").bytes, kHelloReply);
    // The handler counts its failure after its loop, on its own worker, so the count may come
    // later than the other client's reply.
    EXPECT_TRUE(Eventually([&] { return failedWrites.load() == 1; }));
}

TEST(HttpServer, ServesManyClientsAtOnce)
{
    TestServer server(Hello, {.threads = 4, .maxConnections = 16});
    ASSERT_TRUE(server.Started());
    constexpr int kClients = 16;
    constexpr int kRequests = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&] {
            for (int j = 0; j < kRequests; j++) {
                // The comparison is worked out before the addition, so each correct reply adds 1
                // and any other adds 0. The expected total is 16 * 40 = 640.
                good += Exchange(server.Port(), kGet).bytes == kHelloReply;
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(good.load(), kClients * kRequests);
}

// ---------------------------------------------------------------------------------------
// Slow, silent and stalling clients: each costs a slot, never a worker

TEST(HttpServer, SilentConnectionsHoldNoWorker)
{
    ShortDeadlines deadlines(400);
    TestServer server(Hello, {.threads = 1, .maxConnections = 64});
    ASSERT_TRUE(server.Started());
    std::vector<int> silent;
    // Twenty connections are well below the 64 slots, so none is closed to make room and the
    // closes seen below come from the deadline.
    for (int i = 0; i < 20; i++) {
        silent.push_back(ConnectTo(server.Port()));
        ASSERT_GE(silent.back(), 0);
    }
    // One worker, twenty silent connections: a request is still served at once.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Exchange(server.Port(), kGet).bytes, kHelloReply);
    EXPECT_LT(SecondsSince(start), 0.4) << "served before any silent connection expired";
    for (int fd : silent) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "") << "a silent connection is closed without an answer";
        close(fd);
    }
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
        Options options = tls ? TlsOptions(certs, {.threads = 1}) : Options{.threads = 1};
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
        // Starts false for TLS, so that the relay passes the handshake at full speed, and is
        // switched on after it. It is atomic because the relay thread reads it while the test's
        // thread sets it.
        std::atomic<bool> trickle{!tls};
        std::atomic<bool> done{false};
        std::thread relay;
        if (tls) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            // The relay moves bytes between the client's end of the pair and the server's socket.
            // Its poll waits at most 20 ms, so it notices done soon even when nothing moves. Bytes
            // from the server pass at full speed in both phases; only the client's direction is
            // slowed down.
            relay = std::thread([&] {
                char buffer[4096];
                while (!done) {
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
                        // While trickling it takes one byte at a time and leaves the rest in the
                        // pair's buffer. The client has written its request as a whole, so the
                        // server receives one record in single bytes.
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
            // On success the stream takes over pair[0], which is closed with it. The relay has to
            // be running already, since the call performs the handshake and waits for the server's
            // part of it.
            client = TlsClientStream(pair[0], "localhost");
            ASSERT_NE(client, nullptr);
            // The handshake's last bytes pass at full speed too.
            EXPECT_TRUE(Eventually([&] {
                // Counts the bytes the client has written and the relay has not yet read. Zero
                // means that the end of the handshake has left the pair, so turning on the trickle
                // cannot slow it down.
                int pending = 0;
                return ioctl(pair[1], FIONREAD, &pending) == 0 && pending == 0;
            }));
            trickle = true;
        }
        Clock::time_point start = Clock::now();
        // The request is 5 + 200 + 22 = 227 bytes long, which at 20 ms a byte takes about 4.5 s.
        // That is far beyond the deadline of 600 ms, so the close must come while bytes are still
        // arriving.
        std::string request = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
        if (tls) {
            StreamPuts(client, request.c_str());
            StreamFlush(client);
            ChildResult served = Curl({"--cacert", certs.CaFile(),
                                       "https://localhost:" + std::to_string(server.Port()) + "/"});
            EXPECT_EQ(served.out, "hello") << served.err;
        } else {
            for (size_t i = 0; i < request.size(); i++) {
                pollfd entry = {tcp, POLLIN, 0};
                // The poll has two purposes: its 20 ms set the pace, and a non-zero result means
                // that the server has closed, as no answer is due before the head is complete.
                if (poll(&entry, 1, 20) != 0 || !SendAll(tcp, request.substr(i, 1))) {
                    break;  // the server closed the connection
                }
                // Another client is served after six bytes of the head, while the slow one is
                // still connected, and by the same single worker.
                if (i == 5) {
                    EXPECT_EQ(Exchange(server.Port(), kGet).bytes, kHelloReply);
                }
            }
        }
        Reply reply;
        if (tls) {
            // The relay returns when the server's socket ends, so its join waits for the close. It
            // has read that socket itself, which is why the reply is not read here.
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
        // The one call is the well-behaved client's. The head that trickled never became a
        // request.
        EXPECT_EQ(handled.load(), 1);
        // The relay was joined above, so no other thread uses these descriptors. pair[1] stays -1
        // in the plain round, where no pair was made.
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
    // The pieces are sent 600, 900 and 1200 ms after the connection. Counted from the connection,
    // the last one would miss the deadline of 900 ms; counted from the first byte it comes after
    // 600 ms and is in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (const char *piece : {"GET / HT", "TP/1.1\r\nHost:", " h\r\n\r\n"}) {
        SendAll(fd, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Reply reply = ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(reply.bytes, kHelloReply);
}

TEST(HttpServer, ABodyThatTricklesHoldsNoWorker)
{
    // Small bodies are read by the event loop before a worker is involved: clients that
    // announce a body and send it a byte at a time cost slots, and are dropped at the head's
    // deadline; the one worker serves another client meanwhile, and a whole body reaches the
    // handler from memory.
    ShortDeadlines deadlines(800);
    std::atomic<int> handled{0};
    TestServer server(
        [&handled](HttpServerContext *context) {
            handled++;
            Echo(context);
        },
        {.threads = 1});
    ASSERT_TRUE(server.Started());
    std::vector<int> tricklers;
    for (int i = 0; i < 8; i++) {
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        // The head is complete and announces 1000 bytes, but one of them follows. The loops below
        // add three more, so none of these bodies ever gets whole.
        SendAll(fd, "PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nx");
        tricklers.push_back(fd);
    }
    Clock::time_point start = Clock::now();
    // The quick request has the same form but brings its body along. Its answer is 3 + 1 + 5 + 1 +
    // 4 = 14 bytes long.
    EXPECT_EQ(Exchange(server.Port(), "PUT /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody")
                  .bytes,
              "HTTP/1.0 200 Ok\r\nContent-Length: 14\r\n\r\nPUT /fast body");
    EXPECT_LT(SecondsSince(start), 0.6) << "served while every trickler waits in the loop";
    // Further bytes over about 300 ms: they must neither push the deadline back nor draw an
    // answer, so the replies below are empty.
    for (int i = 0; i < 3; i++) {
        for (int fd : tricklers) {
            SendAll(fd, "y");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : tricklers) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        close(fd);
    }
    EXPECT_EQ(handled.load(), 1) << "no trickler reached the handler";
}

// The first record a TLS client sends, its ClientHello, caught on a socket pair.
std::string CaptureClientHello()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return "";
    }
    // The client needs a thread of its own, because its handshake waits for an answer that never
    // comes while this thread reads the pair's other end.
    std::thread client([&pair] {
        if (Stream *stream = TlsClientStream(pair[0], "localhost")) {
            StreamClose(stream);
        } else {
            // A failed handshake leaves the descriptor with the caller, so it is closed here; on
            // success the stream would own it.
            close(pair[0]);
        }
    });
    std::string hello;
    char buffer[4096];
    // A TLS record starts with five bytes, the last two of which hold the length of what follows,
    // high byte first. With 0x02 and 0x00 there, 512 bytes follow and want becomes 517.
    size_t want = 5;
    while (hello.size() < want) {
        // Asks for no more than is missing, so the length is worked out from exactly five bytes
        // and nothing beyond the first record is taken. The conversion to unsigned char below
        // keeps bytes of 0x80 and more from turning negative.
        ssize_t n = recv(pair[1], buffer, std::min(sizeof(buffer), want - hello.size()), 0);
        if (n <= 0) {
            break;
        }
        hello.append(buffer, static_cast<size_t>(n));
        if (want == 5 && hello.size() == 5) {
            want += static_cast<unsigned char>(hello[3]) << 8 | static_cast<unsigned char>(hello[4]);
        }
    }
    // Has to come before the join: the close is what ends the client's wait.
    close(pair[1]);  // the client's handshake fails
    client.join();
    return hello;
}

TEST(HttpServer, StalledHandshakesHoldNoWorker)
{
    // Clients that send part of a ClientHello, or a whole one and nothing after the server's
    // answer, wait in the event loop until the handshake's deadline: the one worker serves a
    // well-behaved client at once meanwhile. Their failures are the clients', not the
    // server's: logged at debug level only.
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    std::string hello = CaptureClientHello();
    ASSERT_GT(hello.size(), 5u);
    // The two deadlines are far apart, 30 s for a head and 700 ms for a handshake, so the time of
    // the closes shows which of them was at work.
    ShortDeadlines deadlines(30000, 700);
    auto server = std::make_unique<TestServer>(Hello, TlsOptions(certs, {.threads = 1}));
    ASSERT_TRUE(server->Started());
    std::vector<int> stalled;
    for (int i = 0; i < 8; i++) {
        int fd = ConnectTo(server->Port());
        ASSERT_GE(fd, 0);
        // Clients with an even index send half of the hello, those with an odd one all of it. The
        // same parity decides below whether the server is expected to have sent anything.
        SendAll(fd, i % 2 ? hello : hello.substr(0, hello.size() / 2));
        stalled.push_back(fd);
    }
    Clock::time_point start = Clock::now();
    ChildResult served = Curl({"--cacert", certs.CaFile(),
                               "https://localhost:" + std::to_string(server->Port()) + "/"});
    EXPECT_EQ(served.out, "hello") << served.err;
    EXPECT_LT(SecondsSince(start), 0.7) << "served before any stalled handshake expired";
    for (size_t i = 0; i < stalled.size(); i++) {
        Reply reply = ReadUntilClosed(stalled[i]);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes.empty(), i % 2 == 0) << "the server's flight answers a whole hello";
        // Whatever the server sent belongs to its handshake: a client that never completed it must
        // not see an HTTP answer in plain text.
        EXPECT_EQ(reply.bytes.find("HTTP"), std::string::npos);
        close(stalled[i]);
    }
    double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 5.0) << "the handshake's deadline, not the head's";
    // Bytes that are no TLS at all fail at once.
    EXPECT_TRUE(Exchange(server->Port(), kGet).closed);
    // The server is ended before the log is read, so lines written by its threads on the way out
    // are included.
    server.reset();
    EXPECT_EQ(log.Lines().find("[E]"), std::string::npos) << log.Lines();
    EXPECT_EQ(log.Lines().find("TlsServerInit"), std::string::npos) << log.Lines();
}

TEST(HttpServer, ReportsAnUnreadableCertificateOnceAndClosesEveryConnection)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    LogCapture log;
    ASSERT_TRUE(log.Ready());
    // The path lies in the test's own directory and names a file that was never made there. The
    // key exists, so the message to expect is the certificate's. The server still starts, and the
    // trouble shows on its connections.
    std::string missing = certs.Dir().Path() + "/missing.pem";
    std::atomic<int> handled{0};
    auto server = std::make_unique<TestServer>(
        [&handled](HttpServerContext *) { handled++; },
        Options{.flags = HTTP_FLAG_TLS, .cert = missing.c_str(), .key = certs.KeyFile().c_str()});
    ASSERT_TRUE(server->Started());
    for (int i = 0; i < 3; i++) {
        Reply reply = Exchange(server->Port(), kGet);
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
    std::string line = "TlsInitServer(): Unable to set certificate file: " + missing;
    // The second search starts one character after the first hit, so it finds only a repetition.
    // If the first finds nothing, its expectation has failed already.
    size_t first = log.Lines().find(line);
    EXPECT_NE(first, std::string::npos) << log.Lines();
    EXPECT_EQ(log.Lines().find(line, first + 1), std::string::npos) << "once, not per connection";
}

TEST(HttpServer, ServesARenewedCertificateWithoutARestartAndResumesSessions)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::TrustedCa trust(certs);
    // The server's files, which the test then replaces with the other certificate and key.
    std::string cert = certs.Dir().Join("served.pem");
    std::string key = certs.Dir().Join("served.key");
    // Writes a temporary file and renames it over the target, so the server finds either the old
    // file or the new one and never a half-written one. Certificate and key are still two separate
    // renames, so for a moment they may not match.
    auto copy = [](const std::string &from, const std::string &to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to + ".tmp", std::ios::binary);
        out << in.rdbuf();
        out.close();
        return rename((to + ".tmp").c_str(), to.c_str()) == 0;
    };
    ASSERT_TRUE(copy(certs.CertFile(), cert) && copy(certs.KeyFile(), key));
    // The failing handshakes below log on both sides, the server's as it pleases: the capture
    // outlives the server.
    LogCapture quiet;
    TestServer server(Hello, {.flags = HTTP_FLAG_TLS, .cert = cert.c_str(), .key = key.c_str()});
    ASSERT_TRUE(server.Started());
    // Whether a client that checks for name gets the answer.
    auto servedTo = [&server](const char *name) {
        int fd = ConnectTo(server.Port());
        Stream *stream = fd >= 0 ? TlsClientStream(fd, name) : nullptr;
        // A client that refuses the certificate gets no stream and still owns the descriptor.
        // After a failed connection fd is negative, and close then does no more than return an
        // error.
        if (!stream) {
            close(fd);
            return false;
        }
        StreamPuts(stream, kGet);
        StreamFlush(stream);
        std::string reply;
        // Reads to the end of the stream, which comes because a server without the keep-alive flag
        // closes after its answer.
        for (int c; (c = StreamGetc(stream)) != -1;) {
            reply += static_cast<char>(c);
        }
        StreamClose(stream);
        return reply == kHelloReply;
    };
    EXPECT_TRUE(servedTo("localhost"));
    ASSERT_TRUE(copy(certs.OtherCertFile(), cert) && copy(certs.OtherKeyFile(), key));
    // The check is repeated, as the server does not pick up the new files at the moment of the
    // rename. Each try is a whole connection that verifies the other name, so success means that
    // the renewed certificate was served.
    EXPECT_TRUE(Eventually([&] { return servedTo(TestCerts::kOtherName); }, 10000))
        << "the renewed certificate is served within a second or so";
    // The old name must fail now; otherwise the check above would not tell the two certificates
    // apart.
    EXPECT_FALSE(servedTo("localhost"));
    // A client that comes back resumes its session.
    std::string openssl = FindProgram("openssl");
    if (openssl.empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    ProgramRun run;
    // The reconnect option makes the client connect again with the session it got. The version is
    // fixed to TLS 1.2, and the text looked for names that version.
    run.argv = {openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
                "-servername", TestCerts::kOtherName, "-reconnect", "-tls1_2"};
    run.input = "";
    ChildResult client = RunProgram(run);
    EXPECT_NE(client.out.find("Reused, TLSv1.2"), std::string::npos) << client.out << client.err;
}

// ---------------------------------------------------------------------------------------
// Answers the client does not take

// A handler that answers size bytes of 'x', and whether its writes all succeeded.
Body BigAnswer(size_t size, std::atomic<int> *failed)
{
    // The size is captured by value, but failed is a pointer, so the counter has to outlive the
    // server that uses this handler.
    return [size, failed](HttpServerContext *context) {
        if (std::string(HttpRequestPath(context)) == "/hello") {
            Hello(context);
            return;
        }
        HttpResponseHeaderCopy(context, "Content-Length", std::to_string(size).c_str());
        HttpSendHeaders(context);
        std::string chunk(65536, 'x');
        Stream *stream = HttpServerStream(context);
        // The last piece is cut to what is left, so the body has exactly the announced length even
        // when size is no multiple of 65536; 4 MiB is 64 whole pieces. The loop stops at the first
        // error, so a lost client frees the worker.
        for (size_t sent = 0; sent < size && !StreamError(stream); sent += chunk.size()) {
            StreamPuts(stream, chunk.substr(0, size - sent).c_str());
        }
        // Pushes out what the stream still holds, so that a failure of the last bytes is seen by
        // the check after it and not missed.
        StreamFlush(stream);
        *failed += StreamError(stream) != 0;
    };
}

// A client connection with a small receive buffer, that asks for path and reads nothing yet.
int AskAndNotRead(int port, const char *path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    // Has to be set before connect, because the size of the receive window is agreed on from the
    // connection's start. A small window makes the unread answer pile up at the server and not in
    // this socket.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return fd;
}

TEST(HttpServer, ASlowReaderHoldsNoWorker)
{
    // Four clients ask for 4 MB each and read nothing: the one worker writes every answer into
    // its connection's buffer and serves a fifth client at once; then each slow reader gets
    // its whole answer, and the buffers go.
    constexpr size_t kSize = 4 << 20;
    std::atomic<int> failed{0};
    // Taken before the server exists, as the base for the check at the end that the answers'
    // buffers were released.
    size_t before = MemoryAllocated();
    TestServer server(BigAnswer(kSize, &failed), {.threads = 1});
    ASSERT_TRUE(server.Started());
    std::vector<int> readers;
    for (int i = 0; i < 4; i++) {
        readers.push_back(AskAndNotRead(server.Port(), "/big"));
        ASSERT_GE(readers.back(), 0);
    }
    // Gives the worker time to take up the large answers, so the request below meets a server that
    // already holds them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Exchange(server.Port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").bytes, kHelloReply);
    EXPECT_LT(SecondsSince(start), 2.0);
    for (int fd : readers) {
        Reply reply = ReadUntilClosed(fd);
        close(fd);
        size_t body = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        // What follows the blank line is the body: the position of its four bytes and their length
        // are taken off the total. The next check shows that the body is 'x' to its end, so pieces
        // of the head or of other answers have not slipped in.
        EXPECT_EQ(reply.bytes.size() - body - 4, kSize);
        EXPECT_EQ(reply.bytes.find_first_not_of('x', body + 4), std::string::npos);
    }
    EXPECT_EQ(failed.load(), 0);
    // The four answers make 16 MiB, so a bound of 1 MiB above the start fails if even one of them
    // is still held. The release may follow the client's last read by a moment, hence the wait.
    EXPECT_TRUE(Eventually([&] { return MemoryAllocated() < before + (1 << 20); }))
        << MemoryAllocated() - before << " bytes still held";
}

TEST(HttpServer, AnAnswerBeyondItsBudgetWaitsForTheClientAndGivesUpOnOneThatTakesNothing)
{
    // The connection may hold 64 KiB: the handler's write waits for the client. One that
    // reads gets everything; one that takes nothing for the send timeout is closed and the
    // handler's write fails, which frees the worker.
    // Beyond what the kernel's buffers take, so that the client's not reading stalls it.
    constexpr size_t kSize = 16 << 20;
    std::atomic<int> failed{0};
    TestServer server(BigAnswer(kSize, &failed),
                      {.threads = 1,
                       .settings = {{HTTP_SERVER_CONNECTION_BUFFER, 65536},
                                    {HTTP_SERVER_SEND_TIMEOUT, 500}}});
    ASSERT_TRUE(server.Started());
    // This client reads all the time, so the handler's waits end each time some room is made. Its
    // 16 MiB pass through a budget of 64 KiB without a failure.
    Reply whole = Exchange(server.Port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(whole.bytes.size() - whole.bytes.find("\r\n\r\n") - 4, kSize);
    EXPECT_EQ(failed.load(), 0);

    int stalled = AskAndNotRead(server.Port(), "/big");
    ASSERT_GE(stalled, 0);
    Clock::time_point start = Clock::now();
    // The handler counts a failure only after its write has given up, so the count also shows that
    // the worker was released. The bound below is 0.4 s for a timeout of 500 ms, as the clock
    // starts after the request was sent.
    EXPECT_TRUE(Eventually([&] { return failed.load() == 1; }));
    EXPECT_GE(SecondsSince(start), 0.4);
    EXPECT_EQ(Exchange(server.Port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").bytes, kHelloReply);
    // The client now reads what was on its way before the close. It finds an end, but less than
    // the whole answer.
    Reply cut = ReadUntilClosed(stalled);
    EXPECT_TRUE(cut.closed);
    EXPECT_LT(cut.bytes.size(), kSize);
    close(stalled);
}

TEST(HttpServer, GivesUpTheStalledAnswersFirstWhenTheBudgetIsSpent)
{
    // All connections together may hold 12 MiB: answers of 12 MB to clients that read
    // nothing fill it, beyond what the kernel's buffers take. The next handler's write waits,
    // and the server gives up the answer whose client has taken nothing the longest, so the
    // worker goes on; a client that reads is served whole meanwhile.
    constexpr size_t kSize = 12 << 20;
    std::atomic<int> failed{0};
    TestServer server(BigAnswer(kSize, &failed),
                      {.threads = 1, .settings = {{HTTP_SERVER_BUFFER_BUDGET, 12 << 20}}});
    ASSERT_TRUE(server.Started());
    std::vector<int> stalled;
    for (int i = 0; i < 3; i++) {
        // The pauses of 400 ms give the stalled clients clearly different ages, so which of them
        // has waited the longest is not left to chance. Together they ask for 36 MiB against a
        // budget of 12 MiB.
        stalled.push_back(AskAndNotRead(server.Port(), "/big"));
        ASSERT_GE(stalled.back(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    Reply whole = Exchange(server.Port(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(whole.bytes.size() - whole.bytes.find("\r\n\r\n") - 4, kSize);
    // A given-up answer is not a failed handler: the worker had already written it into the buffer
    // and returned. That is why no failure is counted although the first client is cut off below.
    EXPECT_EQ(failed.load(), 0) << "every handler wrote its whole answer";
    Reply first = ReadUntilClosed(stalled[0]);
    EXPECT_TRUE(first.closed);
    EXPECT_LT(first.bytes.size(), kSize) << "the oldest stalled answer was given up";
    for (int fd : stalled) {
        close(fd);
    }
}

// ---------------------------------------------------------------------------------------
// Connection limits, stop and restart

TEST(HttpServer, ANewClientTakesTheSlotOfTheLongestSilent)
{
    // Two slots, both held by silent connections: a new client closes the older of them and
    // is served at once. With every slot in a handler there is nothing to close, and a new
    // client waits in the backlog.
    std::atomic<bool> release{false};
    // Counts the handlers that have entered the wait, which tells the test when both slots are
    // taken by running handlers.
    std::atomic<int> busy{0};
    TestServer server(
        [&](HttpServerContext *context) {
            if (std::string(HttpRequestPath(context)) == "/busy") {
                busy++;
                while (!release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            Hello(context);
        },
        {.threads = 2, .maxConnections = 2});
    ASSERT_TRUE(server.Started());
    size_t base = OpenDescriptors();
    int older = ConnectTo(server.Port());
    // A connection adds two descriptors to this process, the client's and the one the server
    // accepted. Waiting for both before the next connect makes sure that the server saw older
    // first.
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == base + 2; }));
    int newer = ConnectTo(server.Port());
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == base + 4; }));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Exchange(server.Port(), kGet).bytes, kHelloReply);
    EXPECT_LT(SecondsSince(start), 5.0) << "far less than the 30 s head deadline";
    EXPECT_TRUE(ClosedByServer(older, 5000)) << "the longest silent went";
    // A wait of zero only asks: nothing to read and no end of stream means that the server has
    // left this connection alone.
    pollfd entry = {newer, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "the other stays";
    close(older);
    close(newer);

    int first = ConnectTo(server.Port());
    int second = ConnectTo(server.Port());
    SendAll(first, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
    SendAll(second, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
    // Both workers and both slots are taken from here on, so the next connection can be completed
    // by the system but not accepted by the server.
    ASSERT_TRUE(Eventually([&] { return busy.load() == 2; }));
    int waiting = ConnectTo(server.Port());
    SendAll(waiting, kGet);
    entry = {waiting, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 300), 0) << "no slot to take: it waits";
    release = true;
    EXPECT_EQ(ReadUntilClosed(waiting).bytes, kHelloReply);
    for (int fd : {first, second, waiting}) {
        close(fd);
    }
}

TEST(HttpServer, WithoutWorkersHoldsConnectionsAndClosesThemAtTheDrainsEnd)
{
    std::atomic<int> handled{0};
    size_t descriptors = OpenDescriptors();
    auto server = std::make_unique<TestServer>(
        [&handled](HttpServerContext *) { handled++; },
        Options{.threads = 0, .maxConnections = 3, .settings = {{HTTP_SERVER_DRAIN_TIMEOUT, 300}}});
    ASSERT_TRUE(server->Started());
    size_t withServer = OpenDescriptors();
    std::vector<int> clients;
    for (int i = 0; i < 6; i++) {
        clients.push_back(ConnectTo(server->Port()));
        ASSERT_GE(clients.back(), 0);
        SendAll(clients.back(), kGet);
    }
    // Six clients' ends, and the server's ends of the three it holds, their requests queued;
    // the rest wait in the backlog.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == withServer + 6 + 3; }))
        << OpenDescriptors() - withServer;
    Clock::time_point start = Clock::now();
    HttpServerStop(server->get());
    HttpServerJoin(server->get());
    // With no workers the queued requests can never be served, so the drain takes its whole 300
    // ms; the bound leaves 50 ms of slack.
    EXPECT_GE(SecondsSince(start), 0.25) << "queued requests wait for the drain's end";
    // The server's own descriptors are still counted after the join. They go with the release
    // below, which is also what ends the connections that were never accepted.
    EXPECT_EQ(OpenDescriptors(), withServer + 6) << "every held connection closed at the end";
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

TEST(HttpServer, StopDrainsRequestsInFlightAndClosesTheRest)
{
    // A stop closes at once what has no request in flight, serves the requests whose head is
    // complete (a body still coming included, and a handler still running), and lets an
    // answer being sent go on, all up to the drain's deadline.
    std::atomic<bool> inHandler{false};
    // The handler for "/busy" waits for this flag, so the test decides how long a request is in
    // flight during the stop.
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    TestServer server(
        [&](HttpServerContext *context) {
            std::string path = HttpRequestPath(context);
            if (path == "/busy") {
                inHandler = true;
                while (!release) {
                    std::this_thread::yield();
                }
            }
            if (path == "/upload") {
                Echo(context);
            } else {
                Hello(context);
            }
            finished++;
        },
        {.threads = 3,
         .flags = HTTP_FLAG_KEEP_ALIVE,
         .settings = {{HTTP_SERVER_DRAIN_TIMEOUT, 20000}}});
    ASSERT_TRUE(server.Started());
    int busy = ConnectTo(server.Port());
    SendAll(busy, "GET /busy HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
    // Counted while the busy connection is open, so the eight descriptors waited for below are the
    // two ends of partial, silent, idle and upload.
    size_t descriptors = OpenDescriptors();
    int partial = ConnectTo(server.Port());
    SendAll(partial, "GET /half");
    int silent = ConnectTo(server.Port());
    int idle = ConnectTo(server.Port());
    SendAll(idle, kGet);
    std::string rest;
    // Reading the answer shows that this request is finished. The connection stays open because of
    // the keep-alive flag, so the stop finds it idle.
    EXPECT_EQ(ReadAnswer(idle, &rest).body, "hello");
    int upload = ConnectTo(server.Port());
    // The head is complete and three of the five body bytes are sent, so the request counts as in
    // flight. The missing "f!" follows after the stop and makes "half!".
    SendAll(upload, "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhal");
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors + 8; }));
    Clock::time_point start = Clock::now();
    HttpServerStop(server.get());
    // The join blocks until the drain is over, and the drain waits for the upload and the busy
    // handler, which this thread still has to let go. Joining here directly would wait for them
    // until the drain's deadline.
    std::thread joiner([&] { HttpServerJoin(server.get()); });
    for (int fd : {partial, silent, idle}) {
        Reply reply = ReadUntilClosed(fd);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
        close(fd);
    }
    EXPECT_LT(SecondsSince(start), 5.0) << "at once, not at the drain's end";
    SendAll(upload, "f!");
    Reply uploaded = ReadUntilClosed(upload);
    // The connection could have been kept under the flag, but during a stop the answer announces
    // its end.
    EXPECT_NE(uploaded.bytes.find("Connection: close\r\n"), std::string::npos) << uploaded.bytes;
    EXPECT_NE(uploaded.bytes.find("\r\n\r\nPUT /upload half!"), std::string::npos) << uploaded.bytes;
    close(upload);
    release = true;
    joiner.join();
    EXPECT_NE(ReadUntilClosed(busy).bytes.find("\r\n\r\nhello"), std::string::npos);
    close(busy);
    EXPECT_EQ(finished.load(), 3) << "idle, upload and the busy handler";
}

TEST(HttpServer, TheDrainsDeadlineEndsSlowReadersAndWaitingHandlers)
{
    // A client that reads nothing of a large answer, and a handler waiting for a body that
    // never comes: a stop waits for them no longer than the drain's deadline.
    std::atomic<int> failed{0};
    std::atomic<bool> reading{false};
    // 32 MiB for a client that reads nothing keeps its connection busy beyond the stop.
    Body big = BigAnswer(32 << 20, &failed);
    TestServer server(
        [&](HttpServerContext *context) {
            if (std::string(HttpRequestPath(context)) == "/body") {
                reading = true;
                // The body limit of 0 leaves the body to the handler, which waits here for 98 more
                // bytes. The wait is cut at the drain's deadline, and the handler then goes on and
                // answers like any other.
                std::string body = ReadBody(context);
                Hello(context);
                return;
            }
            big(context);
        },
        {.threads = 2,
         .settings = {{HTTP_SERVER_DRAIN_TIMEOUT, 600}, {HTTP_SERVER_BODY_LIMIT, 0}}});
    ASSERT_TRUE(server.Started());
    int reader = AskAndNotRead(server.Port(), "/big");
    int uploader = ConnectTo(server.Port());
    SendAll(uploader, "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab");
    ASSERT_TRUE(Eventually([&] { return reading.load(); }));
    // By now the upload's handler is reading; the pause also lets the large answer get under way,
    // for which there is no flag to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Clock::time_point start = Clock::now();
    HttpServerStop(server.get());
    HttpServerJoin(server.get());
    double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 5.0);
    EXPECT_TRUE(ClosedByServer(reader, 5000));
    EXPECT_EQ(ReadUntilClosed(uploader).bytes, kHelloReply) << "the handler still answered";
    close(reader);
    close(uploader);
}

// Reads the body to its end under a deadline of millis and answers how many bytes came.
size_t CountBody(HttpServerContext *context, uint64_t millis)
{
    // Bounds the waits for the body before the first read. The answer goes out without a
    // Content-Length, so it is the connection's close that shows the client its end. An early end
    // of the body is not told apart from a complete one here; the count shows it.
    HttpRequestTimeout(context, millis);
    Stream *stream = HttpServerStream(context);
    size_t count = 0;
    while (StreamGetc(stream) != -1) {
        count++;
    }
    HttpSendHeaders(context);
    StreamPrintf(stream, "read %zu", count);
    return count;
}

TEST(HttpServer, AHandlerBoundsTheWaitsForABodyThatNeverComes)
{
    // Plain and TLS, a body the event loop does not read for the handler: announced but
    // never sent in full, it ends at the handler's deadline (or at once for 0), and the
    // answer still reaches the client.
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::TrustedCa trust(certs);
    for (bool tls : {false, true}) {
        for (uint64_t millis : {uint64_t{0}, uint64_t{300}}) {
            SCOPED_TRACE((tls ? "TLS, " : "plain, ") + std::to_string(millis) + " ms");
            Options options{.threads = 1, .settings = {{HTTP_SERVER_BODY_LIMIT, 0}}};
            if (tls) {
                options = TlsOptions(certs, options);
            }
            // 99 stands for "not yet run", which a body of at most ten bytes can never give as its
            // count.
            std::atomic<size_t> read{99};
            TestServer server(
                [millis, &read](HttpServerContext *context) { read = CountBody(context, millis); },
                options);
            ASSERT_TRUE(server.Started());
            int fd = ConnectTo(server.Port());
            ASSERT_GE(fd, 0);
            std::string request = "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
            Clock::time_point start = Clock::now();
            std::string answer;
            if (tls) {
                Stream *client = TlsClientStream(fd, "localhost");
                ASSERT_NE(client, nullptr);
                // The head goes alone, so that the 0 deadline cannot miss the body.
                StreamPuts(client, request.c_str());
                StreamFlush(client);
                // With a deadline, three of the ten bytes are sent and must be counted before it
                // passes. With a deadline of 0 nothing is sent, so the expected count is 0.
                if (millis) {
                    StreamPuts(client, "abc");
                    StreamFlush(client);
                }
                for (int c; (c = StreamGetc(client)) != -1;) {
                    answer += static_cast<char>(c);
                }
                StreamClose(client);
            } else {
                SendAll(fd, request);
                if (millis) {
                    // The pause sends the bytes apart from the head, but well within the handler's
                    // 300 ms.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    SendAll(fd, "abc");
                }
                answer = ReadUntilClosed(fd).bytes;
                close(fd);
            }
            EXPECT_LT(SecondsSince(start), 10.0) << "far less than forever";
            // The count is stored only when CountBody has returned, after it wrote the answer, so
            // the client may be ahead of it.
            EXPECT_TRUE(Eventually([&] { return read.load() != 99; }));
            EXPECT_EQ(read.load(), millis ? 3u : 0u);
            EXPECT_EQ(answer, std::string("HTTP/1.0 200 Ok\r\n\r\nread ") + (millis ? "3" : "0"));
        }
    }
}

TEST(HttpServer, ReadsTheBodyOfItsContentLengthWithinALimit)
{
    struct Case {
        const char *name;
        std::string request;  // the head's fields after Host, and what follows the head
        size_t limit;
        const char *expected;  // the body, or the errno's name
    };
    // The limit is inclusive: 5 bytes pass a limit of 5 and 6 fail with EFBIG. The text with a
    // zero byte is 17 + 4 + 3 = 24 bytes long, given explicitly. A chunked body fails in the same
    // way as a missing length. The body of 100000 bytes exceeds the default body limit of 65536,
    // so it has to arrive without the loop having read it all beforehand.
    const Case cases[] = {
        {"a body", "Content-Length: 5\r\n\r\nhello", 5, "hello"},
        {"an empty body", "Content-Length: 0\r\n\r\n", 5, ""},
        {"zero bytes inside", std::string("Content-Length: 3\r\n\r\na\0b", 24), 5, "a\\0b"},
        {"no length", "\r\n", 5, "ENODATA"},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 5, "ENODATA"},
        {"beyond the limit", "Content-Length: 6\r\n\r\nhello!", 5, "EFBIG"},
        {"a client that leaves early", "Content-Length: 9\r\n\r\nhello", 9, "ECONNABORTED"},
        {"a body larger than the loop reads", "Content-Length: 100000\r\n\r\n" + std::string(100000, 'z'),
         100000, "z*100000"},
    };
    for (const Case &c : cases) {
        std::string seen;
        TestServer server(
            [&](HttpServerContext *context) {
                // Preset to a wrong number, so a call that succeeds without setting the length is
                // noticed.
                size_t length = 99;
                errno = 0;
                char *body = HttpRequestBody(context, c.limit, &length);
                if (!body) {
                    seen = errno == ENODATA        ? "ENODATA"
                           : errno == EFBIG        ? "EFBIG"
                           : errno == ECONNABORTED ? "ECONNABORTED"
                                                   : "errno " + std::to_string(errno);
                } else {
                    // Built with the length and not as a C string, since a body may hold zero
                    // bytes. One more byte after the length must be zero, so that handlers can use
                    // text bodies as C strings.
                    std::string text(body, length);
                    EXPECT_EQ(body[length], '\0');
                    // Shortens the large body to "z*100000" after checking that nothing else is in
                    // it, which keeps the expected value and failure messages readable. A zero
                    // byte is shown as "\0" in the same spirit.
                    if (text.size() > 1000 && text.find_first_not_of('z') == std::string::npos) {
                        seen = "z*" + std::to_string(text.size());
                    } else {
                        for (char ch : text) {
                            seen += ch ? std::string(1, ch) : std::string("\\0");
                        }
                    }
                    // The returned block belongs to the handler, so each successful case has to
                    // release it.
                    FX_FREE(body);
                }
                Hello(context);
            },
            {.threads = 1});
        ASSERT_TRUE(server.Started());
        // The input is ended after the request, which turns 5 bytes of an announced 9 into a
        // client that left early. Waiting for the close also means that the handler has finished,
        // so the plain string it filled can be read.
        EXPECT_TRUE(Exchange(server.Port(), "PUT / HTTP/1.1\r\nHost: h\r\n" + c.request, true).closed);
        EXPECT_EQ(seen, c.expected) << c.name;
    }
    errno = 0;
    EXPECT_EQ(HttpRequestBody(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HttpServer, StartsOnceRestartsAfterJoinAndGivesBackItsThreads)
{
    // Measured before the server is made: after each join the count must come back to this number.
    size_t threads = Threads();
    TestServer server(Hello, {.threads = 3});
    ASSERT_TRUE(server.Started());
    size_t running = Threads();
    EXPECT_EQ(running, threads + 4) << "three workers and the listener";
    // Starting a running server succeeds without doing anything, and the count of threads below
    // shows that no second set was made.
    EXPECT_EQ(HttpServerStart(server.get()), 1) << "already running";
    EXPECT_EQ(Threads(), running) << "started nothing more";
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(Exchange(server.Port(), kGet).bytes, kHelloReply) << round;
        HttpServerStop(server.get());
        HttpServerJoin(server.get());
        EXPECT_EQ(Threads(), threads) << round;
        HttpServerJoin(server.get());  // a second join returns at once
        // Started again without a new creation: the server keeps its port, as the exchange at the
        // top of the next round uses the same one.
        ASSERT_EQ(HttpServerStart(server.get()), 1) << round;
        EXPECT_EQ(Threads(), running) << round;
    }
}

TEST(HttpServer, RefusesBadConfigurationsAndAPortInUse)
{
    HttpServerConfig config = {};
    config.threads = 1;
    config.maxConnections = 4;
    config.handler = CallBody;

    struct Case {
        const char *name;
        std::function<void(HttpServerConfig *)> change;
    } cases[] = {
        {"no handler", [](HttpServerConfig *c) { c->handler = nullptr; }},
        {"no connections", [](HttpServerConfig *c) { c->maxConnections = 0; }},
        {"an address that is no literal", [](HttpServerConfig *c) { c->address = "localhost"; }},
        {"an address with a port", [](HttpServerConfig *c) { c->address = "127.0.0.1:80"; }},
    };
    errno = 0;
    EXPECT_EQ(HttpServerCreate(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (const Case &c : cases) {
        // Each case changes one member of a fresh copy of a valid configuration, so the refusal
        // can only come from that member.
        HttpServerConfig changed = config;
        c.change(&changed);
        // errno is cleared before each call, since a successful call need not reset it and an
        // older EINVAL would look like the expected one.
        errno = 0;
        EXPECT_EQ(HttpServerCreate(&changed), nullptr) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
    }

    // A port in use: by a socket that does not share it, by another server of ours, and by
    // one that does share it, when only asking for it shares.
    HttpServer *first = HttpServerCreate(&config);
    ASSERT_NE(first, nullptr);
    HttpServerConfig same = config;
    // The first server was only created, never started, and still occupies its port. A port in use
    // is therefore reported by the creation and not by the start.
    same.port = HttpServerConfigGet(first)->port;
    size_t descriptors = OpenDescriptors();
    errno = 0;
    EXPECT_EQ(HttpServerCreate(&same), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "nothing left open";
    HttpServerFree(first);
    HttpServerConfig sharing = config;
    sharing.flags = HTTP_FLAG_REUSE_PORT;
    first = HttpServerCreate(&sharing);
    ASSERT_NE(first, nullptr);
    sharing.port = HttpServerConfigGet(first)->port;
    HttpServer *second = HttpServerCreate(&sharing);
    EXPECT_NE(second, nullptr) << "both ask to share";
    // The holder of the port now shares it, but this configuration does not ask to, and both sides
    // have to.
    same.port = sharing.port;
    errno = 0;
    EXPECT_EQ(HttpServerCreate(&same), nullptr) << "one does not";
    EXPECT_EQ(errno, EADDRINUSE);
    HttpServerFree(second);
    HttpServerFree(first);

    // Settings.
    HttpServer *server = HttpServerCreate(&config);
    ASSERT_NE(server, nullptr);
    // Fixes the defaults. A change of one of them fails here first, while other tests, such as the
    // one with a body larger than the loop reads, depend on them silently.
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_BODY_LIMIT), 65536u);
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_IDLE_TIMEOUT), 5000u);
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_MAX_REQUESTS), 1000u);
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_DRAIN_TIMEOUT), 10000u);
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_EVENT_LOOPS), 1u);
    // Zero is a valid setting and must read back as 0 instead of restoring the default.
    EXPECT_EQ(HttpServerSet(server, HTTP_SERVER_BODY_LIMIT, 0), 1);
    EXPECT_EQ(HttpServerGet(server, HTTP_SERVER_BODY_LIMIT), 0u);
    errno = 0;
    EXPECT_EQ(HttpServerSet(server, static_cast<HttpServerSetting>(99), 1), 0);
    EXPECT_EQ(errno, EINVAL);
    // An unknown setting also reads as 0, so a caller cannot tell it from a setting that is 0 by
    // its value alone.
    EXPECT_EQ(HttpServerGet(server, static_cast<HttpServerSetting>(0)), 0u);
    HttpServerFree(server);
    errno = 0;
    EXPECT_EQ(HttpServerSet(nullptr, HTTP_SERVER_BODY_LIMIT, 1), 0);
    EXPECT_EQ(errno, EBADF);

    EXPECT_EQ(HttpServerStart(nullptr), 0);
    EXPECT_EQ(errno, EBADF);
    // The calls from here on pass null. Those without a result must simply return; the others must
    // give null or 0.
    HttpServerStop(nullptr);
    HttpServerJoin(nullptr);
    HttpServerFree(nullptr);
    EXPECT_EQ(HttpServerConfigGet(nullptr), nullptr);
    EXPECT_EQ(HttpRequestHeaders(nullptr), nullptr);
    EXPECT_EQ(HttpRequestMethodGet(nullptr), 0u);
    EXPECT_EQ(HttpRequestPath(nullptr), nullptr);
    EXPECT_EQ(HttpRequestParams(nullptr), nullptr);
    EXPECT_EQ(HttpRequestClientAddress(nullptr), nullptr);
    HttpResponseStatus(nullptr, 404);
    EXPECT_EQ(HttpResponseStatusGet(nullptr), 0u);
    EXPECT_EQ(HttpResponseHeader(nullptr, "a", "b"), nullptr);
    HttpSendHeaders(nullptr);
    HttpRequestTimeout(nullptr, 1);
    EXPECT_EQ(HttpServerStream(nullptr), nullptr);
}

TEST(HttpServer, CopiesItsConfiguration)
{
    std::string cert = "cert.pem";
    std::string key = "key.pem";
    std::string address = "127.0.0.1";
    HttpServerConfig config = {};
    config.threads = 2;
    config.maxConnections = 8;
    config.flags = HTTP_FLAG_TLS | HTTP_FLAG_KEEP_ALIVE;
    config.tlsCert = cert.c_str();
    config.tlsKey = key.c_str();
    config.handler = CallBody;
    config.handlerArgs = &config;
    config.address = address.c_str();
    HttpServer *server = HttpServerCreate(&config);
    ASSERT_NE(server, nullptr);
    // The new texts are no longer than the strings' present storage, so they overwrite it in
    // place. A server that had kept the pointers would now show "changed" in the comparisons
    // below.
    cert = "changed";
    address = "changed";
    const HttpServerConfig *copy = HttpServerConfigGet(server);
    EXPECT_NE(copy, &config);
    EXPECT_NE(copy->port, 0);
    EXPECT_EQ(copy->threads, 2u);
    EXPECT_EQ(copy->maxConnections, 8u);
    EXPECT_EQ(copy->flags, uint32_t{HTTP_FLAG_TLS | HTTP_FLAG_KEEP_ALIVE});
    EXPECT_STREQ(copy->tlsCert, "cert.pem");
    EXPECT_STREQ(copy->tlsKey, "key.pem");
    EXPECT_STREQ(copy->address, "127.0.0.1");
    EXPECT_EQ(copy->handler, &CallBody);
    // The argument is copied as a pointer and never followed by the server, so what it points to
    // remains the caller's to keep alive.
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
    // Called on a running server without a stop or a join first. The counts right after it show
    // that free itself waited for the threads and closed the descriptors.
    HttpServerFree(server);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(HttpServer, HandlesAllocationFailure)
{
    // Creating, starting, two requests on one connection and the end, with each allocation in
    // turn failing: every step reports it as documented, the client gets an answer or a
    // closed connection, and nothing is left behind (threads, descriptors and blocks).
    size_t threads = Threads();
    size_t descriptors = OpenDescriptors();
    Body body = [](HttpServerContext *context) {
        // This allocation can be the one that fails. The handler then leaves out the header and
        // still answers, which is why the checks below accept a reply without it.
        if (char *value = StrDuplicate("given")) {
            // The call returns null both when there was no earlier value and when it failed, so
            // only errno tells them apart, and it has to be cleared first.
            errno = 0;
            HttpResponseHeader(context, "X", value);
            if (errno == ENOMEM) {
                FX_FREE(value);  // not stored: still the handler's
            }
        }
        HttpResponseHeaderCopy(context, "Y", "copied");
        Echo(context);
    };
    // The closure runs once for each allocation that is made to fail and answers whether both
    // requests were served. A failed creation or start ends the run early with false, after giving
    // back what had been made.
    ExpectAllocationFailuresHandled([&] {
        HttpServerConfig config = {};
        config.threads = 1;
        config.maxConnections = 4;
        config.flags = HTTP_FLAG_KEEP_ALIVE;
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
            EXPECT_EQ(Threads(), threads);
            HttpServerFree(server);
            return false;
        }
        Reply reply = Exchange(HttpServerConfigGet(server)->port,
                               "PUT /x?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"
                               "GET /y HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        // The server is taken down before the reply is judged, so a failed expectation cannot
        // leave it running for the next run.
        HttpServerStop(server);
        HttpServerJoin(server);
        HttpServerFree(server);
        EXPECT_TRUE(reply.closed);
        // Both answers; or the first, whole, then the end; or nothing, or a 500. Headers the
        // handler could not set may be missing, and an answer without its length closes.
        bool served = reply.bytes.find("PUT /x ab") != std::string::npos &&
                      reply.bytes.find("GET /y ") != std::string::npos;
        if (!served) {
            // Takes out the lines that may or may not be there, one occurrence of each, so that
            // one text covers all their combinations. The length of 9 is that of "PUT /x ab". What
            // remains has to be nothing, the first answer without its fields, or an answer with
            // status 500.
            std::string bytes = reply.bytes;
            for (const char *line : {"Y: copied\r\n", "X: given\r\n", "Content-Length: 9\r\n",
                                     "Connection: close\r\n"}) {
                if (size_t at = bytes.find(line); at != std::string::npos) {
                    bytes.erase(at, strlen(line));
                }
            }
            EXPECT_TRUE(bytes == "" || bytes == "HTTP/1.1 200 Ok\r\n\r\nPUT /x ab" ||
                        bytes.find("500 Internal Server Error") != std::string::npos)
                << reply.bytes;
        }
        return served;
    });
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// ---------------------------------------------------------------------------------------
// HTTP/1.1: keep-alive, pipelining, 100-continue, real clients

// A keep-alive server whose handler answers by the path: "/echo" echoes, "/nolength" writes a
// body without a Content-Length, "/ignore" answers without reading the body, "/head" writes
// a body for HEAD too, anything else says hello.
Body Routes()
{
    // The closure captures nothing, so it may run on several workers at once, and calling Routes()
    // anew for each request gives the same result.
    return [](HttpServerContext *context) {
        std::string path = HttpRequestPath(context);
        if (path == "/echo") {
            Echo(context);
        } else if (path == "/nolength") {
            HttpSendHeaders(context);
            StreamPuts(HttpServerStream(context), "unframed");
        } else if (path == "/short") {
            // Promises ten bytes and writes five, for the test that such a connection is ended and
            // not kept.
            HttpResponseHeader(context, "Content-Length", "10");
            HttpSendHeaders(context);
            StreamPuts(HttpServerStream(context), "short");
        } else {
            Hello(context);
        }
    };
}

TEST(HttpServer, KeepsConnectionsWhoseAnswersAreFramed)
{
    TestServer server(Routes(), {.threads = 2, .flags = HTTP_FLAG_KEEP_ALIVE});
    ASSERT_TRUE(server.Started());
    struct Step {
        const char *request;
        const char *head;  // the whole head expected
        const char *body;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool closed;  // the server closes after the last step
    };
    const std::string ok11 = "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n";
    // The server adds a Connection field only where the outcome differs from a silent HTTP/1.1
    // keep: "close" when it will close, and "keep-alive" when an HTTP/1.0 client asked to stay.
    // Each head is compared as a whole, so an extra or missing field fails the case. Lengths are
    // those of the echoed text: "PUT /echo abc" is 13 bytes and "PUT /echo " is 10.
    const Case cases[] = {
        {"HTTP/1.1 requests on one connection",
         {{kGet, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", "hello"},
          {"PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
           "HTTP/1.1 200 Ok\r\nContent-Length: 13\r\n\r\n", "PUT /echo abc"},
          {kGet, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", "hello"}},
         false},
        {"Connection: close",
         {{"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
           "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", "hello"}},
         true},
        {"HTTP/1.0 asks to keep it",
         {{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
           "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", "hello"},
          {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
           "hello"}},
         true},
        {"an answer without a length",
         {{"GET /nolength HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 Ok\r\nConnection: close\r\n\r\n",
           ""}},
         true},
        {"a HEAD request, whose body the server drops",
         {{"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", ""},
          {kGet, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", "hello"}},
         false},
        {"a small body nobody read",
         {{"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
           "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", "hello"},
          {kGet, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n", "hello"}},
         false},
        {"a chunked body",
         {{"PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
           "HTTP/1.1 200 Ok\r\nContent-Length: 10\r\nConnection: close\r\n\r\n", "PUT /echo "}},
         true},
    };
    for (const Case &c : cases) {
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        std::string rest;
        for (const Step &step : c.steps) {
            SendAll(fd, step.request);
            // The server does not decode chunks but leaves them to the handler, which reads until
            // the stream ends. Without this shutdown the echo would wait for more, and the client
            // for the echo.
            if (std::string(step.request).find("chunked") != std::string::npos) {
                shutdown(fd, SHUT_WR);
            }
            // True when the request starts with HEAD. ReadAnswer must then not wait for the five
            // bytes that the head announces.
            bool head = std::string(step.request).rfind("HEAD", 0) == 0;
            Answer answer = ReadAnswer(fd, &rest, head);
            EXPECT_TRUE(answer.complete) << c.name;
            EXPECT_EQ(answer.head, step.head) << c.name;
            if (std::string(step.head).find("Content-Length") != std::string::npos) {
                EXPECT_EQ(answer.body, step.body) << c.name;
            } else {
                // Without a length ReadAnswer has returned an empty body, and the text may be
                // partly in rest already. What comes before the close is added to it, and rest is
                // cleared for the check after the loop.
                rest += ReadUntilClosed(fd).bytes;
                EXPECT_EQ(rest, "unframed") << c.name;
                rest.clear();
            }
        }
        pollfd entry = {fd, POLLIN, 0};
        if (c.closed) {
            EXPECT_TRUE(ClosedByServer(fd)) << c.name;
        } else {
            // A short wait in which neither data nor an end may arrive shows that the connection
            // was kept.
            EXPECT_EQ(poll(&entry, 1, 100), 0) << c.name << ": kept open";
        }
        // Nothing may be left over after the last answer. For HEAD this shows that the body the
        // handler wrote was really dropped.
        EXPECT_EQ(rest, "") << c.name;
        close(fd);
    }
    // A handler that writes less than its Content-Length ends the connection.
    int fd = ConnectTo(server.Port());
    SendAll(fd, "GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
    // The head was sent before the server could know that the body would fall short, so it carries
    // no Connection field. Closing is the one way left to tell the client that the answer is
    // incomplete.
    Reply reply = ReadUntilClosed(fd);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "HTTP/1.1 200 Ok\r\nContent-Length: 10\r\n\r\nshort");
    close(fd);
    // Without the flag: one request per connection, HTTP/1.0, no header of the server's.
    TestServer once(Routes());
    ASSERT_TRUE(once.Started());
    fd = ConnectTo(once.Port());
    // Two requests are sent at once and a single reply is expected, so the second one must be
    // neither answered nor left to hold the connection open.
    SendAll(fd, std::string(kGet) + kGet);
    EXPECT_EQ(ReadUntilClosed(fd).bytes, kHelloReply);
    close(fd);
}

TEST(HttpServer, ServesPipelinedRequestsInOrder)
{
    // Requests sent at once, with bodies: each handler sees its own body only and the
    // answers leave in order; a large unread body ends the connection after its answer.
    Seen seen;
    TestServer server(
        [&seen](HttpServerContext *context) {
            seen.Record(context);
            Routes()(context);
        },
        {.threads = 4, .flags = HTTP_FLAG_KEEP_ALIVE});
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    std::string requests;
    for (int i = 0; i < 20; i++) {
        std::string body = "body" + std::to_string(i);
        requests += "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
        requests += "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    requests += "PUT /ignored HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" +
                std::string(200000, 'q');
    requests += kGet;  // after an unread large body: never read as a request
    // Sending needs a thread of its own: the requests are over 200 KB, and with the answers unread
    // both sides could fill their buffers and wait for each other.
    std::thread sender([&] { SendAll(fd, requests); });
    std::string rest;
    for (int i = 0; i < 20; i++) {
        // With four workers the requests could finish out of order; since each body carries its
        // number, an answer that overtook another would show here.
        EXPECT_EQ(ReadAnswer(fd, &rest).body, "PUT /echo body" + std::to_string(i));
        EXPECT_EQ(ReadAnswer(fd, &rest).body, "hello");
    }
    Answer last = ReadAnswer(fd, &rest);
    // The unread body of 200000 bytes is not skipped to reach the next request, so the answer
    // announces the close.
    EXPECT_EQ(last.head, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ClosedByServer(fd));
    sender.join();
    close(fd);
    // Twenty pairs are 40 requests, and the one with the large body is the 41st. The last GET,
    // which follows that body, must not have been handled.
    EXPECT_EQ(seen.Requests().size(), 41u);
}

TEST(HttpServer, ClosesIdleConnectionsAndCountsRequests)
{
    TestServer server(Hello, {.flags = HTTP_FLAG_KEEP_ALIVE,
                              .settings = {{HTTP_SERVER_IDLE_TIMEOUT, 300},
                                           {HTTP_SERVER_MAX_REQUESTS, 3}}});
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    std::string rest;
    SendAll(fd, kGet);
    EXPECT_TRUE(ReadAnswer(fd, &rest).complete);
    // The idle time runs from the end of the answer, and the clock is started just after that was
    // read, so the bound is a little below the 300 ms.
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(ClosedByServer(fd));
    EXPECT_GE(SecondsSince(start), 0.25) << "the idle timeout";
    close(fd);

    fd = ConnectTo(server.Port());
    // Four requests at once against a limit of three: the first two answers carry no Connection
    // field and the third announces the close, which leaves the fourth outside the count.
    SendAll(fd, std::string(kGet) + kGet + kGet + kGet);
    EXPECT_EQ(ReadAnswer(fd, &rest).head, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(ReadAnswer(fd, &rest).head, "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(ReadAnswer(fd, &rest).head,
              "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ClosedByServer(fd));
    close(fd);
}

TEST(HttpServer, AnswersExpectContinueWhenTheBodyIsWanted)
{
    struct Case {
        const char *name;
        const char *path;
        uint64_t bodyLimit;  // what the loop reads itself
        bool continued;
        const char *answerHead;
    };
    // With a limit of 65536 the loop wants the body itself and sends the interim answer. With a
    // limit of 0 it is sent once the handler reads. If nobody reads, no interim answer comes, the
    // final one follows directly, and the connection closes, since the client may or may not still
    // send its body.
    const Case cases[] = {
        {"a body the loop reads", "/echo", 65536, true,
         "HTTP/1.1 200 Ok\r\nContent-Length: 14\r\n\r\n"},
        {"a body the handler reads", "/echo", 0, true,
         "HTTP/1.1 200 Ok\r\nContent-Length: 14\r\n\r\n"},
        {"a body nobody reads", "/hello", 0, false,
         "HTTP/1.1 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
    };
    for (const Case &c : cases) {
        TestServer server(Routes(), {.flags = HTTP_FLAG_KEEP_ALIVE,
                                     .settings = {{HTTP_SERVER_BODY_LIMIT, c.bodyLimit}}});
        ASSERT_TRUE(server.Started());
        int fd = ConnectTo(server.Port());
        SendAll(fd, std::string("PUT ") + c.path +
                        " HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        std::string rest;
        if (c.continued) {
            // Read as a head alone, since an interim answer has no body. The final answer then has
            // to be the next thing on the connection.
            Answer interim = ReadAnswer(fd, &rest, true);
            EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
            // The body leaves only after the interim answer has arrived, as a client that uses
            // this field would do. A server that waited for the body first would make the read
            // above time out.
            SendAll(fd, "body");
        }
        Answer answer = ReadAnswer(fd, &rest);
        EXPECT_EQ(answer.head, c.answerHead) << c.name;
        if (c.continued) {
            EXPECT_EQ(answer.body, "PUT /echo body") << c.name;
        }
        close(fd);
    }
}

TEST(HttpServer, RealClientsKeepTheirConnections)
{
    // Node's fetch and http module, Python's http.client and curl, each with several requests
    // on one connection (Node's agent and curl count their connections, Python's tells it keeps
    // the one it has).
    TestServer server(Echo, {.threads = 4, .flags = HTTP_FLAG_KEEP_ALIVE});
    ASSERT_TRUE(server.Started());
    std::string port = std::to_string(server.Port());
    struct Case {
        const char *name;
        std::string program;
        std::vector<std::string> argv;
        std::string expected;
    };
    std::string node = FindProgram("node");
    std::string python = FindProgram("python3");
    // The script is passed with -e, so the port is at argv[1] and not at argv[2]. It makes two
    // requests with fetch and three through an agent with a single socket. The set counts the
    // sockets of those three only, so "sockets 1" means that the agent never had to open a second
    // one.
    const char *nodeScript = R"(
const http = require('http');
const port = process.argv[1];
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const sockets = new Set();
function get(path, body) {
  return new Promise((resolve, reject) => {
    // With its length: the server frames bodies by Content-Length and leaves chunks to the
    // handler.
    const headers = body ? {'Content-Length': Buffer.byteLength(body)} : {};
    const request = http.request({port, path, agent, method: body ? 'PUT' : 'GET',
                                  host: '127.0.0.1', headers}, (response) => {
      sockets.add(response.socket);
      let text = '';
      response.on('data', (chunk) => text += chunk);
      response.on('end', () => resolve(text));
    });
    request.on('error', reject);
    if (body) request.write(body);
    request.end();
  });
}
(async () => {
  const out = [];
  out.push(await (await fetch(`http://127.0.0.1:${port}/a`)).text());
  out.push(await (await fetch(`http://127.0.0.1:${port}/b`, {method: 'PUT', body: 'x'})).text());
  out.push(await get('/c'));
  out.push(await get('/d', 'yz'));
  out.push(await get('/e'));
  out.push('sockets ' + sockets.size);
  console.log(out.join('|'));
  agent.destroy();
})().catch((e) => { console.log('failed', e.message, e.cause && e.cause.code); process.exit(1); });
)";
    // http.client computes the length of a text body itself. After each answer the script prints
    // will_close, and three times False means that the library took the connection as kept.
    const char *pythonScript = R"(
import http.client, sys
connection = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
out = []
for path, body in (('/a', None), ('/b', 'x'), ('/c', None)):
    connection.request('PUT' if body else 'GET', path, body)
    response = connection.getresponse()
    out.append(response.read().decode())
    out.append(str(response.will_close))
print('|'.join(out))
)";
    std::vector<Case> cases;
    if (!node.empty()) {
        cases.push_back({"node", node, {node, "-e", nodeScript, port},
                         "GET /a |PUT /b x|GET /c |PUT /d yz|GET /e |sockets 1\n"});
    }
    if (!python.empty()) {
        cases.push_back({"python", python, {python, "-c", pythonScript, port},
                         "GET /a |False|PUT /b x|False|GET /c |False\n"});
    }
    if (!CurlPath().empty()) {
        std::string base = "http://127.0.0.1:" + port;
        // curl prints after each URL how many connections it opened for it: 1 for the first and 0
        // for the second, which reused the first one's.
        cases.push_back({"curl", CurlPath(),
                         {CurlPath(), "-sS", "--max-time", "30", "-w", "|%{num_connects}",
                          base + "/a", base + "/b"},
                         "GET /a |1GET /b |0"});
    }
    // A missing Node fails the test, whereas a missing Python or curl merely leaves out its case.
    if (node.empty()) {
        ADD_FAILURE() << "node is not installed (.ci/run installs nodejs)";
    }
    for (const Case &c : cases) {
        ProgramRun run;
        // A client that hangs fails the case instead of the whole test.
        run.argv = {FindProgram("timeout"), "10"};
        run.argv.insert(run.argv.end(), c.argv.begin(), c.argv.end());
        run.env = Environment();
        ChildResult result = RunProgram(run);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.out, c.expected) << c.name << ": " << result.err;
    }
}

TEST(HttpServer, KeepsTlsConnectionsToo)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::TrustedCa trust(certs);
    TestServer server(Routes(), TlsOptions(certs, {.flags = HTTP_FLAG_KEEP_ALIVE}));
    ASSERT_TRUE(server.Started());
    int fd = ConnectTo(server.Port());
    Stream *client = TlsClientStream(fd, "localhost");
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; i++) {
        std::string body = "round " + std::to_string(i);
        StreamPrintf(client, "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: %zu\r\n\r\n%s",
                     body.size(), body.c_str());
        StreamFlush(client);
        std::string head;
        // The connection stays open after the answer, so reading to the end would block. The head
        // is read byte by byte up to its blank line, and the body by its expected size, which
        // leaves the stream exactly at the next answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
            int c = StreamGetc(client);
            ASSERT_NE(c, -1);
            head += static_cast<char>(c);
        }
        std::string expected = "PUT /echo " + body;
        EXPECT_EQ(head, "HTTP/1.1 200 Ok\r\nContent-Length: " + std::to_string(expected.size()) +
                            "\r\n\r\n");
        std::string answer;
        while (answer.size() < expected.size()) {
            int c = StreamGetc(client);
            ASSERT_NE(c, -1);
            answer += static_cast<char>(c);
        }
        EXPECT_EQ(answer, expected);
    }
    // Closes the socket along with the stream, so fd is not closed separately.
    StreamClose(client);
}

TEST(HttpServer, SpreadsConnectionsOverSeveralEventLoops)
{
    // Three loops, 24 clients with kept connections and 24 without, a pipelined burst, then
    // a stop that drains a handler still running, and every thread goes.
    size_t threads = Threads();
    std::atomic<bool> release{false};
    std::atomic<bool> inHandler{false};
    Seen seen;
    auto server = std::make_unique<TestServer>(
        [&](HttpServerContext *context) {
            if (std::string(HttpRequestPath(context)) == "/busy") {
                inHandler = true;
                while (!release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            Routes()(context);
        },
        Options{.threads = 4,
                .maxConnections = 48,
                .flags = HTTP_FLAG_KEEP_ALIVE,
                .settings = {{HTTP_SERVER_EVENT_LOOPS, 3}}});
    ASSERT_TRUE(server->Started());
    EXPECT_EQ(HttpServerGet(server->get(), HTTP_SERVER_EVENT_LOOPS), 3u);
    // Each event loop has a thread of its own and there is no further listener thread: four
    // workers and three loops make seven.
    EXPECT_EQ(Threads(), threads + 4 + 3) << "four workers and three loops";
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 48; i++) {
        clients.emplace_back([&, i] {
            if (i % 2) {
                for (int j = 0; j < 10; j++) {
                    // Asks for the close because Exchange reads until the connection ends; under
                    // the keep-alive flag it would otherwise wait for the idle timeout. A reply
                    // that holds the greeting adds 1.
                    good += Exchange(server->Port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                                .bytes.find("\r\n\r\nhello") != std::string::npos;
                }
                return;
            }
            int fd = ConnectTo(server->Port());
            std::string rest;
            std::string burst;
            for (int j = 0; j < 10; j++) {
                // Ten requests in one string, with the bodies "a" to "j". The letter in each
                // answer shows that the order was kept on a connection, whichever loop and worker
                // served it.
                burst += "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n" +
                         std::string(1, static_cast<char>('a' + j));
            }
            SendAll(fd, burst);
            for (int j = 0; j < 10; j++) {
                good += ReadAnswer(fd, &rest).body == "PUT /echo " + std::string(1, static_cast<char>('a' + j));
            }
            close(fd);
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    // 24 clients with ten separate connections each and 24 with ten pipelined requests each make
    // 240 + 240 = 480.
    EXPECT_EQ(good.load(), 480);
    int busy = ConnectTo(server->Port());
    SendAll(busy, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
    HttpServerStop(server->get());
    std::thread joiner([&] { HttpServerJoin(server->get()); });
    // Gives the join time to begin its wait, so the handler is released while the drain is already
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    joiner.join();
    Reply reply = ReadUntilClosed(busy);
    // The request came in before the stop, but its head is written after it, so it announces the
    // close in spite of the flag.
    EXPECT_NE(reply.bytes.find("Connection: close\r\n\r\nhello"), std::string::npos) << reply.bytes;
    close(busy);
    EXPECT_EQ(Threads(), threads);
    // It starts again with as many loops.
    ASSERT_EQ(HttpServerStart(server->get()), 1);
    // An HTTP/1.0 request without a Connection field is closed after its answer, so Exchange finds
    // its end quickly even though the server keeps connections.
    EXPECT_EQ(Exchange(server->Port(), "GET / HTTP/1.0\r\n\r\n").bytes,
              "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    server.reset();
    EXPECT_EQ(Threads(), threads);
}

}  // namespace
