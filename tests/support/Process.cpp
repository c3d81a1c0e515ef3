/*
 * Runs a child process on three pipes and gathers its output, exit code or terminating signal into
 * a ChildResult. There are two paths. The one-shot functions fork, then a single poll loop feeds
 * the input and drains both outputs before the child is reaped. RunningProgram keeps the parent's
 * pipe ends and the pid as members, so a test can alternate writing and waiting; its waits and
 * Finish both go through the member Collect, which appends to result_. A pid_ above 0 means a
 * child that has yet to be reaped.
 */
#include "support/Process.hpp"

#include "support/TempDir.hpp"

#include <cerrno>
#include <chrono>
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

    // Close-on-exec, so that a child another thread starts meanwhile does not hold them open
    // (which would keep this child's output from ending until that one ends).
    bool Open()
    {
        return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
    }

    // In the child: the pipes become descriptors 0, 1 and 2, which the program run keeps.
    void Attach()
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Once duplicated, the originals must go: a child still holding in[1] would keep its own
        // standard input from ever reaching end of file. Numbers up to 2 are spared because they
        // are now the standard descriptors.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd > 2) {
                close(fd);
            }
        }
        // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal, so
        // the flag is cleared here for that case too.
        for (int fd = 0; fd <= 2; fd++) {
            fcntl(fd, F_SETFD, 0);
        }
    }
};

// In the parent: feeds the input and drains both outputs until the child closes them.
ChildResult Collect(pid_t pid, Pipes &pipes, const std::string &input)
{
    // The parent drops the child's ends; while it held out[1] or err[1], the reads below would
    // never see end of file.
    close(pipes.in[0]);
    close(pipes.out[1]);
    close(pipes.err[1]);
    // Non-blocking, because a large input could fill the pipe while the child is itself stuck
    // writing output that nobody drains.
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
        // poll skips negative descriptors and leaves their revents 0, so setting a closed one to
        // -1 retires it from the loop.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; i++) {
            // Tests for any event, not just POLLIN: a hang-up without data must also lead to the
            // read that returns 0 and closes the descriptor.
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
            // Closing after the last byte gives the child its end of file. EAGAIN and EINTR mean
            // try again later; another error, such as EPIPE from a child that stopped reading,
            // abandons the rest of the input.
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

// The argument and environment vectors of a run for execve, pointing into the run.
struct ExecVectors {
    explicit ExecVectors(const ProgramRun &run)
    {
        for (const std::string &arg : run.argv) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        for (const std::string &entry : run.env) {
            env.push_back(const_cast<char *>(entry.c_str()));
        }
        env.push_back(nullptr);
    }

    std::vector<char *> argv;
    std::vector<char *> env;
};

// In the child: enters the run's directory and replaces the process with its program.
// Returns only on failure, the status to exit with: 126 for the directory, 127 for exec.
int Exec(const ProgramRun &run, ExecVectors &vectors)
{
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) {
        return 126;
    }
    execve(vectors.argv[0], vectors.argv.data(), vectors.env.data());
    return 127;
}

}  // namespace

// A result with exitCode -1 and signal 0 means the child was never started. The exit status keeps
// only the low 8 bits of what body returns: 256 is reported as 0.
ChildResult RunInChild(const std::function<int()> &body, const std::string &input)
{
    Pipes pipes;
    if (!pipes.Open()) {
        return {};
    }
    // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE instead of
    // ending the test process. The setting stays in force afterwards.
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
    ExecVectors vectors(run);
    // Capturing by reference works because the fork happens inside this call, and the child sees
    // its own copy of run and vectors.
    return RunInChild([&] { return Exec(run, vectors); }, run.input);
}

RunningProgram::RunningProgram(const ProgramRun &run)
{
    if (run.argv.empty()) {
        return;
    }
    Pipes pipes;
    if (!pipes.Open()) {
        return;
    }
    ExecVectors vectors(run);
    signal(SIGPIPE, SIG_IGN);  // a peer that ends early must not end the test
    pid_t pid = fork();
    if (pid == 0) {
        pipes.Attach();
        _exit(Exec(run, vectors));
    }
    close(pipes.in[0]);
    close(pipes.out[1]);
    close(pipes.err[1]);
    in_ = pipes.in[1];
    out_ = pipes.out[0];
    err_ = pipes.err[0];
    if (pid < 0) {
        CloseInput();
        close(out_);
        close(err_);
        out_ = err_ = -1;
        return;
    }
    // Set last, so Started() is true only once the fork has succeeded and the pipe ends are
    // stored.
    pid_ = pid;
}

RunningProgram::~RunningProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Finish();
    }
}

// Does one poll and at most one read per output. True means only that waiting may go on: it is
// also returned after a timeout, an interrupted poll (revents are still 0), or the read that
// closed the last output.
bool RunningProgram::Collect(int timeoutMillis)
{
    if (out_ < 0 && err_ < 0) {
        return false;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = poll(fds, 2, timeoutMillis);
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    for (int i = 0; i < 2; i++) {
        if (fds[i].revents == 0) {
            continue;
        }
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
            (i == 0 ? result_.out : result_.err).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
    return true;
}

bool RunningProgram::WaitForOutput(const std::string &text, int timeoutMillis, size_t from)
{
    return WaitFor(result_.out, text, timeoutMillis, from);
}

bool RunningProgram::WaitForError(const std::string &text, int timeoutMillis, size_t from)
{
    return WaitFor(result_.err, text, timeoutMillis, from);
}

// collected refers to a string in result_ that grows as Collect runs. The text is looked for
// before the clock, so output already gathered succeeds even with a timeout of 0. Both outputs are
// drained whichever is searched, so the program cannot stall on the other one.
bool RunningProgram::WaitFor(const std::string &collected, const std::string &text,
                             int timeoutMillis, size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (collected.size() < from || collected.find(text, from) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Collect(static_cast<int>(left.count()))) {
            return false;
        }
    }
    return true;
}

bool RunningProgram::Write(const std::string &bytes)
{
    size_t written = 0;
    // An interrupted write adds nothing and is retried. With the input closed, only an empty bytes
    // gives true.
    while (in_ >= 0 && written < bytes.size()) {
        ssize_t n = write(in_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        written += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return written == bytes.size();
}

void RunningProgram::CloseInput()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// The pid_ check matters: kill with -1 would signal every process the test is allowed to reach.
bool RunningProgram::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

ChildResult RunningProgram::Finish(int timeoutMillis)
{
    // Comes first, so that a program reading until end of file can finish by itself.
    CloseInput();
    // Never started or already finished: repeated calls return the same result.
    if (pid_ <= 0) {
        return result_;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (killed) {
                break;  // something the program started still holds its output
            }
            // The first expiry kills the program and allows 5 more seconds to drain what is left
            // in the pipes. With a timeout of 100, the kill comes after about 100 ms and the loop
            // gives up by about 5100 ms.
            kill(pid_, SIGKILL);
            killed = true;
            deadline = Clock::now() + std::chrono::seconds(5);
            continue;
        }
        if (!Collect(static_cast<int>(left.count()))) {
            break;
        }
    }
    for (int fd : {out_, err_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    out_ = err_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused by the system, so it is forgotten to keep Signal and the
    // destructor from hitting another process.
    pid_ = -1;
    if (WIFEXITED(status)) {
        result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

testing::AssertionResult NoLeakReport(const std::string &directory, const std::string &program)
{
    std::string report = directory + "/" + program + "-leaked.txt";
    if (!FileExists(report)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << report << " was written:\n" << ReadFile(report);
}

}  // namespace fendralix::test
