// The HTTP server: event loops (the listener thread, and more when the setting asks) that own
// every wait for a client, and a pool of workers that only run the handler.
//
// A connection has a slot from its accept to its close and is always in one state, owned by
// its event loop (L), the queue (Q) or a worker (W). Slots are dealt to the loops when the
// server starts, and a connection stays with the loop of its slot. A connection the loop owns
// waits in the loop's poll set (epoll, one shot: an event hands it back to the loop once) and
// in the deadline list of its state; each list has one timeout, counted from the moment a
// connection joins it, so the oldest is always the first to expire.
//
//   state       owner  waits for                          list: deadline from
//   kSilent     L      its first byte (of a request,      silent: the accept or the end of
//                      or over TLS of the ClientHello)    the handshake, head timeout
//   kHandshake  L      the rest of the TLS handshake      handshake: its first byte,
//                                                         handshake timeout
//   kHead       L      the rest of the request head       head: its first byte, head timeout
//   kBody       L      the rest of a small body           head (the head's deadline goes on)
//   kQueued     Q      a worker                           none
//   kHandler    W      the handler to return              none (the handler's own bounds)
//   kSending    L      the client to take the answer      sending: the last byte taken,
//                                                         send timeout
//   kDiscard    L      the rest of a body nobody read     head: the answer's end
//   kIdle       L      the next request (keep-alive)      idle: the answer's end, idle timeout
//   kLinger     L      the client's end after ours        linger: our end, 2 s
//
// A new connection is kSilent. kSilent, kHandshake and kHead lead to kHead and then kBody
// or kQueued (a request the server cannot hand over is answered from the loop, as kSending
// with the connection closing). A worker takes kQueued to kHandler, runs the handler and
// flushes what it wrote, then hands the connection back: to kSending while the client has
// not taken all of the answer, then (or at once) to kDiscard, kIdle or a close, or to
// kLinger first when the client may still be sending. A closing TLS connection sends its
// close notify, without waiting for the peer's.
//
// Hand-overs take no lock. A loop puts a connection into the work ring (WorkQueue), which
// workers take from; a worker gives it back by pushing it onto its loop's returned stack
// (and arming the poll set itself when it is to wait), which the loop takes in before it
// looks at the events of a turn. Each loop's lists and free slots are its own alone; the
// armed flag says who may take a waiting connection out of the poll set (an event, an expiry,
// an eviction: whoever exchanges it for false), and handingBack keeps the loop from closing a
// connection a worker is still arming. Everything else of a connection belongs to its owner.
//
// Bytes: the connection's stream reads through ConnectionRead, which serves the bytes read
// ahead (its inbox) first and then the socket, or TLS over it, and for a request with a body
// ends after the body. Writes go to the socket at once; what it does not take waits in the
// outbox, which the loop sends. On the loop a read or write never waits; on a worker a read
// waits for the client (bounded by HttpRequestTimeout and the drain), and a write waits only
// when the outbox is beyond its budget.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Io.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Str.h>
#include <Fendralix/Stream.h>

#include "Http/ByteQueue.hpp"
#include "internal/Deadline.hpp"
#include "internal/HashMap.hpp"
#include "internal/Http.hpp"
#include "internal/HttpServerTesting.hpp"
#include "internal/Io.hpp"
#include "internal/Mutex.hpp"
#include "internal/Stream.hpp"
#include "internal/TlsServer.hpp"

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
#include <poll.h>
#include <pthread.h>
#include <span>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct Connection;
struct Loop;
}  // namespace

struct HttpServerContext {
    HashMap *requestHeaders;
    HttpRequestMethod method;
    const char *path;
    HashMap *params;
    HashMap *responseHeaders;
    HttpStatus status;
    Stream *stream;
    Connection *connection;  // null for a head read by the fuzz seam
};

namespace {

using fendralix::internal::ByteQueue;
using fendralix::internal::HttpFraming;
using fendralix::internal::HttpHeaderReader;
using fendralix::internal::HttpMapFree;
using fendralix::internal::HttpReserveLine;
using fendralix::internal::LineBuffer;
using fendralix::internal::LineRead;
using fendralix::internal::MutexGuard;
using fendralix::internal::StreamKeepReadAhead;
using fendralix::internal::StreamPendingOutput;
using fendralix::internal::StreamReadAhead;
using fendralix::internal::StreamRestartInput;
using fendralix::internal::TlsSession;

constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr uint64_t kNever = UINT64_MAX;

// What an event of the poll set is about: a connection (its slot and generation), or one of
// these.
constexpr uint64_t kWakeToken = UINT64_MAX;
constexpr uint64_t kListenToken = UINT64_MAX - 1;

// The listener sleeps at most this long.
constexpr uint64_t kListenerTick = 500;
// After the process ran out of descriptors, accepting rests this long.
constexpr uint64_t kShortagePause = 100;
// Connections accepted in one round before the listener looks at its other events.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 128;
// What the loop reads at most in one call, and discards at most before it gives up.
constexpr size_t kReadChunk = 16384;
// The most of a body nobody read that a kept connection reads and drops.
constexpr uint64_t kDiscardLimit = 64 * 1024;
// How long and how much a closing connection reads of what the client still sends, so that
// the answer is not lost to the reset a close over unread bytes would send.
constexpr uint64_t kLingerMillis = 2000;
constexpr size_t kLingerBytes = 1 << 20;
// A handler's write that waits for room looks at the budget again this often.
constexpr int kRoomPollMillis = 20;
// A connection silent for this long since its accept may lose its slot to a new one.
constexpr uint64_t kEvictSilentAfterMillis = 100;
// Under memory pressure, answers whose client has taken nothing for this long are given up.
constexpr uint64_t kEvictAfterMillis = 250;
// How long the loop looks for more events after the last before it sleeps.
constexpr uint64_t kLoopSpinMicros = 50;
// Descriptors of the outbox handed to one sendmsg.
constexpr int kSendVectors = 64;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::atomic<uint64_t> headTimeout{HTTP_HEAD_TIMEOUT_MS};

uint64_t HeadTimeout() { return headTimeout.load(std::memory_order_relaxed); }

// Deadlines follow the monotonic clock: a change of the wall clock moves none of them.
uint64_t NowMillis() { return fendralix::internal::MonotonicMillis(); }

uint64_t After(uint64_t now, uint64_t millis) { return fendralix::internal::DeadlineAfter(now, millis); }

// Microseconds on the same clock, for the short looks of idle workers and loops.
uint64_t NowMicros()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}


bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// ---------------------------------------------------------------------------------------
// Request heads

// The ends of a head, and the answers of a request that is not handed to the handler.
enum class Outcome {
    kHandled,  // the head is complete: frame the request and call the handler
    kPending,  // no more bytes for now: wait for them
    kEnd,      // the connection ended before the head's first byte
    kBadRequest,
    kUriTooLong,
    kHeadersTooLarge,
    kNoMemory
};

const char *AnswerOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::kBadRequest:
    case Outcome::kEnd:
        return "HTTP/1.0 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Outcome::kUriTooLong:
        return "HTTP/1.0 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Outcome::kHeadersTooLarge:
        return "HTTP/1.0 431 Request Header Fields Too Large\r\nConnection: close\r\n"
               "Content-Length: 0\r\n\r\n";
    case Outcome::kNoMemory:
        return "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case Outcome::kHandled:
    case Outcome::kPending:
        break;
    }
    return nullptr;
}

// Splits a request line in place into the method and the target. The line must be the
// method, one space, the target, one space, the version and "\r\n"; false otherwise.
bool ParseRequestLine(char *text, size_t length, HttpRequestMethod *method, char **target,
                      bool *http11)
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
    *http11 = version == "HTTP/1.1";
    text[methodEnd] = '\0';
    *method = HttpRequestMethodFromString(text);
    if (!*method) {
        return false;
    }
    text[targetEnd] = '\0';
    *target = text + methodEnd + 1;
    return true;
}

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

// A request's head as far as it has been read. It may be read in several turns and keeps
// every byte read so far in between.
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
        Outcome outcome = ReadHeaders(stream);
        if (outcome != Outcome::kHandled) {
            return outcome;
        }
        // Framed both ways, a request means one thing to us and another to a proxy.
        if (framing_.transferEncoding && framing_.hasLength) {
            return Outcome::kBadRequest;
        }
        if (http11_ && framing_.hosts != 1) {
            return Outcome::kBadRequest;
        }
        return Outcome::kHandled;
    }

    // Hands what a complete head made to a context, leaving the head empty.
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

    // Keeps line's buffer for the next request line, when the head has none.
    void AdoptLine(LineBuffer line)
    {
        if (!line_.text) {
            line_ = line;
            line_.length = 0;
        } else {
            FX_FREE(line.text);
        }
    }
    bool Http11() const { return http11_; }
    HttpRequestMethod Method() const { return context_.method; }
    const HttpFraming &Framing() const { return framing_; }

    // Releases everything read, for the next request.
    void Reset()
    {
        HttpMapFree(context_.requestHeaders);
        HttpMapFree(context_.params);
        FX_FREE(line_.text);
        context_ = {};
        line_ = {};
        lineDone_ = false;
        http11_ = false;
        headers_.~HttpHeaderReader();
        framing_ = {};
        new (&headers_) HttpHeaderReader(&framing_);
    }

private:
    Outcome ReadLine(Stream *stream)
    {
        for (;;) {
            switch (StreamReadLine(stream, '\n', HTTP_REQUEST_LINE_MAX, &line_, HttpReserveLine)) {
            case LineRead::kLine:
                return Parse();
            case LineRead::kEnd:
                return Outcome::kEnd;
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
        if (!ParseRequestLine(line_.text, line_.length, &context_.method, &target, &http11_)) {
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
            if (framing_.malformed) {
                return Outcome::kBadRequest;
            }
            context_.requestHeaders = headers_.Take();
            return context_.requestHeaders ? Outcome::kHandled : Outcome::kNoMemory;
        }
    }

    HttpServerContext context_ = {};
    LineBuffer line_;
    bool lineDone_ = false;
    bool http11_ = false;
    HttpFraming framing_;
    HttpHeaderReader headers_{&framing_};
};

// Everything one request holds from the end of its head to the handler's return.
class Request {
public:
    Request() = default;
    ~Request() { Release(); }

    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Takes over a complete head. The response header map is made by the first header the
    // handler sets, on its own thread.
    void Take(Head *head, Stream *stream, Connection *connection)
    {
        head->MoveTo(&context_, &line_);
        context_.stream = stream;
        context_.connection = connection;
        context_.status = 200;
    }

    HttpServerContext *Context() { return &context_; }

    // What the handler made: the response headers, released on its thread.
    void ReleaseAnswer()
    {
        ReleaseResponseHeaders(context_.responseHeaders);
        context_.responseHeaders = nullptr;
    }

    // What the head's reader made, released by the thread that reads the next head (the
    // allocator is fastest when a block goes back to the thread that made it); the line's
    // buffer goes back to the reader for that head.
    void ReleaseHead(Head *head)
    {
        HttpMapFree(context_.requestHeaders);
        HttpMapFree(context_.params);
        head->AdoptLine(line_);
        context_ = {};
        line_ = {};
    }

    void Release()
    {
        ReleaseAnswer();
        HttpMapFree(context_.requestHeaders);
        HttpMapFree(context_.params);
        FX_FREE(line_.text);
        context_ = {};
        line_ = {};
    }

private:
    HttpServerContext context_ = {};
    LineBuffer line_;
};

// ---------------------------------------------------------------------------------------
// Connections

enum class State : uint8_t {
    kFree,
    kSilent,
    kHandshake,
    kHead,
    kBody,
    kQueued,
    kHandler,
    kSending,
    kDiscard,
    kIdle,
    kLinger
};

enum class List : uint8_t { kNone, kSilent, kHandshake, kHead, kSending, kIdle, kLinger, kCount };

constexpr List kAllLists[] = {List::kSilent,  List::kHandshake, List::kHead,
                              List::kSending, List::kIdle,      List::kLinger};
// The lists of connections without a request in flight.
constexpr List kWaitingLists[] = {List::kSilent, List::kHandshake, List::kIdle};
// Those a new connection may take the slot of, the first first.
constexpr List kEvictableLists[] = {List::kIdle, List::kSilent};

// What one request of a connection knows of its framing and its answer; made anew for each.
struct Exchange {
    bool http11 = false;
    bool head = false;            // a HEAD request
    bool bounded = false;         // reads end after the body
    uint64_t bodyLeft = 0;        // body bytes not yet handed to the stream
    bool keepAlive = false;       // the client may send another request
    bool expectContinue = false;  // it waits for "100 Continue" before its body
    bool continueSent = false;
    bool cut = false;             // a read found its deadline and the stream ended there
    uint64_t readDeadline = kNever;
    // The answer: every byte the stream handed down, where its body starts, what the head
    // promised.
    uint64_t written = 0;
    uint64_t bodyStart = 0;
    uint64_t answerLength = 0;
    unsigned heads = 0;           // HttpSendHeaders calls
    bool answerKeep = false;      // the head the server wrote keeps the connection
    bool answerNoBody = false;    // the answer carries no body (HEAD, 1xx, 204, 304)
};

// The client's address as accepted.
union Peer {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

struct Connection {
    // The owner's (the table at the top); the list and its links are the loop's alone.
    State state = State::kFree;
    List list = List::kNone;
    // Waiting in the poll set for the event loop. Set by whoever arms it; whoever takes it
    // back (an event, an expiry, an eviction) exchanges it for false, so exactly one does.
    std::atomic<bool> armed{false};
    bool registered = false;  // the descriptor is in the poll set (armed or not)
    // A worker is putting it into the poll set: the loop must not take it back yet; and the
    // worker could not, so that the loop is to close it at its deadline.
    std::atomic<bool> handingBack{false};
    std::atomic<bool> armFailed{false};
    // Handed back by a worker: what the loop is to do with it, and the next of the stack.
    uint8_t returnKind = 0;
    uint32_t returnNext = kNoSlot;
    uint32_t generation = 0;  // counts the connections of the slot, so stale events are known
    // Its neighbours in its list; next is also the next free slot of a free one.
    uint32_t previous = kNoSlot;
    uint32_t next = kNoSlot;
    uint64_t deadline = 0;
    // The owner's.
    HttpServer *server = nullptr;
    Loop *loop = nullptr;  // the event loop the slot belongs to
    uint32_t slot = 0;
    int fd = -1;
    TlsSession *tls = nullptr;
    bool handshaken = false;
    Stream *stream = nullptr;
    ByteQueue inbox;   // bytes read ahead: a small body, the next request
    ByteQueue outbox;  // bytes the socket did not take yet
    Head head;
    Request request;
    Exchange x;
    Peer peer = {};
    char peerText[INET6_ADDRSTRLEN] = {};
    uint64_t discardLeft = 0;  // body bytes the loop reads and drops before the next request
    uint64_t lastProgress = 0; // when the client last took bytes of the answer
    uint64_t rawRead = 0;      // bytes read from the socket, for the handshake's deadline
    uint32_t served = 0;       // requests handed to the handler
    bool onWorker = false;     // a worker has it: reads and writes may wait
    bool closing = false;      // the connection ends after its answer
    bool failed = false;       // a write failed: nothing more can be sent
};

// A deadline list: its oldest and newest slots.
struct Chain {
    uint32_t oldest = kNoSlot;
    uint32_t newest = kNoSlot;
};

struct Worker {
    HttpServer *server = nullptr;
    pthread_t thread = {};
};

// The connections ready for a worker: the event loops put them in, workers take them out. A
// bounded ring (each cell with a sequence number, so that any number of threads may put and
// take at once) of slots, each of which is in it at most once, so it never fills. A worker
// that finds it empty looks again for a moment before it sleeps, since under load the next
// connection is usually a few microseconds away and waking a sleeping thread costs more than
// the request.
class WorkQueue {
public:
    WorkQueue() = default;
    ~WorkQueue()
    {
        FX_FREE(ring_);
        if (ready_) {
            pthread_cond_destroy(&wake_);
            pthread_mutex_destroy(&lock_);
        }
    }
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // False, with errno, when it cannot be made.
    bool Make(uint32_t capacity)
    {
        capacity_ = 1;
        while (capacity_ < capacity) {
            capacity_ *= 2;
        }
        ring_ = static_cast<Cell *>(FX_ALLOC(sizeof(Cell) * capacity_));
        if (!ring_) {
            errno = ENOMEM;
            return false;
        }
        for (uint64_t i = 0; i < capacity_; i++) {
            new (&ring_[i]) Cell();
            ring_[i].sequence.store(i, std::memory_order_relaxed);
        }
        long processors = sysconf(_SC_NPROCESSORS_ONLN);
        maxSpinners_ = static_cast<int>(std::clamp<long>(processors / 2, 1, 8));
        int error = pthread_mutex_init(&lock_, nullptr);
        if (!error && (error = pthread_cond_init(&wake_, nullptr)) != 0) {
            pthread_mutex_destroy(&lock_);
        }
        errno = error;
        ready_ = error == 0;
        return ready_;
    }

    // Puts a slot in, and wakes a sleeping worker when none looks. A worker that is looking
    // takes it, and wakes another if more are waiting. (Handing over each at once beats
    // handing over a batch of events at its end: a worker starts sooner.)
    void Push(uint32_t slot)
    {
        uint64_t position = tail_.load(std::memory_order_relaxed);
        Cell *cell;
        for (;;) {
            cell = &ring_[position & (capacity_ - 1)];
            uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
            if (sequence == position &&
                tail_.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                break;
            }
            if (sequence != position) {
                position = tail_.load(std::memory_order_relaxed);  // another took the cell
            }
        }
        cell->slot = slot;
        // Sequentially consistent, as the load below and a sleeper's count and look are, so
        // that either the sleeper sees the slot or this sees the sleeper.
        cell->sequence.store(position + 1, std::memory_order_seq_cst);
        if (spinners_.load(std::memory_order_seq_cst) == 0) {
            WakeOne();
        }
    }

    // Takes a slot out when there is one.
    bool TryTake(uint32_t *slot)
    {
        uint64_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell *cell = &ring_[position & (capacity_ - 1)];
            uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
            if (sequence < position + 1) {
                return false;  // empty, or the slot put last is not written yet
            }
            if (sequence == position + 1 &&
                head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                *slot = cell->slot;
                cell->sequence.store(position + capacity_, std::memory_order_release);
                return true;
            }
            if (sequence != position + 1) {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // Takes a slot out, waiting for one; false once Stop was called and none is left.
    bool Take(uint32_t *slot)
    {
        for (;;) {
            if (TryTake(slot)) {
                return Took();
            }
            // Look for a moment, taking what comes; a slot another worker took first is no
            // reason to stop looking.
            if (spinners_.fetch_add(1, std::memory_order_seq_cst) < maxSpinners_) {
                uint64_t until = NowMicros() + kSpinMicros;
                while (!stopped_.load(std::memory_order_relaxed) && NowMicros() < until) {
                    for (int i = 0; i < 16; i++) {
                        if (Ready() && TryTake(slot)) {
                            spinners_.fetch_sub(1, std::memory_order_seq_cst);
                            return Took();
                        }
                        // A few pauses between looks keep the line the loop writes from
                        // bouncing between the lookers and the loop.
                        for (int pause = 0; pause < 8; pause++) {
                            __builtin_ia32_pause();
                        }
                    }
                }
            }
            spinners_.fetch_sub(1, std::memory_order_seq_cst);
            if (TryTake(slot)) {
                return Took();
            }
            MutexGuard guard(lock_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (Empty() && !stopped_.load(std::memory_order_relaxed)) {
                pthread_cond_wait(&wake_, &lock_);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            if (Empty() && stopped_.load(std::memory_order_relaxed)) {
                return false;
            }
        }
    }

    // Lets every waiting worker go once the queue is empty; Restart undoes it.
    void Stop()
    {
        MutexGuard guard(lock_);
        stopped_.store(true, std::memory_order_relaxed);
        pthread_cond_broadcast(&wake_);
    }
    void Restart() { stopped_.store(false, std::memory_order_relaxed); }

private:
    // Workers look for at most this long; at most half the processors look at once, so that
    // a small machine does not spend itself looking.
    static constexpr uint64_t kSpinMicros = 300;

    // A slot was taken: when more wait and no worker looks, another is woken for them.
    bool Took()
    {
        if (!Empty() && spinners_.load(std::memory_order_seq_cst) == 0) {
            WakeOne();
        }
        return true;
    }

    void WakeOne()
    {
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            MutexGuard guard(lock_);
            pthread_cond_signal(&wake_);
        }
    }

    // A cheap look, for the lookers.
    bool Ready() const
    {
        return head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_acquire);
    }

    bool Empty() const
    {
        return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst);
    }

    struct Cell {
        std::atomic<uint64_t> sequence{0};
        uint32_t slot = 0;
    };

    Cell *ring_ = nullptr;
    uint64_t capacity_ = 0;  // a power of two
    int maxSpinners_ = 1;
    // A cache line apart from each other: the loop writes tail_, workers head_, and the
    // lookers read both without end. (Padding rather than alignas: the server is a tracked
    // block, aligned to 16 bytes only.)
    static constexpr size_t kLine = 64;
    std::atomic<uint64_t> head_{0};
    [[maybe_unused]] char afterHead_[kLine] = {};
    std::atomic<uint64_t> tail_{0};
    [[maybe_unused]] char afterTail_[kLine] = {};
    std::atomic<int> sleepers_{0};
    [[maybe_unused]] char afterSleepers_[kLine] = {};
    std::atomic<int> spinners_{0};
    [[maybe_unused]] char afterSpinners_[kLine] = {};
    std::atomic<bool> stopped_{false};
    pthread_mutex_t lock_;
    pthread_cond_t wake_;
    bool ready_ = false;
};

constexpr size_t kSettingCount = 9;  // index 0 unused

constexpr uint64_t kSettingDefaults[kSettingCount] = {
    0,
    64 * 1024,  // HTTP_SERVER_BODY_LIMIT
    16 << 20,   // HTTP_SERVER_CONNECTION_BUFFER
    256 << 20,  // HTTP_SERVER_BUFFER_BUDGET
    30000,      // HTTP_SERVER_SEND_TIMEOUT
    10000,      // HTTP_SERVER_DRAIN_TIMEOUT
    5000,       // HTTP_SERVER_IDLE_TIMEOUT
    1000,       // HTTP_SERVER_MAX_REQUESTS
    1,          // HTTP_SERVER_EVENT_LOOPS
};

// The most event loops a server runs.
constexpr uint32_t kMaxLoops = 16;

// One event loop: a thread with a poll set of its own, the connections of its slots and their
// lists. Slots are dealt to the loops when the server starts; a connection stays with its
// loop from the accept to the close.
struct Loop {
    HttpServer *server = nullptr;
    pthread_t thread = {};
    bool started = false;
    int pollFd = -1;  // epoll: the listening socket, wakeFd and the waiting connections
    int wakeFd = -1;  // eventfd: a stop, a freed slot or a handed-back connection
    Chain chains[static_cast<size_t>(List::kCount)];
    uint32_t freeSlot = kNoSlot;
    uint32_t slotsUsed = 0;
    uint32_t slotCount = 0;
    // Connections workers hand back to the loop, a stack of slots linked through returnNext.
    std::atomic<uint32_t> returned{kNoSlot};
    // The loop stopped accepting because every slot is used: a worker that frees one wakes it.
    std::atomic<bool> wantsSlot{false};
    // A handler's write waits for room in the budget: the loop gives up stalled answers.
    std::atomic<bool> wantRoom{false};
    // Another loop was woken for a connection it had no slot for: this one is to look.
    std::atomic<bool> kicked{false};
    uint64_t lastBusy = 0;  // microseconds: when the loop last found events
};

}  // namespace

struct HttpServer {
    HttpServerConfig config;  // tlsCert, tlsKey and address are the server's own copies
    int fd = -1;              // the listening socket
    pthread_t listener = {};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> settings[kSettingCount];
    // Bytes in every connection's inbox and outbox.
    std::atomic<size_t> buffered{0};
    // The drain's deadline passed: every wait of a handler ends.
    std::atomic<bool> drainOver{false};
    // The loops drain.
    std::atomic<bool> draining{false};
    WorkQueue work;  // connections for the workers
    Connection *slots = nullptr;
    Loop loops[kMaxLoops];
    uint32_t loopCount = 1;  // while running
    Array *workers = nullptr;
    int drainFd = -1;  // eventfd, readable once the drain's deadline passed
    // Serialises HttpServerStart and the taking of the listener by HttpServerJoin.
    pthread_mutex_t lifecycle;
    bool listenerJoinable = false;
    bool lifecycleReady = false;
};

namespace {

// A caller may pass any number as a setting: compared as a number, not as the enum.
bool KnownSetting(HttpServerSetting setting)
{
    auto index = static_cast<long>(setting);
    return index >= HTTP_SERVER_BODY_LIMIT && index < static_cast<long>(kSettingCount);
}

uint64_t Setting(const HttpServer *server, HttpServerSetting setting)
{
    return server->settings[setting].load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Waking the listener, the poll set

void Signal(int fd)
{
    uint64_t one = 1;
    // A full counter (it never is) would still wake the listener: nothing to do on failure.
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

void Drain(int fd)
{
    uint64_t count = 0;
    ssize_t read = ::read(fd, &count, sizeof(count));
    (void)read;
}

void Wake(Loop *loop) { Signal(loop->wakeFd); }

// Wakes every loop; safe in a signal handler.
void WakeAll(HttpServer *server)
{
    for (uint32_t i = 0; i < kMaxLoops; i++) {
        if (server->loops[i].wakeFd >= 0) {
            Wake(&server->loops[i]);
        }
    }
}

uint64_t TokenOf(const Connection &connection)
{
    return static_cast<uint64_t>(connection.generation) << 32 | connection.slot;
}

bool Watch(int pollFd, int op, int fd, uint32_t events, uint64_t token)
{
    epoll_event event = {};
    event.events = events;
    event.data.u64 = token;
    return epoll_ctl(pollFd, op, fd, &event) == 0;
}

// Arms the poll set for a connection's next event, once.
bool Arm(Connection &connection, uint32_t events)
{
    int op = connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // Armed before the poll set can report it.
    connection.armed = true;
    if (!Watch(connection.loop->pollFd, op, connection.fd, events | EPOLLRDHUP | EPOLLONESHOT,
               TokenOf(connection))) {
        connection.armed = false;
        return false;
    }
    connection.registered = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// Slots and their lists; all the event loop's own

uint64_t TimeoutOf(const HttpServer *server, List list)
{
    switch (list) {
    case List::kSilent:
    case List::kHead:
        return HeadTimeout();
    case List::kHandshake:
        return fendralix::internal::TlsHandshakeTimeoutMillis();
    case List::kSending:
        return Setting(server, HTTP_SERVER_SEND_TIMEOUT);
    case List::kIdle:
        return Setting(server, HTTP_SERVER_IDLE_TIMEOUT);
    case List::kLinger:
        return kLingerMillis;
    case List::kNone:
    case List::kCount:
        break;
    }
    return kNever;
}

Chain &ChainOf(Loop *loop, List list) { return loop->chains[static_cast<size_t>(list)]; }

// Whether the loop may take a listed connection back out of the poll set (to close it): it
// waits there (or a worker failed to put it there), and no worker is still putting it there.
bool TakeBackable(const Connection &connection)
{
    return !connection.handingBack.load(std::memory_order_acquire) &&
           (connection.armed || connection.armFailed.load(std::memory_order_relaxed));
}

void Unlink(Connection &connection)
{
    if (connection.list == List::kNone) {
        return;
    }
    HttpServer *server = connection.server;
    Chain &chain = ChainOf(connection.loop, connection.list);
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

// Puts a connection at the newest end of a list, its deadline running from now.
void Link(Connection &connection, List list, uint64_t now)
{
    Unlink(connection);
    HttpServer *server = connection.server;
    Chain &chain = ChainOf(connection.loop, list);
    connection.list = list;
    connection.deadline = After(now, TimeoutOf(server, list));
    connection.previous = chain.newest;
    connection.next = kNoSlot;
    if (chain.newest != kNoSlot) {
        server->slots[chain.newest].next = connection.slot;
    } else {
        chain.oldest = connection.slot;
    }
    chain.newest = connection.slot;
}

// A slot for a new connection, with nothing received yet.
Connection &TakeSlot(Loop *loop, int fd, uint64_t now)
{
    uint32_t slot = loop->freeSlot;
    Connection &connection = loop->server->slots[slot];
    loop->freeSlot = connection.next;
    loop->slotsUsed++;
    connection.fd = fd;
    connection.state = State::kSilent;
    connection.registered = false;
    connection.armed = false;
    connection.generation++;
    connection.previous = connection.next = kNoSlot;
    Link(connection, List::kSilent, now);
    return connection;
}

// Gives a slot back; the connection must have let go of everything but the slot.
void FreeSlot(Connection &connection)
{
    Unlink(connection);
    Loop *loop = connection.loop;
    connection.fd = -1;
    connection.state = State::kFree;
    connection.armed = connection.registered = false;
    connection.armFailed = false;
    connection.next = loop->freeSlot;
    loop->freeSlot = connection.slot;
    loop->slotsUsed--;
}

// What the loop is to do with a connection a worker hands back.
enum class Return : uint8_t {
    kWait,  // it waits in the poll set, armed by the worker: put it in its state's list
    kRun,   // bytes of its next request are there already: run it
    kFree   // the worker closed it: free its slot
};

// Hands a connection from a worker to the loop, which takes it at its next turn. Lock-free,
// so that a worker's end of a request never waits for the loop.
void ReturnToLoop(Connection *c, Return kind)
{
    c->returnKind = static_cast<uint8_t>(kind);
    std::atomic<uint32_t> &returned = c->loop->returned;
    uint32_t head = returned.load(std::memory_order_relaxed);
    do {
        c->returnNext = head;
    } while (!returned.compare_exchange_weak(head, c->slot, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------------------
// Buffers counted against the budget

bool InboxAppend(Connection *c, const void *data, size_t size)
{
    if (!c->inbox.Append(data, size)) {
        return false;
    }
    c->server->buffered.fetch_add(size, std::memory_order_relaxed);
    return true;
}

bool InboxPrepend(Connection *c, const void *data, size_t size)
{
    if (!c->inbox.Prepend(data, size)) {
        return false;
    }
    c->server->buffered.fetch_add(size, std::memory_order_relaxed);
    return true;
}

size_t InboxTake(Connection *c, void *out, size_t size)
{
    size_t taken = c->inbox.Take(out, size);
    c->server->buffered.fetch_sub(taken, std::memory_order_relaxed);
    return taken;
}

void InboxDrop(Connection *c, size_t size)
{
    size = std::min(size, c->inbox.Size());
    c->inbox.Consume(size);
    c->server->buffered.fetch_sub(size, std::memory_order_relaxed);
}

bool OutboxAppend(Connection *c, const void *data, size_t size)
{
    if (!c->outbox.Append(data, size)) {
        return false;
    }
    c->server->buffered.fetch_add(size, std::memory_order_relaxed);
    return true;
}

void OutboxConsume(Connection *c, size_t size)
{
    c->outbox.Consume(size);
    c->server->buffered.fetch_sub(size, std::memory_order_relaxed);
}

void ClearBuffers(Connection *c)
{
    c->server->buffered.fetch_sub(c->inbox.Size() + c->outbox.Size(), std::memory_order_relaxed);
    c->inbox.Clear();
    c->outbox.Clear();
}

// ---------------------------------------------------------------------------------------
// The socket

// Reads what the socket has, never waiting: a count, 0 at its end, -1 with errno.
ssize_t RawReceive(Connection *c, void *buffer, size_t size)
{
    for (;;) {
        ssize_t n = recv(c->fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n > 0) {
            c->rawRead += static_cast<uint64_t>(n);
        }
        return n;
    }
}

// Sends what the socket takes now; the count, or -1 when the connection has failed.
ssize_t SendNow(Connection *c, const unsigned char *data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(c->fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && WouldBlock(errno)) {
            break;
        }
        return -1;
    }
    if (sent > 0) {
        c->lastProgress = NowMillis();
    }
    return static_cast<ssize_t>(sent);
}

enum class Flush { kDone, kMore, kFailed };

// Sends the outbox as far as the socket takes it; *progressed tells whether any byte went.
Flush FlushOutbox(Connection *c, bool *progressedOut = nullptr)
{
    bool progressed = false;
    while (!c->outbox.Empty()) {
        iovec vectors[kSendVectors];
        msghdr message = {};
        message.msg_iov = vectors;
        message.msg_iovlen = static_cast<size_t>(c->outbox.Gather(vectors, kSendVectors));
        ssize_t n = sendmsg(c->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            OutboxConsume(c, static_cast<size_t>(n));
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && WouldBlock(errno)) {
            break;
        }
        return Flush::kFailed;
    }
    if (progressed) {
        c->lastProgress = NowMillis();
    }
    if (progressedOut) {
        *progressedOut = progressed;
    }
    return c->outbox.Empty() ? Flush::kDone : Flush::kMore;
}

// Whether size more bytes of outbox would go beyond the connection's or the server's budget.
bool OverBudget(const Connection *c, size_t size)
{
    const HttpServer *server = c->server;
    return c->outbox.Size() + size > Setting(server, HTTP_SERVER_CONNECTION_BUFFER) ||
           server->buffered.load(std::memory_order_relaxed) + size >
               Setting(server, HTTP_SERVER_BUFFER_BUDGET);
}

// Waits, on a worker, for descriptor fd to be ready for events, for the drain's end, or until
// timeout (milliseconds, -1 for none). Whether fd is ready.
bool WaitFor(Connection *c, short events, int timeout)
{
    pollfd entries[2] = {{c->fd, events, 0}, {c->server->drainFd, POLLIN, 0}};
    for (;;) {
        if (c->server->drainOver.load(std::memory_order_acquire)) {
            return false;
        }
        int ready = poll(entries, 2, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && entries[0].revents != 0 && entries[1].revents == 0;
    }
}

// On a worker whose write is beyond the budget: waits until the client takes bytes or room
// comes free. False, with errno, when the client took nothing for the send timeout, the drain
// ended, or the connection failed.
bool AwaitRoom(Connection *c, size_t size)
{
    HttpServer *server = c->server;
    for (;;) {
        if (!c->outbox.Empty() && FlushOutbox(c) == Flush::kFailed) {
            errno = EPIPE;
            return false;
        }
        if (!OverBudget(c, size) || c->outbox.Empty()) {
            return true;  // room, or the socket itself can take the bytes directly
        }
        uint64_t now = NowMillis();
        uint64_t deadline = After(c->lastProgress, Setting(server, HTTP_SERVER_SEND_TIMEOUT));
        if (now >= deadline || server->drainOver.load(std::memory_order_acquire)) {
            errno = ETIMEDOUT;
            return false;
        }
        if (c->outbox.Size() + size <= Setting(server, HTTP_SERVER_CONNECTION_BUFFER)) {
            // Only the server's budget is short: the loops give up stalled answers.
            for (uint32_t i = 0; i < server->loopCount; i++) {
                server->loops[i].wantRoom.store(true, std::memory_order_relaxed);
                Wake(&server->loops[i]);
            }
        }
        WaitFor(c, POLLOUT, static_cast<int>(std::min<uint64_t>(deadline - now, kRoomPollMillis)));
    }
}

// Sends bytes to the client, keeping in the outbox what the socket does not take: on a
// worker within the budgets, waiting for the client beyond them. False, with errno, when the
// connection has failed.
bool RawSend(Connection *c, const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (;;) {
        if (c->outbox.Empty() && size > 0) {
            ssize_t sent = SendNow(c, bytes, size);
            if (sent < 0) {
                return false;
            }
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        if (size == 0) {
            return true;
        }
        if (!c->onWorker || !OverBudget(c, size)) {
            return OutboxAppend(c, bytes, size);
        }
        if (!AwaitRoom(c, size)) {
            return false;
        }
    }
}

// The TLS session's raw side.
ssize_t WireRead(void *cookie, void *buffer, size_t size)
{
    return RawReceive(static_cast<Connection *>(cookie), buffer, size);
}

ssize_t WireWrite(void *cookie, const void *buffer, size_t size)
{
    return RawSend(static_cast<Connection *>(cookie), buffer, size) ? static_cast<ssize_t>(size) : -1;
}

// Plaintext from the client, never waiting.
ssize_t TransportRead(Connection *c, void *buffer, size_t size)
{
    return c->tls ? fendralix::internal::TlsSessionRead(c->tls, buffer, size)
                  : RawReceive(c, buffer, size);
}

bool TransportWrite(Connection *c, const void *data, size_t size)
{
    if (c->tls) {
        return fendralix::internal::TlsSessionWrite(c->tls, data, size) == static_cast<ssize_t>(size);
    }
    return RawSend(c, data, size);
}

// Whether bytes of the client's are there for the taking without a wait on the socket.
bool InputWaiting(Connection *c)
{
    return !c->inbox.Empty() || (c->tls && fendralix::internal::TlsSessionPending(c->tls));
}

// "100 Continue", once, before the first byte of the answer, when the client waits for it.
void SendContinue(Connection *c)
{
    if (c->x.expectContinue && !c->x.continueSent && c->x.written == 0 &&
        StreamPendingOutput(c->stream) == 0) {
        c->x.continueSent = true;
        if (!TransportWrite(c, kContinue, sizeof(kContinue) - 1)) {
            c->failed = true;
        }
    }
}

// The read slot of the connection's stream.
ssize_t ConnectionRead(void *cookie, void *buffer, size_t size)
{
    auto *c = static_cast<Connection *>(cookie);
    if (c->x.bounded) {
        if (c->x.bodyLeft == 0) {
            return 0;
        }
        size = static_cast<size_t>(std::min<uint64_t>(size, c->x.bodyLeft));
    }
    if (c->x.cut) {
        return 0;
    }
    for (;;) {
        ssize_t got = !c->inbox.Empty() ? static_cast<ssize_t>(InboxTake(c, buffer, size))
                                        : TransportRead(c, buffer, size);
        if (got > 0) {
            if (c->x.bounded) {
                c->x.bodyLeft -= static_cast<uint64_t>(got);
            }
            return got;
        }
        if (got == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!WouldBlock(errno) || !c->onWorker) {
            return -1;
        }
        // A handler waits for its body: tell a client that waits to be asked, then wait
        // within the handler's deadline and the drain's.
        SendContinue(c);
        if (!c->outbox.Empty() && FlushOutbox(c) == Flush::kFailed) {
            errno = EIO;
            return -1;
        }
        int timeout = -1;
        if (c->x.readDeadline != kNever) {
            uint64_t now = NowMillis();
            uint64_t left = c->x.readDeadline > now ? c->x.readDeadline - now : 0;
            timeout = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        }
        if (timeout == 0 || c->server->drainOver.load(std::memory_order_acquire)) {
            c->x.cut = true;
            return 0;
        }
        WaitFor(c, static_cast<short>(POLLIN | (c->outbox.Empty() ? 0 : POLLOUT)), timeout);
    }
}

// The write slot: counts every byte, drops the body of an answer that has none.
ssize_t ConnectionWrite(void *cookie, const void *data, size_t size)
{
    auto *c = static_cast<Connection *>(cookie);
    if (c->failed) {
        errno = EPIPE;
        return -1;
    }
    uint64_t start = c->x.written;
    c->x.written += size;
    size_t kept = size;
    if (c->x.heads > 0 && c->x.answerNoBody && c->x.answerKeep) {
        kept = start >= c->x.bodyStart ? 0 : static_cast<size_t>(std::min<uint64_t>(size, c->x.bodyStart - start));
    }
    if (kept > 0 && !TransportWrite(c, data, kept)) {
        c->failed = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// The connection closes its descriptor itself, after the stream.
int ConnectionClose(void *) { return 0; }

// ---------------------------------------------------------------------------------------
// Framing

// The response headers that frame an answer, named in any case: the first of each in the
// map's order, null where the handler set none.
struct AnswerFields {
    const char *length = nullptr;
    const char *connection = nullptr;
};

// One pass over the map, which is read for every answer on a kept connection.
AnswerFields FindAnswerFields(HashMap *map)
{
    using fendralix::internal::HttpEqualsFolded;
    AnswerFields found;
    size_t cursor = 0;
    const char *key = nullptr;
    void *entry = nullptr;
    while ((!found.length || !found.connection) &&
           HashMapIterateReentrant(map, &key, &entry, &cursor)) {
        if (!found.length && HttpEqualsFolded(key, "content-length")) {
            found.length = static_cast<const char *>(entry);
        } else if (!found.connection && HttpEqualsFolded(key, "connection")) {
            found.connection = static_cast<const char *>(entry);
        }
    }
    return found;
}

bool ParseCount(const char *text, uint64_t *value)
{
    return text && fendralix::internal::HttpParseLength(text, value);
}

bool KeepAliveServer(const HttpServer *server)
{
    return server->config.flags & HTTP_FLAG_KEEP_ALIVE;
}

// Learns from a complete head how the request is framed and whether the connection may carry
// another, and leaves to the stream only the bytes of this request: what it read ahead
// beyond the body goes back to the inbox, for the next request. False when memory ran out.
bool Frame(Connection *c)
{
    HttpServer *server = c->server;
    const HttpFraming &framing = c->head.Framing();
    c->x = {};
    c->x.http11 = c->head.Http11();
    c->x.expectContinue = framing.expectContinue && c->x.http11;
    // A request without Content-Length or Transfer-Encoding has no body (RFC 9112 6.3); one
    // with Transfer-Encoding is the handler's to read to the end of the connection.
    c->x.bounded = !framing.transferEncoding;
    c->x.bodyLeft = framing.hasLength ? framing.length : 0;
    c->x.keepAlive = KeepAliveServer(server) && !framing.transferEncoding &&
                     (c->x.http11 ? !framing.close : framing.keepAlive) &&
                     c->served + 1 < Setting(server, HTTP_SERVER_MAX_REQUESTS);
    if (c->x.bounded) {
        std::span<const unsigned char> ahead = StreamReadAhead(c->stream);
        size_t body = static_cast<size_t>(std::min<uint64_t>(ahead.size(), c->x.bodyLeft));
        if (ahead.size() > body) {
            if (!InboxPrepend(c, ahead.data() + body, ahead.size() - body)) {
                return false;
            }
            StreamKeepReadAhead(c->stream, body);
        }
        c->x.bodyLeft -= body;
    }
    return true;
}

// Whether the body is small enough for the loop to read before the handler runs.
bool ShouldGather(const Connection *c)
{
    const HttpServer *server = c->server;
    if (!c->x.bounded || c->x.bodyLeft <= c->inbox.Size()) {
        return false;
    }
    uint64_t missing = c->x.bodyLeft - c->inbox.Size();
    return c->x.bodyLeft <= Setting(server, HTTP_SERVER_BODY_LIMIT) &&
           server->buffered.load(std::memory_order_relaxed) + missing <=
               Setting(server, HTTP_SERVER_BUFFER_BUDGET);
}

// ---------------------------------------------------------------------------------------
// Closing

// Whether the client may still be sending bytes that a close would answer with a reset,
// which can destroy the answer before the client read it.
bool MaySendMore(Connection *c)
{
    if (c->x.bodyLeft > 0 || c->discardLeft > 0 || !c->inbox.Empty()) {
        return true;
    }
    int waiting = 0;
    return ioctl(c->fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Ends a closing connection's TLS session, with its close notify when the session can still
// send one; what it writes goes to the outbox.
void EndTls(Connection *c)
{
    fendralix::internal::TlsSessionFree(c->tls, c->handshaken && !c->failed);
    c->tls = nullptr;
}

// Closes a connection at once and lets go of everything but its slot.
void Shut(Connection *c)
{
    if (c->registered) {
        // Out of the poll set first: a copy of the descriptor in a forked child would keep it
        // there after the close.
        epoll_ctl(c->loop->pollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    }
    fendralix::internal::TlsSessionFree(c->tls, false);
    c->tls = nullptr;
    c->onWorker = false;
    c->failed = true;  // what the stream still holds goes nowhere
    StreamClose(c->stream);
    c->stream = nullptr;
    close(c->fd);
    ClearBuffers(c);
    c->head.Reset();
    c->request.Release();
    c->x = {};
    c->handshaken = c->closing = c->failed = false;
    c->discardLeft = c->rawRead = 0;
    c->served = 0;
}

// Closes a connection the loop has and frees its slot.
void Close(Connection *c)
{
    Shut(c);
    FreeSlot(*c);
}

// Closes a connection a worker has; the loop frees its slot, woken when it waits for one.
void CloseOnWorker(HttpServer *server, Connection *c)
{
    Loop *loop = c->loop;
    Shut(c);
    ReturnToLoop(c, Return::kFree);
    if (loop->wantsSlot.exchange(false) || server->draining.load(std::memory_order_relaxed)) {
        Wake(loop);
    }
}

// ---------------------------------------------------------------------------------------
// The event loop's work on a connection

// What one step of a connection on the loop ended in.
enum class Next {
    kAgain,  // its state changed: go on
    kWait,   // it waits for the client
    kGone    // it was handed to the workers or closed
};

// Puts a connection the loop had back into the poll set, to wait for what its state waits
// for; a stop that came meanwhile closes one without a request in flight.
void Wait(HttpServer *server, Connection *c)
{
    uint32_t events = c->state == State::kSending ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN};
    if (!c->outbox.Empty()) {
        events |= EPOLLOUT;
    }
    // Without a request in flight: what a stop closes.
    bool idle = c->state == State::kSilent || c->state == State::kHandshake ||
                c->state == State::kHead || c->state == State::kIdle ||
                c->state == State::kDiscard;
    if (!(idle && server->draining.load(std::memory_order_relaxed)) && Arm(*c, events)) {
        return;
    }
    Close(c);
}

void Relist(Connection *c, List list) { Link(*c, list, NowMillis()); }

// Hands a connection to the workers.
void Enqueue(HttpServer *server, Connection *c)
{
    Unlink(*c);
    c->state = State::kQueued;
    server->work.Push(c->slot);
}

// Writes the server's own answer; the connection closes after it.
Next Answer(Connection *c, Outcome outcome)
{
    c->closing = true;
    c->state = State::kSending;
    if (const char *answer = AnswerOf(outcome)) {
        StreamPuts(c->stream, answer);
        StreamFlush(c->stream);
    }
    Relist(c, List::kSending);
    return Next::kAgain;
}

// A complete head: the request goes to the workers, once its small body is there.
Next HeadDone(HttpServer *server, Connection *c)
{
    if (!Frame(c)) {
        return Answer(c, Outcome::kNoMemory);
    }
    c->x.head = c->head.Method() == HTTP_HEAD;
    c->request.Take(&c->head, c->stream, c);
    if (ShouldGather(c)) {
        if (c->list != List::kHead) {
            Relist(c, List::kHead);
        }
        SendContinue(c);
        c->state = State::kBody;
        return Next::kAgain;
    }
    Enqueue(server, c);
    return Next::kGone;
}

Next ReadHead(HttpServer *server, Connection *c)
{
    Outcome outcome = c->head.Read(c->stream);
    switch (outcome) {
    case Outcome::kHandled:
        return HeadDone(server, c);
    case Outcome::kPending:
        if (c->head.Begun() && c->state != State::kHead) {
            c->state = State::kHead;
            Relist(c, List::kHead);
        }
        return Next::kWait;
    case Outcome::kEnd:
        // A connection that ends between requests just ends; one that never sent a request
        // is told it sent a bad one.
        if (c->served > 0) {
            Close(c);
            return Next::kGone;
        }
        return Answer(c, outcome);
    case Outcome::kBadRequest:
    case Outcome::kUriTooLong:
    case Outcome::kHeadersTooLarge:
    case Outcome::kNoMemory:
        return Answer(c, outcome);
    }
    return Next::kWait;
}

Next Handshake(HttpServer *server, Connection *c)
{
    using fendralix::internal::TlsHandshake;
    if (!c->tls) {
        fendralix::internal::TlsContextFailure failure;
        bool fresh = false;
        SSL_CTX *context = fendralix::internal::TlsServerContext(
            server->config.tlsCert, server->config.tlsKey, &failure, &fresh);
        if (!context) {
            if (fresh) {  // once per cause, not once per connection
                fendralix::internal::TlsReportContextFailure(failure, server->config.tlsCert,
                                                             server->config.tlsKey);
            }
            Close(c);
            return Next::kGone;
        }
        c->tls = fendralix::internal::TlsSessionAccept(
            context, fendralix::internal::TlsWire{c, WireRead, WireWrite});
        SSL_CTX_free(context);
        if (!c->tls) {
            Close(c);
            return Next::kGone;
        }
    }
    switch (fendralix::internal::TlsSessionHandshake(c->tls)) {
    case TlsHandshake::kDone:
        c->handshaken = true;
        c->state = State::kSilent;
        Relist(c, List::kSilent);
        return Next::kAgain;
    case TlsHandshake::kWant:
        // Its first bytes start the handshake's own deadline.
        if (c->state == State::kSilent && c->rawRead > 0) {
            c->state = State::kHandshake;
            Relist(c, List::kHandshake);
        }
        return Next::kWait;
    case TlsHandshake::kFailed:
        break;
    }
    Close(c);
    return Next::kGone;
}

// Reads the rest of a small body into the inbox.
Next Gather(HttpServer *server, Connection *c)
{
    unsigned char buffer[kReadChunk];
    while (c->inbox.Size() < c->x.bodyLeft) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), c->x.bodyLeft - c->inbox.Size()));
        ssize_t n = TransportRead(c, buffer, want);
        if (n > 0) {
            if (!InboxAppend(c, buffer, static_cast<size_t>(n))) {
                return Answer(c, Outcome::kNoMemory);
            }
            continue;
        }
        if (n < 0 && WouldBlock(errno)) {
            return Next::kWait;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Close(c);
            return Next::kGone;
        }
        break;  // the client ended its side: the handler sees the body end early
    }
    Enqueue(server, c);
    return Next::kGone;
}

// Reads and drops what a connection is not to keep: the rest of a body nobody read, or
// whatever a closing client still sends. Whether it is all gone; false with errno EAGAIN
// when more is to come, or another errno when the connection ended or failed.
bool Discard(Connection *c, uint64_t *left)
{
    unsigned char buffer[kReadChunk];
    size_t fromInbox = static_cast<size_t>(std::min<uint64_t>(*left, c->inbox.Size()));
    InboxDrop(c, fromInbox);
    *left -= fromInbox;
    while (*left > 0) {
        ssize_t n = TransportRead(c, buffer, static_cast<size_t>(std::min<uint64_t>(*left, sizeof(buffer))));
        if (n > 0) {
            *left -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            errno = ECONNRESET;
        }
        return false;
    }
    return true;
}

// The list of a connection that waits for its client after an answer: to take the rest of
// it, to send the rest of a body nobody read, or to send the next request.
List ListOf(State state)
{
    switch (state) {
    case State::kSending:
        return List::kSending;
    case State::kDiscard:
        return List::kHead;
    default:
        return List::kIdle;
    }
}

// The answer is all sent: the connection closes, lingers, or waits for the next request.
Next AnswerSent(Connection *c)
{
    if (!c->closing) {
        c->state = c->discardLeft > 0 ? State::kDiscard : State::kIdle;
        Relist(c, ListOf(c->state));
        return Next::kAgain;
    }
    if (c->tls) {
        EndTls(c);
        if (!c->outbox.Empty()) {
            return Next::kWait;
        }
    }
    if (!c->failed && MaySendMore(c)) {
        shutdown(c->fd, SHUT_WR);
        c->state = State::kLinger;
        c->x.bodyLeft = 0;
        c->discardLeft = 0;
        Relist(c, List::kLinger);
        return Next::kAgain;
    }
    Close(c);
    return Next::kGone;
}

// One step of a connection the loop has.
Next Step(HttpServer *server, Connection *c)
{
    switch (c->state) {
    case State::kSilent:
    case State::kHandshake:
        if ((server->config.flags & HTTP_FLAG_TLS) && !c->handshaken) {
            return Handshake(server, c);
        }
        return ReadHead(server, c);
    case State::kHead:
    case State::kIdle:
        return ReadHead(server, c);
    case State::kBody:
        return Gather(server, c);
    case State::kSending:
        return c->outbox.Empty() ? AnswerSent(c) : Next::kWait;
    case State::kDiscard:
        if (Discard(c, &c->discardLeft)) {
            c->state = State::kIdle;
            Relist(c, List::kIdle);
            return Next::kAgain;
        }
        if (WouldBlock(errno)) {
            return Next::kWait;
        }
        break;
    case State::kLinger: {
        uint64_t left = kLingerBytes;
        if (!Discard(c, &left) && WouldBlock(errno)) {
            return Next::kWait;
        }
        break;  // the client's end came, or too much did
    }
    case State::kFree:
    case State::kQueued:
    case State::kHandler:
        return Next::kWait;  // never the loop's
    }
    Close(c);
    return Next::kGone;
}

// Takes a connection the loop has as far as it goes without waiting.
void Run(HttpServer *server, Connection *c)
{
    for (;;) {
        if (!c->outbox.Empty()) {
            bool progressed = false;
            if (FlushOutbox(c, &progressed) == Flush::kFailed) {
                Close(c);
                return;
            }
            if (progressed && c->state == State::kSending) {
                Relist(c, List::kSending);  // the client took bytes: its deadline starts again
            }
        }
        switch (Step(server, c)) {
        case Next::kAgain:
            continue;
        case Next::kWait:
            Wait(server, c);
            return;
        case Next::kGone:
            return;
        }
    }
}

// A connection of the poll set has an event.
void OnEvent(Loop *loop, uint64_t token)
{
    HttpServer *server = loop->server;
    auto slot = static_cast<uint32_t>(token);
    if (slot >= server->config.maxConnections) {
        return;
    }
    Connection &c = server->slots[slot];
    // Only the loop changes a slot's generation, at the accept: no lock to read it.
    if (c.loop != loop || c.generation != static_cast<uint32_t>(token >> 32) ||
        !c.armed.exchange(false)) {
        return;  // another connection of the slot, or not the poll set's any more
    }
    // The event can come while the worker that armed it is still returning from epoll_ctl:
    // it is done with the connection once it says so, and only then may the loop close or
    // reuse it.
    while (c.handingBack.load(std::memory_order_acquire)) {
        __builtin_ia32_pause();
    }
    Run(server, &c);
}

// Takes what the workers handed back, in the order they did; with closing, after the drain's
// end, every connection among them is closed.
void TakeReturns(Loop *loop, bool closing)
{
    HttpServer *server = loop->server;
    uint32_t slot = loop->returned.exchange(kNoSlot, std::memory_order_acquire);
    if (slot == kNoSlot) {
        return;  // the common turn: nothing handed back
    }
    uint32_t ordered = kNoSlot;
    while (slot != kNoSlot) {
        uint32_t next = server->slots[slot].returnNext;
        server->slots[slot].returnNext = ordered;
        ordered = slot;
        slot = next;
    }
    uint64_t now = NowMillis();
    while (ordered != kNoSlot) {
        Connection *c = &server->slots[ordered];
        ordered = c->returnNext;
        switch (static_cast<Return>(c->returnKind)) {
        case Return::kFree:
            FreeSlot(*c);
            break;
        case Return::kRun:
            c->request.ReleaseHead(&c->head);
            if (closing) {
                Close(c);
            } else {
                Run(server, c);
            }
            break;
        case Return::kWait:
            c->request.ReleaseHead(&c->head);
            Link(*c, ListOf(c->state), now);
            if (closing && TakeBackable(*c)) {
                c->armed = false;
                Close(c);
            }
            break;
        }
    }
}

// Descriptor and memory shortages pass; accepting rests meanwhile, rather than spinning on a
// connection it cannot take.
bool IsShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// When a silent connection may lose its slot.
uint64_t EvictableAt(const HttpServer *server, const Connection &connection)
{
    uint64_t joined = connection.deadline - std::min(connection.deadline, TimeoutOf(server, List::kSilent));
    return joined + kEvictSilentAfterMillis;
}

// The connection a new one may take the slot of when every slot of the loop is taken: the one
// that has waited longest between requests, or else the one silent longest since its accept.
Connection *EvictionCandidate(Loop *loop)
{
    HttpServer *server = loop->server;
    uint64_t now = NowMillis();
    for (List list : kEvictableLists) {
        uint32_t slot = ChainOf(loop, list).oldest;
        if (slot == kNoSlot || !TakeBackable(server->slots[slot])) {
            continue;
        }
        // A client that has just connected is about to send its request: only one silent
        // for a while is given up.
        Connection &candidate = server->slots[slot];
        if (list == List::kSilent && now < EvictableAt(server, candidate)) {
            continue;
        }
        return &candidate;
    }
    return nullptr;
}

// Closes the eviction candidate; whether there was one.
bool Evict(Loop *loop)
{
    Connection *victim = EvictionCandidate(loop);
    if (!victim) {
        return false;
    }
    victim->armed = false;
    Close(victim);
    return true;
}

// Makes a just accepted connection's stream; false when memory is exhausted.
bool OpenStream(Connection *c)
{
    Io *io = IoCreate(c, IoFunctions{ConnectionRead, ConnectionWrite, nullptr, ConnectionClose});
    c->stream = io ? StreamIo(io) : nullptr;
    if (!c->stream) {
        fendralix::internal::IoDiscard(io);
        return false;
    }
    return true;
}

// Accepts pending connections while slots are free or can be freed, and takes each as far as
// it goes at once. Returns false after a shortage.
bool AcceptPending(Loop *loop, uint64_t now)
{
    HttpServer *server = loop->server;
    for (int round = 0; round < kAcceptBatch; round++) {
        bool room = loop->slotsUsed < loop->slotCount;
        if (!room && !EvictionCandidate(loop)) {
            return true;  // the new ones wait in the backlog until a slot comes free
        }
        Peer peer = {};
        socklen_t size = sizeof(peer);
        int fd = accept4(server->fd, &peer.any, &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (IsShortage(errno)) {
                return false;
            }
            if (WouldBlock(errno)) {
                return true;
            }
            continue;  // that one connection failed (aborted, refused by a firewall rule)
        }
        // Only the loop takes its slots and lists candidates, so the one found is still there.
        if (!room) {
            Evict(loop);
        }
        Connection *c = &TakeSlot(loop, fd, now);
        c->peer = peer;
        c->peerText[0] = '\0';
        if (!OpenStream(c)) {
            Close(c);
            continue;
        }
        Run(server, c);
    }
    return true;
}

// Closes the connections the loop holds whose deadline has passed (with force, every one in
// the lists given). Each list has its oldest first.
void Expire(Loop *loop, uint64_t now, bool force, std::span<const List> lists)
{
    HttpServer *server = loop->server;
    for (List list : lists) {
        for (;;) {
            uint32_t slot = ChainOf(loop, list).oldest;
            if (slot == kNoSlot || (!force && server->slots[slot].deadline > now) ||
                !TakeBackable(server->slots[slot])) {
                break;  // a connection a worker is still handing back is taken next time
            }
            Connection *expired = &server->slots[slot];
            expired->armed = false;
            Close(expired);
        }
    }
}

// When a handler's write waits for room in the budget: gives up the answers whose clients
// have taken nothing for the longest, oldest first, until there is room.
void MakeRoom(Loop *loop, uint64_t now)
{
    HttpServer *server = loop->server;
    if (!loop->wantRoom.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    while (server->buffered.load(std::memory_order_relaxed) >
           Setting(server, HTTP_SERVER_BUFFER_BUDGET) / 4 * 3) {
        uint32_t slot = ChainOf(loop, List::kSending).oldest;
        if (slot == kNoSlot || !TakeBackable(server->slots[slot]) ||
            server->slots[slot].lastProgress + kEvictAfterMillis > now) {
            return;
        }
        server->slots[slot].armed = false;
        Close(&server->slots[slot]);
    }
}

// How long the loop may sleep: until the oldest deadline or the end of a rest, and never more
// than a tick.
int SleepMillis(Loop *loop, uint64_t now, uint64_t until)
{
    HttpServer *server = loop->server;
    uint64_t sleep = kListenerTick;
    for (List list : kAllLists) {
        uint32_t slot = ChainOf(loop, list).oldest;
        if (slot != kNoSlot) {
            uint64_t deadline = server->slots[slot].deadline;
            sleep = std::min(sleep, deadline > now ? deadline - now : 0);
        }
    }
    if (until > now) {
        sleep = std::min(sleep, until - now);
    }
    // With every slot taken, the loop must wake when the oldest silent connection may give
    // its slot to a new one that waits.
    uint32_t silent = ChainOf(loop, List::kSilent).oldest;
    if (loop->slotsUsed >= loop->slotCount && silent != kNoSlot) {
        uint64_t at = EvictableAt(server, server->slots[silent]);
        sleep = std::min(sleep, at > now ? at - now : 1);
    }
    return static_cast<int>(sleep);
}

// Stops the workers started so far, waits for each and empties the worker list.
void StopWorkers(HttpServer *server)
{
    server->work.Stop();
    while (ArraySize(server->workers) > 0) {
        // Oldest first, as they were started.
        auto *worker = static_cast<Worker *>(ArrayDelete(server->workers, 0));
        pthread_join(worker->thread, nullptr);
        worker->~Worker();
        FX_FREE(worker);
    }
}

// Puts the listening socket into the loop's poll set, or takes it out. Every loop watches it
// exclusively, so that a connection wakes one loop, not all of them.
bool WatchListener(Loop *loop, bool accept)
{
    return Watch(loop->pollFd, accept ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, loop->server->fd,
                 EPOLLIN | EPOLLEXCLUSIVE, kListenToken);
}

// A stop: every connection of the loop without a request in flight goes.
void BeginDrain(Loop *loop)
{
    HttpServer *server = loop->server;
    server->draining.store(true, std::memory_order_relaxed);
    Expire(loop, 0, true, kWaitingLists);
    // In the head list: heads not yet complete, and bodies nobody is to read.
    for (uint32_t slot = ChainOf(loop, List::kHead).oldest; slot != kNoSlot;) {
        Connection &c = server->slots[slot];
        slot = c.next;
        if (TakeBackable(c) && c.state != State::kBody) {
            c.armed = false;
            Close(&c);
        }
    }
}

// The drain's deadline: every wait of a handler ends and every connection the loop has is
// closed; the handlers running close theirs when they return.
void EndDrain(Loop *loop)
{
    HttpServer *server = loop->server;
    server->drainOver.store(true, std::memory_order_release);
    Signal(server->drainFd);
    Expire(loop, 0, true, kAllLists);
    TakeReturns(loop, true);
}

// The poll set's next events, waiting at most sleep milliseconds. While events keep coming,
// the loop looks again for a moment before it sleeps: under load the next one is usually
// microseconds away, and being woken costs more than looking.
int WaitForEvents(Loop *loop, epoll_event *events, int sleep)
{
    int count = epoll_wait(loop->pollFd, events, kEventBatch, 0);
    if (count == 0 && sleep != 0 && NowMicros() - loop->lastBusy < kLoopSpinMicros) {
        uint64_t until = loop->lastBusy + kLoopSpinMicros;
        while (count == 0 && NowMicros() < until) {
            count = epoll_wait(loop->pollFd, events, kEventBatch, 0);
        }
    }
    if (count == 0 && sleep != 0) {
        count = epoll_wait(loop->pollFd, events, kEventBatch, sleep);
    }
    if (count > 0) {
        loop->lastBusy = NowMicros();
    }
    return count;
}

// One event loop, from the start to the end of its drain.
void RunLoop(Loop *loop)
{
    HttpServer *server = loop->server;
    bool accepting = WatchListener(loop, true);
    uint64_t resumeAt = 0;  // after a shortage, accepting rests until then
    uint64_t drainDeadline = kNever;
    int sleep = 0;
    epoll_event events[kEventBatch];
    for (;;) {
        int count = WaitForEvents(loop, events, sleep);
        // What workers handed back comes first: an event of this batch may be about it.
        TakeReturns(loop, false);
        uint64_t now = NowMillis();
        bool pending = false;
        for (int i = 0; i < count; i++) {
            uint64_t token = events[i].data.u64;
            if (token == kWakeToken) {
                Drain(loop->wakeFd);
                pending |= loop->kicked.exchange(false, std::memory_order_relaxed);
            } else if (token == kListenToken) {
                pending = true;
            } else {
                OnEvent(loop, token);
            }
        }
        if (server->stopRequested.load(std::memory_order_acquire) && drainDeadline == kNever) {
            drainDeadline = After(now, Setting(server, HTTP_SERVER_DRAIN_TIMEOUT));
            if (accepting) {
                WatchListener(loop, false);
                accepting = false;
            }
            BeginDrain(loop);
        }
        Expire(loop, now, false, kAllLists);
        MakeRoom(loop, now);
        if (drainDeadline != kNever) {
            // One a worker was handing back when the stop came.
            Expire(loop, 0, true, kWaitingLists);
            if (loop->slotsUsed == 0) {
                break;
            }
            if (now >= drainDeadline) {
                EndDrain(loop);
                break;
            }
        } else if (pending && accepting && !AcceptPending(loop, now)) {
            resumeAt = now + kShortagePause;
        }
        // The listening socket stays in the poll set only while a connection can be taken.
        bool room = loop->slotsUsed < loop->slotCount || EvictionCandidate(loop) != nullptr;
        loop->wantsSlot = !room;
        if (!room && pending && drainDeadline == kNever) {
            // The poll set wakes one loop for a new connection: when this one cannot take
            // it, the others look, or it would wait until another connection comes.
            for (uint32_t i = 0; i < server->loopCount; i++) {
                if (&server->loops[i] != loop) {
                    server->loops[i].kicked.store(true, std::memory_order_relaxed);
                    Wake(&server->loops[i]);
                }
            }
        }
        sleep = SleepMillis(loop, now, std::min(resumeAt, drainDeadline));
        bool accept = drainDeadline == kNever && room && now >= resumeAt;
        if (accept != accepting && WatchListener(loop, accept)) {
            accepting = accept;
        }
    }
    if (accepting) {
        WatchListener(loop, false);
    }
}

void *LoopMain(void *argument)
{
    RunLoop(static_cast<Loop *>(argument));
    return nullptr;
}

// The listener is the first loop. When it has drained, it waits for the other loops and the
// workers, and closes whatever is left: what the workers handed back last, and connections
// queued for workers that never took them.
void *ListenerMain(void *argument)
{
    auto *server = static_cast<HttpServer *>(argument);
    RunLoop(&server->loops[0]);
    for (uint32_t i = 1; i < server->loopCount; i++) {
        Loop *loop = &server->loops[i];
        if (loop->started) {
            pthread_join(loop->thread, nullptr);
            loop->started = false;
        }
    }
    StopWorkers(server);
    server->drainOver.store(true, std::memory_order_release);
    for (uint32_t slot; server->work.TryTake(&slot);) {
        Close(&server->slots[slot]);
    }
    for (uint32_t i = 0; i < server->loopCount; i++) {
        EndDrain(&server->loops[i]);
    }
    server->running.store(false, std::memory_order_release);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Serving

// Hands a connection from a worker back to the loop, to wait in the poll set and in the list
// of its state, or to be run at once when bytes of the next request are already there.
void HandBack(HttpServer *server, Connection *c, State state, uint32_t events)
{
    bool stopping = server->drainOver.load(std::memory_order_acquire) ||
                    (server->draining.load(std::memory_order_relaxed) && state != State::kSending);
    if (stopping) {
        CloseOnWorker(server, c);
        return;
    }
    c->state = state;
    if (events == 0) {
        Loop *loop = c->loop;
        ReturnToLoop(c, Return::kRun);
        Wake(loop);
        return;
    }
    // The loop may put it in a list before the poll set has it; meanwhile it leaves the
    // connection alone, so that it never closes the descriptor under this call.
    bool registered = c->registered;
    c->handingBack.store(true, std::memory_order_relaxed);
    c->armed = true;
    c->registered = true;
    ReturnToLoop(c, Return::kWait);
    if (!Watch(c->loop->pollFd, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd,
               events | EPOLLRDHUP | EPOLLONESHOT, TokenOf(*c))) {
        // No event can come: the loop closes it at its deadline.
        c->armed = false;
        c->registered = registered;
        c->armFailed.store(true, std::memory_order_relaxed);
    }
    c->handingBack.store(false, std::memory_order_release);
}

// Whether the answer the handler wrote is framed so that another can follow it.
bool AnswerFramed(const Connection *c)
{
    if (!c->x.answerKeep || c->x.heads != 1 || c->failed || c->x.cut) {
        return false;
    }
    uint64_t body = c->x.written - c->x.bodyStart;
    return c->x.answerNoBody || body == c->x.answerLength;
}

// After the handler: the answer is flushed, and the connection goes on or ends.
void AfterHandler(HttpServer *server, Connection *c)
{
    if (StreamFlush(c->stream) != 0) {
        c->failed = true;
    }
    bool keep = AnswerFramed(c) && !StreamError(c->stream) &&
                !server->draining.load(std::memory_order_relaxed);
    // What the handler left of the body: bytes in the stream and the inbox go now, the rest
    // waits in the socket to be dropped by the loop.
    StreamRestartInput(c->stream);
    uint64_t left = c->x.bounded ? c->x.bodyLeft : 0;
    size_t fromInbox = static_cast<size_t>(std::min<uint64_t>(left, c->inbox.Size()));
    InboxDrop(c, fromInbox);
    left -= fromInbox;
    if (!c->x.bounded || left > kDiscardLimit) {
        keep = false;
    }
    // The head's parts go when the loop reads the next head (or at the close).
    c->request.ReleaseAnswer();
    c->served++;
    c->onWorker = false;
    c->closing = !keep;
    c->discardLeft = keep ? left : 0;
    c->x = {};
    if (c->closing) {
        c->x.bodyLeft = left;  // for the linger: the client may still be sending
        if (c->tls) {
            EndTls(c);
        }
        if (c->outbox.Empty() && (c->failed || !MaySendMore(c))) {
            CloseOnWorker(server, c);
            return;
        }
        HandBack(server, c, State::kSending, EPOLLOUT);
        return;
    }
    if (!c->outbox.Empty()) {
        HandBack(server, c, State::kSending, EPOLLOUT);
    } else if (c->discardLeft > 0) {
        HandBack(server, c, State::kDiscard, EPOLLIN);
    } else if (InputWaiting(c)) {
        HandBack(server, c, State::kIdle, 0);
    } else {
        HandBack(server, c, State::kIdle, EPOLLIN);
    }
}

void Serve(HttpServer *server, Connection *c)
{
    if (server->drainOver.load(std::memory_order_acquire)) {
        CloseOnWorker(server, c);
        return;
    }
    c->onWorker = true;
    c->lastProgress = NowMillis();
    server->config.handler(c->request.Context(), server->config.handlerArgs);
    AfterHandler(server, c);
}

void *WorkerMain(void *argument)
{
    auto *worker = static_cast<Worker *>(argument);
    HttpServer *server = worker->server;
    uint32_t slot;
    while (server->work.Take(&slot)) {
        // The queue handed the connection over: no one else looks at it now.
        server->slots[slot].state = State::kHandler;
        Serve(server, &server->slots[slot]);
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
    for (int fd : {server->fd, server->drainFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (Loop &loop : server->loops) {
        for (int fd : {loop.pollFd, loop.wakeFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ArrayFree(server->workers);
    if (server->slots) {
        for (uint32_t slot = 0; slot < server->config.maxConnections; slot++) {
            server->slots[slot].~Connection();
        }
        FX_FREE(server->slots);
    }
    if (server->lifecycleReady) {
        pthread_mutex_destroy(&server->lifecycle);
    }
    FX_FREE(const_cast<char *>(server->config.tlsCert));
    FX_FREE(const_cast<char *>(server->config.tlsKey));
    FX_FREE(const_cast<char *>(server->config.address));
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

// The loop's poll set with its wake-up descriptor in it, made once; false with errno set.
bool OpenLoop(Loop *loop)
{
    if (loop->pollFd >= 0) {
        return true;
    }
    if (loop->wakeFd < 0) {
        loop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (loop->wakeFd < 0) {
        return false;
    }
    loop->pollFd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->pollFd >= 0 && !Watch(loop->pollFd, EPOLL_CTL_ADD, loop->wakeFd, EPOLLIN, kWakeToken)) {
        int error = errno;
        close(loop->pollFd);
        loop->pollFd = -1;
        errno = error;
    }
    return loop->pollFd >= 0;
}

// Deals the slots to count loops, every one free, and makes the loops' descriptors; false
// with errno set when one cannot be made.
bool DealSlots(HttpServer *server, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!OpenLoop(&server->loops[i])) {
            return false;
        }
    }
    server->loopCount = count;
    for (uint32_t i = 0; i < count; i++) {
        Loop &loop = server->loops[i];
        loop.freeSlot = kNoSlot;
        loop.slotsUsed = 0;
        loop.slotCount = 0;
        loop.returned.store(kNoSlot, std::memory_order_relaxed);
        loop.wantsSlot.store(false, std::memory_order_relaxed);
        loop.wantRoom.store(false, std::memory_order_relaxed);
        loop.kicked.store(false, std::memory_order_relaxed);
        for (Chain &chain : loop.chains) {
            chain = {};
        }
        Drain(loop.wakeFd);
    }
    // Backwards, so that each loop's free list starts with its lowest slot.
    for (uint32_t slot = server->config.maxConnections; slot-- > 0;) {
        Connection &c = server->slots[slot];
        Loop &loop = server->loops[slot % count];
        c.loop = &loop;
        c.next = loop.freeSlot;
        loop.freeSlot = slot;
        loop.slotCount++;
    }
    return true;
}

// Everything but the socket; false with errno set.
bool MakeParts(HttpServer *server, const HttpServerConfig *config)
{
    server->config = *config;
    if (!Duplicate(config->tlsCert, &server->config.tlsCert) ||
        !Duplicate(config->tlsKey, &server->config.tlsKey) ||
        !Duplicate(config->address, &server->config.address)) {
        return false;
    }
    for (size_t i = 0; i < kSettingCount; i++) {
        server->settings[i].store(kSettingDefaults[i], std::memory_order_relaxed);
    }
    server->workers = ArrayCreate();
    // Every slot is made now, so that the listener never needs memory to take a connection.
    void *slots = FX_ALLOC(sizeof(Connection) * config->maxConnections);
    if (!server->workers || !slots || !server->work.Make(config->maxConnections)) {
        FX_FREE(slots);
        errno = ENOMEM;
        return false;
    }
    server->slots = static_cast<Connection *>(slots);
    for (uint32_t slot = 0; slot < config->maxConnections; slot++) {
        Connection *c = new (&server->slots[slot]) Connection();
        c->server = server;
        c->slot = slot;
    }
    for (uint32_t i = 0; i < kMaxLoops; i++) {
        server->loops[i].server = server;
    }
    int error = pthread_mutex_init(&server->lifecycle, nullptr);
    server->lifecycleReady = error == 0;
    if (error) {
        errno = error;
        return false;
    }
    server->drainFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The first loop's descriptors are made now, so that a server that cannot have them is
    // never made; the other loops' at the first start that runs them.
    return server->drainFd >= 0 && OpenLoop(&server->loops[0]);
}

// The address to bind, from the configuration's literal; false with EINVAL for no literal.
bool AddressOf(const char *text, uint16_t port, Peer *address, socklen_t *size)
{
    *address = {};
    if (!text || inet_pton(AF_INET, text, &address->v4.sin_addr) == 1) {
        address->v4.sin_family = AF_INET;
        address->v4.sin_port = htons(port);
        *size = sizeof(address->v4);
        return true;
    }
    if (inet_pton(AF_INET6, text, &address->v6.sin6_addr) == 1) {
        address->v6.sin6_family = AF_INET6;
        address->v6.sin6_port = htons(port);
        *size = sizeof(address->v6);
        return true;
    }
    errno = EINVAL;
    return false;
}

// The listening socket, bound and listening; false with errno set.
bool Listen(HttpServer *server)
{
    Peer address;
    socklen_t size = 0;
    if (!AddressOf(server->config.address, server->config.port, &address, &size)) {
        return false;
    }
    server->fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->fd < 0) {
        return false;
    }
    int on = 1;
    if (setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ((server->config.flags & HTTP_FLAG_REUSE_PORT) &&
         setsockopt(server->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) ||
        // Accepted sockets inherit it: no answer, handshake flight or close notify waits for
        // the acknowledgement of what went before it.
        setsockopt(server->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        return false;
    }
    int backlog = static_cast<int>(std::min<uint32_t>(server->config.maxConnections, INT_MAX));
    if (bind(server->fd, &address.any, size) != 0 || listen(server->fd, backlog) != 0 ||
        getsockname(server->fd, &address.any, &size) != 0) {
        return false;
    }
    // The one the system picked for 0.
    server->config.port = ntohs(address.any.sa_family == AF_INET ? address.v4.sin_port
                                                                 : address.v6.sin6_port);
    return true;  // each loop watches it while it runs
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

// Writes a part of a response head. A part the stream cannot take (its buffer could not be
// allocated) fails the connection, so that no answer leaves without its status line.
void Write(HttpServerContext *context, std::string_view text)
{
    auto written = fendralix::internal::StreamWrite(context->stream, text.data(), text.size());
    if (written < static_cast<decltype(written)>(text.size()) && context->connection) {
        context->connection->failed = true;
    }
}

// The response header map, made at the first header.
HashMap *ResponseHeaders(HttpServerContext *context)
{
    if (!context->responseHeaders) {
        context->responseHeaders = HashMapCreate();
    }
    return context->responseHeaders;
}

// Decides, as the head is written, whether the connection can carry another request after
// this answer, and which Connection header the server adds; null for none.
const char *DecideKeepAlive(HttpServerContext *context)
{
    Connection *c = context->connection;
    if (!c || !KeepAliveServer(c->server)) {
        return nullptr;
    }
    HttpStatus status = context->status;
    c->x.answerNoBody = c->x.head || (status >= 100 && status < 200) || status == 204 || status == 304;
    AnswerFields fields = FindAnswerFields(context->responseHeaders);
    bool framed = c->x.answerNoBody || ParseCount(fields.length, &c->x.answerLength);
    bool ownConnection = fields.connection != nullptr;
    // A body the client still sends, and nobody reads, must be small enough to drop; one it
    // waits to be asked for may never come.
    uint64_t unread = c->x.bounded ? c->x.bodyLeft : 0;
    bool bodyDroppable = c->x.bounded && unread <= kDiscardLimit + c->inbox.Size() &&
                         !(c->x.expectContinue && !c->x.continueSent && unread > c->inbox.Size());
    c->x.answerKeep = c->x.keepAlive && framed && bodyDroppable && c->x.heads == 0 &&
                      !(ownConnection && fendralix::internal::HttpListHasToken(fields.connection, "close")) &&
                      !c->server->draining.load(std::memory_order_relaxed);
    if (ownConnection) {
        return nullptr;
    }
    if (!c->x.answerKeep) {
        return "Connection: close\r\n";
    }
    return c->x.http11 ? nullptr : "Connection: keep-alive\r\n";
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
    switch (outcome) {
    case Outcome::kHandled: {
        Request request;
        request.Take(&head, stream, nullptr);
        seen(request.Context(), arg);
        return 0;
    }
    case Outcome::kBadRequest:
    case Outcome::kEnd:
        return 400;
    case Outcome::kUriTooLong:
        return 414;
    case Outcome::kHeadersTooLarge:
        return 431;
    case Outcome::kNoMemory:
        return 500;
    case Outcome::kPending:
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
    server->draining.store(false, std::memory_order_relaxed);
    server->drainOver.store(false, std::memory_order_release);
    server->work.Restart();
    Drain(server->drainFd);
    uint64_t loops = Setting(server, HTTP_SERVER_EVENT_LOOPS);
    loops = std::clamp<uint64_t>(loops, 1, std::min<uint64_t>(kMaxLoops, server->config.maxConnections));
    if (!DealSlots(server, static_cast<uint32_t>(loops)) || !StartWorkers(server)) {
        int error = errno;
        StopWorkers(server);
        errno = error;
        return 0;
    }
    server->running.store(true, std::memory_order_release);
    // The other loops first: the listener, the first loop, waits for them at its end.
    int error = 0;
    for (uint32_t i = 1; i < server->loopCount && !error; i++) {
        Loop *loop = &server->loops[i];
        error = pthread_create(&loop->thread, nullptr, LoopMain, loop);
        loop->started = error == 0;
    }
    if (!error) {
        error = pthread_create(&server->listener, nullptr, ListenerMain, server);
    }
    if (error) {
        // The loops started end at once: nothing was accepted yet.
        server->stopRequested.store(true, std::memory_order_release);
        WakeAll(server);
        for (uint32_t i = 1; i < server->loopCount; i++) {
            if (server->loops[i].started) {
                pthread_join(server->loops[i].thread, nullptr);
                server->loops[i].started = false;
            }
        }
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
    // An atomic store and writes: all safe in a signal handler.
    server->stopRequested.store(true, std::memory_order_release);
    WakeAll(server);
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

int HttpServerSet(HttpServer *server, HttpServerSetting setting, uint64_t value)
{
    if (!server) {
        errno = EBADF;
        return 0;
    }
    if (!KnownSetting(setting)) {
        errno = EINVAL;
        return 0;
    }
    server->settings[setting].store(value, std::memory_order_relaxed);
    return 1;
}

uint64_t HttpServerGet(const HttpServer *server, HttpServerSetting setting)
{
    return server && KnownSetting(setting) ? Setting(server, setting) : 0;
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

const char *HttpRequestClientAddress(HttpServerContext *context)
{
    if (!context || !context->connection) {
        return nullptr;
    }
    Connection *c = context->connection;
    if (!c->peerText[0]) {
        const void *address = c->peer.any.sa_family == AF_INET6
                                  ? static_cast<const void *>(&c->peer.v6.sin6_addr)
                                  : static_cast<const void *>(&c->peer.v4.sin_addr);
        if (!inet_ntop(c->peer.any.sa_family == AF_INET6 ? AF_INET6 : AF_INET, address,
                       c->peerText, sizeof(c->peerText))) {
            snprintf(c->peerText, sizeof(c->peerText), "unknown");
        }
    }
    return c->peerText;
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
    if (!ResponseHeaders(context) ||
        !fendralix::internal::HashMapStore(context->responseHeaders, name,
                                           const_cast<char *>(value), &previous)) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<char *>(previous);
}

int HttpResponseHeaderCopy(HttpServerContext *context, const char *name, const char *value)
{
    if (!context || !name || !value) {
        errno = EINVAL;
        return 0;
    }
    char *copy = StrDuplicate(value);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    void *previous = nullptr;
    if (!ResponseHeaders(context) ||
        !fendralix::internal::HashMapStore(context->responseHeaders, name, copy, &previous)) {
        FX_FREE(copy);
        errno = ENOMEM;
        return 0;
    }
    if (previous && previous != copy && MemoryInfoGet(previous)) {
        FX_FREE(previous);
    }
    return 1;
}

void HttpSendHeaders(HttpServerContext *context)
{
    if (!context) {
        return;
    }
    Connection *c = context->connection;
    const char *own = DecideKeepAlive(context);
    const char *version = c && KeepAliveServer(c->server) && c->x.http11 ? "HTTP/1.1" : "HTTP/1.0";
    const char *phrase = HttpStatusToString(context->status);
    char status[64];
    int length = snprintf(status, sizeof(status), "%s %u %s\r\n", version, context->status,
                          phrase ? phrase : "Unknown");
    Write(context, std::string_view(status, static_cast<size_t>(length)));
    size_t cursor = 0;
    const char *name = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(context->responseHeaders, &name, &value, &cursor)) {
        std::string_view text(static_cast<const char *>(value));
        if (WritableName(name) && WritableValue(text)) {
            Write(context, name);
            Write(context, ": ");
            Write(context, text);
            Write(context, "\r\n");
        }
    }
    if (own) {
        Write(context, own);
    }
    Write(context, "\r\n");
    if (c) {
        c->x.heads++;
        c->x.bodyStart = c->x.written + StreamPendingOutput(context->stream);
    }
}

Stream *HttpServerStream(HttpServerContext *context)
{
    return context ? context->stream : nullptr;
}

void HttpRequestTimeout(HttpServerContext *context, uint64_t millis)
{
    if (context && context->connection) {
        context->connection->x.readDeadline = After(NowMillis(), millis);
    }
}

char *HttpRequestBody(HttpServerContext *context, size_t limit, size_t *length)
{
    if (!context) {
        errno = EINVAL;
        return nullptr;
    }
    const auto *declared = static_cast<const char *>(HashMapGet(context->requestHeaders, "content-length"));
    if (!declared || HashMapGet(context->requestHeaders, "transfer-encoding")) {
        errno = ENODATA;
        return nullptr;
    }
    uint64_t size = 0;
    if (!ParseCount(declared, &size)) {
        errno = EINVAL;
        return nullptr;
    }
    if (size > limit || size >= SIZE_MAX) {
        errno = EFBIG;
        return nullptr;
    }
    auto *body = static_cast<char *>(FX_ALLOC(static_cast<size_t>(size) + 1));
    if (!body) {
        errno = ENOMEM;
        return nullptr;
    }
    ssize_t got = StreamRead(context->stream, body, static_cast<size_t>(size));
    if (got < 0 || static_cast<uint64_t>(got) < size) {
        bool cut = context->connection && context->connection->x.cut;
        errno = got >= 0 && StreamEof(context->stream) ? (cut ? ETIMEDOUT : ECONNABORTED) : EIO;
        FX_FREE(body);
        return nullptr;
    }
    body[got] = '\0';
    if (length) {
        *length = static_cast<size_t>(got);
    }
    return body;
}

}  // extern "C"
