#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>
#include <Fendralix/Util.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"
#include "support/LogCapture.hpp"
#include "support/Network.hpp"
#include "support/Process.hpp"
#include "support/TestCerts.hpp"

#include "internal/Deadline.hpp"
#include "internal/Tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fendralix::test::ChildResult;
using fendralix::test::ConnectTo;
using fendralix::test::ExpectAllocationFailuresHandled;
using fendralix::test::FindProgram;
using fendralix::test::Listener;
using fendralix::test::LogCapture;
using fendralix::test::OpensslServer;
using fendralix::test::ProgramRun;
using fendralix::test::RunInChild;
using fendralix::test::RunningProgram;
using fendralix::test::TestCerts;
using fendralix::test::TrustedCa;
using fendralix::test::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

// F_GETFD fails on a number that is not open. The check is about the number alone, so it has to
// run before anything else can open a descriptor and get the same number again.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every logged line, without the level prefix "[x] ".
std::vector<std::string> Messages(const std::string &lines)
{
    // For "[x] hello\n" the marker "] " is found at 2, so the text from 4 on, "hello", is kept. A
    // line without the marker is kept whole, and a last line without a newline still counts.
    std::vector<std::string> messages;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end == std::string::npos ? end : end - at);
        size_t prefixEnd = line.find("] ");
        messages.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 2));
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return messages;
}

// The logged messages that begin with prefix.
std::vector<std::string> MessagesStartingWith(const LogCapture &log, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &message : Messages(log.Lines())) {
        // rfind with position 0 can match only at the very start, so a prefix that appears later
        // in a message does not count.
        if (message.rfind(prefix, 0) == 0) {
            found.push_back(message);
        }
    }
    return found;
}

// Both ends of a connected socket pair, closed with the object unless handed over: a
// socketpair, or with kTcp a loopback TCP connection such as a listener accepts.
struct SocketPair {
    enum Kind { kUnix, kTcp };

    // Any failure leaves a member at -1 instead of reporting it, so tests assert on a member
    // before using the pair.
    explicit SocketPair(Kind kind = kUnix)
    {
        if (kind == kTcp) {
            Listener listener;
            // Connecting before accepting works on one thread because the kernel completes the TCP
            // connection in the listener's queue. Accepting after a failed connect would wait for
            // a client that never comes, hence the test on client.
            client = ConnectTo(listener.Port());
            server = client >= 0 ? listener.Accept() : -1;
            return;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    // Closes whatever is still 0 or above. A test whose stream has taken a descriptor must set the
    // member to -1 first, or the number is closed twice and the second close may hit an unrelated
    // descriptor that reused it.
    ~SocketPair()
    {
        for (int fd : {server, client}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // A copy would close the same two descriptors again. This also rules out moving, so a
    // SocketPair has to be built in place, as in the Peer table further down.
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int server = -1;
    int client = -1;
};

// Reads the current flags first, so that adding O_NONBLOCK leaves the others as they were.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// What our server made of one connection, on a thread of its own beside the test's client.
class ServerSide {
public:
    // The thread starts inside the constructor and keeps a reference to certs, so certs must
    // outlive this object. The descriptor is only borrowed until the handshake succeeds; from then
    // on the stream owns it.
    ServerSide(const TestCerts &certs, int fd, bool other = false)
        : thread_([this, &certs, fd, other] {
              const std::string &cert = other ? certs.OtherCertFile() : certs.CertFile();
              const std::string &key = other ? certs.OtherKeyFile() : certs.KeyFile();
              stream_ = TlsServerStream(fd, cert.c_str(), key.c_str());
              // shutdown ends the connection but leaves the descriptor open, so the caller can
              // still inspect it and must still close it.
              if (!stream_) {
                  shutdown(fd, SHUT_RDWR);  // a client still in its handshake sees the end
              }
          })
    {
    }
    // The join comes first because stream_ belongs to the thread until it ends, and because
    // destroying a thread that was not joined terminates the program. A stream that was not taken
    // is closed here.
    ~ServerSide()
    {
        Join();
        if (stream_) {
            StreamClose(stream_);
        }
    }
    ServerSide(const ServerSide &) = delete;
    ServerSide &operator=(const ServerSide &) = delete;

    // The server's stream once its handshake is over: null when it failed. It stays owned.
    Stream *Join()
    {
        // Joining makes the thread's write to stream_ visible here. The joinable test lets Join,
        // Take and the destructor follow one another in any number.
        if (thread_.joinable()) {
            thread_.join();
        }
        return stream_;
    }
    // Hands the stream over to the caller.
    Stream *Take()
    {
        // Clearing stream_ keeps the destructor from closing what the caller now owns; a second
        // Take returns null.
        Join();
        Stream *stream = stream_;
        stream_ = nullptr;
        return stream;
    }

private:
    // Must stay declared before thread_: members are initialised in this order, and the thread may
    // write stream_ as soon as it starts. The other way round, the null initialiser could
    // overwrite its result.
    Stream *stream_ = nullptr;
    std::thread thread_;
};

// The members are built in order and destroyed in reverse, so certs_ exists before trust_, which
// is made from it, and outlives it.
class Tls : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test's body, so the tests can use the
        // certificates, the log capture and the openssl command without checking them again.
        ASSERT_TRUE(certs_.Ready());
        ASSERT_TRUE(log_.Ready());
        ASSERT_FALSE(FindProgram("openssl").empty()) << "the tests need the openssl command";
    }

    TestCerts certs_;
    TrustedCa trust_{certs_};
    LogCapture log_;
};

// Runs both at once: a close waits for the peer's close notify, which a peer closed only
// afterwards would give only after the wait's bound.
template <typename First, typename Second>
void Together(First first, Second second)
{
    // The first callable gets a new thread and the second runs on the caller's. The join before
    // returning means that locals captured by reference outlive both calls.
    std::thread other(first);
    second();
    other.join();
}

// A stream pair over a socketpair, our client against our server; both null when the
// handshake failed.
struct Pair {
    Stream *server = nullptr;
    Stream *client = nullptr;
    // Closes both ends at the same time so that each answers the other's close notify. A test that
    // closes an end itself must set that member to null, or it would be closed a second time here.
    ~Pair()
    {
        Together([this] { StreamClose(client); }, [this] { StreamClose(server); });
    }
};

// Returns void and fills in a pointer because the ASSERT macros can only return from a void
// function. Callers wrap it in ASSERT_NO_FATAL_FAILURE, since such a failure ends this function
// but not the test.
void Establish(const TestCerts &certs, Pair *pair)
{
    SocketPair sockets;
    ASSERT_GE(sockets.server, 0);
    ServerSide server(certs, sockets.server);
    // The client's handshake runs here while the server's runs on its thread. Calling Take first
    // would wait for a server whose client has not started yet.
    pair->client = TlsClientStream(sockets.client, "localhost");
    pair->server = server.Take();
    ASSERT_NE(pair->client, nullptr);
    ASSERT_NE(pair->server, nullptr);
    sockets.server = sockets.client = -1;  // the streams own them
}

std::string ReadLine(Stream *stream)
{
    // UtilGetLine allocates the buffer and it is freed here once copied. The newline stays in the
    // text, so an empty string can only mean the end of the data or a failure.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n = UtilGetLine(&line, &capacity, stream);
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    MemoryFree(line, __FILE__, __LINE__);
    return text;
}

// Our side against openssl's.

TEST_F(Tls, OurServerAgainstSClient)
{
    Listener listener;
    ASSERT_GT(listener.Port(), 0);
    ProgramRun run;
    std::string address = "127.0.0.1:" + std::to_string(listener.Port());
    // With -verify_return_error s_client gives up when the chain or the host name does not verify,
    // so receiving our reply also shows that it accepted the certificate. -quiet keeps session
    // details out of the output and keeps s_client running after its input ends.
    run.argv = {FindProgram("openssl"), "s_client", "-connect", address, "-servername", "localhost", "-verify_hostname", "localhost", "-CAfile",
                certs_.CaFile(), "-verify_return_error", "-quiet"};
    RunningProgram client(run);
    ASSERT_TRUE(client.Started());
    // Written before the server has even accepted: the text waits in s_client's input until the
    // handshake is over.
    ASSERT_TRUE(client.Write("ping from s_client\n"));

    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    Stream *stream = TlsServerStream(fd, certs_.CertFile().c_str(), certs_.KeyFile().c_str());
    ASSERT_NE(stream, nullptr) << log_.Lines();
    EXPECT_EQ(ReadLine(stream), "ping from s_client\n");
    EXPECT_EQ(StreamPuts(stream, "pong from our server\n"), 0);
    // Nothing flushed the reply before this, so the close has to send it as well as end the
    // connection and release the descriptor.
    EXPECT_EQ(StreamClose(stream), 0);
    EXPECT_FALSE(DescriptorOpen(fd));

    ChildResult result = client.Finish();
    EXPECT_NE(result.out.find("pong from our server\n"), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(result.err.find("verify error"), std::string::npos) << result.err;
    EXPECT_EQ(log_.Lines(), "");
}

TEST_F(Tls, OurClientAgainstSServer)
{
    // -rev makes s_server send each line back reversed, which is why "stressed" returns as
    // "desserts": the text must have passed through the server and not merely been echoed.
    // -naccept 1 ends the server after this one connection.
    OpensslServer server(certs_.CertFile(), certs_.KeyFile(), {"-rev", "-naccept", "1"});
    ASSERT_GT(server.Port(), 0);
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    Stream *stream = TlsClientStream(fd, "localhost");
    ASSERT_NE(stream, nullptr) << log_.Lines();
    EXPECT_EQ(StreamPuts(stream, "stressed\n"), 0);
    EXPECT_EQ(StreamFlush(stream), 0);
    EXPECT_EQ(ReadLine(stream), "desserts\n");

    // s_server ends the connection on this line with a close notify: a clean close, which a
    // TLS stream reports as a failure rather than as the end of data.
    EXPECT_EQ(StreamPuts(stream, "CLOSE\n"), 0);
    EXPECT_EQ(StreamFlush(stream), 0);
    errno = 0;
    EXPECT_EQ(StreamGetc(stream), -1);
    EXPECT_EQ(errno, 0) << "a clean close leaves errno alone";
    EXPECT_TRUE(StreamError(stream));
    EXPECT_FALSE(StreamEof(stream));
    EXPECT_EQ(StreamClose(stream), 0);
    EXPECT_FALSE(DescriptorOpen(fd));
    EXPECT_EQ(log_.Lines(), "");
}

TEST_F(Tls, ClientRefusesAServerPresentingAnotherName)
{
    OpensslServer server(certs_.OtherCertFile(), certs_.OtherKeyFile(), {"-naccept", "1"});
    ASSERT_GT(server.Port(), 0);
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    // The certificate comes from the trusted CA but carries the other name, so the name check
    // alone has to refuse it. The descriptor stays with the caller after the failure, hence the
    // close at the end.
    EXPECT_EQ(TlsInitClient(fd, "localhost"), nullptr);
    std::vector<std::string> messages = Messages(log_.Lines());
    ASSERT_EQ(messages.size(), 1u) << log_.Lines();
    EXPECT_EQ(messages[0].rfind("TlsClientInit(): error:", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("certificate verify failed"), std::string::npos) << messages[0];
    EXPECT_TRUE(DescriptorOpen(fd));
    close(fd);
}

TEST_F(Tls, ClientSendsTheServerName)
{
    // s_server presents the localhost certificate only to a client that asked for localhost
    // by name; any other client gets the certificate of the other name and fails.
    OpensslServer server(certs_.OtherCertFile(), certs_.OtherKeyFile(),
                   {"-servername", "localhost", "-cert2", certs_.CertFile(), "-key2",
                    certs_.KeyFile(), "-naccept", "2"});
    ASSERT_GT(server.Port(), 0);
    struct Case {
        const char *serverName;
        bool connects;
    } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
    for (const Case &c : cases) {
        int fd = ConnectTo(server.Port());
        ASSERT_GE(fd, 0);
        TlsConnection *connection = TlsInitClient(fd, c.serverName);
        EXPECT_EQ(connection != nullptr, c.connects) << c.serverName << "\n" << log_.Lines();
        // TlsClose also closes the descriptor, so only a refused connection needs the plain close.
        if (connection) {
            EXPECT_EQ(TlsClose(connection), 0);
        } else {
            close(fd);
        }
    }
}

// Verification, our client against our server.

TEST_F(Tls, ClientVerifiesTrustAndName)
{
    TestCerts strangers;  // a CA of its own that nobody trusts
    ASSERT_TRUE(strangers.Ready());
    // Each row picks whose certificates are served, which of the two, and the name the client asks
    // for. Host names match regardless of case, an address must be listed in the certificate
    // itself, and the last row has the right name but an unknown issuer.
    struct Case {
        const char *name;
        const TestCerts *served;
        bool other;  // the certificate for the other name
        const char *serverName;
        bool connects;
    } cases[] = {
        {"host name", &certs_, false, "localhost", true},
        {"host name in capitals", &certs_, false, "LOCALHOST", true},
        {"address in the certificate", &certs_, false, "127.0.0.1", true},
        {"the other name", &certs_, true, TestCerts::kOtherName, true},
        {"another address", &certs_, false, "127.0.0.2", false},
        {"an IPv6 address", &certs_, false, "::1", false},
        {"certificate for another name", &certs_, true, "localhost", false},
        {"name the certificate lacks", &certs_, false, TestCerts::kOtherName, false},
        {"a parent domain", &certs_, true, "test", false},
        {"untrusted CA", &strangers, false, "localhost", false},
    };
    for (const Case &c : cases) {
        // Emptied for each case, so that the single message expected below cannot come from an
        // earlier row.
        log_.Clear();
        SocketPair sockets;
        ASSERT_GE(sockets.server, 0);
        ServerSide server(*c.served, sockets.server, c.other);
        TlsConnection *connection = TlsInitClient(sockets.client, c.serverName);
        // Waits for the server's thread before the log is read or descriptors are checked, since
        // it may still be writing to one and using the other.
        server.Join();
        EXPECT_EQ(connection != nullptr, c.connects) << c.name << "\n" << log_.Lines();
        if (connection) {
            Stream *serverStream = server.Take();
            Together([connection] { EXPECT_EQ(TlsClose(connection), 0); },
                     [serverStream] { StreamClose(serverStream); });
            EXPECT_FALSE(DescriptorOpen(sockets.client)) << c.name;
            // Both descriptors were closed with their connections; without this the SocketPair
            // would close those numbers again at the end of the round.
            sockets.server = sockets.client = -1;
            continue;
        }
        EXPECT_TRUE(DescriptorOpen(sockets.client)) << c.name;
        // The server's thread logs its own failure into the same capture, so only the client's
        // messages are counted.
        std::vector<std::string> lines = MessagesStartingWith(log_, "TlsClientInit(): ");
        ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log_.Lines();
        EXPECT_NE(lines[0].find("certificate verify failed"), std::string::npos) << lines[0];
    }
}

TEST_F(Tls, ClientRefusesMissingNamesWithoutLogging)
{
    SocketPair sockets;
    ASSERT_GE(sockets.client, 0);
    struct Case {
        int fd;
        const char *serverName;
        int error;
    } cases[] = {{-1, "localhost", EBADF}, {sockets.client, nullptr, EINVAL},
                 {sockets.client, "", EINVAL}};
    // No server runs on the other end, so these calls have to fail on their arguments before any
    // handshake begins. errno is cleared before each call because two rows expect the same value
    // and a leftover would pass.
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(TlsInitClient(c.fd, c.serverName), nullptr);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(TlsClientStream(c.fd, c.serverName), nullptr);
        EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    EXPECT_EQ(TlsInitServer(-1, certs_.CertFile().c_str(), certs_.KeyFile().c_str()), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(log_.Lines(), "");
    EXPECT_TRUE(DescriptorOpen(sockets.client));
}

// The client's handshake deadline, and its trust store made once.

TEST_F(Tls, ClientHandshakeGivesUpAtItsDeadline)
{
    // Peers that end the client's handshake only through its deadline: silent on a blocking
    // socket and on a non-blocking one, and one that answers the ClientHello with a
    // ServerHello and then says nothing, so the handshake has begun when it waits.
    struct Case {
        const char *name;
        bool nonBlocking;
        bool serverHello;
    } cases[] = {
        {"silent, blocking", false, false},
        {"silent, non-blocking", true, false},
        {"a ServerHello, then silent", false, true},
    };
    constexpr uint64_t kDeadline = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        SocketPair sockets(SocketPair::kTcp);
        ASSERT_GE(sockets.client, 0);
        if (c.nonBlocking) {
            SetNonBlocking(sockets.client);
        }
        std::thread peer([&] {
            if (c.serverHello) {
                EXPECT_TRUE(fendralix::test::AnswerWithServerHelloOnly(
                    sockets.server, certs_.CertFile(), certs_.KeyFile()));
            }
        });
        Clock::time_point start = Clock::now();
        errno = 0;
        TlsConnection *connection = fendralix::internal::TlsInitClientUntil(
            sockets.client, "localhost", fendralix::internal::MonotonicMillis() + kDeadline);
        int error = errno;
        double seconds = SecondsSince(start);
        peer.join();
        EXPECT_EQ(connection, nullptr);
        EXPECT_EQ(error, ETIMEDOUT) << strerror(error);
        EXPECT_GE(seconds, kDeadline / 1000.0 - 0.01);
        EXPECT_LT(seconds, kDeadline / 1000.0 + 10) << "a generous bound above the deadline";
        EXPECT_TRUE(DescriptorOpen(sockets.client));
        EXPECT_EQ(NonBlocking(sockets.client), c.nonBlocking) << "the socket's flags changed";
        EXPECT_EQ(Messages(log_.Lines()),
                  std::vector<std::string>{"TlsClientInit(): Handshake timed out."});
    }
}

// Sets the environment variable name to value, or unsets it for null, for the guard's
// lifetime. Not safe while other threads run.
class EnvironmentSetting {
public:
    EnvironmentSetting(const char *name, const char *value) : name_(name)
    {
        if (const char *saved = getenv(name)) {
            saved_ = saved;
            hadSaved_ = true;
        }
        Set(value);
    }
    ~EnvironmentSetting() { Set(hadSaved_ ? saved_.c_str() : nullptr); }
    EnvironmentSetting(const EnvironmentSetting &) = delete;
    EnvironmentSetting &operator=(const EnvironmentSetting &) = delete;

    void Set(const char *value)
    {
        if (value) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::string saved_;
    bool hadSaved_ = false;
};

// Puts the modification time of path an hour back, so that a change made a moment later
// cannot share its time stamp whatever the file system's clock granularity.
bool Age(const std::string &path)
{
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The name under which a hashed directory holds the CA certificate in caFile; empty when it
// cannot be read.
std::string HashedName(const std::string &caFile)
{
    FILE *file = fopen(caFile.c_str(), "r");
    X509 *ca = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
        fclose(file);
    }
    if (!ca) {
        return "";
    }
    char name[16];
    snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    return name;
}

// Whether our client trusts our server presenting the localhost certificate of served.
bool Trusts(const TestCerts &served)
{
    SocketPair sockets;
    ServerSide server(served, sockets.server);
    TlsConnection *client = TlsInitClient(sockets.client, "localhost");
    Stream *serverStream = server.Take();
    if (client) {
        sockets.client = -1;
        Together([client] { TlsClose(client); }, [serverStream] { StreamClose(serverStream); });
    } else {
        StreamClose(serverStream);
    }
    if (serverStream) {
        sockets.server = -1;
    }
    return client != nullptr;
}

// The client's trust store is made once, and made again before the next handshake whenever
// the settings or what they name change, so every connection trusts what a context made for
// it alone would: the one CA now in force, never one that was.
TEST_F(Tls, ClientTrustsTheStoreAsItIsNow)
{
    TestCerts others;
    ASSERT_TRUE(others.Ready());
    std::string trust = certs_.Dir().Join("trust.pem");
    std::string replacement = certs_.Dir().Join("replacement.pem");
    std::string empty = certs_.Dir().Join("empty.pem");
    std::string hashed = certs_.Dir().Join("hashed");
    std::string otherHashed = others.Dir().Join("hashed");
    std::string firstEmpty = certs_.Dir().Join("first");
    std::string second = certs_.Dir().Join("second");
    std::string ours = fendralix::test::ReadFile(certs_.CaFile());
    std::string theirs = fendralix::test::ReadFile(others.CaFile());
    ASSERT_TRUE(WriteFile(trust, ours) && WriteFile(empty, "") && Age(trust));
    ASSERT_EQ(mkdir(hashed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(otherHashed.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(otherHashed + "/" + HashedName(others.CaFile()), theirs));
    for (const std::string &directory : {firstEmpty, second}) {
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        ASSERT_TRUE(Age(directory));
    }
    ASSERT_TRUE(Age(hashed));
    EnvironmentSetting file("SSL_CERT_FILE", certs_.CaFile().c_str());
    EnvironmentSetting dir("SSL_CERT_DIR", nullptr);

    using Change = std::function<bool()>;
    auto setting = [](EnvironmentSetting &variable, const std::string &value) -> Change {
        return [&variable, value] {
            variable.Set(value.c_str());
            return true;
        };
    };
    auto write = [](const std::string &path, const std::string &content) -> Change {
        return [path, content] { return WriteFile(path, content); };
    };
    auto replace = [&](const std::string &path, const std::string &content) -> Change {
        return [path, content, replacement] {
            return WriteFile(replacement, content) &&
                   rename(replacement.c_str(), path.c_str()) == 0;
        };
    };
    std::string ourName = HashedName(certs_.CaFile());
    struct Step {
        const char *name;
        Change change;
        bool ours;    // trusts the certificates of certs_
        bool theirs;  // trusts those of others
    } steps[] = {
        {"the fixture's CA", [] { return true; }, true, false},
        {"SSL_CERT_FILE names another CA", setting(file, others.CaFile()), false, true},
        {"SSL_CERT_FILE names a file with our CA", setting(file, trust), true, false},
        {"that file rewritten in place with theirs", write(trust, theirs), false, true},
        {"that file replaced by a rename with ours", replace(trust, ours), true, false},
        {"SSL_CERT_FILE names an empty file", setting(file, empty), false, false},
        {"SSL_CERT_DIR names an empty directory", setting(dir, hashed), false, false},
        {"our CA added to that directory", write(hashed + "/" + ourName, ours), true, false},
        {"SSL_CERT_DIR names a directory with theirs", setting(dir, otherHashed), false, true},
        {"SSL_CERT_DIR lists two empty directories", setting(dir, firstEmpty + ":" + second),
         false, false},
        {"our CA added to the second", write(second + "/" + ourName, ours), true, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.change());
        // Twice each: the second handshake uses the context the first made.
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(Trusts(certs_), step.ours) << log_.Lines();
            EXPECT_EQ(Trusts(others), step.theirs) << log_.Lines();
        }
    }
}

// Handshakes on many threads at once share the client's context; the store's file replaced
// (by a rename, so that no reader sees it half written) while they connect makes no
// handshake fail.
TEST_F(Tls, ClientHandshakesShareTheContextAcrossThreads)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
        clients.emplace_back([&] {
            for (int round = 0; round < 10; round++) {
                failed += !Trusts(certs_);
            }
        });
    }
    // The content stays the same; the file's identity does not, so contexts are made anew.
    std::string ca = fendralix::test::ReadFile(certs_.CaFile());
    std::string replacement = certs_.Dir().Join("replacement.pem");
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(WriteFile(replacement, ca));
        EXPECT_EQ(rename(replacement.c_str(), certs_.CaFile().c_str()), 0);
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(failed.load(), 0) << log_.Lines();
}

// The server's set-up failures.

TEST_F(Tls, ServerReportsUnusableCertificateOrKey)
{
    // This path is never created, while the garbage file exists but holds no usable certificate.
    // That separates failures to open a file, which log a system error and "I/O Error.", from
    // failures to parse or match, which log "SSL library error."
    std::string missing = certs_.Dir().Join("missing.pem");
    std::string garbage = certs_.Dir().Join("garbage.pem");
    ASSERT_TRUE(WriteFile(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"));
    const std::string &cert = certs_.CertFile();
    const std::string &key = certs_.KeyFile();
    const std::string systemError = "TlsServerInit(): System error: No such file or directory";
    // The rows keep raw pointers into the strings above and into certs_, so those must stay alive
    // and unchanged while the loop runs.
    struct Case {
        const char *name;
        const char *certFile;
        const char *keyFile;
        std::vector<std::string> lines;  // before OpenSSL's own error text
    } cases[] = {
        {"missing certificate", missing.c_str(), key.c_str(),
         {"TlsInitServer(): Unable to set certificate file: " + missing, systemError,
          "TlsServerInit(): I/O Error."}},
        {"missing key", cert.c_str(), missing.c_str(),
         {"TlsInitServer(): Unable to set key file: " + missing, systemError,
          "TlsServerInit(): I/O Error."}},
        {"certificate that is no certificate", garbage.c_str(), key.c_str(),
         {"TlsInitServer(): Unable to set certificate file: " + garbage,
          "TlsServerInit(): SSL library error."}},
        {"key of another certificate", cert.c_str(), certs_.OtherKeyFile().c_str(),
         {"TlsInitServer(): Unable to set key file: " + certs_.OtherKeyFile(),
          "TlsServerInit(): SSL library error."}},
        {"no certificate", nullptr, key.c_str(),
         {"TlsInitServer(): Unable to set certificate file: (null)",
          "TlsServerInit(): SSL library error."}},
        {"no key", cert.c_str(), nullptr,
         {"TlsInitServer(): Unable to set key file: (null)", "TlsServerInit(): SSL library error."}},
    };
    for (const Case &c : cases) {
        log_.Clear();
        SocketPair sockets;
        ASSERT_GE(sockets.server, 0);
        EXPECT_EQ(TlsServerStream(sockets.server, c.certFile, c.keyFile), nullptr) << c.name;
        EXPECT_TRUE(DescriptorOpen(sockets.server)) << c.name;
        std::vector<std::string> messages = Messages(log_.Lines());
        // The extra message is OpenSSL's own text, whose wording is left open and checked by
        // prefix only. A missing certificate gives 3 fixed lines and so 4 messages; a null key
        // gives 2 and so 3.
        ASSERT_EQ(messages.size(), c.lines.size() + 1) << c.name << "\n" << log_.Lines();
        for (size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(messages[i], c.lines[i]) << c.name;
        }
        EXPECT_EQ(messages.back().rfind("TlsServerInit(): error:", 0), 0u) << messages.back();
        // Nothing reached the peer.
        char byte;
        // -1 from a non-blocking recv means that the connection is still open with nothing in it.
        // A sent alert would return 1 and a shut connection 0.
        EXPECT_EQ(recv(sockets.client, &byte, 1, MSG_DONTWAIT), -1) << c.name;
    }
}

TEST_F(Tls, ServerFailsAtOnceOnAPeerThatSpeaksNoTls)
{
    struct Case {
        const char *name;
        std::string bytes;  // what the peer sends before it closes its side
    } cases[] = {
        {"plain HTTP", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"},
        {"nothing at all", ""},
        {"a record header cut short", std::string("\x16\x03\x01\x02", 4)},
    };
    for (const Case &c : cases) {
        log_.Clear();
        SocketPair sockets;
        ASSERT_GE(sockets.server, 0);
        // For the empty row send returns 0, which equals the size, so the same assertion holds for
        // every row.
        ASSERT_EQ(send(sockets.client, c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        // Ends only the peer's sending side: the server reads the bytes and then the end, yet can
        // still write an alert to a socket that is open.
        shutdown(sockets.client, SHUT_WR);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(TlsInitServer(sockets.server, certs_.CertFile().c_str(), certs_.KeyFile().c_str()),
                  nullptr)
            << c.name;
        // Half of the 10 second handshake deadline, so a server that sat waiting for more bytes
        // would fail here.
        EXPECT_LT(SecondsSince(start), 5.0) << c.name << ": no waiting for the deadline";
        EXPECT_TRUE(DescriptorOpen(sockets.server)) << c.name;
        std::vector<std::string> messages = Messages(log_.Lines());
        // What is logged between the first and last message depends on how the handshake broke, so
        // only those two and the minimum number are fixed.
        ASSERT_GE(messages.size(), 3u) << log_.Lines();
        EXPECT_EQ(messages[0], "TlsInitServer(): Unable to accept connection.") << c.name;
        EXPECT_EQ(messages.back().rfind("TlsServerInit(): ", 0), 0u) << c.name;
        EXPECT_EQ(log_.Lines().find("timed out"), std::string::npos) << c.name;
    }
}

TEST_F(Tls, ServerHandshakeGivesUpOnAPeerThatStalls)
{
    // Three peers at once, each ending the server's handshake only through its deadline: one
    // that connected over TCP and stays silent on the blocking socket accepted for it, as the
    // HTTP server hands over; one silent on a non-blocking socket; and one that sends a byte
    // of a never-ending record now and then, which a deadline per wait would never see.
    struct Peer {
        const char *name;
        bool nonBlocking;
        bool trickles;
        SocketPair sockets;
        TlsConnection *result = nullptr;
        double seconds = 0;
        bool flagsKept = false;
    };
    // Each SocketPair is constructed directly in its array element, as it can be neither copied
    // nor moved. The elements never change place, which the threads rely on when they keep
    // references to them.
    Peer peers[] = {
        {"silent, blocking, accepted over TCP", false, false, SocketPair(SocketPair::kTcp)},
        {"silent, non-blocking", true, false, SocketPair()},
        {"trickling", false, true, SocketPair()},
    };
    std::vector<std::thread> servers;
    for (Peer &peer : peers) {
        ASSERT_GE(peer.sockets.server, 0);
        if (peer.nonBlocking) {
            SetNonBlocking(peer.sockets.server);
        }
        // The three handshakes run side by side, so the test lasts about one deadline instead of
        // three. Each thread writes only to its own peer, and the results are read after the
        // joins.
        servers.emplace_back([&peer, this] {
            Clock::time_point start = Clock::now();
            peer.result = TlsInitServer(peer.sockets.server, certs_.CertFile().c_str(),
                                        certs_.KeyFile().c_str());
            peer.seconds = SecondsSince(start);
            // Compares against the mode set before the call: the handshake must put back the
            // blocking mode it found even when it fails.
            peer.flagsKept = NonBlocking(peer.sockets.server) == peer.nonBlocking;
        });
    }
    // A handshake record announcing 16 KiB, then one byte of it every 200 ms until the
    // server gives up (it then closes nothing, so the test shuts the socket down).
    Peer &trickler = peers[2];
    send(trickler.sockets.client, "\x16\x03\x01\x40\x00", 5, 0);
    std::thread trickle([&trickler] {
        // 150 rounds of 200 ms make about 30 seconds, well past the deadline, and add at most 150
        // bytes to a record of 16384, so the record cannot be completed by accident.
        for (int i = 0; i < 150; i++) {
            pollfd entry = {trickler.sockets.client, POLLIN, 0};
            if (poll(&entry, 1, 200) != 0) {
                return;  // the server's side is shut
            }
            // MSG_NOSIGNAL turns a write to a socket shut in the meantime into an error return; a
            // SIGPIPE would end the whole test program.
            if (send(trickler.sockets.client, "x", 1, MSG_NOSIGNAL) != 1) {
                return;
            }
        }
    });
    for (size_t i = 0; i < servers.size(); i++) {
        servers[i].join();
        // This shutdown is what wakes the trickling thread's poll, so it has to come before that
        // thread is joined. Otherwise the join would last until all its rounds are used up.
        shutdown(peers[i].sockets.server, SHUT_RDWR);
    }
    trickle.join();
    for (Peer &peer : peers) {
        EXPECT_EQ(peer.result, nullptr) << peer.name;
        // The deadline is 10 seconds; only a generous bound is asserted above it.
        EXPECT_GE(peer.seconds, 9.5) << peer.name;
        EXPECT_LT(peer.seconds, 30.0) << peer.name;
        EXPECT_TRUE(peer.flagsKept) << peer.name;
        EXPECT_TRUE(DescriptorOpen(peer.sockets.server)) << peer.name;
        printf("[   INFO   ] %s peer: gave up after %.2f s\n", peer.name, peer.seconds);
    }
    for (const char *message : {"TlsInitServer(): Handshake timed out after 10000 ms.",
                                "TlsInitServer(): Unable to accept connection.",
                                "TlsServerInit(): The operation did not complete."}) {
        // One message of each kind per peer. The threads log at the same time and their lines may
        // interleave, so the messages are counted and their order is not checked.
        EXPECT_EQ(MessagesStartingWith(log_, message).size(), 3u) << message << "\n" << log_.Lines();
    }
}

// Either side's handshake completes on a blocking or a non-blocking socket and leaves its
// flags as they were.
TEST_F(Tls, HandshakesKeepTheSocketsFlags)
{
    for (int nonBlocking = 0; nonBlocking < 4; nonBlocking++) {
        bool server = nonBlocking & 1;
        bool client = nonBlocking & 2;
        SCOPED_TRACE(std::string(server ? "non-blocking" : "blocking") + " server, " +
                     (client ? "non-blocking" : "blocking") + " client");
        SocketPair sockets;
        ASSERT_GE(sockets.server, 0);
        if (server) {
            SetNonBlocking(sockets.server);
        }
        if (client) {
            SetNonBlocking(sockets.client);
        }
        ServerSide serverSide(certs_, sockets.server);
        Stream *clientStream = TlsClientStream(sockets.client, "localhost");
        ASSERT_NE(clientStream, nullptr) << log_.Lines();
        Stream *serverStream = serverSide.Take();
        ASSERT_NE(serverStream, nullptr) << log_.Lines();
        EXPECT_EQ(NonBlocking(sockets.server), server);
        EXPECT_EQ(NonBlocking(sockets.client), client);
        Together([clientStream] { StreamClose(clientStream); },
                 [serverStream] { StreamClose(serverStream); });
        sockets.server = sockets.client = -1;
    }
}

// Streams over TLS.

TEST_F(Tls, StreamsCarryBulkDataBothWays)
{
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Establish(certs_, &pair));
    // A fixed seed gives the same bytes in each run. One MiB is 64 times the 16 KiB that a TLS
    // record can hold, so the data has to cross many record boundaries.
    std::mt19937 random(9);
    std::string data(1 << 20, '\0');
    for (char &byte : data) {
        byte = static_cast<char>(random());
    }
    for (int direction = 0; direction < 2; direction++) {
        Stream *from = direction == 0 ? pair.client : pair.server;
        Stream *to = direction == 0 ? pair.server : pair.client;
        // The writer needs its own thread: once the socket buffers fill up it blocks until the
        // other end reads.
        std::thread writer([from, &data] {
            // Taken as unsigned so that a byte such as 0xFF is passed as 255 and not as -1. The
            // reader likewise keeps the result in an int, where a negative value can only mean a
            // failure.
            for (unsigned char byte : data) {
                StreamPutc(from, byte);
            }
            EXPECT_EQ(StreamFlush(from), 0);
        });
        std::string received;
        received.reserve(data.size());
        while (received.size() < data.size()) {
            int c = StreamGetc(to);
            if (c < 0) {
                break;
            }
            received.push_back(static_cast<char>(c));
        }
        writer.join();
        // Compared inside EXPECT_TRUE so that a mismatch prints the number of bytes received
        // instead of two strings of a megabyte each.
        EXPECT_TRUE(received == data) << "direction " << direction << ": " << received.size()
                                      << " bytes";
    }
}

TEST_F(Tls, StreamsHaveNoDescriptorAndCannotSeek)
{
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Establish(certs_, &pair));
    // Both ends are tried because the client's and the server's streams come from different
    // constructors.
    for (Stream *stream : {pair.client, pair.server}) {
        errno = 0;
        EXPECT_EQ(StreamSeek(stream, 0, SEEK_SET), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(StreamFileno(stream), -1);
    }
}

TEST_F(Tls, CleanCloseReadsAsAnErrorNotAsTheEnd)
{
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Establish(certs_, &pair));
    EXPECT_EQ(StreamPuts(pair.server, "bye"), 0);
    Together(
        [&pair] {
            // This close waits for the client's close notify, which comes from the StreamClose at
            // the end of the other function. Run one after the other, it would wait out its bound
            // first.
            EXPECT_EQ(StreamClose(pair.server), 0);  // flushes, then sends the close notify
            pair.server = nullptr;
        },
        [&pair] {
            for (char expected : std::string("bye")) {
                EXPECT_EQ(StreamGetc(pair.client), expected);
            }
            // An arbitrary value that must survive the call. It shows that errno is not touched at
            // all, where a preset of 0 could not tell that from being reset to 0.
            errno = 1234;
            EXPECT_EQ(StreamGetc(pair.client), -1);
            EXPECT_EQ(errno, 1234);
            EXPECT_TRUE(StreamError(pair.client));
            EXPECT_FALSE(StreamEof(pair.client));
            StreamClose(pair.client);
            pair.client = nullptr;
        });
}

// The Io slots.

TEST_F(Tls, ReadAndWriteResults)
{
    SocketPair sockets;
    ASSERT_GE(sockets.server, 0);
    ServerSide server(certs_, sockets.server);
    TlsConnection *client = TlsInitClient(sockets.client, "localhost");
    ASSERT_NE(client, nullptr) << log_.Lines();
    Stream *serverStream = server.Join();
    ASSERT_NE(serverStream, nullptr);
    // The stream kept by the ServerSide owns this end now. The client's descriptor stays recorded
    // because the test still polls it and changes its mode, and it is cleared only after TlsClose.
    sockets.server = -1;

    char buffer[16];
    errno = 0;
    EXPECT_EQ(TlsRead(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(TlsWrite(nullptr, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(TlsRead(client, nullptr, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // A length of zero succeeds at once with 0, without waiting for the peer, although the socket
    // is still blocking here.
    EXPECT_EQ(TlsRead(client, buffer, 0), 0);
    EXPECT_EQ(TlsWrite(client, buffer, 0), 0);
    EXPECT_EQ(TlsClose(nullptr), 0);

    // No data yet on a non-blocking socket: try again.
    SetNonBlocking(sockets.client);
    errno = 0;
    EXPECT_EQ(TlsRead(client, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(TlsWrite(client, "hello", 5), 5);
    char line[8] = {};
    // A size of 6 leaves room for five characters and the terminator, so the call returns after
    // "hello" and does not wait for a newline that is never sent.
    EXPECT_EQ(StreamGets(serverStream, line, 6), line);
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(StreamPuts(serverStream, "world"), 0);
    EXPECT_EQ(StreamFlush(serverStream), 0);
    pollfd entry = {sockets.client, POLLIN, 0};
    // The client's socket no longer blocks, so without this wait the read could come before
    // "world" arrives and fail with EAGAIN. The 30 seconds only keep a broken run from hanging.
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    EXPECT_EQ(TlsRead(client, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    Together([client] { EXPECT_EQ(TlsClose(client), 0); },
             [&server] { StreamClose(server.Take()); });
    EXPECT_FALSE(DescriptorOpen(sockets.client));
    sockets.client = -1;
}

TEST_F(Tls, APeerGoneWithoutCloseNotifyIsAnIoError)
{
    // In a child with SIGPIPE at its default, which writing to the vanished peer would raise.
    ChildResult result = RunInChild([this] {
        signal(SIGPIPE, SIG_DFL);
        SocketPair sockets;
        ServerSide server(certs_, sockets.server);
        TlsConnection *client = TlsInitClient(sockets.client, "localhost");
        // The return values become the child's exit code, so 10, 11 or 12 in a failure tells
        // whether the set-up, the read or the write went wrong.
        if (!client || !server.Join()) {
            return 10;
        }
        sockets.client = -1;  // the connection owns it
        shutdown(sockets.server, SHUT_RDWR);  // gone both ways, without a close notify
        char buffer[16];
        errno = 0;
        // EIO sets a vanished peer apart from one that closed with a close notify, after which a
        // failed read leaves errno alone.
        if (TlsRead(client, buffer, sizeof(buffer)) != -1 || errno != EIO) {
            return 11;
        }
        errno = 0;
        // Writing to a shut socket raises SIGPIPE unless the writer prevents it. With the default
        // action the child would die here, and result.signal would show it.
        if (TlsWrite(client, "hello", 5) != -1 || errno != EIO) {
            return 12;
        }
        TlsClose(client);
        StreamClose(server.Take());  // its close notify meets a shut socket too
        // Kept until now because the shutdown above needed the number; the stream's close has
        // released it.
        sockets.server = -1;
        return 0;
    });
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(Tls, CloseWaitsBoundedForThePeersCloseNotify)
{
    // The peer completes its handshake and then neither reads nor closes.
    for (bool nonBlocking : {false, true}) {
        SocketPair sockets;
        ASSERT_GE(sockets.server, 0);
        ServerSide server(certs_, sockets.server);
        TlsConnection *client = TlsInitClient(sockets.client, "localhost");
        ASSERT_NE(client, nullptr) << log_.Lines();
        // Join leaves the stream with the ServerSide, which holds it idle while the client closes.
        // Its destructor closes it at the end of the round, before the SocketPair's destructor
        // runs.
        ASSERT_NE(server.Join(), nullptr);
        // Switched only after the handshake, so the mode affects nothing but the close. On a
        // non-blocking socket the wait must neither be skipped with an error nor go on without a
        // bound.
        if (nonBlocking) {
            SetNonBlocking(sockets.client);
        }
        Clock::time_point start = Clock::now();
        // A peer that does not answer is no failure: the result is still 0 and the descriptor is
        // released.
        EXPECT_EQ(TlsClose(client), 0);
        double seconds = SecondsSince(start);
        EXPECT_LT(seconds, 10.0) << "non-blocking " << nonBlocking;
        EXPECT_FALSE(DescriptorOpen(sockets.client));
        printf("[   INFO   ] close without an answer took %.2f s\n", seconds);
        sockets.server = sockets.client = -1;
    }
}

TEST_F(Tls, CloseEndsAtOnceWhenThePeerAnswers)
{
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Establish(certs_, &pair));
    // The client reads until the close notify and answers it by closing too.
    std::thread answer([&pair] {
        // Reads until -1, which here is the server's close notify. The StreamClose after it sends
        // the answer that the server's close is waiting for.
        while (StreamGetc(pair.client) != -1) {
        }
        StreamClose(pair.client);
        pair.client = nullptr;
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(StreamClose(pair.server), 0);
    pair.server = nullptr;
    // Taken before the join, so it measures the server's close and not the end of the other
    // thread. Each thread clears only its own member of the pair, and the join comes before the
    // pair's destructor reads both.
    double seconds = SecondsSince(start);
    answer.join();
    EXPECT_LT(seconds, 10.0);
    printf("[   INFO   ] close with an answer took %.3f s\n", seconds);
}

TEST_F(Tls, StreamConstructorsSurviveAllocationFailure)
{
    Log(LOG_DEBUG, "warm");  // the capture's own buffer exists before the runs count blocks
    log_.Clear();
    // The function runs repeatedly, so each run builds its own sockets and must release them
    // whatever fails. It returns true only if both constructors worked and a byte got across.
    ExpectAllocationFailuresHandled([this] {
        SocketPair sockets;
        ServerSide server(certs_, sockets.server);
        Stream *client = TlsClientStream(sockets.client, "localhost");
        // The failed constructor must leave the descriptor open. The server may still be in its
        // handshake, and without the shutdown Take would wait for its deadline. In the opposite
        // case the ServerSide's own shutdown releases the client.
        if (!client) {
            EXPECT_TRUE(DescriptorOpen(sockets.client));
            shutdown(sockets.client, SHUT_RDWR);  // the server's handshake sees the end
        }
        Stream *serverStream = server.Take();
        if (!serverStream) {
            EXPECT_TRUE(DescriptorOpen(sockets.server));
        }
        // Ownership is settled for each end separately, because one constructor can succeed while
        // the other fails.
        if (client) {
            sockets.client = -1;
        }
        if (serverStream) {
            sockets.server = -1;
        }
        // The order matters: the read is tried only after the byte was written and flushed, as it
        // would otherwise wait for data that was never sent.
        bool completed = client && serverStream && StreamPuts(client, "x") == 0 &&
                         StreamFlush(client) == 0 && StreamGetc(serverStream) == 'x';
        StreamClose(client);
        StreamClose(serverStream);
        return completed;
    });
}

}  // namespace
