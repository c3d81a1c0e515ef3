/*
 * Gives network tests their peers on the loopback interface: sockets inside this process, and
 * openssl or Python servers run as child programs. Setup failures are not thrown but show as port
 * 0, descriptor -1, false or an empty string, so callers check before going on. Both child servers
 * ask the system for a port and go through StartAndReadPort, which learns the real number from
 * what the program prints. AnswerWithServerHelloOnly has FirstFlight build a real TLS answer in
 * memory and then sends just its first record.
 */
#include "support/Network.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace fendralix::test {

// port_ is set only once each step has succeeded, so a failure on the way leaves it 0; the
// destructor still closes a socket that was opened.
Listener::Listener(int port, int backlog)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof(address);
    // A fixed port stays taken for a while by the connections it served (TIME_WAIT).
    int on = 1;
    // With port 0 bind lets the system choose, and getsockname then overwrites address with the
    // port it chose. SO_REUSEADDR has to be set before bind to have an effect.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int Listener::Accept() const
{
    pollfd entry = {fd_, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1) {
        return -1;
    }
    // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // again; otherwise a program started later would hold the connection open. The caller closes
    // the descriptor.
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool Listener::Pending() const
{
    pollfd entry = {fd_, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

namespace {

// The bytes a TLS server makes of a ClientHello read from fd: its whole first flight; empty
// when no ClientHello came within a generous bound or OpenSSL failed.
std::string FirstFlight(int fd, SSL_CTX *context)
{
    SSL *ssl = SSL_new(context);
    // With memory BIOs OpenSSL never touches fd itself, which leaves the caller to decide how much
    // of the answer goes out.
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    // The free functions accept null, so one branch covers whichever allocation failed. Until
    // SSL_set_bio runs, the BIOs have to be freed separately.
    if (!ssl || !in || !out) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        return "";
    }
    SSL_set_bio(ssl, in, out);  // the SSL object owns both from here on
    SSL_set_accept_state(ssl);
    std::string flight;
    while (flight.empty()) {
        char buffer[4096];
        pollfd entry = {fd, POLLIN, 0};
        ssize_t n = poll(&entry, 1, 30000) == 1 ? read(fd, buffer, sizeof(buffer)) : -1;
        if (n <= 0 || BIO_write(in, buffer, static_cast<int>(n)) != n) {
            break;
        }
        // A ClientHello may arrive in pieces: the handshake then wants more input, out stays empty
        // and the loop reads again. Once the hello is complete the answer is queued in out, and
        // WANT_READ means that the server now waits for the client.
        if (SSL_do_handshake(ssl) <= 0 && SSL_get_error(ssl, -1) != SSL_ERROR_WANT_READ) {
            break;
        }
        flight.resize(BIO_ctrl_pending(out));
        if (!flight.empty() && BIO_read(out, flight.data(), static_cast<int>(flight.size())) !=
                                   static_cast<int>(flight.size())) {
            flight.clear();
            break;
        }
    }
    SSL_free(ssl);
    // Errors left in the thread's OpenSSL queue could make a later SSL_get_error on another
    // connection report the wrong cause.
    ERR_clear_error();
    return flight;
}

}  // namespace

bool AnswerWithServerHelloOnly(int fd, const std::string &cert, const std::string &key)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        ERR_clear_error();
        return false;
    }
    std::string flight = FirstFlight(fd, context);
    SSL_CTX_free(context);
    // A record is a 5-byte header, whose last two bytes give the length of what follows.
    if (flight.size() < 5) {
        return false;
    }
    // The length is big-endian, and the casts keep bytes from 0x80 up from being sign-extended.
    // Length bytes 0x00 and 0x7a give 5 + 122 = 127 bytes to send.
    size_t record = 5 + (static_cast<size_t>(static_cast<unsigned char>(flight[3])) << 8 |
                         static_cast<unsigned char>(flight[4]));
    // The record must be shorter than the flight, or nothing would be held back from the client.
    // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE that ends the process.
    return record < flight.size() &&
           send(fd, flight.data(), record, MSG_NOSIGNAL) == static_cast<ssize_t>(record);
}

std::string FindProgram(const std::string &program)
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        // For "/usr/bin:/bin" the first colon is at 8, so "/usr/bin" is tried, then at becomes 9
        // and the last piece "/bin" runs to the end of the string.
        size_t end = dirs.find(':', at);
        std::string candidate =
            dirs.substr(at, end == std::string::npos ? std::string::npos : end - at) + "/" +
            program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

size_t OpenDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        return 0;
    }
    size_t count = 0;
    while (dirent *entry = readdir(dir)) {
        // Names starting with a dot are the "." and ".." entries, not descriptors.
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

namespace {

// Starts run and reads the port the program prints after marker, once its output holds end;
// 0 when it does not.
int StartAndReadPort(std::unique_ptr<RunningProgram> &program, const ProgramRun &run,
                     const std::string &marker, const std::string &end)
{
    program = std::make_unique<RunningProgram>(run);
    if (!program->Started() || !program->WaitForOutput(end)) {
        return 0;
    }
    // Waiting for end first makes sure the digits are complete. In "PORT 43121 READY" the marker
    // "PORT " is found, atoi starts behind it and stops at the space, giving 43121.
    size_t at = program->Out().find(marker);
    return at == std::string::npos ? 0 : atoi(program->Out().c_str() + at + marker.size());
}

}  // namespace

OpensslServer::OpensslServer(const std::string &cert, const std::string &key,
                             const std::vector<std::string> &extra)
{
    ProgramRun run;
    run.argv = {FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                "-key", key};
    run.argv.insert(run.argv.end(), extra.begin(), extra.end());
    // s_server writes the whole line at once.
    port_ = StartAndReadPort(program_, run, "ACCEPT 127.0.0.1:", "ACCEPT 127.0.0.1:");
}

PythonHttpServer::PythonHttpServer(const std::string &directory)
{
    ProgramRun run;
    // With -c, sys.argv[1] is the argument after the script, here directory. The flush matters
    // because Python buffers output that does not go to a terminal, and the port line would
    // otherwise not arrive while the server runs.
    run.argv = {FindProgram("python3"), "-c",
                "import functools, http.server, sys\n"
                "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                "    def log_message(self, *args):\n"
                "        pass\n"
                "handler = functools.partial(Quiet, directory=sys.argv[1])\n"
                "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
                "print('PORT', server.server_address[1], 'READY', flush=True)\n"
                "server.serve_forever()\n",
                directory};
    // The interpreter may need its environment to find itself (a version manager's shim).
    for (char **variable = environ; *variable; variable++) {
        run.env.emplace_back(*variable);
    }
    port_ = StartAndReadPort(program_, run, "PORT ", " READY");
}

}  // namespace fendralix::test
