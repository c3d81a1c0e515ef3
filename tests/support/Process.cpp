#include "support/Process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fendralix::test {
namespace {

struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    bool Open() { return pipe(in) == 0 && pipe(out) == 0 && pipe(err) == 0; }

    // In the child: the pipes become descriptors 0, 1 and 2.
    void Attach()
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
    }
};

// In the parent: feeds the input and drains both outputs until the child closes them.
ChildResult Collect(pid_t pid, Pipes &pipes, const std::string &input)
{
    close(pipes.in[0]);
    close(pipes.out[1]);
    close(pipes.err[1]);
    fcntl(pipes.in[1], F_SETFL, O_NONBLOCK);
    ChildResult result;
    size_t fed = 0;
    int inFd = pipes.in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = pipes.out[0];
    int errFd = pipes.err[0];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; i++) {
            if (fds[i].revents) {
                ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    (i == 0 ? outFd : errFd) = -1;
                }
            }
        }
        if (inFd >= 0 && fds[2].revents) {
            ssize_t n = write(inFd, input.data() + fed, input.size() - fed);
            if (n > 0) {
                fed += static_cast<size_t>(n);
            }
            if (fed == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) {
        close(inFd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace

ChildResult RunInChild(const std::function<int()> &body, const std::string &input)
{
    Pipes pipes;
    if (!pipes.Open()) {
        return {};
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        pipes.Attach();
        _exit(body());
    }
    return Collect(pid, pipes, input);
}

ChildResult RunProgram(const ProgramRun &run)
{
    if (run.argv.empty()) {
        return {};
    }
    std::vector<char *> argv;
    for (const std::string &arg : run.argv) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (const std::string &entry : run.env) {
        env.push_back(const_cast<char *>(entry.c_str()));
    }
    env.push_back(nullptr);
    return RunInChild(
        [&] {
            if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) {
                return 126;
            }
            execve(argv[0], argv.data(), env.data());
            return 127;
        },
        run.input);
}

}  // namespace fendralix::test
