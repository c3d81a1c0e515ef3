// The document service, run as a user runs it: started on a port the system picks with a
// store of its own (a directory, or a PostgreSQL schema), driven with curl and with plain
// sockets, and stopped with a signal. Every test ends by stopping it with SIGTERM and checks
// that it exited with 0 and wrote no leak report.
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>
#include <gtest/gtest.h>

#include "support/DbSupport.hpp"
#include "support/Network.hpp"
#include "support/PgCluster.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "support/TestCerts.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::Canon;
using fendralix::test::ChildResult;
using fendralix::test::ConnectTo;
using fendralix::test::DbEngine;
using fendralix::test::DbStore;
using fendralix::test::FileExists;
using fendralix::test::FilesBelow;
using fendralix::test::FindProgram;
using fendralix::test::kDbEngines;
using fendralix::test::NoLeakReport;
using fendralix::test::ParseObject;
using fendralix::test::PgCluster;
using fendralix::test::PgSchema;
using fendralix::test::ProgramRun;
using fendralix::test::ReadFile;
using fendralix::test::RunningProgram;
using fendralix::test::RunProgram;
using fendralix::test::TempDir;
using fendralix::test::TestCerts;

namespace {

#ifdef FX_DOCSVC
constexpr const char *kService = FX_DOCSVC;
#else
// With no path from the build, SetUp skips every test of this fixture instead of trying to start a
// null program name.
constexpr const char *kService = nullptr;
#endif

constexpr const char *kJson = "Content-Type: application/json";
constexpr const char *kMergePatch = "Content-Type: application/merge-patch+json";

// One answer: the status, the headers (names in lower case) and the body.
struct Reply {
    // 0 stands for "no HTTP answer": a failed connection, a timeout without data or bytes that are
    // not HTTP all leave it so, which lets callers compare the status without a separate check.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;  // everything received, for messages

    std::string Header(const std::string &name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// Splits what a server sent into a Reply; status 0 when it is no HTTP answer.
Reply ParseReply(const std::string &text)
{
    Reply reply;
    reply.raw = text;
    size_t end = text.find("\n\n");
    size_t bodyAt = end == std::string::npos ? std::string::npos : end + 2;
    size_t crlf = text.find("\r\n\r\n");
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
        end = crlf;
        bodyAt = crlf + 4;
    }
    if (end == std::string::npos || text.compare(0, 7, "HTTP/1.") != 0) {
        return reply;
    }
    reply.status = std::atoi(text.c_str() + 9);
    size_t at = text.find('\n');
    while (at != std::string::npos && at < end) {
        size_t next = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, next - at - 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            size_t value = line.find_first_not_of(' ', colon + 1);
            reply.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        at = next;
    }
    reply.body = text.substr(bodyAt);
    return reply;
}

// Sends bytes on a new connection to 127.0.0.1:port, ends the sending side unless asked not
// to, and reads the answer until the server closes.
Reply Exchange(int port, const std::string &bytes, bool endSending = true)
{
    int fd = ConnectTo(port);
    if (fd < 0) {
        return {};
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the service into an error return; without it SIGPIPE would end the whole test
        // program.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // A failed send does not end the exchange: the service may have answered before it
            // took all the bytes, and that answer is still read below.
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (endSending) {
        // Only the sending half closes, so the answer can still arrive. The service sees the end
        // of the input, which is how a body shorter than its announced length shows itself.
        shutdown(fd, SHUT_WR);
    }
    std::string text;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        // The bound of 30 seconds applies to each wait for more data, not to the whole exchange.
        if (poll(&ready, 1, 30000) <= 0) {
            break;  // a generous bound: the answer is late or never comes
        }
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // 0 is the service closing the connection and -1 an error such as a reset. In both cases
        // the bytes gathered so far are parsed.
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ParseReply(text);
}

// A request with a JSON body of its announced length, and more header lines when given.
std::string JsonRequest(const std::string &method, const std::string &path,
                        const std::string &body, const std::string &headers = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + kJson + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A running service, stopped by its owner.
class Service {
public:
    // Starts the service in directory with the arguments (a port of 0 unless they name one),
    // in an empty environment; a shell command given as prepare runs first, in the shell
    // that then becomes the service (to set limits on it).
    Service(const std::string &directory, const std::vector<std::string> &arguments,
            const std::string &prepare = "")
    {
        ProgramRun run;
        if (!prepare.empty()) {
            run.argv = {"/bin/sh", "-c", prepare + "; exec \"$0\" \"$@\""};
        }
        run.argv.push_back(kService);
        bool port = false;
        for (const std::string &argument : arguments) {
            port = port || argument == "-p";
        }
        if (!port) {
            run.argv.insert(run.argv.end(), {"-p", "0"});
        }
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        run.directory = directory;
        program_ = std::make_unique<RunningProgram>(run);
        if (!program_->Started() || !program_->WaitForOutput("Ctrl-C stops it.\n")) {
            return;
        }
        const std::string &out = program_->Out();
        size_t at = out.find("://localhost:");
        if (at != std::string::npos) {
            port_ = std::atoi(out.c_str() + at + 13);
        }
    }

    // Covers a service nobody stopped, for example when a failed assertion ended its owner early.
    // After Stop the pointer is null and nothing is left to do.
    ~Service()
    {
        if (program_) {
            program_->Finish(0);
        }
    }

    int Port() const { return port_; }
    // Valid only until Stop, which resets program_; a call after that would dereference a null
    // pointer.
    RunningProgram &Program() { return *program_; }
    std::string Url(const std::string &path, const char *scheme = "http") const
    {
        // The host is the name localhost rather than an address, which matters for HTTPS, where
        // curl checks the certificate against the name in the URL.
        return std::string(scheme) + "://localhost:" + std::to_string(port_) + path;
    }

    // Stops the service with signal and waits for it.
    ChildResult Stop(int signal = SIGTERM)
    {
        program_->Signal(signal);
        // The result has to be taken before the reset, because it carries the exit code and the
        // output that the tests check once the program object is gone.
        ChildResult result = program_->Finish(60000);
        program_.reset();
        return result;
    }

private:
    std::unique_ptr<RunningProgram> program_;
    int port_ = 0;
};

// Runs curl with the arguments and parses its output (-i); status 0 when curl got no
// answer.
Reply Curl(const std::vector<std::string> &arguments)
{
    ProgramRun run;
    // --path-as-is keeps curl from resolving ".." itself, so the service receives the path as the
    // test wrote it. The empty "Expect:" removes the header with which curl may ask for an interim
    // 100 answer, which ParseReply would take for the final one. -sS hides the progress meter but
    // keeps error messages.
    run.argv = {FindProgram("curl"), "-sS", "-i", "--path-as-is", "--max-time", "60", "-H", "Expect:"};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    ChildResult result = RunProgram(run);
    Reply reply = ParseReply(result.out);
    if (reply.status == 0) {
        // Without an answer the reason is on curl's standard error, so it is added to the text
        // that failed checks print.
        reply.raw = result.out + result.err;
    }
    return reply;
}

// Whether text is an HTTP date of about now, "Sun, 06 Nov 1994 08:49:37 GMT".
bool IsDateOfNow(const std::string &text)
{
    struct tm parsed = {};
    const char *end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    return end && *end == '\0' && text.size() == 29 && std::llabs(timegm(&parsed) - time(nullptr)) < 600;
}

// Checks what every answer has: a Date and, but for 304, a JSON Content-Type and the
// body's Content-Length (HEAD: of the body a GET would have).
void ExpectWellFormed(const Reply &reply, bool head = false)
{
    EXPECT_TRUE(IsDateOfNow(reply.Header("date"))) << reply.raw;
    if (reply.status == 304) {
        EXPECT_EQ(reply.body, "") << reply.raw;
        EXPECT_EQ(reply.headers.count("content-type"), 0u) << reply.raw;
        return;
    }
    EXPECT_EQ(reply.Header("content-type"), "application/json") << reply.raw;
    if (!head) {
        EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size())) << reply.raw;
    }
}

// The error text of a failure's body, {"error": text}.
std::string ErrorOf(const Reply &reply)
{
    HashMap *object = ParseObject(reply.body);
    // When the body has no error string, the result quotes the body. It then matches no expected
    // message, and the failed comparison shows what came instead.
    const char *text = JsonValueAsString(JsonGet(object, 1, "error"));
    std::string error = text ? text : "(not an error: " + reply.body + ")";
    JsonFree(object);
    return error;
}

// The value of a metric's line "name value" in a /metrics text, or -1.
long long MetricOf(const std::string &metrics, const std::string &name)
{
    size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(metrics.c_str() + at + name.size() + 2);
}

// How often text occurs in haystack.
size_t Occurrences(const std::string &haystack, const std::string &text)
{
    size_t count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
        count++;
    }
    return count;
}

class DocsvcTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!kService) {
            GTEST_SKIP() << "the examples are not built";
        }
        if (FindProgram("curl").empty()) {
            GTEST_SKIP() << "curl is not installed";
        }
    }

    // Starts the service in dir; fails the test when it does not come up.
    void Start(const std::vector<std::string> &arguments, const std::string &prepare = "")
    {
        service = std::make_unique<Service>(dir.Path(), arguments, prepare);
        ASSERT_NE(service->Port(), 0) << service->Program().Out() << service->Program().Err();
    }

    // Stops the service and checks that it ended well.
    void StopAndCheck()
    {
        ChildResult result = service->Stop();
        service.reset();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_NE(result.err.find("stopping"), std::string::npos) << result.err;
    }

    void TearDown() override
    {
        if (service) {
            StopAndCheck();
        }
        EXPECT_TRUE(NoLeakReport(dir.Path(), "docsvc"));
    }

    // curl against the service's path, with the options before the URL.
    Reply Call(std::vector<std::string> options, const std::string &path)
    {
        bool head = false;
        for (const std::string &option : options) {
            head = head || option == "-I" || option == "HEAD";
        }
        options.push_back(service->Url(path));
        Reply reply = Curl(options);
        ExpectWellFormed(reply, head);
        return reply;
    }

    // curl's --data-binary argument for body: large ones go through a file, since an
    // argument is limited to 128 KiB.
    std::string Data(const std::string &body)
    {
        if (body.size() < 65536) {
            return body;
        }
        std::string file = dir.Join("body-" + std::to_string(bodies_++));
        EXPECT_TRUE(fendralix::test::WriteFile(file, body));
        return "@" + file;
    }

    Reply Put(const std::string &path, const std::string &body)
    {
        return Call({"-X", "PUT", "-H", kJson, "--data-binary", Data(body)}, path);
    }

    Reply Patch(const std::string &path, const std::string &body, const char *type = kJson)
    {
        return Call({"-X", "PATCH", "-H", type, "--data-binary", Data(body)}, path);
    }

    Reply Get(const std::string &path) { return Call({}, path); }

    std::string Metrics()
    {
        Reply reply = Curl({service->Url("/metrics")});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return "\n" + reply.body;
    }

    // Declared before service, so it is destroyed after it: the directory outlives the program
    // that runs in it.
    TempDir dir;
    std::unique_ptr<Service> service;

private:
    int bodies_ = 0;
};

// ---- On every engine ----------------------------------------------------------------------

class DocsvcEngine : public DocsvcTest, public testing::WithParamInterface<DbEngine> {
protected:
    void SetUp() override
    {
        DocsvcTest::SetUp();
        // GTEST_SKIP in the base only returns from the base's SetUp. Without this check a store
        // would be made and a service started for a test that is not going to run.
        if (IsSkipped()) {
            return;
        }
        store = GetParam().make();
        ASSERT_TRUE(store->Ready()) << store->Error();
        flat = std::string(GetParam().name) == "flat";
        // A fatal failure in here happens during SetUp, so GoogleTest leaves out the test body and
        // goes straight to TearDown.
        Start({"-d", store->Location()});
    }

    // Starts the service again on the same store with more arguments.
    void Restart(std::vector<std::string> arguments, const std::string &prepare = "")
    {
        StopAndCheck();
        arguments.insert(arguments.begin(), {"-d", store->Location()});
        Start(arguments, prepare);
    }

    // As a member of the derived class it is destroyed before the base's service, but TearDown has
    // stopped the service by then, so the store is not taken away under a running program.
    std::unique_ptr<DbStore> store;
    bool flat = false;
};

// The result becomes part of the test's name, as in
// "Engine/DocsvcEngine.ConcurrentPatchesLoseNoUpdate/flat". GoogleTest accepts only letters,
// digits and underscores there, and each engine needs a name of its own.
std::string EngineName(const testing::TestParamInfo<DbEngine> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engine, DocsvcEngine, testing::ValuesIn(kDbEngines), EngineName);

TEST_P(DocsvcEngine, StoresReadsMergesListsAndDeletesObjects)
{
    Reply created = Put("/v1/users/alice.smith", R"({"name":"Alice","age":41,"tags":["a"]})");
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(Canon(created.body), Canon(R"({"name":"Alice","age":41,"tags":["a"]})"));
    EXPECT_EQ(created.Header("location"), "/v1/users/alice.smith");
    if (flat) {
        // One compact JSON object per file, under the escaped name.
        EXPECT_EQ(Canon(ReadFile(store->Location() + "/users/alice%2Esmith.json")),
                  Canon(R"({"name":"Alice","age":41,"tags":["a"]})"));
        EXPECT_EQ(ReadFile(store->Location() + "/users/alice%2Esmith.json").size(),
                  created.body.size() - 1);
    }
    EXPECT_EQ(Put("/v1/users/bob", R"({"name":"Bob"})").status, 201);
    Reply replaced = Put("/v1/users/bob", R"({"name":"Robert"})");
    EXPECT_EQ(replaced.status, 200) << replaced.raw;
    EXPECT_EQ(replaced.headers.count("location"), 0u);

    Reply got = Get("/v1/users/alice.smith");
    EXPECT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(got.body, created.body) << "a GET answers what the PUT answered";
    EXPECT_EQ(got.Header("etag"), created.Header("etag"));
    EXPECT_EQ(got.body.back(), '\n');
    Reply head = Call({"-I"}, "/v1/users/alice.smith");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("content-length"), std::to_string(got.body.size()));
    EXPECT_EQ(head.Header("etag"), got.Header("etag"));

    // application/json merges with JsonMerge: members of objects merge at every depth and
    // anything else replaces, null included.
    Reply merged = Patch("/v1/users/alice.smith", R"({"age":42,"address":{"city":"Lyon"},"tags":null})");
    EXPECT_EQ(merged.status, 200) << merged.raw;
    EXPECT_EQ(Canon(merged.body), Canon(R"({"name":"Alice","age":42,"tags":null,"address":{"city":"Lyon"}})"));
    EXPECT_NE(merged.Header("etag"), got.Header("etag"));
    EXPECT_EQ(Patch("/v1/users/alice.smith", R"({"address":{"zip":"69001"}})").status, 200);
    Reply again = Get("/v1/users/alice.smith");
    EXPECT_EQ(Canon(again.body),
              Canon(R"({"name":"Alice","age":42,"tags":null,"address":{"city":"Lyon","zip":"69001"}})"));

    EXPECT_EQ(Get("/v1/users").body, "[\"alice.smith\",\"bob\"]\n");
    EXPECT_EQ(Get("/v1/nobody").body, "[]\n");
    Reply health = Get("/healthz");
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

    Reply deleted = Call({"-X", "DELETE"}, "/v1/users/alice.smith");
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(Get("/v1/users/alice.smith").status, 404);
    EXPECT_EQ(Call({"-X", "DELETE"}, "/v1/users/alice.smith").status, 404);
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
    if (flat) {
        EXPECT_FALSE(FileExists(store->Location() + "/users/alice%2Esmith.json"));
    }
}

// Numbers come back as they were sent: floats bit for bit whatever their notation, integers
// over the whole signed 64-bit range. A number or an escape the store could not keep as sent
// is refused.
TEST_P(DocsvcEngine, KeepsNumbersExactly)
{
    struct Number {
        const char *key;
        const char *sent;
        double number;  // the float sent, or 0 for an integer
        int64_t integer;
    } numbers[] = {
        {"pi", "3.141592653589793", 3.141592653589793, 0},
        {"small", "1e-7", 1e-7, 0},
        {"large", "1E5", 1e5, 0},
        {"near", "19.9999999", 19.9999999, 0},
        {"tenth", "0.1", 0.1, 0},
        {"tiny", "5e-324", 5e-324, 0},
        {"top", "9223372036854775807", 0, INT64_MAX},
        {"bottom", "-9223372036854775808", 0, INT64_MIN},
    };
    std::string body = "{";
    for (const Number &n : numbers) {
        body += std::string(body.size() > 1 ? "," : "") + "\"" + n.key + "\":" + n.sent;
    }
    ASSERT_EQ(Put("/v1/numbers/n", body + "}").status, 201);
    ASSERT_EQ(Patch("/v1/numbers/n", R"({"merged":-2.5e-3})").status, 200);
    Reply got = Get("/v1/numbers/n");
    HashMap *object = ParseObject(got.body);
    ASSERT_NE(object, nullptr) << got.raw;
    for (const Number &n : numbers) {
        const JsonValue *value = JsonGet(object, 1, n.key);
        if (n.number != 0) {
            double back = JsonValueAsFloat(value);
            EXPECT_EQ(JsonValueType(value), JSON_FLOAT) << n.key;
            EXPECT_EQ(memcmp(&back, &n.number, sizeof(back)), 0) << n.key << ": " << got.body;
        } else {
            EXPECT_EQ(JsonValueType(value), JSON_INTEGER) << n.key;
            EXPECT_EQ(JsonValueAsInteger(value), n.integer) << n.key << ": " << got.body;
        }
    }
    EXPECT_EQ(JsonValueAsFloat(JsonGet(object, 1, "merged")), -0.0025);
    JsonFree(object);
    ASSERT_EQ(Put("/v1/numbers/one", R"({"e":1e-7})").status, 201);
    EXPECT_EQ(Get("/v1/numbers/one").body, "{\"e\":0.0000001}\n");

    for (const char *changed : {R"({"id":18446744073709551616})", R"({"x":1e400})",
                                R"({"s":"x\u0000y"})"}) {
        Reply refused = Put("/v1/numbers/n", changed);
        EXPECT_EQ(refused.status, 400) << changed;
        EXPECT_EQ(ErrorOf(refused), "the body is not a well-formed JSON object") << changed;
    }
}

// Every distinct name is an object of its own, and a listing gives names as they were
// given, sorted by their bytes.
TEST_P(DocsvcEngine, KeepsEveryNameApartAndListsItAsGiven)
{
    const char *paths[] = {"a.b", "a-b", "a%2Fb", "a_b", "a%25b", "a%252Eb", "a%2Eb%2E", ".."};
    for (size_t i = 0; i < std::size(paths); i++) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(Put(std::string("/v1/n.s/") + paths[i], "{\"i\":" + std::to_string(i) + "}").status, 201);
    }
    for (size_t i = 0; i < std::size(paths); i++) {
        Reply back = Get(std::string("/v1/n.s/") + paths[i]);
        EXPECT_EQ(back.body, "{\"i\":" + std::to_string(i) + "}\n") << paths[i];
    }
    EXPECT_EQ(Get("/v1/n.s").body, R"(["..","a%2Eb","a%b","a-b","a.b","a.b.","a\/b","a_b"])" "\n");
    EXPECT_EQ(Get("/v1/n-s").body, "[]\n") << "a collection's name is kept apart too";
}

// Every answer that carries an object has a strong tag of its text; the conditions of
// If-Match and If-None-Match decide before anything changes.
TEST_P(DocsvcEngine, AnswersConditionalRequestsByTheObjectsTag)
{
    const std::string path = "/v1/t/x";
    const std::string other = "\"00000000000000000000000000000000\"";
    struct Case {
        const char *what;
        const char *method;
        std::string condition;  // "{tag}" stands for the object's tag
        int status;
        bool changes;  // the object is changed or deleted
    } cases[] = {
        {"a GET of the tag it has", "GET", "If-None-Match: {tag}", 304, false},
        {"a GET of its weak form", "GET", "If-None-Match: W/{tag}", 304, false},
        {"a GET of a list that has it", "GET", "If-None-Match: " + other + ", {tag}", 304, false},
        {"a GET of any tag", "GET", "If-None-Match: *", 304, false},
        {"a GET of another tag", "GET", "If-None-Match: " + other, 200, false},
        {"a HEAD of the tag it has", "HEAD", "If-None-Match: {tag}", 304, false},
        {"a GET if it has another", "GET", "If-Match: " + other, 412, false},
        {"a PUT if it has another", "PUT", "If-Match: " + other, 412, false},
        {"a PUT of the weak form", "PUT", "If-Match: W/{tag}", 412, false},
        {"a PUT if it has its tag", "PUT", "If-Match: {tag}", 200, true},
        {"a PUT of a new object only", "PUT", "If-None-Match: *", 412, false},
        {"a PUT if it has none of them", "PUT", "If-None-Match: " + other, 200, true},
        {"a PATCH if it has another", "PATCH", "If-Match: " + other, 412, false},
        {"a PATCH if it has its tag", "PATCH", "If-Match: {tag}", 200, true},
        {"a PATCH if it exists", "PATCH", "If-Match: *", 200, true},
        {"a DELETE if it has another", "DELETE", "If-Match: " + other, 412, false},
        {"a DELETE if it has its tag", "DELETE", "If-Match: " + other + ", {tag}", 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply before = Put(path, R"({"a":1,"b":[true,null]})");
        ASSERT_TRUE(before.status == 200 || before.status == 201) << before.raw;
        std::string tag = before.Header("etag");
        ASSERT_EQ(tag.size(), 34u) << before.raw;
        std::string condition = c.condition;
        size_t at = condition.find("{tag}");
        if (at != std::string::npos) {
            condition.replace(at, 5, tag);
        }
        std::vector<std::string> options = {"-X", c.method, "-H", condition};
        if (std::string(c.method) == "PUT" || std::string(c.method) == "PATCH") {
            options.insert(options.end(), {"-H", kJson, "--data-binary", R"({"a":2})"});
        }
        if (std::string(c.method) == "HEAD") {
            options = {"-I", "-H", condition};
        }
        Reply reply = Call(options, path);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.status == 304) {
            EXPECT_EQ(reply.Header("etag"), tag);
        }
        if (c.status == 412) {
            EXPECT_EQ(ErrorOf(reply), "the precondition does not hold");
        }
        Reply after = Get(path);
        if (!c.changes) {
            EXPECT_EQ(after.Header("etag"), tag) << "nothing changed";
        } else if (std::string(c.method) == "DELETE") {
            EXPECT_EQ(after.status, 404);
        } else {
            EXPECT_NE(after.Header("etag"), tag);
            EXPECT_EQ(after.Header("etag"), reply.Header("etag")) << "the answer has the new tag";
        }
    }
    // Of a missing object: a condition on its tag fails a PUT (and leaves nothing behind),
    // If-None-Match: * lets it create, and what would be 404 stays 404.
    Reply missing = Call({"-X", "PUT", "-H", kJson, "-H", "If-Match: *", "-d", "{}"}, "/v1/t/new");
    EXPECT_EQ(missing.status, 412) << missing.raw;
    EXPECT_EQ(Get("/v1/t/new").status, 404);
    EXPECT_EQ(Get("/v1/t").body, "[]\n");
    EXPECT_EQ(Call({"-X", "PATCH", "-H", kJson, "-H", "If-Match: *", "-d", "{}"}, "/v1/t/new").status, 404);
    EXPECT_EQ(Call({"-H", "If-None-Match: *"}, "/v1/t/new").status, 404);
    EXPECT_EQ(Call({"-X", "DELETE", "-H", "If-Match: *"}, "/v1/t/new").status, 404);
    Reply made = Call({"-X", "PUT", "-H", kJson, "-H", "If-None-Match: *", "-d", "{}"}, "/v1/t/new");
    EXPECT_EQ(made.status, 201) << made.raw;
    EXPECT_EQ(Call({"-X", "PUT", "-H", kJson, "-H", "If-None-Match: *", "-d", "{}"}, "/v1/t/new").status, 412);
}

// application/merge-patch+json follows RFC 7396 (the cases of its appendix whose target and
// patch are objects); application/json keeps JsonMerge, where null is a value.
TEST_P(DocsvcEngine, MergesPatchesAsRfc7396Says)
{
    struct Case {
        const char *target;
        const char *patch;
        const char *result;  // null: the patch is refused with 400
    } cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
        {R"({"a":1})", R"({"a":{"b":null,"c":2}})", R"({"a":{"c":2}})"},
        // A patch that is not an object would replace the whole object with it.
        {R"({"a":"b"})", R"(["c"])", nullptr},
        {R"({"a":"foo"})", "null", nullptr},
        {R"({"a":"foo"})", R"("bar")", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " + " + c.patch);
        ASSERT_LT(Put("/v1/m/x", c.target).status, 300);
        Reply patched = Patch("/v1/m/x", c.patch, kMergePatch);
        if (!c.result) {
            EXPECT_EQ(patched.status, 400) << patched.raw;
            EXPECT_EQ(Canon(Get("/v1/m/x").body), Canon(c.target));
            continue;
        }
        EXPECT_EQ(patched.status, 200) << patched.raw;
        EXPECT_EQ(Canon(patched.body), Canon(c.result));
        EXPECT_EQ(Canon(Get("/v1/m/x").body), Canon(c.result));
    }
    ASSERT_EQ(Put("/v1/m/x", R"({"a":"b"})").status, 200);
    EXPECT_EQ(Canon(Patch("/v1/m/x", R"({"a":null})").body), Canon(R"({"a":null})"));

    // The members a patch leaves alone keep their order.
    Reply stored = Put("/v1/m/x", R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6})");
    Reply patched = Patch("/v1/m/x", R"({"k3":null,"k1":9,"k5":{"x":null}})", kMergePatch);
    std::string expected = stored.body;
    expected.replace(expected.find("\"k3\":3"), 6, "");
    expected.replace(expected.find("\"k1\":1"), 6, "\"k1\":9");
    expected.replace(expected.find("\"k5\":5"), 6, "\"k5\":{}");
    for (size_t at; (at = expected.find(",,")) != std::string::npos;) {
        expected.erase(at, 1);
    }
    if (expected[1] == ',') {
        expected.erase(1, 1);
    }
    if (expected[expected.size() - 3] == ',') {
        expected.erase(expected.size() - 3, 1);
    }
    EXPECT_EQ(patched.body, expected);
}

// A request for an object another holds waits for it, up to -w milliseconds, and then
// answers 503 with Retry-After; it is never a conflict.
TEST_P(DocsvcEngine, WaitsForAnObjectAnotherHolds)
{
    ASSERT_EQ(Put("/v1/users/bob", R"({"kept":1})").status, 201);
    Restart({"-w", "200"});
    Db *db = store->Open();
    DbRef *held = DbLock(db, 2, "users", "bob");
    ASSERT_NE(held, nullptr);
    Reply replies[] = {Get("/v1/users/bob"), Put("/v1/users/bob", "{}"),
                       Patch("/v1/users/bob", R"({"x":1})"), Call({"-X", "DELETE"}, "/v1/users/bob")};
    for (const Reply &reply : replies) {
        EXPECT_EQ(reply.status, 503) << reply.raw;
        EXPECT_EQ(reply.Header("retry-after"), "1");
        EXPECT_EQ(ErrorOf(reply), "the object is held by another request");
    }
    DbRefDiscard(db, held);

    // With time enough, a request waits for the holder and then is served.
    Restart({"-w", "120000"});
    held = DbLock(db, 2, "users", "bob");
    ASSERT_NE(held, nullptr);
    Reply patched;
    std::thread client([&] { patched = Patch("/v1/users/bob", R"({"after":true})"); });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         MetricOf(Metrics(), "docsvc_requests_waiting") != 1 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling, not ordering
    }
    EXPECT_EQ(MetricOf(Metrics(), "docsvc_requests_waiting"), 1);
    DbRefDiscard(db, held);
    client.join();
    EXPECT_EQ(patched.status, 200) << patched.raw;
    EXPECT_EQ(Canon(patched.body), Canon(R"({"kept":1,"after":true})"));
    EXPECT_EQ(MetricOf(Metrics(), "docsvc_requests_waiting"), 0);
    DbClose(db);
}

// 16 clients merge a member each into one object and read it back, round after round: no
// request fails for another's, and every client's last round is in the final object.
TEST_P(DocsvcEngine, ConcurrentRequestsWaitForEachOtherAndLoseNoUpdate)
{
    Restart({"-w", "120000"});
    ASSERT_EQ(Put("/v1/shared/counter", "{}").status, 201);
    constexpr int kClients = 16;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    int port = service->Port();
    for (int client = 0; client < kClients; client++) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < kRounds; round++) {
                std::string body = "{\"c" + std::to_string(client) + "\":" + std::to_string(round) + "}";
                failures += Exchange(port, JsonRequest("PATCH", "/v1/shared/counter", body)).status != 200;
                failures += Exchange(port, "GET /v1/shared/counter HTTP/1.0\r\n\r\n").status != 200;
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::string expected = "{";
    for (int client = 0; client < kClients; client++) {
        expected += (client ? ",\"c" : "\"c") + std::to_string(client) + "\":" + std::to_string(kRounds - 1);
    }
    expected += "}";
    EXPECT_EQ(Canon(Get("/v1/shared/counter").body), Canon(expected));
}

// Writers add a member each to one object (creating it when it is missing) while deleters
// read it and delete it with If-Match on the tag they read: every member a writer was told
// it stored is in a body a deleter read and then deleted, or in the object left at the end.
TEST_P(DocsvcEngine, DeletesWithIfMatchNeverTakeAnotherClientsWriteWithThem)
{
    Restart({"-w", "120000"});
    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    constexpr int kDeleters = 2;
    const std::string path = "/v1/shared/doc";
    std::mutex lock;
    std::vector<std::string> written;  // the members writers were told they stored
    std::vector<std::string> deleted;  // the bodies deleters read and then deleted
    std::string unexpected;
    std::atomic<int> writersLeft{kWriters};
    int port = service->Port();
    auto note = [&](const std::string &what, const Reply &reply) {
        std::lock_guard<std::mutex> guard(lock);
        unexpected += what + ": " + std::to_string(reply.status) + " " + reply.body + "\n";
    };
    std::vector<std::thread> clients;
    for (int writer = 0; writer < kWriters; writer++) {
        clients.emplace_back([&, writer] {
            for (int i = 0; i < kWrites; i++) {
                std::string member = "w" + std::to_string(writer) + "_" + std::to_string(i);
                std::string body = "{\"" + member + "\":true}";
                for (;;) {
                    Reply patched = Exchange(port, JsonRequest("PATCH", path, body));
                    if (patched.status == 404) {
                        patched = Exchange(port, JsonRequest("PUT", path, body,
                                                             "If-None-Match: *\r\n"));
                        if (patched.status == 412) {
                            continue;  // another writer made it first
                        }
                    }
                    if (patched.status == 200 || patched.status == 201) {
                        std::lock_guard<std::mutex> guard(lock);
                        written.push_back(member);
                    } else {
                        note("write " + member, patched);
                    }
                    break;
                }
            }
            writersLeft--;
        });
    }
    for (int deleter = 0; deleter < kDeleters; deleter++) {
        clients.emplace_back([&] {
            while (writersLeft > 0) {
                Reply read = Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
                if (read.status == 404) {
                    continue;
                }
                if (read.status != 200) {
                    note("read", read);
                    return;
                }
                Reply gone = Exchange(port, "DELETE " + path + " HTTP/1.0\r\nIf-Match: " +
                                                read.Header("etag") + "\r\n\r\n");
                if (gone.status == 200) {
                    std::lock_guard<std::mutex> guard(lock);
                    deleted.push_back(read.body);
                } else if (gone.status != 412 && gone.status != 404) {
                    note("delete", gone);
                    return;
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(unexpected, "");
    Reply last = Get(path);
    if (last.status == 200) {
        deleted.push_back(last.body);  // kept, not deleted: as good
    }
    std::set<std::string> seen;
    for (const std::string &body : deleted) {
        HashMap *object = ParseObject(body);
        ASSERT_NE(object, nullptr) << body;
        size_t cursor = 0;
        const char *key = nullptr;
        void *value = nullptr;
        while (HashMapIterateReentrant(object, &key, &value, &cursor)) {
            EXPECT_TRUE(seen.insert(key).second) << key << " twice";
        }
        JsonFree(object);
    }
    EXPECT_EQ(written.size(), static_cast<size_t>(kWriters * kWrites));
    for (const std::string &member : written) {
        EXPECT_EQ(seen.count(member), 1u) << member << ": deleted unseen, with the object";
    }
    RecordProperty("deletes", static_cast<int>(deleted.size()) - (last.status == 200));
}

// Clients that PUT one new object at once: one of them creates it and the others replace
// it, each in its turn.
TEST_P(DocsvcEngine, ConcurrentCreatorsOfOneNameMakeOneObject)
{
    Restart({"-w", "120000"});
    constexpr int kClients = 16;
    std::atomic<int> creations{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    int port = service->Port();
    for (int client = 0; client < kClients; client++) {
        clients.emplace_back([&, client] {
            std::string request =
                JsonRequest("PUT", "/v1/race/new", "{\"by\":" + std::to_string(client) + "}");
            int status = Exchange(port, request).status;
            creations += status == 201;
            failures += status != 201 && status != 200;
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(creations.load(), 1);
    EXPECT_EQ(Get("/v1/race").body, "[\"new\"]\n");
}

// A listing pages with ?limit and ?after, and Link says where the next page starts.
TEST_P(DocsvcEngine, PagesAListing)
{
    const char *names[] = {"e", "a.1", "c d", "b", "d"};
    for (const char *name : names) {
        std::string path = std::string("/v1/p/") + (std::string(name) == "c d" ? "c%20d" : name);
        ASSERT_EQ(Put(path, "{}").status, 201);
    }
    std::string url = "/v1/p?limit=2";
    std::vector<std::string> pages;
    while (!url.empty() && pages.size() < 10) {
        Reply page = Get(url);
        EXPECT_EQ(page.status, 200) << page.raw;
        pages.push_back(page.body);
        std::string link = page.Header("link");
        url = link.empty() ? "" : link.substr(1, link.find('>') - 1);
        if (!link.empty()) {
            EXPECT_EQ(link.substr(link.find('>')), ">; rel=\"next\"");
        }
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"[\"a.1\",\"b\"]\n", "[\"c d\",\"d\"]\n", "[\"e\"]\n"}));
    EXPECT_EQ(Get("/v1/p?after=c%20d").body, "[\"d\",\"e\"]\n");
    EXPECT_EQ(Get("/v1/p?limit=5").headers.count("link"), 0u);
    EXPECT_EQ(Get("/v1/p?limit=10000&after=e").body, "[]\n");
    for (const char *limit : {"0", "-1", "x", "10001", "2x", ""}) {
        Reply bad = Get(std::string("/v1/p?limit=") + limit);
        EXPECT_EQ(bad.status, 400) << limit;
        EXPECT_EQ(ErrorOf(bad), "limit must be a whole number from 1 to 10000");
    }
}

// A create whose write fails leaves no object behind, and a failed replacement leaves the
// old object: a full file system on flat files (a file-size limit stands in for it, the
// service ignoring SIGXFSZ), a refusing server on PostgreSQL.
TEST_P(DocsvcEngine, AFailedWriteLeavesWhatWasThere)
{
    ASSERT_EQ(Put("/v1/users/bob", R"({"kept":1})").status, 201);
    if (flat) {
        Restart({}, "trap '' XFSZ; ulimit -f 2");  // 1 KiB in dash's and bash's units alike
    } else {
        store->RefuseWrites();
    }
    std::string large = "{\"a\":\"" + std::string(4096, 'x') + "\"}";
    Reply created = Put("/v1/users/new", large);
    EXPECT_EQ(created.status, 503) << created.raw;
    EXPECT_EQ(ErrorOf(created), "the object could not be stored");
    EXPECT_EQ(Get("/v1/users/new").status, 404);
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
    Reply replaced = Put("/v1/users/bob", large);
    EXPECT_EQ(replaced.status, 503) << replaced.raw;
    EXPECT_EQ(Canon(Get("/v1/users/bob").body), Canon(R"({"kept":1})"));
    if (flat) {
        EXPECT_FALSE(FileExists(store->Location() + "/users/new.json"));
        EXPECT_TRUE(service->Program().WaitForError("the store fails: File too large"));
    } else {
        store->Heal();
    }
    EXPECT_EQ(MetricOf(Metrics(), "docsvc_store_errors_total"), 2);
}

// ---- Statuses, names and the transport, on flat files --------------------------------------

TEST_F(DocsvcTest, AnswersEveryFailureWithItsStatus)
{
    Start({"-b", "64"});
    ASSERT_EQ(Put("/v1/users/bob", R"({"kept":1})").status, 201);
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string path;
        int status;
        const char *error;
    } cases[] = {
        {"malformed JSON", {"-X", "PUT", "-H", kJson, "-d", R"({"a":)"}, "/v1/users/bob", 400,
         "the body is not a well-formed JSON object"},
        {"an array", {"-X", "PUT", "-H", kJson, "-d", "[1,2]"}, "/v1/users/bob", 400,
         "the body is not a well-formed JSON object"},
        {"two objects", {"-X", "PATCH", "-H", kJson, "-d", "{} {}"}, "/v1/users/bob", 400,
         "the body holds more than one JSON value"},
        {"an empty body", {"-X", "PUT", "-H", kJson, "-d", ""}, "/v1/users/bob", 400,
         "the body is not a well-formed JSON object"},
        {"bytes that are not UTF-8", {"-X", "PUT", "-H", kJson, "-d", "{\"a\":\"\xff\"}"},
         "/v1/users/bob", 400, "the body holds text that is not UTF-8"},
        {"a lone surrogate", {"-X", "PUT", "-H", kJson, "-d", R"({"a":"\udc00"})"},
         "/v1/users/bob", 400, "the body is not a well-formed JSON object"},
        {"a key that is not UTF-8", {"-X", "PATCH", "-H", kJson, "-d", "{\"\xc0\xaf\":1}"},
         "/v1/users/bob", 400, "the body holds text that is not UTF-8"},
        {"a merge patch that is no object", {"-X", "PATCH", "-H", kMergePatch, "-d", "[1]"},
         "/v1/users/bob", 400, "the body is not a well-formed JSON object"},
        {"a malformed escape", {}, "/v1/users/%zz", 400, "the path holds a malformed percent escape"},
        {"a lone percent sign", {}, "/v1/users/100%", 400, "the path holds a malformed percent escape"},
        {"an escape cut short", {}, "/v1/users/a%4", 400, "the path holds a malformed percent escape"},
        {"an escape with a sign", {}, "/v1/users/%+1", 400, "the path holds a malformed percent escape"},
        {"a malformed escape in a collection", {}, "/v1/%g0", 400,
         "the path holds a malformed percent escape"},
        {"an escaped zero byte", {}, "/v1/users/a%00b", 400, "a name cannot hold a zero byte"},
        {"a name over 200 bytes", {}, "/v1/users/" + std::string(201, 'n'), 400,
         "a name is longer than 200 bytes (each \".\", \"/\" and \"%\" counts three)"},
        {"a name over 200 bytes escaped", {}, "/v1/users/" + std::string(67, '.'), 400,
         "a name is longer than 200 bytes (each \".\", \"/\" and \"%\" counts three)"},
        {"a name that is not UTF-8", {}, "/v1/users/%FF", 400, "a name is not UTF-8"},
        {"a collection that is not UTF-8", {}, "/v1/%C0%AF", 400, "a name is not UTF-8"},
        {"a missing object", {}, "/v1/users/nobody", 404, "no such object"},
        {"merging into a missing object", {"-X", "PATCH", "-H", kJson, "-d", "{}"},
         "/v1/users/nobody", 404, "no such object"},
        {"deleting a missing object", {"-X", "DELETE"}, "/v1/users/nobody", 404, "no such object"},
        {"an unknown path", {}, "/v2/users/bob", 404, "no such path"},
        {"a path too deep", {}, "/v1/users/bob/more", 404, "no such path"},
        {"the root", {}, "/", 404, "no such path"},
        {"the version alone", {}, "/v1", 404, "no such path"},
        {"POST to an object", {"-X", "POST", "-H", kJson, "-d", "{}"}, "/v1/users/bob", 405,
         "method not allowed"},
        {"PUT to a collection", {"-X", "PUT", "-H", kJson, "-d", "{}"}, "/v1/users", 405,
         "method not allowed"},
        {"DELETE of the health check", {"-X", "DELETE"}, "/healthz", 405, "method not allowed"},
        {"POST to the metrics", {"-X", "POST", "-d", "x"}, "/metrics", 405, "method not allowed"},
        {"a chunked body", {"-X", "PUT", "-H", kJson, "-H", "Transfer-Encoding: chunked", "-d", "{}"},
         "/v1/users/bob", 411, "a Content-Length is required"},
        {"a body over the limit", {"-X", "PUT", "-H", kJson, "-d", "{\"a\":\"" + std::string(60, 'x') + "\"}"},
         "/v1/users/bob", 413, "the body is over the limit"},
        {"plain text", {"-X", "PUT", "-H", "Content-Type: text/plain", "-d", "{}"}, "/v1/users/bob",
         415, "the body must be application/json"},
        {"a form", {"-X", "PATCH", "-d", "{}"}, "/v1/users/bob", 415,
         "the body must be application/json or application/merge-patch+json"},
        {"a longer type", {"-X", "PUT", "-H", "Content-Type: application/jsonx", "-d", "{}"},
         "/v1/users/bob", 415, "the body must be application/json"},
        {"a merge patch to PUT", {"-X", "PUT", "-H", kMergePatch, "-d", "{}"}, "/v1/users/bob", 415,
         "the body must be application/json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Call(c.options, c.path);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), c.error) << reply.raw;
        if (c.status == 405) {
            EXPECT_EQ(reply.Header("allow"), c.path == "/v1/users/bob" ? "GET, HEAD, PUT, PATCH, DELETE"
                                                                       : "GET, HEAD");
        }
    }
    // Nothing above changed the object.
    EXPECT_EQ(Canon(Get("/v1/users/bob").body), Canon(R"({"kept":1})"));
    // At the limit, a body is taken; a charset and any case of the type are too.
    std::string atLimit = "{\"a\":\"" + std::string(56, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), 64u);
    EXPECT_EQ(Put("/v1/users/bob", atLimit).status, 200);
    EXPECT_EQ(Call({"-X", "PATCH", "-H", "Content-Type: Application/JSON; charset=utf-8", "-d",
                    R"({"b":"\u00e9"})"},
                   "/v1/users/bob")
                  .status,
              200);
}

// A stored object is bounded by -m: a PUT or PATCH whose result is larger is refused, and
// leaves what was there (nothing, for a new name).
TEST_F(DocsvcTest, BoundsEveryObjectByTheLimit)
{
    Start({"-m", "100"});
    std::string fits = "{\"a\":\"" + std::string(92, 'x') + "\"}";
    ASSERT_EQ(fits.size(), 100u);
    EXPECT_EQ(Put("/v1/big/one", fits).status, 201);
    Reply over = Put("/v1/big/two", "{\"a\":\"" + std::string(93, 'x') + "\"}");
    EXPECT_EQ(over.status, 413) << over.raw;
    EXPECT_EQ(ErrorOf(over), "the object would be larger than 100 bytes");
    Reply grown = Patch("/v1/big/one", R"({"b":1})");
    EXPECT_EQ(grown.status, 413) << grown.raw;
    EXPECT_EQ(Get("/v1/big/one").body, fits + "\n");
    EXPECT_EQ(Get("/v1/big").body, "[\"one\"]\n");
    EXPECT_FALSE(FileExists(dir.Join("data/big/two.json")));
}

// What another program left in an object's place, which is no JSON object, is a failure to
// read it; a PUT replaces it and a DELETE removes it.
TEST_F(DocsvcTest, MendsAStoredTextThatIsNoObject)
{
    Start({});
    ASSERT_EQ(Put("/v1/users/bob", "{}").status, 201);
    ASSERT_EQ(Put("/v1/users/eve", "{}").status, 201);
    for (const char *name : {"bob", "eve"}) {
        ASSERT_TRUE(fendralix::test::WriteFile(dir.Join("data/users/") + name + ".json", "[1, 2"));
    }
    for (Reply reply : {Get("/v1/users/bob"), Patch("/v1/users/bob", R"({"a":1})")}) {
        EXPECT_EQ(reply.status, 500) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), "the stored object is not a JSON object");
    }
    Reply mended = Put("/v1/users/bob", R"({"mended":true})");
    EXPECT_LT(mended.status, 300) << mended.raw;
    EXPECT_EQ(Get("/v1/users/bob").body, "{\"mended\":true}\n");
    EXPECT_EQ(Call({"-X", "DELETE"}, "/v1/users/eve").status, 200);
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
}

// What curl will not send: bodies without or beyond their announced length, and lengths
// that are not numbers.
TEST_F(DocsvcTest, TakesOnlyABodyOfItsAnnouncedLength)
{
    Start({"-b", "1000"});
    std::string head = "PUT /v1/users/bob HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                       std::string(kJson) + "\r\n";
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *error;
    } cases[] = {
        {"no Content-Length", head + "\r\n{}", 411, "a Content-Length is required"},
        {"a body cut short", head + "Content-Length: 10\r\n\r\n{}", 400,
         "the body ended before its Content-Length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Exchange(service->Port(), c.request);
        ExpectWellFormed(reply);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), c.error);
    }
    // A length that is no number, or beside chunks, frames the request ambiguously: the
    // server refuses it before the service sees it.
    for (const char *length : {"+2", "-1", "2x", "", "99999999999999999999999",
                               "2\r\nTransfer-Encoding: chunked"}) {
        SCOPED_TRACE(length);
        Reply reply = Exchange(service->Port(), head + "Content-Length: " + length + "\r\n\r\n{}");
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_EQ(reply.body, "") << reply.raw;
    }
    // Over the limit the answer comes from the head alone: the body is never waited for.
    Reply large = Exchange(service->Port(), head + "Content-Length: 2000000\r\n\r\n", false);
    EXPECT_EQ(large.status, 413) << large.raw;
    EXPECT_EQ(Get("/v1/users/bob").status, 404) << "nothing was stored";
}

// Whatever a name holds, its object stays inside the data directory: its '%', '.' and '/'
// are escaped before the database's mapping, and it reads back under the same name.
TEST_F(DocsvcTest, HostileNamesStayInsideTheDataDirectory)
{
    Start({});  // the default store: ./data
    struct Case {
        const char *path;  // as sent, percent-encoded
        const char *file;  // below data/
    } cases[] = {
        {"/v1/users/..%2F..%2Fescape", "users/%2E%2E%2F%2E%2E%2Fescape.json"},
        {"/v1/users/%2E%2E", "users/%2E%2E.json"},
        {"/v1/users/..", "users/%2E%2E.json"},
        {"/v1/..%2F..%2Ftmp/x", "%2E%2E%2F%2E%2E%2Ftmp/x.json"},
        {"/v1/%2Fetc/passwd", "%2Fetc/passwd.json"},
        {"/v1/users/.hidden", "users/%2Ehidden.json"},
        {"/v1/users/100%25", "users/100%25.json"},
        {"/v1/users/line%0Afeed", "users/line\nfeed.json"},
        {"/v1/users/back%5Cslash", "users/back\\slash.json"},
        {"/v1/users/sp%20ace", "users/sp ace.json"},
        {"/v1/users/%C3%A9t%C3%A9", "users/\xc3\xa9t\xc3\xa9.json"},
        {"/v1/users/x.json.new", "users/x%2Ejson%2Enew.json"},
    };
    int i = 0;
    std::set<std::string> expected = {"data/"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string body = "{\"n\":" + std::to_string(i++) + "}";
        Reply stored = Put(c.path, body);
        EXPECT_TRUE(stored.status == 201 || stored.status == 200) << stored.raw;
        Reply back = Get(c.path);
        EXPECT_EQ(back.status, 200) << back.raw;
        EXPECT_EQ(back.body, body + "\n");
        EXPECT_EQ(ReadFile(dir.Join("data/") + c.file), body);
        std::string file = c.file;
        expected.insert("data/" + file.substr(0, file.find('/') + 1));
        expected.insert("data/" + file);
        expected.insert("data/" + file + ".new");  // the sidecar the database keeps beside it
    }
    EXPECT_EQ(FilesBelow(dir.Path()), expected);
}

TEST_F(DocsvcTest, ServesHttpsWithItsCertificate)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    Start({"-c", certs.CertFile(), "-k", certs.KeyFile()});
    EXPECT_NE(service->Program().Out().find("listening on https://localhost:"), std::string::npos);
    // Stands in for Call, which uses http and knows no certificate authority. With --cacert curl
    // accepts the service only if its certificate was issued by the test's own authority.
    auto tls = [&](std::vector<std::string> options, const std::string &path) {
        options.insert(options.begin(), {"--cacert", certs.CaFile()});
        options.push_back(service->Url(path, "https"));
        Reply reply = Curl(options);
        ExpectWellFormed(reply);
        return reply;
    };
    EXPECT_EQ(tls({}, "/healthz").status, 200);
    Reply stored = tls({"-X", "PUT", "-H", kJson, "-d", R"({"secure":true})"}, "/v1/users/bob");
    EXPECT_EQ(stored.status, 201) << stored.raw;
    Reply back = tls({}, "/v1/users/bob");
    EXPECT_EQ(back.body, "{\"secure\":true}\n");
    EXPECT_EQ(tls({"-X", "PUT", "-H", kJson, "-d", "nonsense"}, "/v1/users/bob").status, 400);

    // Plain HTTP to the TLS port gets no HTTP answer, and the service goes on.
    EXPECT_EQ(Exchange(service->Port(), "GET /healthz HTTP/1.0\r\n\r\n").status, 0);
    EXPECT_EQ(tls({}, "/healthz").status, 200);
}

// The counts of /metrics, in the Prometheus text format.
TEST_F(DocsvcTest, CountsRequestsInThePrometheusFormat)
{
    Start({});
    EXPECT_EQ(Put("/v1/users/bob", "{}").status, 201);
    EXPECT_EQ(Put("/v1/users/bob", "{}").status, 200);
    EXPECT_EQ(Get("/v1/users/nobody").status, 404);
    Reply metrics = Curl({service->Url("/metrics")});
    EXPECT_EQ(metrics.status, 200) << metrics.raw;
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(IsDateOfNow(metrics.Header("date")));
    std::string text = "\n" + metrics.body;
    EXPECT_EQ(MetricOf(text, "docsvc_requests_total{method=\"PUT\",status=\"201\"}"), 1);
    EXPECT_EQ(MetricOf(text, "docsvc_requests_total{method=\"PUT\",status=\"200\"}"), 1);
    EXPECT_EQ(MetricOf(text, "docsvc_requests_total{method=\"GET\",status=\"404\"}"), 1);
    EXPECT_EQ(MetricOf(text, "docsvc_request_duration_seconds_count"), 3);
    EXPECT_EQ(MetricOf(text, "docsvc_request_duration_seconds_bucket{le=\"+Inf\"}"), 3);
    EXPECT_EQ(MetricOf(text, "docsvc_objects_written_total"), 2);
    EXPECT_EQ(MetricOf(text, "docsvc_store_errors_total"), 0);
    // Every sample belongs to a family its TYPE line names, and buckets only grow.
    long long previous = 0;
    for (size_t at = 0; (at = text.find("_bucket{le=", at)) != std::string::npos; at++) {
        long long count = std::atoll(text.c_str() + text.find("} ", at) + 2);
        EXPECT_GE(count, previous);
        previous = count;
    }
    for (const char *family : {"docsvc_requests_total counter", "docsvc_request_duration_seconds histogram",
                               "docsvc_objects_written_total counter", "docsvc_store_errors_total counter",
                               "docsvc_requests_waiting gauge"}) {
        EXPECT_NE(text.find(std::string("\n# TYPE ") + family + "\n"), std::string::npos) << family;
    }
    EXPECT_EQ(Curl({"-I", service->Url("/metrics")}).body, "");
}

// A small tmpfs of the test's own, when the test runs as root (as CI does); gone with the
// object.
class Tmpfs {
public:
    Tmpfs(const std::string &path, size_t bytes) : path_(path)
    {
        mkdir(path.c_str(), 0700);
        std::string size = "size=" + std::to_string(bytes);
        mounted_ = geteuid() == 0 && mount("none", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    bool Mounted() const { return mounted_; }
    bool ReadOnly(bool on)
    {
        return mount("none", path_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// /healthz checks that the store can be written, and a failing store answers 503 with its
// cause logged once, not once per request.
TEST_F(DocsvcTest, TellsAFailingStoreAndLogsItsCauseOnce)
{
    Tmpfs tmpfs(dir.Join("mnt"), 1 << 20);
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    Start({"-d", "mnt/data"});
    ASSERT_EQ(Put("/v1/users/bob", "{}").status, 201);
    ASSERT_TRUE(tmpfs.ReadOnly(true));
    for (int i = 0; i < 3; i++) {
        Reply health = Get("/healthz");
        EXPECT_EQ(health.status, 503) << health.raw;
        EXPECT_EQ(ErrorOf(health), "the store cannot be written");
    }
    Reply read = Get("/v1/users/bob");
    EXPECT_EQ(read.status, 503) << read.raw;
    EXPECT_EQ(ErrorOf(read), "the store failed");
    EXPECT_EQ(Put("/v1/users/new", "{}").status, 503);
    EXPECT_EQ(MetricOf(Metrics(), "docsvc_store_errors_total"), 5);
    ASSERT_TRUE(tmpfs.ReadOnly(false));
    EXPECT_EQ(Get("/healthz").status, 200);
    EXPECT_EQ(Get("/v1/users/bob").status, 200);
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
    EXPECT_TRUE(service->Program().WaitForError("the store fails: Read-only file system (1 time since"));
    EXPECT_EQ(Occurrences(service->Program().Err(), "the store fails: Read-only file system"), 1u)
        << service->Program().Err();
    StopAndCheck();
}

// A full disk refuses what does not fit and keeps everything as it was: a new object is not
// made, a grown one stays as it was, and both are read and changed as before.
TEST_F(DocsvcTest, KeepsWhatItHasWhenTheDiskIsFull)
{
    Tmpfs tmpfs(dir.Join("mnt"), 1 << 20);
    if (!tmpfs.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    Start({"-d", "mnt/data"});
    auto sized = [](size_t kilobytes) { return "{\"a\":\"" + std::string(kilobytes << 10, 'x') + "\"}"; };
    ASSERT_EQ(Put("/v1/f/kept", sized(100)).status, 201);
    Reply added = Put("/v1/f/new", sized(600));
    EXPECT_EQ(added.status, 503) << added.raw.substr(0, 500);
    EXPECT_EQ(ErrorOf(added), "the object could not be stored");
    EXPECT_EQ(Get("/v1/f/new").status, 404);
    EXPECT_EQ(Get("/v1/f").body, "[\"kept\"]\n");
    EXPECT_FALSE(FileExists(dir.Join("mnt/data/f/new.json")));
    Reply grown = Patch("/v1/f/kept", "{\"b\":\"" + std::string(600 << 10, 'y') + "\"}");
    EXPECT_EQ(grown.status, 503) << grown.raw.substr(0, 500);
    EXPECT_EQ(ErrorOf(grown), "the object could not be stored");
    Reply kept = Get("/v1/f/kept");
    EXPECT_EQ(kept.status, 200);
    EXPECT_TRUE(kept.body == sized(100) + "\n") << "the object is as it was";
    EXPECT_EQ(Patch("/v1/f/kept", R"({"c":1})").status, 200) << "a change that fits is made";
    EXPECT_TRUE(service->Program().WaitForError("the store fails: No space left on device"));
    EXPECT_EQ(Occurrences(service->Program().Err(), "the store fails: No space left on device"), 1u)
        << service->Program().Err();
    StopAndCheck();
}

// Whatever the limit on descriptors, an object that exists is never reported missing nor a
// collection empty: where the service runs out of them it answers 503, or does not take
// the connection until it can.
TEST_F(DocsvcTest, RunningOutOfDescriptorsIsAFailureOfTheStore)
{
    Start({});
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(Put("/v1/users/u" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}").status, 201);
    }
    StopAndCheck();
    const std::string listing = R"(["u0","u1","u2","u3","u4","u5"])" "\n";
    int started = 0, refused = 0, served = 0;
    for (int limit = 6; limit <= 32; limit++) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        Service limited(dir.Path(), {"-t", "2"}, "ulimit -n " + std::to_string(limit));
        if (limited.Port() == 0) {
            continue;  // too few to start with
        }
        started++;
        int refusedBefore = refused;
        auto ask = [&](const std::string &path) {
            // Not answered at all within the bound counts as waiting for a descriptor.
            return Curl({"--max-time", "5", limited.Url(path)});
        };
        for (const std::string &path : {std::string("/v1/users/u3"), std::string("/v1/users"),
                                        std::string("/healthz")}) {
            Reply reply = ask(path);
            if (reply.status == 503) {
                refused++;
                EXPECT_NE(ErrorOf(reply).find("the store"), std::string::npos) << reply.raw;
            } else if (reply.status == 200) {
                served++;
                EXPECT_EQ(reply.body, path == "/v1/users" ? listing
                                      : path == "/healthz" ? "{\"status\":\"ok\"}\n"
                                                           : "{\"i\":3}\n");
            } else {
                EXPECT_EQ(reply.status, 0) << reply.raw;
                break;  // no connection is taken at this limit
            }
        }
        ChildResult result = limited.Stop();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        if (refused > refusedBefore &&
            result.err.find("the store fails: Too many open files") == std::string::npos) {
            ADD_FAILURE() << "the cause is logged: " << result.err;
        }
    }
    EXPECT_GT(started, 0);
    EXPECT_GT(refused, 0) << "some limit left the store no descriptor";
    EXPECT_GT(served, 0);
}

TEST_F(DocsvcTest, LogsRequestsAndStatisticsAtItsInterval)
{
    Start({"-s", "1", "-v"});
    EXPECT_EQ(Put("/v1/users/bob", "{}").status, 201);
    EXPECT_EQ(Patch("/v1/users/bob", R"({"a":1})").status, 200);
    // A path's bytes cannot forge or colour a log line.
    EXPECT_EQ(Exchange(service->Port(), "GET /v1/users/x\x1b[31m\\\x7f HTTP/1.0\r\n\r\n").status, 404);
    EXPECT_TRUE(service->Program().WaitForError("] 127.0.0.1 GET /v1/users/x\\x1b[31m\\x5c\\x7f 404 27 "))
        << service->Program().Err();
    EXPECT_NE(service->Program().Err().find("] 127.0.0.1 PUT /v1/users/bob 201 3 "), std::string::npos);
    EXPECT_NE(service->Program().Err().find("] 127.0.0.1 PATCH /v1/users/bob 200 8 "), std::string::npos);
    // The three requests may fall into two lines: add the lines up until all are counted.
    unsigned long requests = 0, errors = 0, written = 0;
    size_t at = 0;
    while (requests < 3) {
        ASSERT_TRUE(service->Program().WaitForError(" objects written\n", 30000, at))
            << service->Program().Err();
        const std::string &err = service->Program().Err();
        size_t end = err.find(" objects written\n", at);
        size_t start = err.rfind("] ", end);
        unsigned long r, e, w;
        ASSERT_EQ(sscanf(err.c_str() + start + 2, "%lu requests, %lu errors, %lu", &r, &e, &w), 3)
            << err;
        requests += r;
        errors += e;
        written += w;
        at = end + 1;
    }
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(service->Program().Out().find("] "), std::string::npos) << "the log is on standard error";
}

// Connections are kept between requests: curl asks for two paths on one. The service
// listens on the one address it is given.
TEST_F(DocsvcTest, KeepsItsConnectionsBetweenRequests)
{
    Start({"-a", "127.0.0.1"});
    ProgramRun run;
    run.argv = {FindProgram("curl"), "-sS", "-o", "/dev/null", "-o", "/dev/null", "-w",
                "%{http_code} %{num_connects}\n", service->Url("/healthz"), service->Url("/v1/users")};
    ChildResult result = RunProgram(run);
    EXPECT_EQ(result.out, "200 1\n200 0\n") << result.err;
}

// A stop drains: a client halfway through its body when SIGTERM comes is served, and the
// service exits once it is.
TEST_F(DocsvcTest, ServesARequestInFlightWhenItStops)
{
    Start({});
    int fd = ConnectTo(service->Port());
    ASSERT_GE(fd, 0);
    std::string body = R"({"sent":"across the stop"})";
    std::string head = "PUT /v1/users/bob HTTP/1.1\r\nHost: localhost\r\n" + std::string(kJson) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The 100 Continue says the server has the head and waits for the body.
    std::string text;
    auto readSome = [&] {
        pollfd ready = {fd, POLLIN, 0};
        char buffer[4096];
        ssize_t n = poll(&ready, 1, 30000) > 0 ? read(fd, buffer, sizeof(buffer)) : 0;
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return n > 0;
    };
    while (text.find("\r\n\r\n") == std::string::npos && readSome()) {
    }
    ASSERT_EQ(text.compare(0, 25, "HTTP/1.1 100 Continue\r\n\r\n"), 0) << text;
    ASSERT_TRUE(service->Program().Signal(SIGTERM));
    ASSERT_TRUE(service->Program().WaitForError("stopping"));
    ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    text.clear();
    while (readSome()) {
    }
    close(fd);
    Reply reply = ParseReply(text);
    EXPECT_EQ(reply.status, 201) << text;
    EXPECT_EQ(reply.body, body + "\n");
    ChildResult result = service->Program().Finish(60000);
    service.reset();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(dir.Join("data/users/bob.json")), body);
}

// SIGINT stops it as SIGTERM does (TearDown uses SIGTERM), also with a client connected that
// has sent nothing.
TEST_F(DocsvcTest, StopsOnSigintWithAClientWaiting)
{
    Start({});
    EXPECT_EQ(Put("/v1/users/bob", "{}").status, 201);
    int silent = ConnectTo(service->Port());
    ASSERT_GE(silent, 0);
    ChildResult result = service->Stop(SIGINT);
    // Stop has already let go of the program, so TearDown must find no service: a second Stop
    // would use a null pointer.
    service.reset();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    char byte;
    EXPECT_LE(read(silent, &byte, 1), 0) << "closed unanswered (ended or reset)";
    close(silent);
    // What was stored before the signal is still on disk after the service has ended.
    EXPECT_EQ(ReadFile(dir.Join("data/users/bob.json")), "{}");
}

TEST_F(DocsvcTest, RefusesBadOptionsAndSaysWhy)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    fendralix::test::Listener taken;  // a port in use
    ASSERT_NE(taken.Port(), 0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char *message;  // on standard error, but for the help on standard output
    } cases[] = {
        {{"-p", "70000"}, 2, "bad value for -p: \"70000\""},
        {{"-p", "-1"}, 2, "bad value for -p"},
        {{"-t", "0"}, 2, "bad value for -t"},
        {{"-b", "1k"}, 2, "bad value for -b"},
        {{"-m", "1"}, 2, "bad value for -m"},
        {{"-w", "x"}, 2, "bad value for -w"},
        {{"-x"}, 2, "Illegal option: x"},
        {{"--port=1"}, 2, "unknown option \"--port=1\""},
        {{"-c", certs.CertFile()}, 2, "-c and -k go together"},
        {{"extra"}, 2, "unexpected argument \"extra\""},
        {{"-c", dir.Join("none.pem"), "-k", certs.KeyFile()}, 1, "cannot read"},
        {{"-d", dir.Join("file/below")}, 1, "cannot make the data directory"},
        // Not even root may make a file there.
        {{"-d", "/proc"}, 1, "cannot write to the data directory /proc: "},
        {{"-a", "nonsense"}, 1, "cannot listen on nonsense port 8080: not an IPv4 or IPv6 address"},
        {{"-a", "127.0.0.1", "-p", std::to_string(taken.Port())}, 1,
         "cannot listen on 127.0.0.1 port"},
        {{"-h"}, 0, "  -w MILLIS    how long a request waits"},
        {{"--help"}, 0, "  -m BYTES     the largest object stored"},
    };
    ASSERT_TRUE(fendralix::test::WriteFile(dir.Join("file"), "x"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        ProgramRun run;
        run.argv = {kService};
        run.argv.insert(run.argv.end(), c.arguments.begin(), c.arguments.end());
        run.directory = dir.Path();
        ChildResult result = RunProgram(run);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_NE((c.status == 0 ? result.out : result.err).find(c.message), std::string::npos)
            << result.out << result.err;
        if (c.arguments[0] == "-a" && c.status == 1 && c.arguments.size() > 2) {
            EXPECT_NE(result.err.find("Address already in use"), std::string::npos) << result.err;
        }
        if (c.status == 0) {
            // Every option, each with its default.
            for (const char *option : {"-p PORT", "-a ADDRESS", "-d STORE", "-t THREADS", "-b BYTES", "-m BYTES",
                                       "-w MILLIS", "-s SECONDS", "-c CERT", "-k KEY", "-v ", "-h, --help"}) {
                EXPECT_NE(result.out.find(std::string("\n  ") + option), std::string::npos) << option;
            }
            EXPECT_EQ(Occurrences(result.out, "default"), 11u) << result.out;
            EXPECT_EQ(result.err, "");
        } else if (c.status == 2) {
            EXPECT_NE(result.err.find("usage: docsvc"), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
}

// The text with every run of whitespace made one space, and none at its ends.
std::string Collapsed(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// The packaged manual page says what --help says: its synopsis, its paragraphs and every
// option with its description and default.
TEST_F(DocsvcTest, TheManualPageSaysWhatHelpSays)
{
    std::string groff = FindProgram("groff");
    if (groff.empty()) {
        GTEST_SKIP() << "groff is not installed";
    }
    ProgramRun render;
    render.argv = {groff, "-man", "-Tascii", "-P-cbu", "-rLL=200n",
                   std::string(FX_SOURCE_DIR) + "/packaging/debian/fendralix-docsvc.8.in"};
    ChildResult page = RunProgram(render);
    ASSERT_EQ(page.exitCode, 0) << page.err;
    std::string manual = Collapsed(page.out);
    ProgramRun run;
    run.argv = {kService, "--help"};
    run.directory = dir.Path();
    ChildResult help = RunProgram(run);
    ASSERT_EQ(help.exitCode, 0) << help.err;
    // The usage, then paragraphs; in the one of options each line that starts "  -" begins
    // an entry, and the lines indented further continue it.
    size_t blank = help.out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << help.out;
    std::string usage = Collapsed(help.out.substr(0, blank));
    ASSERT_EQ(usage.rfind("usage: docsvc ", 0), 0u) << usage;
    EXPECT_NE(manual.find("fendralix-docsvc " + usage.substr(14)), std::string::npos)
        << usage << "\n" << page.out;
    std::vector<std::string> entries;
    size_t start = blank + 2;
    while (start < help.out.size()) {
        size_t end = help.out.find('\n', start);
        std::string line = help.out.substr(start, end - start);
        start = end == std::string::npos ? help.out.size() : end + 1;
        if (line.empty() || entries.empty() || line.rfind("  -", 0) == 0) {
            entries.push_back(line);
        } else {
            entries.back() += " " + line;
        }
    }
    size_t options = 0;
    for (const std::string &entry : entries) {
        std::string text = Collapsed(entry);
        if (text.empty()) {
            continue;
        }
        options += text[0] == '-';
        EXPECT_NE(manual.find(text), std::string::npos) << text << "\n" << page.out;
    }
    EXPECT_EQ(options, 12u) << help.out;
}

// ---- PostgreSQL: accounts, outages and several instances on one store ----------------------

class DocsvcPostgres : public DocsvcTest {
protected:
    void SetUp() override
    {
        DocsvcTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (fendralix::test::PgBinDirectory().empty()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
    }
};

// An account that may read but not write is refused at start-up.
TEST_F(DocsvcPostgres, RefusesAStoreItCannotWrite)
{
    PgCluster &cluster = fendralix::test::SharedPgCluster();
    ASSERT_TRUE(cluster.Ready()) << cluster.Error();
    PgSchema schema(cluster);
    ASSERT_TRUE(schema.Ready());
    Db *made = DbOpenPostgres(schema.Conninfo().c_str(), 0);  // makes the table
    ASSERT_NE(made, nullptr);
    DbClose(made);
    std::string reader = "reader_" + schema.Name();
    ASSERT_TRUE(cluster.Sql("CREATE ROLE " + reader + " LOGIN; GRANT USAGE ON SCHEMA " + schema.Name() +
                            " TO " + reader + "; GRANT SELECT ON " + schema.Name() +
                            ".fendralix_objects TO " + reader))
        << cluster.Error();
    ProgramRun run;
    run.argv = {kService, "-p", "0", "-d", schema.Conninfo("user=" + reader)};
    run.directory = dir.Path();
    ChildResult result = RunProgram(run);
    cluster.Sql("DROP OWNED BY " + reader + "; DROP ROLE " + reader);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("cannot write to the PostgreSQL store"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("user="), std::string::npos) << "never the connection string";
}

// A stopped server: reads, writes, listings and /healthz answer 503, and all is served again
// once it is back.
TEST_F(DocsvcPostgres, AnswersUnavailableWhileTheServerIsDown)
{
    PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Error();
    Start({"-d", cluster.Conninfo(), "-t", "2"});
    ASSERT_EQ(Put("/v1/users/bob", R"({"kept":1})").status, 201);
    ASSERT_TRUE(cluster.Stop());
    Reply replies[] = {Get("/healthz"), Get("/v1/users/bob"), Get("/v1/users"),
                       Put("/v1/users/bob", "{}"), Put("/v1/users/new", "{}")};
    for (const Reply &reply : replies) {
        EXPECT_EQ(reply.status, 503) << reply.raw;
    }
    ASSERT_TRUE(cluster.Start());
    EXPECT_EQ(Get("/healthz").status, 200);
    EXPECT_EQ(Canon(Get("/v1/users/bob").body), Canon(R"({"kept":1})"));
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
}

// Three instances on one store, 24 clients: each reads the shared object, adds one to its
// count and writes it back if it has not changed meanwhile (If-Match), reading again on 412.
// No update is lost.
TEST_F(DocsvcPostgres, InstancesSharingAStoreLoseNoUpdateWithIfMatch)
{
    PgCluster &cluster = fendralix::test::SharedPgCluster();
    ASSERT_TRUE(cluster.Ready()) << cluster.Error();
    PgSchema schema(cluster);
    ASSERT_TRUE(schema.Ready());
    std::vector<std::unique_ptr<Service>> instances;
    for (int i = 0; i < 3; i++) {
        instances.push_back(std::make_unique<Service>(dir.Path(), std::vector<std::string>{
                                                          "-d", schema.Conninfo(), "-w", "120000"}));
        ASSERT_NE(instances.back()->Port(), 0) << instances.back()->Program().Err();
    }
    ASSERT_EQ(Exchange(instances[0]->Port(), JsonRequest("PUT", "/v1/shared/n", R"({"n":0})")).status, 201);
    constexpr int kClients = 24;
    constexpr int kRounds = 5;
    std::atomic<int> failures{0};
    std::atomic<int> retries{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; client++) {
        clients.emplace_back([&, client] {
            int port = instances[static_cast<size_t>(client % 3)]->Port();
            for (int round = 0; round < kRounds; round++) {
                for (int attempt = 0;; attempt++) {
                    Reply read = Exchange(port, "GET /v1/shared/n HTTP/1.0\r\n\r\n");
                    HashMap *object = ParseObject(read.body);
                    long long n = JsonValueAsInteger(JsonGet(object, 1, "n"));
                    JsonFree(object);
                    std::string body = "{\"n\":" + std::to_string(n + 1) + ",\"c" + std::to_string(client) +
                                       "\":" + std::to_string(round) + "}";
                    int status = Exchange(port, JsonRequest("PATCH", "/v1/shared/n", body,
                                                            "If-Match: " + read.Header("etag") + "\r\n"))
                                     .status;
                    if (status == 200) {
                        break;
                    }
                    if (status != 412 || read.status != 200 || attempt > 1000) {
                        failures++;
                        break;
                    }
                    retries++;
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    Reply last = Exchange(instances[2]->Port(), "GET /v1/shared/n HTTP/1.0\r\n\r\n");
    HashMap *object = ParseObject(last.body);
    EXPECT_EQ(JsonValueAsInteger(JsonGet(object, 1, "n")), kClients * kRounds) << last.body;
    JsonFree(object);
    RecordProperty("retries", retries.load());
    for (std::unique_ptr<Service> &instance : instances) {
        ChildResult result = instance->Stop();
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

}  // namespace
