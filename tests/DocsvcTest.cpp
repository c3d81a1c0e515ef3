// The document service, run as a user runs it: started on a port the system picks with a
// store of its own (a directory, or a PostgreSQL schema), driven with curl and with plain
// sockets, and stopped with a signal. Every test ends by stopping it with SIGTERM and checks
// that it exited with 0 and wrote no leak report.
#include <Fendralix/Db.h>
#include <Fendralix/Json.h>
#include <gtest/gtest.h>

#include "support/DbSupport.hpp"
#include "support/Network.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"
#include "support/TestCerts.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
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
using fendralix::test::ParseObject;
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
constexpr const char *kService = nullptr;
#endif

constexpr const char *kJson = "Content-Type: application/json";

// One answer: the status, the headers (names in lower case) and the body.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;  // everything received, for messages
};

// Splits what a server sent into a Reply; status 0 when it is no HTTP answer.
Reply ParseReply(const std::string &text)
{
    Reply reply;
    reply.raw = text;
    size_t end = text.find("\n\n");
    size_t bodyAt = end == std::string::npos ? std::string::npos : end + 2;
    if (end == std::string::npos) {
        end = text.find("\r\n\r\n");
        bodyAt = end == std::string::npos ? std::string::npos : end + 4;
    }
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.0 ") != 0) {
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
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    if (endSending) {
        shutdown(fd, SHUT_WR);
    }
    std::string text;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0) {
            break;  // a generous bound: the answer is late or never comes
        }
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ParseReply(text);
}

// A request with a JSON body of its announced length.
std::string JsonRequest(const std::string &method, const std::string &path,
                        const std::string &body)
{
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + kJson +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A running service, stopped by its owner.
class Service {
public:
    // Starts the service in directory with the arguments (a port of 0 unless they name one),
    // in an empty environment.
    Service(const std::string &directory, const std::vector<std::string> &arguments)
    {
        ProgramRun run;
        run.argv = {kService};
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

    ~Service()
    {
        if (program_) {
            program_->Finish(0);
        }
    }

    int Port() const { return port_; }
    RunningProgram &Program() { return *program_; }
    std::string Url(const std::string &path, const char *scheme = "http") const
    {
        return std::string(scheme) + "://localhost:" + std::to_string(port_) + path;
    }

    // Stops the service with signal and waits for it.
    ChildResult Stop(int signal = SIGTERM)
    {
        program_->Signal(signal);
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
    run.argv = {FindProgram("curl"), "-sS", "-i", "--path-as-is", "--max-time", "60", "-H", "Expect:"};
    run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
    ChildResult result = RunProgram(run);
    Reply reply = ParseReply(result.out);
    if (reply.status == 0) {
        reply.raw = result.out + result.err;
    }
    return reply;
}

// Checks what every answer has: a JSON Content-Type and the body's Content-Length.
void ExpectWellFormed(const Reply &reply)
{
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              "application/json")
        << reply.raw;
    EXPECT_EQ(reply.headers.count("content-length") ? reply.headers.at("content-length") : "",
              std::to_string(reply.body.size()))
        << reply.raw;
}

// The error text of a failure's body, {"error": text}.
std::string ErrorOf(const Reply &reply)
{
    HashMap *object = ParseObject(reply.body);
    const char *text = JsonValueAsString(JsonGet(object, 1, "error"));
    std::string error = text ? text : "(not an error: " + reply.body + ")";
    JsonFree(object);
    return error;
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
    void Start(const std::vector<std::string> &arguments)
    {
        service = std::make_unique<Service>(dir.Path(), arguments);
        ASSERT_NE(service->Port(), 0) << service->Program().Out() << service->Program().Err();
    }

    void TearDown() override
    {
        if (service) {
            ChildResult result = service->Stop();
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_NE(result.out.find("stopping"), std::string::npos) << result.out;
        }
        EXPECT_FALSE(FileExists(dir.Join("docsvc-leaked.txt"))) << ReadFile(dir.Join("docsvc-leaked.txt"));
    }

    // curl against the service's path, with the options before the URL.
    Reply Call(std::vector<std::string> options, const std::string &path)
    {
        options.push_back(service->Url(path));
        Reply reply = Curl(options);
        ExpectWellFormed(reply);
        return reply;
    }

    Reply Put(const std::string &path, const std::string &body)
    {
        return Call({"-X", "PUT", "-H", kJson, "--data-binary", body}, path);
    }

    Reply Patch(const std::string &path, const std::string &body)
    {
        return Call({"-X", "PATCH", "-H", kJson, "--data-binary", body}, path);
    }

    Reply Get(const std::string &path) { return Call({}, path); }

    TempDir dir;
    std::unique_ptr<Service> service;
};

// ---- On every engine ----------------------------------------------------------------------

class DocsvcEngine : public DocsvcTest, public testing::WithParamInterface<DbEngine> {
protected:
    void SetUp() override
    {
        DocsvcTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        store = GetParam().make();
        ASSERT_TRUE(store->Ready()) << store->Error();
        flat = std::string(GetParam().name) == "flat";
        Start({"-d", store->Location()});
    }

    std::unique_ptr<DbStore> store;
    bool flat = false;
};

std::string EngineName(const testing::TestParamInfo<DbEngine> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Engine, DocsvcEngine, testing::ValuesIn(kDbEngines), EngineName);

TEST_P(DocsvcEngine, StoresReadsMergesListsAndDeletesObjects)
{
    Reply created = Put("/v1/users/alice.smith", R"({"name":"Alice","age":41,"tags":["a"]})");
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(Canon(created.body), Canon(R"({"name":"Alice","age":41,"tags":["a"]})"));
    if (flat) {
        // One compact JSON object per file, under the mapped name.
        EXPECT_EQ(Canon(ReadFile(store->Location() + "/users/alice-smith.json")),
                  Canon(R"({"name":"Alice","age":41,"tags":["a"]})"));
        EXPECT_EQ(ReadFile(store->Location() + "/users/alice-smith.json").size(),
                  created.body.size() - 1);
    }
    EXPECT_EQ(Put("/v1/users/bob", R"({"name":"Bob"})").status, 201);
    Reply replaced = Put("/v1/users/bob", R"({"name":"Robert"})");
    EXPECT_EQ(replaced.status, 200) << replaced.raw;

    Reply got = Get("/v1/users/alice.smith");
    EXPECT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(Canon(got.body), Canon(R"({"name":"Alice","age":41,"tags":["a"]})"));
    EXPECT_EQ(got.body.back(), '\n');
    Reply head = Curl({"-I", service->Url("/v1/users/alice.smith")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], std::to_string(got.body.size()));

    // Members of objects merge at every depth; anything else replaces, null included.
    Reply merged = Patch("/v1/users/alice.smith", R"({"age":42,"address":{"city":"Lyon"},"tags":null})");
    EXPECT_EQ(merged.status, 200) << merged.raw;
    EXPECT_EQ(Canon(merged.body), Canon(R"({"name":"Alice","age":42,"tags":null,"address":{"city":"Lyon"}})"));
    EXPECT_EQ(Patch("/v1/users/alice.smith", R"({"address":{"zip":"69001"}})").status, 200);
    EXPECT_EQ(Canon(Get("/v1/users/alice.smith").body),
              Canon(R"({"name":"Alice","age":42,"tags":null,"address":{"city":"Lyon","zip":"69001"}})"));

    EXPECT_EQ(Get("/v1/users").body, "[\"alice-smith\",\"bob\"]\n");
    EXPECT_EQ(Get("/v1/nobody").body, "[]\n");
    Reply health = Get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

    Reply deleted = Call({"-X", "DELETE"}, "/v1/users/alice.smith");
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(Get("/v1/users/alice.smith").status, 404);
    EXPECT_EQ(Call({"-X", "DELETE"}, "/v1/users/alice.smith").status, 404);
    EXPECT_EQ(Get("/v1/users").body, "[\"bob\"]\n");
    if (flat) {
        EXPECT_FALSE(FileExists(store->Location() + "/users/alice-smith.json"));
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

TEST_P(DocsvcEngine, AnObjectAnotherHolderHasIsAConflict)
{
    ASSERT_EQ(Put("/v1/users/bob", R"({"kept":1})").status, 201);
    Db *db = store->Open();
    DbRef *held = DbLock(db, 2, "users", "bob");
    ASSERT_NE(held, nullptr);
    Reply replies[] = {Get("/v1/users/bob"), Put("/v1/users/bob", "{}"),
                       Patch("/v1/users/bob", R"({"x":1})")};
    for (const Reply &reply : replies) {
        EXPECT_EQ(reply.status, 409) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), "the object is locked by another request");
    }
    if (!flat) {
        // The flat engine deletes under a holder; PostgreSQL refuses while the row is held.
        EXPECT_EQ(Call({"-X", "DELETE"}, "/v1/users/bob").status, 409);
    }
    DbRefDiscard(db, held);
    DbClose(db);
    Reply after = Get("/v1/users/bob");
    EXPECT_EQ(after.status, 200) << after.raw;
    EXPECT_EQ(Canon(after.body), Canon(R"({"kept":1})"));
}

// 16 clients merge a member each into one object, round after round, each trying again
// whenever another holds the object: every client's last round is in the final object.
TEST_P(DocsvcEngine, ConcurrentPatchesLoseNoUpdate)
{
    ASSERT_EQ(Put("/v1/shared/counter", "{}").status, 201);
    constexpr int kClients = 16;
    constexpr int kRounds = 8;
    std::atomic<int> conflicts{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    int port = service->Port();
    for (int client = 0; client < kClients; client++) {
        clients.emplace_back([&, client] {
            for (int round = 0; round < kRounds; round++) {
                std::string body = "{\"c" + std::to_string(client) + "\":" + std::to_string(round) + "}";
                std::string request = JsonRequest("PATCH", "/v1/shared/counter", body);
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                int status = 0;
                while ((status = Exchange(port, request).status) == 409 &&
                       std::chrono::steady_clock::now() < deadline) {
                    conflicts++;
                }
                if (status != 200) {
                    failures++;
                }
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
    RecordProperty("conflicts", conflicts.load());
}

// Clients that PUT one new object at once: one of them creates it, the others replace it or
// are told to try again, and none is told that the store failed.
TEST_P(DocsvcEngine, ConcurrentCreatorsOfOneNameMakeOneObject)
{
    constexpr int kClients = 16;
    std::atomic<int> creations{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    int port = service->Port();
    for (int client = 0; client < kClients; client++) {
        clients.emplace_back([&, client] {
            std::string request =
                JsonRequest("PUT", "/v1/race/new", "{\"by\":" + std::to_string(client) + "}");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            int status = 0;
            while ((status = Exchange(port, request).status) == 409 &&
                   std::chrono::steady_clock::now() < deadline) {
            }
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
        {"a chunked body", {"-X", "PUT", "-H", kJson, "-H", "Transfer-Encoding: chunked", "-d", "{}"},
         "/v1/users/bob", 411, "a Content-Length is required"},
        {"a body over the limit", {"-X", "PUT", "-H", kJson, "-d", "{\"a\":\"" + std::string(60, 'x') + "\"}"},
         "/v1/users/bob", 413, "the body is over the limit"},
        {"plain text", {"-X", "PUT", "-H", "Content-Type: text/plain", "-d", "{}"}, "/v1/users/bob",
         415, "the body must be application/json"},
        {"a form", {"-X", "PATCH", "-d", "{}"}, "/v1/users/bob", 415,
         "the body must be application/json"},
        {"a longer type", {"-X", "PUT", "-H", "Content-Type: application/jsonx", "-d", "{}"},
         "/v1/users/bob", 415, "the body must be application/json"},
        {"a name over 200 bytes", {}, "/v1/users/" + std::string(201, 'n'), 400,
         "a name is longer than 200 bytes"},
        {"a name that is not UTF-8", {}, "/v1/users/%FF", 400, "a name is not UTF-8"},
        {"a collection that is not UTF-8", {}, "/v1/%C0%AF", 400, "a name is not UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Call(c.options, c.path);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), c.error) << reply.raw;
        if (c.status == 405) {
            EXPECT_EQ(reply.headers["allow"], c.path == "/v1/users/bob"
                                                  ? "GET, HEAD, PUT, PATCH, DELETE"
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

// What curl will not send: bodies without or beyond their announced length, and lengths
// that are not numbers.
TEST_F(DocsvcTest, TakesOnlyABodyOfItsAnnouncedLength)
{
    Start({"-b", "1000"});
    std::string head = "PUT /v1/users/bob HTTP/1.1\r\n" + std::string(kJson) + "\r\n";
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *error;
    } cases[] = {
        {"no Content-Length", head + "\r\n{}", 411, "a Content-Length is required"},
        {"a body cut short", head + "Content-Length: 10\r\n\r\n{}", 400,
         "the body ended before its Content-Length"},
        {"a signed length", head + "Content-Length: +2\r\n\r\n{}", 400, "malformed Content-Length"},
        {"a negative length", head + "Content-Length: -1\r\n\r\n{}", 400, "malformed Content-Length"},
        {"a length with a letter", head + "Content-Length: 2x\r\n\r\n{}", 400,
         "malformed Content-Length"},
        {"an empty length", head + "Content-Length:\r\n\r\n{}", 400, "malformed Content-Length"},
        {"a length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n{}", 400,
         "malformed Content-Length"},
        {"a length and chunks", head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
         400, "malformed Content-Length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = Exchange(service->Port(), c.request);
        ExpectWellFormed(reply);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(ErrorOf(reply), c.error);
    }
    // Over the limit the answer comes from the head alone: the body is never waited for.
    Reply large = Exchange(service->Port(), head + "Content-Length: 2000000\r\n\r\n", false);
    EXPECT_EQ(large.status, 413) << large.raw;
    EXPECT_EQ(Get("/v1/users/bob").status, 404) << "nothing was stored";
}

// Whatever a name holds, its object stays inside the data directory, under the database's
// mapping of "." to "-" and "/" to "_", and reads back under the same name.
TEST_F(DocsvcTest, HostileNamesStayInsideTheDataDirectory)
{
    Start({});  // the default store: ./data
    struct Case {
        const char *path;  // as sent, percent-encoded
        const char *file;  // below data/
    } cases[] = {
        {"/v1/users/..%2F..%2Fescape", "users/--_--_escape.json"},
        {"/v1/users/%2E%2E", "users/--.json"},
        {"/v1/users/..", "users/--.json"},
        {"/v1/..%2F..%2Ftmp/x", "--_--_tmp/x.json"},
        {"/v1/%2Fetc/passwd", "_etc/passwd.json"},
        {"/v1/users/.hidden", "users/-hidden.json"},
        {"/v1/users/a%00b", "users/a00b.json"},
        {"/v1/users/line%0Afeed", "users/line\nfeed.json"},
        {"/v1/users/back%5Cslash", "users/back\\slash.json"},
        {"/v1/users/sp%20ace", "users/sp ace.json"},
        {"/v1/users/%C3%A9t%C3%A9", "users/\xc3\xa9t\xc3\xa9.json"},
        {"/v1/users/x.json.new", "users/x-json-new.json"},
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

TEST_F(DocsvcTest, LogsRequestsAndStatisticsAtItsInterval)
{
    Start({"-s", "1", "-v"});
    EXPECT_EQ(Put("/v1/users/bob", "{}").status, 201);
    EXPECT_EQ(Patch("/v1/users/bob", R"({"a":1})").status, 200);
    // A path's bytes cannot forge or colour a log line.
    EXPECT_EQ(Exchange(service->Port(), "GET /v1/users/x\x1b[31m\\\x7f HTTP/1.0\r\n\r\n").status, 404);
    EXPECT_TRUE(service->Program().WaitForOutput("] GET /v1/users/x\\x1b[31m\\x5c\\x7f 404 "))
        << service->Program().Out();
    EXPECT_NE(service->Program().Out().find("] PUT /v1/users/bob 201 "), std::string::npos);
    // The three requests may fall into two lines: add the lines up until all are counted.
    unsigned long requests = 0, errors = 0, written = 0;
    size_t at = 0;
    while (requests < 3) {
        ASSERT_TRUE(service->Program().WaitForOutput(" objects written\n", 30000, at))
            << service->Program().Out();
        const std::string &out = service->Program().Out();
        size_t end = out.find(" objects written\n", at);
        size_t start = out.rfind("] ", end);
        unsigned long r, e, w;
        ASSERT_EQ(sscanf(out.c_str() + start + 2, "%lu requests, %lu errors, %lu", &r, &e, &w), 3)
            << out;
        requests += r;
        errors += e;
        written += w;
        at = end + 1;
    }
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(written, 2u);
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
    service.reset();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    char byte;
    EXPECT_LE(read(silent, &byte, 1), 0) << "closed unanswered (ended or reset)";
    close(silent);
    EXPECT_EQ(ReadFile(dir.Join("data/users/bob.json")), "{}");
}

TEST_F(DocsvcTest, RefusesBadOptionsAndSaysWhy)
{
    TestCerts certs;
    ASSERT_TRUE(certs.Ready());
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char *message;  // on standard output (the log) or standard error (usage)
    } cases[] = {
        {{"-p", "70000"}, 2, "bad value for -p: \"70000\""},
        {{"-p", "-1"}, 2, "bad value for -p"},
        {{"-t", "0"}, 2, "bad value for -t"},
        {{"-b", "1k"}, 2, "bad value for -b"},
        {{"-x"}, 2, "Illegal option: x"},
        {{"-c", certs.CertFile()}, 2, "-c and -k go together"},
        {{"extra"}, 2, "unexpected argument \"extra\""},
        {{"-c", dir.Join("none.pem"), "-k", certs.KeyFile()}, 1, "cannot read"},
        {{"-d", dir.Join("file/below")}, 1, "cannot make the data directory"},
        {{"-h"}, 0, "usage: docsvc"},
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
        EXPECT_NE((result.out + result.err).find(c.message), std::string::npos)
            << result.out << result.err;
        if (c.status == 2) {
            EXPECT_NE(result.err.find("usage: docsvc"), std::string::npos) << result.err;
        }
    }
}

}  // namespace
