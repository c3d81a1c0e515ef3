// The client side of the HTTP abuse, drain and soak runs (bench/http/run), against
// HttpLoadServer (LoadServer.cpp) or the document service started as a child process on
// 127.0.0.1.
//
//     HttpAbuse abuse <HttpLoadServer> <cert> <key>
//         Plain and then TLS, a server with 8 workers, keep-alive and 1,024 connection slots.
//         A well-behaved client requests without a pause, each request on a connection of its
//         own, alone for 5 seconds and then for 10 seconds beside each kind of abuser in turn
//         (each connects again when the server drops it): 64 slow readers that ask for 8 MB
//         and read nothing; 64 clients that announce a body of 1,000 bytes and send it one
//         byte a second; over TLS, 64 that send a whole ClientHello and nothing more; 5,000
//         silent connections; 256 connections idle between requests; and all of them at
//         once. After each, the server's tracked blocks, threads and descriptors must come
//         back to where they were.
//     HttpAbuse drain <port> <pid> [seconds]
//         64 slow readers of GET /v1/bench/big from a server already running (the document
//         service), then SIGTERM to pid: prints how long the process took to end, which must
//         be within the drain's deadline and a second (10 s by default).
//     HttpAbuse soak <HttpLoadServer> [requests]
//         A plain server with 8 workers; 16 clients send 1,000,000 requests (by default)
//         mixing valid ones, malformed ones and ones beyond the limits, each checked for its
//         answer; then the server's tracked blocks and descriptors must be back where they
//         were after a first round, and the server must exit cleanly without a leak report.
//
// Prints what it measured, one line a figure; exits 0 when every check held.
#include <Fendralix/Fendralix.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void RaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Connects as a well-behaved client does, without delaying small writes.
int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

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

// Reads until the peer closes or timeoutMillis pass; false on the timeout.
bool ReadUntilClosed(int fd, std::string *reply, int timeoutMillis)
{
    Clock::time_point start = Clock::now();
    char buffer[4096];
    for (;;) {
        int left = timeoutMillis - static_cast<int>(SecondsSince(start) * 1000);
        pollfd entry = {fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) != 1) {
            return false;
        }
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return true;
        }
        reply->append(buffer, static_cast<size_t>(n));
    }
}

// The server program, with pipes on its standard input and output.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string> &argv)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int log = open("server.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                dup2(log, 2);
            }
            std::vector<char *> args;
            for (const std::string &arg : argv) {
                args.push_back(const_cast<char *>(arg.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = fdopen(in[1], "w");
        output_ = fdopen(out[0], "r");
        std::string line = ReadLine("port ");
        port_ = line.empty() ? 0 : atoi(line.c_str() + 5);
    }

    int Port() const { return port_; }

    // The server's figures: blocks, bytes, threads, fds, rss.
    std::map<std::string, long> Stats()
    {
        fputs("stats\n", input_);
        fflush(input_);
        std::string line = ReadLine("stats ");
        std::map<std::string, long> stats;
        size_t at = 6;
        while (at < line.size()) {
            size_t equals = line.find('=', at);
            size_t end = line.find(' ', at);
            if (equals == std::string::npos) {
                break;
            }
            stats[line.substr(at, equals - at)] = atol(line.c_str() + equals + 1);
            at = end == std::string::npos ? line.size() : end + 1;
        }
        return stats;
    }

    // Ends the input and returns the exit status (-1 when killed).
    int Finish()
    {
        fclose(input_);
        int status = 0;
        waitpid(pid_, &status, 0);
        fclose(output_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string ReadLine(const char *prefix)
    {
        char line[512];
        while (fgets(line, sizeof(line), output_)) {
            if (strncmp(line, prefix, strlen(prefix)) == 0) {
                line[strcspn(line, "\n")] = '\0';
                return line;
            }
        }
        return "";
    }

    pid_t pid_ = -1;
    FILE *input_ = nullptr;
    FILE *output_ = nullptr;
    int port_ = 0;
};

void PrintStats(const char *when, const std::map<std::string, long> &stats)
{
    printf("%-22s", when);
    for (const auto &[name, value] : stats) {
        printf(" %s=%ld", name.c_str(), value);
    }
    printf("\n");
}

bool SameFootprint(const std::map<std::string, long> &a, const std::map<std::string, long> &b)
{
    for (const char *name : {"blocks", "bytes", "threads", "fds"}) {
        if (a.at(name) != b.at(name)) {
            return false;
        }
    }
    return true;
}

// Asks for the figures until they match want or timeoutSeconds pass.
std::map<std::string, long> SettledStats(ServerProcess &server,
                                         const std::map<std::string, long> &want,
                                         double timeoutSeconds)
{
    Clock::time_point start = Clock::now();
    std::map<std::string, long> stats = server.Stats();
    while (!SameFootprint(stats, want) && SecondsSince(start) < timeoutSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stats = server.Stats();
    }
    return stats;
}

// Latencies of one client's requests, in milliseconds, and its failures.
struct Latencies {
    std::vector<double> millis;
    size_t failures = 0;

    void Print(const char *what) const
    {
        std::vector<double> sorted = millis;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&sorted](double q) {
            return sorted.empty() ? 0.0
                                  : sorted[std::min(sorted.size() - 1,
                                                    static_cast<size_t>(q * sorted.size()))];
        };
        size_t total = sorted.size() + failures;
        printf("%-22s requests=%zu success=%.2f%% p50=%.2fms p99=%.2fms max=%.2fms\n", what,
               total, total ? 100.0 * static_cast<double>(sorted.size()) / total : 0.0, at(0.5),
               at(0.99), sorted.empty() ? 0.0 : sorted.back());
    }
};

const std::string kRequest = "GET /hello?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kCloseRequest =
    "GET /hello?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
const std::string kHelloReply = "HTTP/1.0 200 Ok\r\nContent-Length: 13\r\n\r\nHello, World!";
const std::string kClosedReply =
    "HTTP/1.1 200 Ok\r\nContent-Length: 13\r\nConnection: close\r\n\r\nHello, World!";

// One request from connect to the closed connection, over TLS or not; false when the answer
// is not the expected one or takes longer than timeoutMillis.
bool Request(int port, bool tls, int timeoutMillis)
{
    int fd = ConnectTo(port);
    if (fd < 0) {
        return false;
    }
    timeval timeout = {timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (!tls) {
        std::string reply;
        bool closed = SendAll(fd, kCloseRequest) && ReadUntilClosed(fd, &reply, timeoutMillis);
        close(fd);
        return closed && reply == kClosedReply;
    }
    Stream *stream = TlsClientStream(fd, "localhost");
    if (!stream) {
        close(fd);
        return false;
    }
    StreamPuts(stream, kCloseRequest.c_str());
    StreamFlush(stream);
    std::string reply;
    for (int c; (c = StreamGetc(stream)) >= 0;) {
        reply += static_cast<char>(c);
    }
    StreamClose(stream);
    return reply == kClosedReply;
}

// A well-behaved client that requests without a pause until stop.
void GoodClient(int port, bool tls, std::atomic<bool> &stop, Latencies *latencies,
                int timeoutMillis)
{
    while (!stop) {
        Clock::time_point start = Clock::now();
        if (Request(port, tls, timeoutMillis)) {
            latencies->millis.push_back(SecondsSince(start) * 1000);
        } else {
            latencies->failures++;
        }
    }
}

// Connections the abusers hold, each with what it sent; polled for the server's end. Over
// TLS each completes its handshake first and speaks through a stream.
class Herd {
public:
    Herd(int port, bool tls) : port_(port), tls_(tls) {}
    ~Herd()
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            Drop(i);
        }
    }

    // Opens a connection with a small receive buffer and sends first on it; with answered,
    // reads the answer (a small one) before it goes on.
    void Open(const std::string &first, bool answered = false)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            close(fd);
            fd = -1;
        }
        Stream *stream = nullptr;
        if (fd >= 0 && tls_ && !(stream = TlsClientStream(fd, "localhost"))) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0 && !first.empty()) {
            if (stream) {
                StreamPuts(stream, first.c_str());
                StreamFlush(stream);
            } else {
                SendAll(fd, first);
            }
        }
        if (fd >= 0 && answered) {
            ReadAnswer(fd, stream);
        }
        entries_.push_back({fd, POLLRDHUP, 0});
        streams_.push_back(stream);
        sent_.push_back({first, answered});
    }

    // Waits up to millis; connections the server ended are opened again as they were first.
    // Returns how many were.
    int Renew(int millis)
    {
        int renewed = 0;
        if (poll(entries_.data(), entries_.size(), millis) <= 0) {
            return 0;
        }
        for (size_t i = 0; i < entries_.size(); i++) {
            if (entries_[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
                Drop(i);
                std::pair<std::string, bool> first = sent_[i];
                entries_.erase(entries_.begin() + static_cast<long>(i));
                streams_.erase(streams_.begin() + static_cast<long>(i));
                sent_.erase(sent_.begin() + static_cast<long>(i));
                Open(first.first, first.second);
                renewed++;
                i--;
            }
        }
        return renewed;
    }

    // Sends one byte more on every connection (a trickle).
    void Trickle(char byte)
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            if (streams_[i]) {
                StreamPutc(streams_[i], byte);
                StreamFlush(streams_[i]);
            } else {
                send(entries_[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

private:
    // Reads until the 13-byte answer's body has come, or a second has passed.
    static void ReadAnswer(int fd, Stream *stream)
    {
        std::string reply;
        Clock::time_point start = Clock::now();
        while (reply.find("Hello, World!") == std::string::npos && SecondsSince(start) < 1) {
            if (stream) {
                int c = StreamGetc(stream);
                if (c < 0) {
                    return;
                }
                reply += static_cast<char>(c);
                continue;
            }
            pollfd entry = {fd, POLLIN, 0};
            char buffer[256];
            ssize_t n = poll(&entry, 1, 1000) == 1 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
            if (n <= 0) {
                return;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
    }

    void Drop(size_t i)
    {
        if (entries_[i].fd < 0) {
            return;
        }
        if (streams_[i]) {
            shutdown(entries_[i].fd, SHUT_RDWR);  // no close notify is waited for
            StreamClose(streams_[i]);
        } else {
            close(entries_[i].fd);
        }
        entries_[i].fd = -1;
    }

    int port_;
    bool tls_;
    std::vector<pollfd> entries_;
    std::vector<Stream *> streams_;
    std::vector<std::pair<std::string, bool>> sent_;
};

// Clients that ask for 8 MB and read nothing of it.
void SlowReaders(int port, bool tls, int count, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    Herd herd(port, tls);
    for (int i = 0; i < count; i++) {
        herd.Open("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    while (!stop) {
        dropped += herd.Renew(100);
    }
}

// Clients that announce 1,000 bytes of body and send a byte a second.
void BodyTricklers(int port, bool tls, int count, std::atomic<bool> &stop,
                   std::atomic<int> &dropped)
{
    Herd herd(port, tls);
    for (int i = 0; i < count; i++) {
        herd.Open("PUT /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n");
    }
    Clock::time_point last = Clock::now();
    while (!stop) {
        dropped += herd.Renew(100);
        if (SecondsSince(last) >= 1) {
            herd.Trickle('x');
            last = Clock::now();
        }
    }
}

// Connections that send nothing at all (no handshake either).
void Silent(int port, int count, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    Herd herd(port, false);
    for (int i = 0; i < count; i++) {
        herd.Open("");
    }
    while (!stop) {
        dropped += herd.Renew(100);
    }
}

// Connections that made one request, read its answer and then keep the connection idle.
void Idle(int port, bool tls, int count, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    Herd herd(port, tls);
    for (int i = 0; i < count; i++) {
        herd.Open(kRequest, true);
    }
    while (!stop) {
        dropped += herd.Renew(100);
    }
}

// A ClientHello, as OpenSSL's client writes it into memory.
std::string ClientHello()
{
    std::string hello;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = context ? SSL_new(context) : nullptr;
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    if (ssl && in && out) {
        SSL_set_bio(ssl, in, out);  // the SSL object owns both from here
        in = out = nullptr;
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_connect(ssl);  // wants to read the server's answer: the hello is written
        char *data = nullptr;
        long size = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
        hello.assign(data, static_cast<size_t>(size));
    }
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Connections that send a whole ClientHello and never answer the server's part.
void HelloStallers(int port, int count, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    std::string hello = ClientHello();
    Herd herd(port, false);
    for (int i = 0; i < count; i++) {
        herd.Open(hello);
    }
    while (!stop) {
        dropped += herd.Renew(100);
    }
}

// An abusing client's loop, which runs until its flag is set.
using Abuser = std::function<void(std::atomic<bool> &stop)>;

// Runs the well-behaved client for seconds while the abusers run (given 2 seconds to set up
// first), then stops them all.
Latencies Beside(ServerProcess &server, bool tls, const std::vector<Abuser> &abusers,
                 int seconds, int timeoutMillis)
{
    std::atomic<bool> stopAbuse{false};
    std::vector<std::thread> threads;
    for (const Abuser &abuser : abusers) {
        threads.emplace_back([&abuser, &stopAbuse] { abuser(stopAbuse); });
    }
    if (!abusers.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::atomic<bool> stopClient{false};
    Latencies latencies;
    std::thread client(
        [&] { GoodClient(server.Port(), tls, stopClient, &latencies, timeoutMillis); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopClient = true;
    client.join();
    stopAbuse = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    return latencies;
}

// The abuse run against one server, plain or TLS; whether every check held.
bool AbuseOne(const std::string &program, bool tls, const std::string &cert,
              const std::string &key)
{
    std::vector<std::string> argv = {program, "fendralix", "8", "1024", "keep-alive"};
    if (tls) {
        argv.insert(argv.end(), {cert, key});
    }
    ServerProcess server(argv);
    if (!server.Port()) {
        fprintf(stderr, "the server did not start\n");
        return false;
    }
    int port = server.Port();
    const char *kind = tls ? "TLS" : "plain";
    // A first round, so that what the server keeps for the process's life is made.
    for (int i = 0; i < 10; i++) {
        Request(port, tls, 5000);
    }
    std::map<std::string, long> before = server.Stats();
    PrintStats("server before", before);
    char label[96];
    snprintf(label, sizeof(label), "%s, client alone", kind);
    Latencies alone = Beside(server, tls, {}, 5, 5000);
    alone.Print(label);
    bool ok = alone.failures == 0;

    std::atomic<int> dropped{0};
    Abuser readers = [&](std::atomic<bool> &stop) { SlowReaders(port, tls, 64, stop, dropped); };
    Abuser tricklers = [&](std::atomic<bool> &stop) {
        BodyTricklers(port, tls, 64, stop, dropped);
    };
    Abuser hellos = [&](std::atomic<bool> &stop) { HelloStallers(port, 64, stop, dropped); };
    Abuser silent = [&](std::atomic<bool> &stop) { Silent(port, 5000, stop, dropped); };
    Abuser idle = [&](std::atomic<bool> &stop) { Idle(port, tls, 256, stop, dropped); };
    struct Phase {
        const char *name;
        std::vector<Abuser> abusers;
    };
    std::vector<Phase> phases = {
        {"64 slow readers of 8 MB", {readers}},
        {"64 body tricklers", {tricklers}},
        {"5,000 silent", {silent}},
        {"256 idle keep-alive", {idle}},
    };
    if (tls) {
        phases.insert(phases.begin() + 2, {"64 stalled ClientHellos", {hellos}});
    }
    std::vector<Abuser> all = {readers, tricklers, silent, idle};
    if (tls) {
        all.push_back(hellos);
    }
    phases.push_back({"all at once", all});
    for (const Phase &phase : phases) {
        dropped = 0;
        Latencies attacked = Beside(server, tls, phase.abusers, 10, 5000);
        snprintf(label, sizeof(label), "%s, %s", kind, phase.name);
        attacked.Print(label);
        std::map<std::string, long> after = SettledStats(server, before, 60);
        bool back = SameFootprint(before, after);
        printf("%-22s dropped=%d footprint back: %s\n", "", dropped.load(), back ? "yes" : "NO");
        if (!back) {
            PrintStats("server after", after);
        }
        ok = ok && back && attacked.failures == 0;
    }
    int status = server.Finish();
    printf("%-22s %d\n", "server exit status", status);
    return ok && status == 0;
}

int Abuse(const std::string &program, const std::string &cert, const std::string &key)
{
    bool plain = AbuseOne(program, false, cert, key);
    bool tls = AbuseOne(program, true, cert, key);
    return plain && tls ? 0 : 1;
}

// Slow readers of a large object of a running server, then SIGTERM: how long it takes to end.
int Drain(int port, pid_t pid, double limit)
{
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::thread readers([&] {
        Herd herd(port, false);
        for (int i = 0; i < 64; i++) {
            herd.Open("GET /v1/bench/big HTTP/1.1\r\nHost: localhost\r\n\r\n");
        }
        while (!stop) {
            herd.Renew(100);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Clock::time_point start = Clock::now();
    kill(pid, SIGTERM);
    // The process is not ours to wait for: its end shows as its /proc entry going.
    std::string proc = "/proc/" + std::to_string(pid);
    while (access(proc.c_str(), F_OK) == 0 && SecondsSince(start) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double seconds = SecondsSince(start);
    stop = true;
    readers.join();
    printf("%-22s seconds=%.2f within=%.1f\n", "ended after SIGTERM", seconds, limit);
    return seconds <= limit ? 0 : 1;
}

// One soak request and the answer it must get.
struct Shape {
    std::string request;
    std::string reply;  // the whole reply, or its start for an answer the handler sends
    bool cut = false;   // the client leaves without reading
};

std::vector<Shape> SoakShapes()
{
    auto answer = [](const char *status) {
        return std::string("HTTP/1.0 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string bad = answer("400 Bad Request");
    std::vector<Shape> shapes = {
        {kRequest, kHelloReply},
        {"POST /a?b=%41&c HTTP/1.0\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nabcde", kHelloReply},
        {"GET / HTTP/1.1\r\nHost: h\r\n" + std::string(60, 'h') + ": v\r\n\r\n", kHelloReply},
        {"get / HTTP/1.1\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad},
        {"GET / HTTP/1.1\r\nHost: h\r\nX : y\r\n\r\n", bad},
        {"GET / HTTP/1.1\n\n", bad},
        {"GET / HTTP/3.0\r\n\r\n", bad},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), bad},
        {std::string("\x16\x03\x01\x02\x00garbage\r\n", 14), bad},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", answer("414 URI Too Long")},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
         answer("431 Request Header Fields Too Large")},
        {"GET / HTTP/1.1\r\nX: 1\r\n", "", true},
    };
    std::string block = "GET / HTTP/1.1\r\n";
    for (int i = 0; block.size() < 70000; i++) {
        block += "X-" + std::to_string(i) + ": " + std::string(2000, 'c') + "\r\n";
    }
    shapes.push_back({block + "\r\n", answer("431 Request Header Fields Too Large")});
    return shapes;
}

int Soak(const std::string &program, long requests)
{
    ServerProcess server({program, "fendralix", "8", "4096", "close"});
    if (!server.Port()) {
        fprintf(stderr, "the server did not start\n");
        return 1;
    }
    int port = server.Port();
    std::vector<Shape> shapes = SoakShapes();
    // Mostly valid requests; each other shape once in twenty, the large ones rarer.
    std::vector<size_t> deck;
    for (size_t i = 0; i < shapes.size(); i++) {
        size_t copies = i < 3 ? 60 : shapes[i].request.size() > 8000 ? 1 : 5;
        deck.insert(deck.end(), copies, i);
    }
    auto run = [&](long count, std::vector<long> *wrong) {
        std::atomic<long> next{0};
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int t = 0; t < 16; t++) {
            clients.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t));
                std::vector<long> mine(shapes.size(), 0);
                while (next++ < count) {
                    const Shape &shape = shapes[deck[random() % deck.size()]];
                    int fd = ConnectTo(port);
                    if (fd < 0) {
                        mine[0]++;
                        continue;
                    }
                    SendAll(fd, shape.request);
                    if (shape.cut) {
                        close(fd);
                        continue;
                    }
                    std::string reply;
                    bool closed = ReadUntilClosed(fd, &reply, 30000);
                    close(fd);
                    if (!closed || reply != shape.reply) {
                        mine[&shape - shapes.data()]++;
                    }
                }
                std::lock_guard<std::mutex> guard(mutex);
                for (size_t i = 0; i < mine.size(); i++) {
                    (*wrong)[i] += mine[i];
                }
            });
        }
        for (std::thread &client : clients) {
            client.join();
        }
    };
    std::vector<long> wrong(shapes.size(), 0);
    run(20000, &wrong);  // the first round: what the process keeps is made
    std::map<std::string, long> before = server.Stats();
    PrintStats("server before", before);
    Clock::time_point start = Clock::now();
    run(requests, &wrong);
    double seconds = SecondsSince(start);
    printf("%-22s requests=%ld seconds=%.1f per-second=%.0f\n", "soak", requests, seconds,
           static_cast<double>(requests) / seconds);
    long mistakes = 0;
    for (size_t i = 0; i < wrong.size(); i++) {
        if (wrong[i]) {
            printf("%-22s shape %zu: %ld\n", "wrong answers", i, wrong[i]);
        }
        mistakes += wrong[i];
    }
    printf("%-22s %ld\n", "wrong answers", mistakes);
    std::map<std::string, long> after = SettledStats(server, before, 60);
    PrintStats("server after", after);
    bool back = SameFootprint(before, after);
    printf("%-22s %s\n", "footprint back", back ? "yes" : "NO");
    int status = server.Finish();
    printf("%-22s %d\n", "server exit status", status);
    return back && status == 0 && mistakes == 0 ? 0 : 1;
}

}  // namespace

extern "C" int Main(Array *args, HashMap *)
{
    RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The abusers' failed handshakes are expected: their log goes to a file.
    Stream *log = StreamOpen("client.log", "a");
    if (log) {
        LogConfigOutputSet(LogConfigGlobal(), log);
    }
    auto arg = [args](size_t i) {
        const char *text = static_cast<const char *>(ArrayGet(args, i));
        return std::string(text ? text : "");
    };
    int result = 2;
    if (arg(1) == "abuse" && !arg(4).empty()) {
        result = Abuse(arg(2), arg(3), arg(4));
    } else if (arg(1) == "drain" && !arg(3).empty()) {
        result = Drain(atoi(arg(2).c_str()), static_cast<pid_t>(atol(arg(3).c_str())),
                       arg(4).empty() ? 11 : atof(arg(4).c_str()));
    } else if (arg(1) == "soak" && !arg(2).empty()) {
        result = Soak(arg(2), arg(3).empty() ? 1000000 : atol(arg(3).c_str()));
    } else {
        fprintf(stderr, "usage: HttpAbuse abuse <HttpLoadServer> <cert> <key>\n"
                        "       HttpAbuse drain <port> <pid> [seconds]\n"
                        "       HttpAbuse soak <HttpLoadServer> [requests]\n");
    }
    LogConfigOutputSet(LogConfigGlobal(), nullptr);
    StreamClose(log);
    return result;
}
