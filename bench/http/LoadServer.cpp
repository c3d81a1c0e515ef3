// The server side of the HTTP load, abuse and soak runs (bench/http/run): serves one 13-byte
// answer, "Hello, World!" with its Content-Length, on 127.0.0.1 at a port the system picks,
// with the library's HttpServer or, where they were found at configure time, civetweb or
// libmicrohttpd, each with its workers.
//
//     HttpLoadServer fendralix|civetweb|microhttpd [threads] [maxConnections] [close|keep-alive]
//                    [cert key]
//
// With keep-alive each server keeps connections between requests, as browsers and load
// balancers expect; with close (the default) every answer ends its connection. The library's
// server also answers "/big" with 8 MB, and reads a request's body (HttpRequestBody) before it
// answers. It prints "port <n>" once it listens, then reads commands on standard input:
// "stats" prints one line "stats blocks=<tracked blocks> bytes=<tracked bytes> threads=<n>
// fds=<open descriptors> rss=<resident KiB>"; the end of the input stops the server. With a
// certificate and key the library's server speaks TLS; FENDRALIX_EVENT_LOOPS in the
// environment sets its number of event loops (HTTP_SERVER_EVENT_LOOPS).
#include <Fendralix/Fendralix.h>

#ifdef FX_HAVE_CIVETWEB
#include <civetweb.h>
#endif
#ifdef FX_HAVE_MICROHTTPD
#include <microhttpd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>

namespace {

constexpr char kBody[] = "Hello, World!";
constexpr size_t kBodyLength = sizeof(kBody) - 1;
static_assert(kBodyLength == 13);

size_t CountEntries(const char *path)
{
    size_t count = 0;
    if (DIR *dir = opendir(path)) {
        while (dirent *entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

long ResidentKiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE *statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(statm);
    }
    return resident * 4;
}

void PrintStats()
{
    size_t blocks = 0;
    MemoryIterate([](MemoryInfo *, void *count) { ++*static_cast<size_t *>(count); }, &blocks);
    printf("stats blocks=%zu bytes=%zu threads=%zu fds=%zu rss=%ld\n", blocks, MemoryAllocated(),
           CountEntries("/proc/self/task"), CountEntries("/proc/self/fd") - 1, ResidentKiB());
    fflush(stdout);
}

constexpr size_t kBigSize = 8 << 20;
bool keepAlive = false;

// Answers every request, after its body if it has one; "/big" with kBigSize bytes.
void Hello(HttpServerContext *context, void *)
{
    size_t length = 0;
    if (char *body = HttpRequestBody(context, 1 << 20, &length)) {
        FX_FREE(body);
    }
    if (strcmp(HttpRequestPath(context), "/big") == 0) {
        static const std::string chunk(65536, 'x');
        HttpResponseHeader(context, "Content-Length", "8388608");
        HttpSendHeaders(context);
        Stream *stream = HttpServerStream(context);
        for (size_t sent = 0; sent < kBigSize && !StreamError(stream); sent += chunk.size()) {
            StreamWrite(stream, chunk.data(), chunk.size());
        }
        return;
    }
    HttpResponseHeader(context, "Content-Length", "13");
    HttpSendHeaders(context);
    StreamWrite(HttpServerStream(context), kBody, kBodyLength);
}

#ifdef FX_HAVE_CIVETWEB
int CivetHello(mg_connection *connection, void *)
{
    mg_printf(connection, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n%s\r\nHello, World!",
              keepAlive ? "" : "Connection: close\r\n");
    return 200;
}
#endif

#ifdef FX_HAVE_MICROHTTPD
MHD_Result MicroHello(void *, MHD_Connection *connection, const char *, const char *,
                      const char *, const char *, size_t *, void **)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        kBodyLength, const_cast<char *>(kBody), MHD_RESPMEM_PERSISTENT);
    if (!keepAlive) {
        MHD_add_response_header(response, "Connection", "close");
    }
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}
#endif

// Prints the port, answers "stats" until the input ends.
void Serve(int port)
{
    printf("port %d\n", port);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        if (strncmp(line, "stats", 5) == 0) {
            PrintStats();
        }
    }
}

}  // namespace

extern "C" int Main(Array *args, HashMap *)
{
    // Thousands of connections at once; and failed handshakes are logged to standard error,
    // never into the pipe that carries the figures.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    LogConfigOutputSet(LogConfigGlobal(), StreamStderr());
    const char *kind = static_cast<const char *>(ArrayGet(args, 1));
    const char *threadsText = static_cast<const char *>(ArrayGet(args, 2));
    const char *maxText = static_cast<const char *>(ArrayGet(args, 3));
    const char *mode = static_cast<const char *>(ArrayGet(args, 4));
    const char *cert = static_cast<const char *>(ArrayGet(args, 5));
    const char *key = static_cast<const char *>(ArrayGet(args, 6));
    keepAlive = mode && strcmp(mode, "keep-alive") == 0;
    unsigned threads = threadsText ? static_cast<unsigned>(atoi(threadsText)) : 8;
    unsigned maxConnections = maxText ? static_cast<unsigned>(atoi(maxText)) : 4096;
    if (!kind) {
        fprintf(stderr, "usage: HttpLoadServer fendralix|civetweb|microhttpd [threads] "
                        "[maxConnections] [close|keep-alive] [cert key]\n");
        return 2;
    }
    if (strcmp(kind, "fendralix") == 0) {
        HttpServerConfig config = {};
        config.threads = threads;
        config.maxConnections = maxConnections;
        config.handler = Hello;
        config.address = "127.0.0.1";
        config.flags = keepAlive ? HTTP_FLAG_KEEP_ALIVE : 0;
        if (cert && key) {
            config.flags |= HTTP_FLAG_TLS;
            config.tlsCert = cert;
            config.tlsKey = key;
        }
        HttpServer *server = HttpServerCreate(&config);
        if (const char *loops = getenv("FENDRALIX_EVENT_LOOPS")) {
            HttpServerSet(server, HTTP_SERVER_EVENT_LOOPS, strtoull(loops, nullptr, 10));
        }
        if (!server || !HttpServerStart(server)) {
            perror("HttpServerCreate");
            HttpServerFree(server);
            return 1;
        }
        Serve(HttpServerConfigGet(server)->port);
        HttpServerStop(server);
        HttpServerJoin(server);
        HttpServerFree(server);
        return 0;
    }
#ifdef FX_HAVE_CIVETWEB
    if (strcmp(kind, "civetweb") == 0) {
        std::string threadCount = std::to_string(threads);
        std::string backlog = std::to_string(maxConnections);
        const char *options[] = {"listening_ports", "127.0.0.1:0", "num_threads",
                                 threadCount.c_str(), "listen_backlog", backlog.c_str(),
                                 "enable_keep_alive", keepAlive ? "yes" : "no", nullptr};
        mg_init_library(0);
        mg_callbacks callbacks = {};
        mg_context *context = mg_start(&callbacks, nullptr, options);
        if (!context) {
            fprintf(stderr, "mg_start failed\n");
            return 1;
        }
        mg_set_request_handler(context, "/", CivetHello, nullptr);
        mg_server_port ports[1] = {};
        if (mg_get_server_ports(context, 1, ports) != 1) {
            mg_stop(context);
            return 1;
        }
        Serve(ports[0].port);
        mg_stop(context);
        mg_exit_library();
        return 0;
    }
#endif
#ifdef FX_HAVE_MICROHTTPD
    if (strcmp(kind, "microhttpd") == 0) {
        MHD_Daemon *daemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, MicroHello,
            nullptr, MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
            maxConnections, MHD_OPTION_LISTEN_BACKLOG_SIZE, maxConnections, MHD_OPTION_END);
        if (!daemon) {
            fprintf(stderr, "MHD_start_daemon failed\n");
            return 1;
        }
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        Serve(info ? info->port : 0);
        MHD_stop_daemon(daemon);
        return 0;
    }
#endif
    fprintf(stderr, "HttpLoadServer: %s is not built in\n", kind);
    return 2;
}
