// The client side of the HTTP abuse and soak runs (bench/http/run), against HttpLoadServer
// (LoadServer.cpp) started as a child process on 127.0.0.1.
//
//     HttpAbuse abuse <HttpLoadServer> <cert> <key> [tricklers]
//         A TLS server with 8 workers and 4096 connection slots. A well-behaved client
//         requests without a pause, alone for 5 seconds, then for 45 seconds while 1,000
//         connections send nothing, 4 complete the handshake and then send their request one
//         byte a second, and 4 send the start of a ClientHello and stall (each abuser
//         connects again when the server drops it). Then the abusers go, and the server's
//         tracked blocks, threads and descriptors must come back. A last phase runs the
//         given number of tricklers (16 by default, more than the workers) alone beside the
//         client, which shows what such an attack costs. The client must trust the
//         certificate's CA (SSL_CERT_FILE).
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
const std::string kHelloReply = "HTTP/1.0 200 Ok\nContent-Length: 13\n\nHello, World!";

// One TLS request from connect to the closed connection; false when the answer is not the
// expected one or takes longer than timeoutMillis.
bool TlsRequest(int port, int timeoutMillis)
{
    int fd = ConnectTo(port);
    if (fd < 0) {
        return false;
    }
    timeval timeout = {timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    Stream *stream = TlsClientStream(fd, "localhost");
    if (!stream) {
        close(fd);
        return false;
    }
    StreamPuts(stream, kRequest.c_str());
    StreamFlush(stream);
    std::string reply;
    for (int c; (c = StreamGetc(stream)) >= 0;) {
        reply += static_cast<char>(c);
    }
    StreamClose(stream);
    return reply == kHelloReply;
}

// A well-behaved client that requests without a pause until stop.
void GoodClient(int port, std::atomic<bool> &stop, Latencies *latencies, int timeoutMillis)
{
    while (!stop) {
        Clock::time_point start = Clock::now();
        if (TlsRequest(port, timeoutMillis)) {
            latencies->millis.push_back(SecondsSince(start) * 1000);
        } else {
            latencies->failures++;
        }
    }
}

// Completes the handshake and then sends the request one byte a second, again and again.
void Trickler(int port, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    while (!stop) {
        int fd = ConnectTo(port);
        Stream *stream = fd >= 0 ? TlsClientStream(fd, "localhost") : nullptr;
        if (!stream) {
            if (fd >= 0) {
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        for (size_t i = 0; i < kRequest.size() && !stop; i++) {
            if (StreamPutc(stream, kRequest[i]) < 0 || StreamFlush(stream) != 0) {
                break;
            }
            pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, 1000) != 0) {
                dropped++;  // the server closed it
                break;
            }
        }
        StreamClose(stream);
    }
}

// Sends the start of a handshake record and waits for the server to give up.
void Staller(int port, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    while (!stop) {
        int fd = ConnectTo(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00", 7));
        while (!stop) {
            pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, 100) != 0) {
                dropped++;
                break;
            }
        }
        close(fd);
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

// Sends a whole ClientHello and never answers the server's part of the handshake.
void HelloStaller(int port, const std::string &hello, std::atomic<bool> &stop)
{
    while (!stop) {
        int fd = ConnectTo(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        SendAll(fd, hello);
        std::string ignored;
        while (!stop && !ReadUntilClosed(fd, &ignored, 100)) {
        }
        close(fd);
    }
}

// Holds count connections that send nothing, connecting again whenever one is dropped.
void Silent(int port, size_t count, std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    std::vector<pollfd> entries;
    for (size_t i = 0; i < count; i++) {
        entries.push_back({ConnectTo(port), POLLIN, 0});
    }
    while (!stop) {
        if (poll(entries.data(), entries.size(), 100) <= 0) {
            continue;
        }
        for (pollfd &entry : entries) {
            if (entry.revents) {
                close(entry.fd);
                dropped++;
                entry.fd = ConnectTo(port);
                entry.revents = 0;
            }
        }
    }
    for (pollfd &entry : entries) {
        close(entry.fd);
    }
}

// An abusing client's loop, which runs until its flag is set.
using Abuser = std::function<void(std::atomic<bool> &stop)>;

// Runs the well-behaved client for seconds while the abusers run (given 2 seconds to set up
// first), then stops them all; prints the figures of the server during the attack.
Latencies Beside(ServerProcess &server, const std::vector<Abuser> &abusers, int seconds,
                 int timeoutMillis)
{
    std::atomic<bool> stopAbuse{false};
    std::vector<std::thread> threads;
    for (const Abuser &abuser : abusers) {
        threads.emplace_back([&abuser, &stopAbuse] { abuser(stopAbuse); });
    }
    if (!abusers.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        PrintStats("server under attack", server.Stats());
    }
    std::atomic<bool> stopClient{false};
    Latencies latencies;
    std::thread client(
        [&] { GoodClient(server.Port(), stopClient, &latencies, timeoutMillis); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopClient = true;
    client.join();
    stopAbuse = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    return latencies;
}

int Abuse(const std::string &program, const std::string &cert, const std::string &key,
          int overload)
{
    ServerProcess server({program, "fendralix", "8", "4096", cert, key});
    if (!server.Port()) {
        fprintf(stderr, "the server did not start\n");
        return 1;
    }
    int port = server.Port();
    // A first round, so that what the server keeps for the process's life is made: its log's
    // buffer (a failed handshake is logged) and whatever a request makes once.
    int garbage = ConnectTo(port);
    SendAll(garbage, "GET / HTTP/1.0\r\n\r\n");
    std::string ignored;
    ReadUntilClosed(garbage, &ignored, 30000);
    close(garbage);
    TlsRequest(port, 5000);
    std::map<std::string, long> before = server.Stats();
    PrintStats("server before", before);
    Beside(server, {}, 5, 5000).Print("client alone");

    std::atomic<int> silentDropped{0};
    std::atomic<int> tricklersDropped{0};
    std::atomic<int> stallsDropped{0};
    std::vector<Abuser> attack = {
        [&](std::atomic<bool> &stop) { Silent(port, 1000, stop, silentDropped); }};
    for (int i = 0; i < 4; i++) {
        attack.push_back([&](std::atomic<bool> &stop) { Trickler(port, stop, tricklersDropped); });
        attack.push_back([&](std::atomic<bool> &stop) { Staller(port, stop, stallsDropped); });
    }
    Latencies attacked = Beside(server, attack, 45, 5000);
    attacked.Print("client under attack");
    printf("%-22s silent=%d tricklers=%d stalled=%d\n", "dropped by the server",
           silentDropped.load(), tricklersDropped.load(), stallsDropped.load());
    std::map<std::string, long> after = SettledStats(server, before, 60);
    PrintStats("server after", after);
    bool back = SameFootprint(before, after);
    printf("%-22s %s\n", "footprint back", back ? "yes" : "NO");

    // More tricklers than workers.
    std::atomic<int> overloadDropped{0};
    std::vector<Abuser> tricklers(
        overload, [&](std::atomic<bool> &stop) { Trickler(port, stop, overloadDropped); });
    char label[64];
    snprintf(label, sizeof(label), "client, %d tricklers", overload);
    Beside(server, tricklers, 65, 90000).Print(label);

    // What a client can still hold a worker for: a handshake that stalls after a whole
    // ClientHello, here by more clients than there are workers.
    std::string hello = ClientHello();
    std::vector<Abuser> stallers(
        overload, [&](std::atomic<bool> &stop) { HelloStaller(port, hello, stop); });
    snprintf(label, sizeof(label), "client, %d stalled hellos", overload);
    Beside(server, stallers, 40, 90000).Print(label);

    std::map<std::string, long> last = SettledStats(server, before, 60);
    PrintStats("server at the end", last);
    int status = server.Finish();
    printf("%-22s %d\n", "server exit status", status);
    bool ok = back && SameFootprint(before, last) && status == 0 && attacked.failures == 0;
    return ok ? 0 : 1;
}

// One soak request and the answer it must get.
struct Shape {
    std::string request;
    std::string reply;  // the whole reply, or its start for an answer the handler sends
    bool cut = false;   // the client leaves without reading
};

std::vector<Shape> SoakShapes()
{
    const std::string bad = "HTTP/1.0 400 Bad Request\nConnection: close\n";
    std::vector<Shape> shapes = {
        {kRequest, kHelloReply},
        {"POST /a?b=%41&c HTTP/1.0\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nabcde", kHelloReply},
        {"GET / HTTP/1.1\r\n" + std::string(60, 'h') + ": v\r\n\r\n", kHelloReply},
        {"get / HTTP/1.1\r\n\r\n", bad},
        {"GET / HTTP/1.1\n\n", bad},
        {"GET / HTTP/3.0\r\n\r\n", bad},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), bad},
        {std::string("\x16\x03\x01\x02\x00garbage\r\n", 14), bad},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.0 414 URI Too Long\nConnection: close\n"},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large\nConnection: close\n"},
        {"GET / HTTP/1.1\r\nX: 1\r\n", "", true},
    };
    std::string block = "GET / HTTP/1.1\r\n";
    for (int i = 0; block.size() < 70000; i++) {
        block += "X-" + std::to_string(i) + ": " + std::string(2000, 'c') + "\r\n";
    }
    shapes.push_back({block + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large\nConnection: close\n"});
    return shapes;
}

int Soak(const std::string &program, long requests)
{
    ServerProcess server({program, "fendralix", "8", "4096"});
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
        result = Abuse(arg(2), arg(3), arg(4), arg(5).empty() ? 16 : atoi(arg(5).c_str()));
    } else if (arg(1) == "soak" && !arg(2).empty()) {
        result = Soak(arg(2), arg(3).empty() ? 1000000 : atol(arg(3).c_str()));
    } else {
        fprintf(stderr, "usage: HttpAbuse abuse <HttpLoadServer> <cert> <key> [tricklers]\n"
                        "       HttpAbuse soak <HttpLoadServer> [requests]\n");
    }
    LogConfigOutputSet(LogConfigGlobal(), nullptr);
    StreamClose(log);
    return result;
}
