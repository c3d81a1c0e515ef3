// The HTTP server: a listener thread that accepts connections and holds those with nothing
// to read, and a pool of workers that read request heads and run the handler, one request per
// connection.
//
// Every accepted connection takes a slot until its head is complete. The listener's poll set
// (epoll) holds the listening socket, a wake-up descriptor (eventfd: a stop, or a slot come
// free) and every connection that waits for bytes: one that has sent nothing yet, and one
// whose head a worker has begun and put back because no more bytes were there. A connection
// with bytes to read (over TLS, a whole first record) goes into the queue, where an idle
// worker, waiting on a condition variable, takes it. Sockets stay non-blocking while the head
// is read, so a worker never waits for a client: what it cannot finish goes back to the
// listener with everything read so far. A slow or silent client therefore costs a slot, not a
// worker; only the TLS handshake itself runs to its end on the worker.
//
// Each slot is in one of two lists, oldest first: connections that have sent nothing, whose
// deadline runs from the accept, and connections whose head has begun, whose deadline runs
// from their first bytes. Both deadlines are the head timeout; past it the listener closes a
// connection it holds, and marks one a worker holds, which the worker then closes. A stop
// closes the first kind and marks the second.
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
#include <netinet/tcp.h>
#include <new>
#include <pthread.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct Worker;
}  // namespace

struct HttpServerContext {
    HashMap *requestHeaders;
    HttpRequestMethod method;
    const char *path;
    HashMap *params;
    HashMap *responseHeaders;
    HttpStatus status;
    Stream *stream;
    // For HttpRequestTimeout: the worker running the handler and the connection's socket.
    Worker *worker;
    int fd;
};

namespace {

using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::HttpReserveLine;
using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;
using fendralix::internal::MutexGuard;

constexpr uint32_t kNoSlot = UINT32_MAX;

// What an event of the poll set is about: a connection's slot, or one of these.
constexpr uint64_t kWakeToken = UINT64_MAX;
constexpr uint64_t kListenToken = UINT64_MAX - 1;

// The listener sleeps at most this long.
constexpr uint64_t kListenerTick = 500;
// After the process ran out of descriptors, accepting rests this long.
constexpr uint64_t kShortagePause = 100;
// Connections accepted in one round before the listener looks at its other events.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 64;
// A TLS record's header: type, version, length.
constexpr size_t kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 0x16;

std::atomic<uint64_t> headTimeout{HTTP_HEAD_TIMEOUT_MS};

uint64_t HeadTimeout() { return headTimeout.load(std::memory_order_relaxed); }

// Deadlines follow the monotonic clock: a change of the wall clock moves none of them.
uint64_t NowMillis()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Queue items are slots, kept as non-null pointers.
void *SlotItem(uint32_t slot) { return reinterpret_cast<void *>(static_cast<uintptr_t>(slot) + 1); }
uint32_t ItemSlot(void *item) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item) - 1); }

// The answers of a request that is not handed to the handler, and the other ends of a head.
enum class Outcome {
    kHandled,   // the head is complete: call the handler
    kPending,   // no more bytes for now: wait for them
    kSilent,    // close without an answer
    kBadRequest,
    kUriTooLong,
    kHeadersTooLarge,
    kNoMemory
};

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
    case Outcome::kPending:
    case Outcome::kSilent:
        break;
    }
    return nullptr;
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

// Whether a read that failed asks to be repeated later (no bytes yet on the non-blocking
// socket, or a TLS record not complete yet).
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Releases the values that are tracked blocks, then the map.
void ReleaseResponseHeaders(HashMap *map)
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

// A request's head as far as it has been read. It may be read in several turns, on
// different workers, and keeps every byte read so far in between.
class Head {
public:
    Head() = default;
    ~Head() { Reset(); }

    Head(const Head &) = delete;
    Head &operator=(const Head &) = delete;

    // Reads on from stream until the head is complete, fails, or no more bytes are there.
    Outcome Read(Stream *stream)
    {
        if (!lineDone_) {
            Outcome outcome = ReadLine(stream);
            if (outcome != Outcome::kHandled) {
                return outcome;
            }
            lineDone_ = true;
        }
        return ReadHeaders(stream);
    }

    // Hands what a complete head made to the request, leaving the head empty.
    void MoveTo(HttpServerContext *context, LineBuffer *line)
    {
        *context = context_;
        *line = line_;
        context_ = {};
        line_ = {};
        Reset();
    }

    // Whether any byte of the head has been read.
    bool Begun() const { return lineDone_ || line_.length > 0; }

    // Releases everything read, for the next connection.
    void Reset()
    {
        HttpMapFree(context_.requestHeaders);
        HttpMapFree(context_.params);
        FX_FREE(line_.text);
        context_ = {};
        line_ = {};
        lineDone_ = false;
        headers_.~HttpHeaderReader();
        new (&headers_) HttpHeaderReader();
    }

private:
    Outcome ReadLine(Stream *stream)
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
                StreamClearError(stream);
                if (errno == EINTR) {
                    continue;
                }
                return WouldBlock(errno) ? Outcome::kPending : Outcome::kBadRequest;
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

    Outcome ReadHeaders(Stream *stream)
    {
        for (;;) {
            switch (headers_.Read(stream)) {
            case HttpHeaderReader::Result::kBlankLine:
            case HttpHeaderReader::Result::kEnd:
                break;
            case HttpHeaderReader::Result::kFailed:
                StreamClearError(stream);
                if (errno == EINTR) {
                    continue;
                }
                if (WouldBlock(errno)) {
                    return Outcome::kPending;
                }
                break;  // a read error ends the block, as it does for HttpParseHeaders
            case HttpHeaderReader::Result::kTooLarge:
                return Outcome::kHeadersTooLarge;
            case HttpHeaderReader::Result::kNoMemory:
                return Outcome::kNoMemory;
            }
            context_.requestHeaders = headers_.Take();
            return context_.requestHeaders ? Outcome::kHandled : Outcome::kNoMemory;
        }
    }

    HttpServerContext context_ = {};
    LineBuffer line_;
    bool lineDone_ = false;
    HttpHeaderReader headers_;
};

// Everything one request holds from the end of its head, released when it goes.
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

    // Takes over a complete head; kNoMemory when the response header map cannot be made.
    Outcome Take(Head *head, Stream *stream)
    {
        head->MoveTo(&context_, &line_);
        context_.stream = stream;
        context_.status = 200;
        context_.responseHeaders = HashMapCreate();
        return context_.responseHeaders ? Outcome::kHandled : Outcome::kNoMemory;
    }

    HttpServerContext *Context() { return &context_; }

private:
    HttpServerContext context_ = {};
    LineBuffer line_;
};

// Which deadline list holds a connection.
enum class List : uint8_t { kNone, kSilent, kHead };
// Who has a connection.
enum class Place : uint8_t {
    kFree,     // the slot holds no connection
    kPolled,   // the listener, waiting for bytes in the poll set
    kQueued,   // the queue
    kWorking,  // a worker
    kClosing   // the listener, closing it
};

// One accepted connection from the accept until its head is complete. The mutex of the
// server guards everything but stream and head, which belong to whoever has the connection.
struct Connection {
    int fd = -1;
    Place place = Place::kFree;
    List list = List::kNone;
    bool registered = false;  // the descriptor is in the poll set (armed or not)
    bool expired = false;     // its deadline passed, or a stop came, while it was away
    uint64_t deadline = 0;
    uint32_t previous = kNoSlot;  // in its list, or the next free slot
    uint32_t next = kNoSlot;
    Stream *stream = nullptr;
    Head head;
};

// A deadline list: its oldest and newest slots.
struct Chain {
    uint32_t oldest = kNoSlot;
    uint32_t newest = kNoSlot;
};

struct Worker {
    HttpServer *server = nullptr;
    pthread_t thread = {};
    // The deadline a handler set for its reads (HttpRequestTimeout): the connection's socket
    // (-1 when there is none) and the time its read side is shut. The lock keeps the
    // listener's shutdown of the socket and the worker's close of it apart.
    pthread_mutex_t watchLock = PTHREAD_MUTEX_INITIALIZER;
    int watchFd = -1;
    uint64_t watchDeadline = 0;
};

}  // namespace

struct HttpServer {
    HttpServerConfig config;  // tlsCert and tlsKey are the server's own copies
    int fd = -1;              // the listening socket
    pthread_t listener = {};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    // Slots with a connection ready for a worker.
    Queue *queue = nullptr;
    // Every connection whose head is not complete has a slot.
    Connection *slots = nullptr;
    uint32_t freeSlot = kNoSlot;
    uint32_t slotsUsed = 0;
    Chain silent;  // connections that have sent nothing, by accept time
    Chain heads;   // connections whose head has begun, by the time of their first bytes
    // The listener stopped accepting because every slot is used: the worker that frees one
    // wakes it.
    bool wantsSlot = false;
    pthread_mutex_t mutex;  // guards the queue, the slots, the lists and wantsSlot
    pthread_cond_t ready;   // a connection was queued, or the workers are to stop
    Array *workers = nullptr;
    int wakeFd = -1;  // eventfd: a stop or a freed slot wakes the listener
    int pollFd = -1;  // epoll: the listening socket, wakeFd and the waiting connections
    // Serialises HttpServerStart and the taking of the listener by HttpServerJoin.
    pthread_mutex_t lifecycle;
    bool listenerJoinable = false;
    bool mutexReady = false;
    bool readyReady = false;
    bool lifecycleReady = false;
};

namespace {

// ---------------------------------------------------------------------------------------
// Waking the listener, the poll set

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

// Arms the poll set for a connection's next bytes, once. Under the mutex.
bool Arm(HttpServer *server, uint32_t slot)
{
    Connection &connection = server->slots[slot];
    int op = connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (!Watch(server, op, connection.fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, slot)) {
        return false;
    }
    connection.registered = true;
    connection.place = Place::kPolled;
    return true;
}

// ---------------------------------------------------------------------------------------
// Slots and their lists; all under the mutex

Chain &ChainOf(HttpServer *server, List list)
{
    return list == List::kSilent ? server->silent : server->heads;
}

void Link(HttpServer *server, uint32_t slot, List list, uint64_t deadline)
{
    Connection &connection = server->slots[slot];
    Chain &chain = ChainOf(server, list);
    connection.list = list;
    connection.deadline = deadline;
    connection.previous = chain.newest;
    connection.next = kNoSlot;
    if (chain.newest != kNoSlot) {
        server->slots[chain.newest].next = slot;
    } else {
        chain.oldest = slot;
    }
    chain.newest = slot;
}

void Unlink(HttpServer *server, uint32_t slot)
{
    Connection &connection = server->slots[slot];
    if (connection.list == List::kNone) {
        return;
    }
    Chain &chain = ChainOf(server, connection.list);
    if (connection.previous != kNoSlot) {
        server->slots[connection.previous].next = connection.next;
    } else {
        chain.oldest = connection.next;
    }
    if (connection.next != kNoSlot) {
        server->slots[connection.next].previous = connection.previous;
    } else {
        chain.newest = connection.previous;
    }
    connection.list = List::kNone;
    connection.previous = connection.next = kNoSlot;
}

// A slot for a new connection, in the list of those that have sent nothing.
uint32_t TakeSlot(HttpServer *server, int fd, uint64_t now)
{
    uint32_t slot = server->freeSlot;
    Connection &connection = server->slots[slot];
    server->freeSlot = connection.next;
    server->slotsUsed++;
    connection.fd = fd;
    connection.place = Place::kClosing;  // the listener's until placed
    connection.registered = false;
    connection.expired = false;
    Link(server, slot, List::kSilent, now + HeadTimeout());
    return slot;
}

// Gives a slot back; the connection's head must be empty and its stream gone or handed on.
void FreeSlot(HttpServer *server, uint32_t slot)
{
    Connection &connection = server->slots[slot];
    Unlink(server, slot);
    connection.fd = -1;
    connection.stream = nullptr;
    connection.place = Place::kFree;
    connection.next = server->freeSlot;
    server->freeSlot = slot;
    server->slotsUsed--;
    if (server->wantsSlot) {
        server->wantsSlot = false;
        Wake(server);
    }
}

// Moves a connection that has sent its first bytes to the list of heads begun: its head
// deadline runs from now.
void Begin(HttpServer *server, uint32_t slot, uint64_t now)
{
    if (server->slots[slot].list == List::kSilent) {
        Unlink(server, slot);
        Link(server, slot, List::kHead, now + HeadTimeout());
    }
}

// Hands a connection to the workers; the caller wakes one after releasing the mutex, so that
// the worker does not wake only to wait for it.
void Enqueue(HttpServer *server, uint32_t slot)
{
    Connection &connection = server->slots[slot];
    connection.place = Place::kQueued;
    QueuePush(server->queue, SlotItem(slot));  // never full: it has room for every slot
}

void WakeWorker(HttpServer *server) { pthread_cond_signal(&server->ready); }

// Closes a connection without an answer and frees its slot. Called without the mutex, by
// whoever has the connection.
void Drop(HttpServer *server, uint32_t slot)
{
    Connection &connection = server->slots[slot];
    {
        // From now on the listener leaves the descriptor alone.
        MutexGuard guard(server->mutex);
        connection.place = Place::kClosing;
    }
    if (connection.registered) {
        // Out of the poll set first: a copy of the descriptor in a forked child would keep it
        // there after the close.
        epoll_ctl(server->pollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
    }
    if (connection.stream) {
        // Nothing more is read: a TLS close then waits for no close notify.
        shutdown(connection.fd, SHUT_RD);
        StreamClose(connection.stream);
    } else {
        close(connection.fd);
    }
    connection.head.Reset();
    MutexGuard guard(server->mutex);
    FreeSlot(server, slot);
}

// ---------------------------------------------------------------------------------------
// The listener

// Whether a TLS connection's first record is all there, so that the handshake a worker
// begins does not wait for a client that stalls within it. A connection that has ended or
// failed, or that does not start with a handshake record, goes on too: the handshake then
// fails at once.
bool FirstRecordArrived(int fd)
{
    unsigned char header[kRecordHeader];
    ssize_t peeked = recv(fd, header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
        return !WouldBlock(errno);
    }
    if (static_cast<size_t>(peeked) < kRecordHeader) {
        return peeked == 0;
    }
    if (header[0] != kHandshakeRecord) {
        return true;
    }
    int available = 0;
    size_t length = static_cast<size_t>(header[3]) << 8 | header[4];
    return ioctl(fd, FIONREAD, &available) != 0 ||
           static_cast<size_t>(available) >= kRecordHeader + length;
}

// Whether a connection the poll set reported may go to a worker.
bool ReadyForWorker(HttpServer *server, const Connection &connection, uint32_t events)
{
    if (!(server->config.flags & HTTP_FLAG_TLS) || connection.stream) {
        return true;
    }
    return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || FirstRecordArrived(connection.fd);
}

// A connection of the poll set has bytes (or has ended).
void OnReadable(HttpServer *server, uint32_t slot, uint32_t events, uint64_t now)
{
    Connection &connection = server->slots[slot];
    {
        MutexGuard guard(server->mutex);
        if (connection.place != Place::kPolled) {
            return;  // not the poll set's any more
        }
    }
    // Only the listener changes a connection of the poll set: no lock for the look.
    bool ready = ReadyForWorker(server, connection, events);
    {
        MutexGuard guard(server->mutex);
        Begin(server, slot, now);
        if (!ready && Arm(server, slot)) {
            return;
        }
        Enqueue(server, slot);
    }
    WakeWorker(server);
}

// Descriptor and memory shortages pass; accepting rests meanwhile, rather than spinning on a
// connection it cannot take.
bool IsShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts pending connections while slots are free. A plain one goes to the workers at once,
// a TLS one when its first record is there; the others wait in the poll set. Returns false
// after a shortage.
bool AcceptPending(HttpServer *server, uint64_t now)
{
    // Only the listener takes slots, so the room counted once can only grow meanwhile.
    uint32_t room;
    {
        MutexGuard guard(server->mutex);
        room = server->config.maxConnections - server->slotsUsed;
    }
    for (int round = 0; round < kAcceptBatch && room > 0; round++) {
        int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (IsShortage(errno)) {
                return false;
            }
            if (WouldBlock(errno)) {
                return true;
            }
            continue;  // that one connection failed (aborted, refused by a firewall rule)
        }
        // A plain connection goes to a worker at once: its first read either finds the
        // request, which is the common case, or puts the connection in the poll set.
        bool ready = true;
        bool readable = true;
        if (server->config.flags & HTTP_FLAG_TLS) {
            char byte;
            readable = recv(fd, &byte, 1, MSG_PEEK) >= 0 || !WouldBlock(errno);
            ready = readable && FirstRecordArrived(fd);
        }
        room--;
        MutexGuard guard(server->mutex);
        uint32_t slot = TakeSlot(server, fd, now);
        if (readable && (server->config.flags & HTTP_FLAG_TLS)) {
            Begin(server, slot, now);  // a plain one's first read tells
        }
        if (ready) {
            Enqueue(server, slot);
            guard.Unlock();
            WakeWorker(server);
        } else if (!Arm(server, slot)) {
            guard.Unlock();
            Drop(server, slot);
        }
    }
    return true;
}

// Closes the connections the listener holds whose deadline has passed (all of them with
// force), and marks those a worker or the queue has, which are closed when a worker looks.
// Each list has its oldest first.
void Expire(HttpServer *server, uint64_t now, bool force)
{
    for (;;) {
        uint32_t slot = kNoSlot;
        {
            MutexGuard guard(server->mutex);
            for (;;) {
                slot = kNoSlot;
                for (const Chain *chain : {&server->silent, &server->heads}) {
                    if (chain->oldest != kNoSlot &&
                        (force || server->slots[chain->oldest].deadline <= now)) {
                        slot = chain->oldest;
                        break;
                    }
                }
                if (slot == kNoSlot) {
                    return;
                }
                Connection &connection = server->slots[slot];
                Unlink(server, slot);
                if (connection.place == Place::kPolled) {
                    connection.place = Place::kClosing;
                    break;
                }
                connection.expired = true;
                if (connection.place == Place::kWorking) {
                    // Ends a handshake under way at once; the worker closes the descriptor
                    // only after taking the mutex.
                    shutdown(connection.fd, SHUT_RD);
                }
            }
        }
        Drop(server, slot);
    }
}

// Shuts the read side of a handler's connection whose deadline has passed (with force,
// whatever its deadline): a blocked read returns at once and every later one finds the end of
// the stream.
void ExpireWatch(Worker *worker, uint64_t now, bool force)
{
    MutexGuard guard(worker->watchLock);
    if (worker->watchFd >= 0 && (force || now >= worker->watchDeadline)) {
        shutdown(worker->watchFd, SHUT_RD);
        worker->watchFd = -1;
    }
}

void ExpireWatches(HttpServer *server, uint64_t now, bool force)
{
    size_t count = ArraySize(server->workers);
    for (size_t i = 0; i < count; i++) {
        ExpireWatch(static_cast<Worker *>(ArrayGet(server->workers, i)), now, force);
    }
}

void Unwatch(Worker *worker)
{
    MutexGuard guard(worker->watchLock);
    worker->watchFd = -1;
}

// How long the listener may sleep: until the oldest deadline or the end of a rest, and never
// more than a tick. Under the mutex.
int SleepMillis(HttpServer *server, uint64_t now, uint64_t resumeAt)
{
    uint64_t sleep = kListenerTick;
    for (const Chain *chain : {&server->silent, &server->heads}) {
        if (chain->oldest != kNoSlot) {
            uint64_t deadline = server->slots[chain->oldest].deadline;
            sleep = std::min(sleep, deadline > now ? deadline - now : 0);
        }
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
    while (ArraySize(server->workers) > 0) {
        // Oldest first, as they were started.
        auto *worker = static_cast<Worker *>(ArrayDelete(server->workers, 0));
        pthread_join(worker->thread, nullptr);
        worker->~Worker();
        FX_FREE(worker);
    }
}

// The listener's shutdown: every connection not handed to a handler is closed without an
// answer (those on a worker by the worker), and every worker ends.
void ShutDown(HttpServer *server)
{
    Expire(server, 0, true);
    ExpireWatches(server, 0, true);
    for (;;) {
        uint32_t slot;
        {
            MutexGuard guard(server->mutex);
            void *item = QueuePop(server->queue);
            if (!item) {
                break;
            }
            slot = ItemSlot(item);
            server->slots[slot].place = Place::kClosing;
        }
        Drop(server, slot);
    }
    StopWorkers(server);
    MutexGuard guard(server->mutex);
    server->wantsSlot = false;
}

void *ListenerMain(void *argument)
{
    auto *server = static_cast<HttpServer *>(argument);
    bool accepting = Watch(server, EPOLL_CTL_MOD, server->fd, EPOLLIN, kListenToken);
    uint64_t resumeAt = 0;  // after a shortage, accepting rests until then
    int sleep = 0;
    epoll_event events[kEventBatch];
    while (!server->stopRequested.load(std::memory_order_acquire)) {
        int count = epoll_wait(server->pollFd, events, kEventBatch, sleep);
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
                OnReadable(server, static_cast<uint32_t>(token), events[i].events, now);
            }
        }
        Expire(server, now, false);
        ExpireWatches(server, now, false);
        if (pending && accepting && !AcceptPending(server, now)) {
            resumeAt = now + kShortagePause;
        }
        // The listening socket stays in the poll set only while a connection can be taken.
        bool room;
        {
            MutexGuard guard(server->mutex);
            room = server->slotsUsed < server->config.maxConnections;
            server->wantsSlot = !room;
            sleep = SleepMillis(server, now, resumeAt);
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
// Serving

Stream *OpenStream(HttpServer *server, int fd)
{
    if (server->config.flags & HTTP_FLAG_TLS) {
        return TlsServerStream(fd, server->config.tlsCert, server->config.tlsKey);
    }
    return fendralix::internal::StreamSocket(fd);
}

// One turn of a connection on a worker: reads what its head has, then puts it back to wait
// for more, or serves it.
void Serve(Worker *worker, uint32_t slot)
{
    HttpServer *server = worker->server;
    Connection &connection = server->slots[slot];
    bool expired;
    {
        // The listener marks it under the mutex, also while a worker has the connection.
        MutexGuard guard(server->mutex);
        expired = connection.expired;
    }
    if (expired) {
        Drop(server, slot);
        return;
    }
    if (!connection.stream) {
        connection.stream = OpenStream(server, connection.fd);
        if (!connection.stream) {
            Drop(server, slot);  // a failed TLS handshake leaves the descriptor open
            return;
        }
    }
    Outcome outcome = connection.head.Read(connection.stream);
    if (outcome == Outcome::kPending) {
        MutexGuard guard(server->mutex);
        if (connection.head.Begun()) {
            Begin(server, slot, NowMillis());
        }
        if (!connection.expired && !server->stopRequested.load(std::memory_order_acquire) &&
            Arm(server, slot)) {
            return;
        }
        connection.place = Place::kClosing;
        guard.Unlock();
        Drop(server, slot);
        return;
    }
    // The head is over: the connection leaves its slot for the rest of the request.
    Request request;
    if (outcome == Outcome::kHandled) {
        outcome = request.Take(&connection.head, connection.stream);
    }
    connection.head.Reset();
    Stream *stream = connection.stream;
    int fd = connection.fd;
    bool registered = connection.registered;
    {
        MutexGuard guard(server->mutex);
        if (connection.expired) {
            outcome = Outcome::kSilent;
        }
        FreeSlot(server, slot);
    }
    if (registered) {
        epoll_ctl(server->pollFd, EPOLL_CTL_DEL, fd, nullptr);
    }
    // The handler reads a body and writes its answer as on any blocking socket.
    int blocking = 0;
    ioctl(fd, FIONBIO, &blocking);
    if (outcome == Outcome::kHandled) {
        request.Context()->worker = worker;
        request.Context()->fd = fd;
        server->config.handler(request.Context(), server->config.handlerArgs);
        Unwatch(worker);  // a deadline the handler set ends with the request
    } else if (const char *answer = AnswerOf(outcome)) {
        StreamPuts(stream, answer);
    }
    StreamClose(stream);
}

void *WorkerMain(void *argument)
{
    auto *worker = static_cast<Worker *>(argument);
    HttpServer *server = worker->server;
    for (;;) {
        uint32_t slot;
        {
            MutexGuard guard(server->mutex);
            while (!server->stopRequested.load(std::memory_order_acquire) &&
                   QueueEmpty(server->queue)) {
                pthread_cond_wait(&server->ready, &server->mutex);
            }
            if (server->stopRequested.load(std::memory_order_acquire)) {
                break;
            }
            slot = ItemSlot(QueuePop(server->queue));
            server->slots[slot].place = Place::kWorking;
        }
        Serve(worker, slot);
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
    if (server->slots) {
        for (uint32_t slot = 0; slot < server->config.maxConnections; slot++) {
            server->slots[slot].~Connection();
        }
        FX_FREE(server->slots);
    }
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
    void *slots = FX_ALLOC(sizeof(Connection) * config->maxConnections);
    if (!server->workers || !server->queue || !slots) {
        FX_FREE(slots);
        errno = ENOMEM;
        return false;
    }
    server->slots = static_cast<Connection *>(slots);
    for (uint32_t slot = 0; slot < config->maxConnections; slot++) {
        new (&server->slots[slot]) Connection();
        server->slots[slot].next = slot + 1 < config->maxConnections ? slot + 1 : kNoSlot;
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
        setsockopt(server->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        // Accepted sockets inherit it: no answer, handshake flight or close notify waits for
        // the acknowledgement of what went before it.
        setsockopt(server->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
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

int HttpServerReadHead(Stream *stream, HttpHandler seen, void *arg)
{
    Head head;
    Outcome outcome;
    do {
        outcome = head.Read(stream);
    } while (outcome == Outcome::kPending);
    Request request;
    if (outcome == Outcome::kHandled) {
        outcome = request.Take(&head, stream);
    }
    switch (outcome) {
    case Outcome::kHandled:
        seen(request.Context(), arg);
        return 0;
    case Outcome::kBadRequest:
        return 400;
    case Outcome::kUriTooLong:
        return 414;
    case Outcome::kHeadersTooLarge:
        return 431;
    case Outcome::kNoMemory:
        return 500;
    case Outcome::kPending:
    case Outcome::kSilent:
        break;
    }
    return -1;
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

void HttpRequestTimeout(HttpServerContext *context, uint64_t millis)
{
    if (!context) {
        return;
    }
    Worker *worker = context->worker;
    uint64_t now = NowMillis();
    {
        MutexGuard guard(worker->watchLock);
        worker->watchFd = context->fd;
        worker->watchDeadline = millis > UINT64_MAX - now ? UINT64_MAX : now + millis;
    }
    // A stop that came first has already ended the watches it found: this one ends at once,
    // as they did.
    if (millis == 0 || worker->server->stopRequested.load(std::memory_order_acquire)) {
        ExpireWatch(worker, now, true);
    }
}

}  // extern "C"
