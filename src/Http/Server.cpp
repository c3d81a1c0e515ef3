// The HTTP server: a listener thread that accepts connections and holds the silent ones,
// and a pool of workers that serve one request per connection.
//
// The listener's poll set (epoll) holds the listening socket, a wake-up descriptor (eventfd:
// a stop, or a worker freeing a connection slot) and every accepted connection that has not
// sent a byte yet. A connection that has bytes to read goes into the queue, where an idle
// worker, waiting on a condition variable, takes it. The worker makes the stream (the TLS
// handshake included), reads the request head within the head deadline and calls the
// handler. The listener enforces the deadline of every head being read: past it, it shuts the
// read side of the socket, which ends whatever read the worker is in, plain or TLS, however
// slowly its bytes came. Stopping does the same to every head still being read.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Queue.h>
#include <Fendralix/Str.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Tls.h>

#include "internal/HashMap.hpp"
#include "internal/Http.hpp"
#include "internal/HttpServerTesting.hpp"
#include "internal/Mutex.hpp"
#include "internal/Stream.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::HttpReserveLine;
using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;
using fendralix::internal::MutexGuard;

// A connection accepted without bytes to read yet, in the listener's list, oldest first.
// Free slots are chained through next.
struct Waiting {
    int fd;
    uint32_t previous;
    uint32_t next;
    uint64_t deadline;
};

constexpr uint32_t kNoSlot = UINT32_MAX;

// What an event of the poll set is about: a waiting connection's slot, or one of these.
constexpr uint64_t kWakeToken = UINT64_MAX;
constexpr uint64_t kListenToken = UINT64_MAX - 1;

// The listener sleeps at most this long, so that head deadlines are checked this often.
constexpr uint64_t kListenerTick = 500;
// After the process ran out of descriptors, accepting rests this long.
constexpr uint64_t kShortagePause = 100;
// Connections accepted in one round before the listener looks at its other events.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 64;

std::atomic<uint64_t> headTimeout{HTTP_HEAD_TIMEOUT_MS};

uint64_t HeadTimeout() { return headTimeout.load(std::memory_order_relaxed); }

// Deadlines follow the monotonic clock: a change of the wall clock moves none of them.
uint64_t NowMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Queue items are descriptors, kept as non-null pointers.
void *FdItem(int fd) { return reinterpret_cast<void *>(static_cast<uintptr_t>(fd) + 1); }
int ItemFd(void *item) { return static_cast<int>(reinterpret_cast<uintptr_t>(item) - 1); }

struct Worker;

}  // namespace

struct HttpServer {
    HttpServerConfig config;  // tlsCert and tlsKey are the server's own copies
    int fd = -1;              // the listening socket
    pthread_t listener = {};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    // Connections with bytes to read, for the workers, and how many there are.
    Queue *queue = nullptr;
    size_t queued = 0;
    // The listener stopped accepting because every connection slot is held: the worker that
    // frees one wakes it.
    bool wantsSlot = false;
    pthread_mutex_t mutex;  // guards queue, queued and wantsSlot
    pthread_cond_t ready;   // a connection was queued, or the workers are to stop
    Array *workers = nullptr;
    int wakeFd = -1;  // eventfd: a stop or a freed slot wakes the listener
    int pollFd = -1;  // epoll: the listening socket, wakeFd and the waiting connections
    // The listener's own: the waiting connections, a slot each, oldest first.
    Waiting *waiting = nullptr;
    uint32_t waitingCount = 0;
    uint32_t oldest = kNoSlot;
    uint32_t newest = kNoSlot;
    uint32_t freeSlot = kNoSlot;
    // Serialises HttpServerStart and the taking of the listener by HttpServerJoin.
    pthread_mutex_t lifecycle;
    bool listenerJoinable = false;
    bool mutexReady = false;
    bool readyReady = false;
    bool lifecycleReady = false;
};

struct HttpServerContext {
    HashMap *requestHeaders;
    HttpRequestMethod method;
    const char *path;
    HashMap *params;
    HashMap *responseHeaders;
    HttpStatus status;
    Stream *stream;
};

namespace {

struct Worker {
    HttpServer *server = nullptr;
    pthread_t thread = {};
    // The head being read: its descriptor (-1 when none) and deadline. The lock keeps the
    // listener's shutdown of the descriptor and the worker's close of it apart.
    pthread_mutex_t watchLock = PTHREAD_MUTEX_INITIALIZER;
    int headFd = -1;
    uint64_t headDeadline = 0;
    std::atomic<bool> expired{false};
};

// ---------------------------------------------------------------------------------------
// Waking the listener

void Wake(HttpServer *server)
{
    uint64_t one = 1;
    // A full counter (it never is) would still wake the listener: nothing to do on failure.
    ssize_t written = write(server->wakeFd, &one, sizeof(one));
    (void)written;
}

void DrainWake(HttpServer *server)
{
    uint64_t count = 0;
    ssize_t read = ::read(server->wakeFd, &count, sizeof(count));
    (void)read;
}

bool Watch(HttpServer *server, int op, int fd, uint32_t events, uint64_t token)
{
    epoll_event event = {};
    event.events = events;
    event.data.u64 = token;
    return epoll_ctl(server->pollFd, op, fd, &event) == 0;
}

// ---------------------------------------------------------------------------------------
// The head watch: a worker arms it before the head and disarms it after; the listener
// expires it at the deadline or at a stop.

void Arm(Worker *worker, int fd, uint64_t deadline)
{
    MutexGuard guard(worker->watchLock);
    worker->expired.store(false, std::memory_order_relaxed);
    worker->headDeadline = deadline;
    worker->headFd = fd;
}

// True when the listener expired the head.
bool Disarm(Worker *worker)
{
    MutexGuard guard(worker->watchLock);
    worker->headFd = -1;
    return worker->expired.load(std::memory_order_relaxed);
}

// Ends the head reads past their deadline (every one with force): their sockets' read side is
// shut, so a blocked read returns at once and every later one finds the end of the stream.
void ExpireHeads(HttpServer *server, uint64_t now, bool force)
{
    size_t count = ArraySize(server->workers);
    for (size_t i = 0; i < count; i++) {
        auto *worker = static_cast<Worker *>(ArrayGet(server->workers, i));
        MutexGuard guard(worker->watchLock);
        if (worker->headFd >= 0 && (force || now >= worker->headDeadline)) {
            shutdown(worker->headFd, SHUT_RD);
            worker->expired.store(true, std::memory_order_relaxed);
            worker->headFd = -1;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The listener

// Hands a connection with bytes to read to the workers.
void Enqueue(HttpServer *server, int fd)
{
    MutexGuard guard(server->mutex);
    if (!QueuePush(server->queue, FdItem(fd))) {
        guard.Unlock();
        close(fd);  // never happens: the queue has a place for every connection held
        return;
    }
    server->queued++;
    pthread_cond_signal(&server->ready);
}

// Connections held, waiting (the listener's own count) or queued.
size_t Held(HttpServer *server)
{
    MutexGuard guard(server->mutex);
    return size_t{server->waitingCount} + server->queued;
}

void AddWaiting(HttpServer *server, int fd, uint64_t deadline)
{
    uint32_t slot = server->freeSlot;
    Waiting &entry = server->waiting[slot];
    server->freeSlot = entry.next;
    entry = {fd, server->newest, kNoSlot, deadline};
    if (server->newest != kNoSlot) {
        server->waiting[server->newest].next = slot;
    } else {
        server->oldest = slot;
    }
    server->newest = slot;
    if (!Watch(server, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, slot)) {
        server->newest = entry.previous;
        if (server->newest != kNoSlot) {
            server->waiting[server->newest].next = kNoSlot;
        } else {
            server->oldest = kNoSlot;
        }
        entry.next = server->freeSlot;
        server->freeSlot = slot;
        close(fd);
        return;
    }
    server->waitingCount++;
}

// Takes a connection out of the waiting list and returns its descriptor.
int RemoveWaiting(HttpServer *server, uint32_t slot)
{
    Waiting &entry = server->waiting[slot];
    if (entry.previous != kNoSlot) {
        server->waiting[entry.previous].next = entry.next;
    } else {
        server->oldest = entry.next;
    }
    if (entry.next != kNoSlot) {
        server->waiting[entry.next].previous = entry.previous;
    } else {
        server->newest = entry.previous;
    }
    int fd = entry.fd;
    entry.fd = -1;
    entry.next = server->freeSlot;
    server->freeSlot = slot;
    server->waitingCount--;
    return fd;
}

// Closes a waiting connection without an answer.
void DropWaiting(HttpServer *server, uint32_t slot)
{
    int fd = RemoveWaiting(server, slot);
    // Out of the poll set first: a copy of the descriptor in a forked child would keep it
    // there after the close.
    epoll_ctl(server->pollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}

// Closes every waiting connection whose first bytes did not come in time; the oldest are
// first in the list.
void ExpireWaiting(HttpServer *server, uint64_t now)
{
    while (server->oldest != kNoSlot && server->waiting[server->oldest].deadline <= now) {
        DropWaiting(server, server->oldest);
    }
}

// Descriptor and memory shortages pass; accepting rests meanwhile, rather than spinning on a
// connection it cannot take.
bool IsShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts pending connections while slots are free. One whose bytes are already there goes
// to the workers at once; the others wait in the poll set. Returns false after a shortage.
bool AcceptPending(HttpServer *server, uint64_t now)
{
    // Workers only free slots meanwhile, so the room counted once stays true enough.
    size_t held = Held(server);
    for (int round = 0; round < kAcceptBatch; round++, held++) {
        if (held >= server->config.maxConnections) {
            return true;
        }
        int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (IsShortage(errno)) {
                return false;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            continue;  // that one connection failed (aborted, refused by a firewall rule)
        }
        char byte;
        ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            AddWaiting(server, fd, now + HeadTimeout());
        } else {
            Enqueue(server, fd);  // bytes, the end of the stream or an error: the worker tells
        }
    }
    return true;
}

// How long the listener may sleep: until the oldest waiting connection's deadline or the end
// of a rest, and never more than a tick, so that head deadlines are checked in time.
int SleepMillis(HttpServer *server, uint64_t now, uint64_t resumeAt)
{
    uint64_t sleep = std::min(kListenerTick, HeadTimeout());
    if (server->oldest != kNoSlot) {
        uint64_t deadline = server->waiting[server->oldest].deadline;
        sleep = std::min(sleep, deadline > now ? deadline - now : 0);
    }
    if (resumeAt > now) {
        sleep = std::min(sleep, resumeAt - now);
    }
    return static_cast<int>(sleep);
}

// Stops the workers started so far, waits for each and empties the worker list.
void StopWorkers(HttpServer *server)
{
    server->stopRequested.store(true, std::memory_order_release);
    {
        MutexGuard guard(server->mutex);
        pthread_cond_broadcast(&server->ready);
    }
    while (size_t count = ArraySize(server->workers)) {
        // Oldest first, as they were started.
        auto *worker = static_cast<Worker *>(ArrayDelete(server->workers, 0));
        (void)count;
        pthread_join(worker->thread, nullptr);
        pthread_mutex_destroy(&worker->watchLock);
        worker->~Worker();
        FX_FREE(worker);
    }
}

// The listener's shutdown: no head read goes on, every worker ends, and every connection
// not handed to a handler is closed without an answer.
void ShutDown(HttpServer *server)
{
    // The connections no worker has are closed first, so that none waits for the handlers
    // still running; a worker takes nothing once a stop is requested.
    ExpireHeads(server, 0, true);
    while (server->oldest != kNoSlot) {
        DropWaiting(server, server->oldest);
    }
    {
        MutexGuard guard(server->mutex);
        while (void *item = QueuePop(server->queue)) {
            close(ItemFd(item));
        }
        server->queued = 0;
        server->wantsSlot = false;
    }
    StopWorkers(server);
}

void *ListenerMain(void *argument)
{
    auto *server = static_cast<HttpServer *>(argument);
    bool accepting = Watch(server, EPOLL_CTL_MOD, server->fd, EPOLLIN, kListenToken);
    uint64_t resumeAt = 0;  // after a shortage, accepting rests until then
    epoll_event events[kEventBatch];
    while (!server->stopRequested.load(std::memory_order_acquire)) {
        int count = epoll_wait(server->pollFd, events, kEventBatch,
                               SleepMillis(server, NowMillis(), resumeAt));
        if (server->stopRequested.load(std::memory_order_acquire)) {
            break;
        }
        uint64_t now = NowMillis();
        bool pending = false;
        for (int i = 0; i < count; i++) {
            uint64_t token = events[i].data.u64;
            if (token == kWakeToken) {
                DrainWake(server);
            } else if (token == kListenToken) {
                pending = true;
            } else {
                Enqueue(server, RemoveWaiting(server, static_cast<uint32_t>(token)));
            }
        }
        ExpireWaiting(server, now);
        ExpireHeads(server, now, false);
        if (pending && accepting && !AcceptPending(server, now)) {
            resumeAt = now + kShortagePause;
        }
        // The listening socket stays in the poll set only while a connection can be taken.
        bool room;
        {
            MutexGuard guard(server->mutex);
            room = size_t{server->waitingCount} + server->queued < server->config.maxConnections;
            server->wantsSlot = !room;
        }
        bool accept = room && now >= resumeAt;
        if (accept != accepting &&
            Watch(server, EPOLL_CTL_MOD, server->fd, accept ? uint32_t{EPOLLIN} : 0u, kListenToken)) {
            accepting = accept;
        }
    }
    ShutDown(server);
    server->running.store(false, std::memory_order_release);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Serving one connection

// The answers of a request that is not handed to the handler.
enum class Outcome { kHandled, kSilent, kBadRequest, kUriTooLong, kHeadersTooLarge, kNoMemory };

const char *AnswerOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kBadRequest:
        return "HTTP/1.0 400 Bad Request\nConnection: close\n";
    case Outcome::kUriTooLong:
        return "HTTP/1.0 414 URI Too Long\nConnection: close\n";
    case Outcome::kHeadersTooLarge:
        return "HTTP/1.0 431 Request Header Fields Too Large\nConnection: close\n";
    case Outcome::kNoMemory:
        return "HTTP/1.0 500 Internal Server Error\nConnection: close\n";
    case Outcome::kHandled:
    case Outcome::kSilent:
        break;
    }
    return nullptr;
}

// What a read that failed leads to.
enum class AfterFailure {
    kRetry,   // it asked to be repeated (EAGAIN from a TLS stream, or a signal): read again
    kGiveUp,  // it asked to be repeated, but a stop or the deadline has come
    kFailed   // the connection failed
};

AfterFailure Classify(Worker *worker, Stream *stream, uint64_t deadline)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return AfterFailure::kFailed;
    }
    if (worker->server->stopRequested.load(std::memory_order_acquire) ||
        worker->expired.load(std::memory_order_relaxed) || NowMillis() >= deadline) {
        return AfterFailure::kGiveUp;
    }
    StreamClearError(stream);
    return AfterFailure::kRetry;
}

// Splits a request line in place into the method and the target. The line must be the
// method, one space, the target, one space, the version and "\r\n"; false otherwise.
bool ParseRequestLine(char *text, size_t length, HttpRequestMethod *method, char **target)
{
    std::string_view line(text, length);
    // A zero byte would end the line's text before its line ending.
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n" ||
        line.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos) {
        return false;
    }
    size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos) {
        return false;
    }
    // The line ends in "\r\n", so the version, between the second space and them, lies
    // within the line, however short.
    size_t versionStart = targetEnd + 1;
    std::string_view version = line.substr(versionStart, line.size() - 2 - versionStart);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return false;
    }
    text[methodEnd] = '\0';
    *method = HttpRequestMethodFromString(text);
    if (!*method) {
        return false;
    }
    text[targetEnd] = '\0';
    *target = text + methodEnd + 1;
    return true;
}

// Everything one request holds, released when it goes.
class Request {
public:
    Request() = default;
    ~Request()
    {
        HttpMapFree(context_.requestHeaders);
        ReleaseResponseHeaders(context_.responseHeaders);
        HttpMapFree(context_.params);
        FX_FREE(line_.text);
    }

    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    HttpServerContext *Context() { return &context_; }

    // Reads the request line and the header block from stream, before the deadline.
    Outcome ReadHead(Worker *worker, Stream *stream, uint64_t deadline)
    {
        context_.stream = stream;
        context_.status = 200;
        Outcome outcome = ReadLine(worker, stream, deadline);
        if (outcome != Outcome::kHandled) {
            return outcome;
        }
        context_.responseHeaders = HashMapCreate();
        if (!context_.responseHeaders) {
            return Outcome::kNoMemory;
        }
        return ReadHeaders(worker, stream, deadline);
    }

private:
    // Releases the values that are tracked blocks, then the map.
    static void ReleaseResponseHeaders(HashMap *map)
    {
        size_t cursor = 0;
        const char *name = nullptr;
        void *value = nullptr;
        while (HashMapIterateReentrant(map, &name, &value, &cursor)) {
            // A block given under two names is found live only the first time.
            if (MemoryInfoGet(value)) {
                FX_FREE(value);
            }
        }
        HashMapFree(map);
    }

    Outcome ReadLine(Worker *worker, Stream *stream, uint64_t deadline)
    {
        for (;;) {
            switch (StreamReadLine(stream, '\n', HTTP_REQUEST_LINE_MAX, &line_, HttpReserveLine)) {
            case LineRead::kLine:
                return Parse();
            case LineRead::kEnd:
                return Outcome::kBadRequest;
            case LineRead::kTooLong:
                return Outcome::kUriTooLong;
            case LineRead::kNoMemory:
                return Outcome::kNoMemory;
            case LineRead::kFailed:
                if (errno == ENOMEM) {
                    return Outcome::kNoMemory;
                }
                switch (Classify(worker, stream, deadline)) {
                case AfterFailure::kRetry:
                    continue;
                case AfterFailure::kGiveUp:
                    return Outcome::kSilent;
                case AfterFailure::kFailed:
                    return Outcome::kBadRequest;
                }
            }
        }
    }

    Outcome Parse()
    {
        char *target = nullptr;
        if (!ParseRequestLine(line_.text, line_.length, &context_.method, &target)) {
            return Outcome::kBadRequest;
        }
        if (char *query = strchr(target, '?')) {
            *query = '\0';
            // A query that does not decode leaves the request without parameters.
            context_.params = HttpParamDecode(query + 1);
        }
        context_.path = target;
        return Outcome::kHandled;
    }

    Outcome ReadHeaders(Worker *worker, Stream *stream, uint64_t deadline)
    {
        HttpHeaderReader reader;
        for (;;) {
            switch (reader.Read(stream)) {
            case HttpHeaderReader::Result::kBlankLine:
            case HttpHeaderReader::Result::kEnd:
                break;
            case HttpHeaderReader::Result::kFailed: {
                AfterFailure next = Classify(worker, stream, deadline);
                if (next == AfterFailure::kRetry) {
                    continue;
                }
                if (next == AfterFailure::kGiveUp) {
                    return Outcome::kSilent;
                }
                break;  // a read error ends the block, as it does for HttpParseHeaders
            }
            case HttpHeaderReader::Result::kTooLarge:
                return Outcome::kHeadersTooLarge;
            case HttpHeaderReader::Result::kNoMemory:
                return Outcome::kNoMemory;
            }
            context_.requestHeaders = reader.Take();
            return context_.requestHeaders ? Outcome::kHandled : Outcome::kNoMemory;
        }
    }

    HttpServerContext context_ = {};
    LineBuffer line_;
};

Stream *OpenStream(HttpServer *server, int fd)
{
    if (server->config.flags & HTTP_FLAG_TLS) {
        return TlsServerStream(fd, server->config.tlsCert, server->config.tlsKey);
    }
    return fendralix::internal::StreamSocket(fd);
}

void Serve(Worker *worker, int fd)
{
    HttpServer *server = worker->server;
    uint64_t deadline = NowMillis() + HeadTimeout();
    Arm(worker, fd, deadline);
    Stream *stream = OpenStream(server, fd);
    if (!stream) {
        Disarm(worker);
        close(fd);  // a failed TLS handshake leaves the descriptor open
        return;
    }
    Outcome outcome;
    {
        Request request;
        outcome = request.ReadHead(worker, stream, deadline);
        if (Disarm(worker)) {
            outcome = Outcome::kSilent;
        }
        if (outcome == Outcome::kHandled) {
            server->config.handler(request.Context(), server->config.handlerArgs);
        }
    }
    if (const char *answer = AnswerOf(outcome)) {
        StreamPuts(stream, answer);
    }
    StreamClose(stream);
}

void *WorkerMain(void *argument)
{
    auto *worker = static_cast<Worker *>(argument);
    HttpServer *server = worker->server;
    for (;;) {
        int fd;
        {
            MutexGuard guard(server->mutex);
            while (!server->stopRequested.load(std::memory_order_acquire) &&
                   QueueEmpty(server->queue)) {
                pthread_cond_wait(&server->ready, &server->mutex);
            }
            if (server->stopRequested.load(std::memory_order_acquire)) {
                break;
            }
            fd = ItemFd(QueuePop(server->queue));
            server->queued--;
            if (server->wantsSlot) {
                server->wantsSlot = false;
                Wake(server);
            }
        }
        Serve(worker, fd);
    }
    return nullptr;
}

// Starts the configured number of workers, each with a record in the worker list. False,
// with errno set, when one cannot be started; those started stay in the list.
bool StartWorkers(HttpServer *server)
{
    for (uint32_t i = 0; i < server->config.threads; i++) {
        void *block = FX_ALLOC(sizeof(Worker));
        auto *worker = block ? new (block) Worker() : nullptr;
        if (!worker || !ArrayAdd(server->workers, worker)) {
            FX_FREE(block);
            errno = ENOMEM;
            return false;
        }
        worker->server = server;
        int error = pthread_create(&worker->thread, nullptr, WorkerMain, worker);
        if (error) {
            ArrayDelete(server->workers, ArraySize(server->workers) - 1);
            worker->~Worker();
            FX_FREE(worker);
            errno = error;
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Creation and release

// Releases what a server holds; it may be partly made.
void Release(HttpServer *server)
{
    for (int fd : {server->fd, server->wakeFd, server->pollFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    QueueFree(server->queue);
    ArrayFree(server->workers);
    FX_FREE(server->waiting);
    if (server->mutexReady) {
        pthread_mutex_destroy(&server->mutex);
    }
    if (server->readyReady) {
        pthread_cond_destroy(&server->ready);
    }
    if (server->lifecycleReady) {
        pthread_mutex_destroy(&server->lifecycle);
    }
    FX_FREE(const_cast<char *>(server->config.tlsCert));
    FX_FREE(const_cast<char *>(server->config.tlsKey));
    server->~HttpServer();
    FX_FREE(server);
}

// A server under construction, released unless handed over.
class Building {
public:
    explicit Building(HttpServer *server) : server_(server) {}
    ~Building()
    {
        if (server_) {
            int error = errno;
            Release(server_);
            errno = error;
        }
    }
    Building(const Building &) = delete;
    Building &operator=(const Building &) = delete;

    HttpServer *Take()
    {
        HttpServer *server = server_;
        server_ = nullptr;
        return server;
    }

private:
    HttpServer *server_;
};

// A duplicate of text (null stays null); false with ENOMEM.
bool Duplicate(const char *text, const char **copy)
{
    *copy = nullptr;
    if (!text) {
        return true;
    }
    *copy = StrDuplicate(text);
    if (!*copy) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// Everything but the socket; false with errno set.
bool MakeParts(HttpServer *server, const HttpServerConfig *config)
{
    server->config = *config;
    if (!Duplicate(config->tlsCert, &server->config.tlsCert) ||
        !Duplicate(config->tlsKey, &server->config.tlsKey)) {
        return false;
    }
    server->workers = ArrayCreate();
    server->queue = QueueCreate(config->maxConnections);
    // Every slot is made now, so that the listener never needs memory to take a connection.
    server->waiting = static_cast<Waiting *>(FX_ALLOC(sizeof(Waiting) * config->maxConnections));
    if (!server->workers || !server->queue || !server->waiting) {
        errno = ENOMEM;
        return false;
    }
    for (uint32_t slot = 0; slot < config->maxConnections; slot++) {
        server->waiting[slot].fd = -1;
        server->waiting[slot].next = slot + 1 < config->maxConnections ? slot + 1 : kNoSlot;
    }
    server->freeSlot = 0;
    int error = pthread_mutex_init(&server->mutex, nullptr);
    server->mutexReady = error == 0;
    if (!error) {
        error = pthread_cond_init(&server->ready, nullptr);
        server->readyReady = error == 0;
    }
    if (!error) {
        error = pthread_mutex_init(&server->lifecycle, nullptr);
        server->lifecycleReady = error == 0;
    }
    if (error) {
        errno = error;
        return false;
    }
    server->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server->pollFd = server->wakeFd >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    return server->pollFd >= 0 && Watch(server, EPOLL_CTL_ADD, server->wakeFd, EPOLLIN, kWakeToken);
}

// The listening socket, bound and listening; false with errno set.
bool Listen(HttpServer *server)
{
    server->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->fd < 0) {
        return false;
    }
    int flags = fcntl(server->fd, F_GETFL);
    int on = 1;
    if (flags < 0 || fcntl(server->fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(server->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(server->config.port);
    socklen_t size = sizeof(address);
    int backlog = static_cast<int>(std::min<uint32_t>(server->config.maxConnections, INT_MAX));
    if (bind(server->fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(server->fd, backlog) != 0 ||
        getsockname(server->fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        return false;
    }
    server->config.port = ntohs(address.sin_port);  // the one the system picked for 0
    return Watch(server, EPOLL_CTL_ADD, server->fd, EPOLLIN, kListenToken);
}

void JoinListener(HttpServer *server)
{
    pthread_t thread;
    {
        MutexGuard guard(server->lifecycle);
        if (!server->listenerJoinable) {
            return;
        }
        server->listenerJoinable = false;
        thread = server->listener;
    }
    pthread_join(thread, nullptr);
}

// The parts of a response head: a header line is written only when it stays one line.
bool WritableName(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || byte == ':') {
            return false;
        }
    }
    return true;
}

bool WritableValue(std::string_view value)
{
    return value.find_first_of("\r\n") == std::string_view::npos;
}

void Write(Stream *stream, std::string_view text)
{
    fendralix::internal::StreamWrite(stream, text.data(), text.size());
}

}  // namespace

namespace fendralix::internal {

void HttpServerHeadTimeoutSet(uint64_t millis)
{
    headTimeout.store(millis ? millis : HTTP_HEAD_TIMEOUT_MS, std::memory_order_relaxed);
}

}  // namespace fendralix::internal

extern "C" {

HttpServer *HttpServerCreate(const HttpServerConfig *config)
{
    if (!config || !config->handler || config->maxConnections == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void *block = FX_ALLOC(sizeof(HttpServer));
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    Building server(new (block) HttpServer());
    auto *made = static_cast<HttpServer *>(block);
    if (!MakeParts(made, config) || !Listen(made)) {
        return nullptr;
    }
    return server.Take();
}

int HttpServerStart(HttpServer *server)
{
    if (!server) {
        errno = EBADF;
        return 0;
    }
    if (server->running.load(std::memory_order_acquire)) {
        return 1;
    }
    // An earlier run's listener has ended (it clears the flag last) but may not be joined.
    JoinListener(server);
    MutexGuard guard(server->lifecycle);
    if (server->running.load(std::memory_order_acquire)) {
        return 1;
    }
    server->stopRequested.store(false, std::memory_order_release);
    DrainWake(server);
    if (!StartWorkers(server)) {
        int error = errno;
        StopWorkers(server);
        errno = error;
        return 0;
    }
    server->running.store(true, std::memory_order_release);
    int error = pthread_create(&server->listener, nullptr, ListenerMain, server);
    if (error) {
        server->running.store(false, std::memory_order_release);
        StopWorkers(server);
        errno = error;
        return 0;
    }
    server->listenerJoinable = true;
    return 1;
}

void HttpServerStop(HttpServer *server)
{
    if (!server) {
        return;
    }
    // An atomic store and a write: both safe in a signal handler.
    server->stopRequested.store(true, std::memory_order_release);
    Wake(server);
}

void HttpServerJoin(HttpServer *server)
{
    if (server) {
        JoinListener(server);
    }
}

void HttpServerFree(HttpServer *server)
{
    if (!server) {
        return;
    }
    if (server->running.load(std::memory_order_acquire)) {
        HttpServerStop(server);
    }
    JoinListener(server);
    Release(server);
}

const HttpServerConfig *HttpServerConfigGet(const HttpServer *server)
{
    return server ? &server->config : nullptr;
}

HashMap *HttpRequestHeaders(HttpServerContext *context)
{
    return context ? context->requestHeaders : nullptr;
}

HttpRequestMethod HttpRequestMethodGet(HttpServerContext *context)
{
    return context ? context->method : 0;
}

const char *HttpRequestPath(HttpServerContext *context)
{
    return context ? context->path : nullptr;
}

HashMap *HttpRequestParams(HttpServerContext *context)
{
    return context ? context->params : nullptr;
}

void HttpResponseStatus(HttpServerContext *context, HttpStatus status)
{
    if (context) {
        context->status = status;
    }
}

HttpStatus HttpResponseStatusGet(HttpServerContext *context)
{
    return context ? context->status : 0;
}

char *HttpResponseHeader(HttpServerContext *context, const char *name, const char *value)
{
    if (!context || !name || !value) {
        return nullptr;
    }
    void *previous = nullptr;
    if (!fendralix::internal::HashMapStore(context->responseHeaders, name,
                                           const_cast<char *>(value), &previous)) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<char *>(previous);
}

void HttpSendHeaders(HttpServerContext *context)
{
    if (!context) {
        return;
    }
    const char *phrase = HttpStatusToString(context->status);
    char status[64];
    int length = snprintf(status, sizeof(status), "HTTP/1.0 %u %s\n", context->status,
                          phrase ? phrase : "Unknown");
    Write(context->stream, std::string_view(status, static_cast<size_t>(length)));
    size_t cursor = 0;
    const char *name = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(context->responseHeaders, &name, &value, &cursor)) {
        std::string_view text(static_cast<const char *>(value));
        if (WritableName(name) && WritableValue(text)) {
            Write(context->stream, name);
            Write(context->stream, ": ");
            Write(context->stream, text);
            Write(context->stream, "\n");
        }
    }
    Write(context->stream, "\n");
}

Stream *HttpServerStream(HttpServerContext *context)
{
    return context ? context->stream : nullptr;
}

}  // extern "C"
