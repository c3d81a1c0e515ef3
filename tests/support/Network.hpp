// Network peers for tests, all on 127.0.0.1 at ports the system picks: a listening socket of
// the test's own, a connected client socket, `openssl s_server` and Python's http.server
// running beside the test, and a count of the process's open descriptors.
#pragma once

#include "support/Process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fendralix::test {

// A TCP listener on 127.0.0.1 at a port the system picked, or at the port asked for, with
// room for backlog connections not yet accepted (with 0, one fills it and the system leaves
// the next ones' connects unanswered).
class Listener {
public:
    explicit Listener(int port = 0, int backlog = 64);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // The port, or 0 when the socket could not be bound.
    int Port() const { return port_; }
    // The next connection, or -1 when none comes within a generous bound.
    int Accept() const;
    // Whether a connection is waiting to be accepted, without waiting for one.
    bool Pending() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A client socket connected to 127.0.0.1:port, or -1.
int ConnectTo(int port);

// Reads a ClientHello from fd and answers it with the first record alone of what a TLS server
// presenting cert and key sends back, the ServerHello, so that the client's handshake has
// begun and then waits for the rest, which never comes. False when no ClientHello came within
// a generous bound or the answer could not be made or sent.
bool AnswerWithServerHelloOnly(int fd, const std::string &cert, const std::string &key);

// The path of program in a directory of PATH, or "" when it is in none.
std::string FindProgram(const std::string &program);

// The number of descriptors open in this process.
size_t OpenDescriptors();

// `openssl s_server` on 127.0.0.1 at a port it picked, presenting cert and key; extra
// arguments follow those.
class OpensslServer {
public:
    OpensslServer(const std::string &cert, const std::string &key,
                  const std::vector<std::string> &extra);

    // The port, or 0 when the server did not start.
    int Port() const { return port_; }
    RunningProgram &Program() { return *program_; }

private:
    std::unique_ptr<RunningProgram> program_;
    int port_ = 0;
};

// Python's http.server serving the files of directory on 127.0.0.1 at a port it picked,
// each connection on a thread of its own.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string &directory);

    // The port, or 0 when the server did not start.
    int Port() const { return port_; }
    RunningProgram &Program() { return *program_; }

private:
    std::unique_ptr<RunningProgram> program_;
    int port_ = 0;
};

}  // namespace fendralix::test
