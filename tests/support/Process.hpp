// Running code or programs in a child process and collecting what they did.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fendralix::test {

struct ChildResult {
    int exitCode = -1;  // -1 unless the child exited normally
    int signal = 0;     // the terminating signal, 0 unless the child was killed
    std::string out;    // everything written to descriptor 1
    std::string err;    // everything written to descriptor 2
};

// Forks; the child runs body and exits with its result (without running atexit handlers of
// the test program). Descriptors 1 and 2 are captured; input is fed to descriptor 0.
ChildResult RunInChild(const std::function<int()> &body, const std::string &input = "");

struct ProgramRun {
    std::vector<std::string> argv;  // argv[0] is the path run
    std::vector<std::string> env;   // the whole environment, "NAME=value" entries
    std::string directory;          // working directory; empty: the current one
    std::string input;              // fed to standard input
};

ChildResult RunProgram(const ProgramRun &run);

// Success when program left no leak report ("<program>-leaked.txt") in directory, where it
// ran; else a failure that shows the report.
testing::AssertionResult NoLeakReport(const std::string &directory, const std::string &program);

// A program running beside the test, such as a network peer, with pipes on its standard
// input, output and error. The test talks to it while it runs and collects what it wrote.
// Whatever still runs when the object goes is killed and reaped.
class RunningProgram {
public:
    // Starts the program; Started() tells whether it could be.
    explicit RunningProgram(const ProgramRun &run);
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    bool Started() const { return pid_ > 0; }

    // Collects output until standard output holds text (at or after offset from); false when
    // the program closes its output first or timeoutMillis pass (a generous bound, not a
    // pause).
    bool WaitForOutput(const std::string &text, int timeoutMillis = 30000, size_t from = 0);
    // The same for standard error.
    bool WaitForError(const std::string &text, int timeoutMillis = 30000, size_t from = 0);
    // Writes all of bytes to the program's standard input; false when it cannot.
    bool Write(const std::string &bytes);
    // Closes the program's standard input.
    void CloseInput();
    // Sends signal to the program; false when it is not running.
    bool Signal(int signal);
    // Closes the input, collects the rest of the output and waits for the program to end,
    // killing it when it has not after timeoutMillis. The result holds everything written.
    ChildResult Finish(int timeoutMillis = 30000);

    // What the program wrote so far.
    const std::string &Out() const { return result_.out; }
    const std::string &Err() const { return result_.err; }

private:
    // Reads what is waiting or arrives within timeoutMillis; false when both outputs are
    // closed.
    bool Collect(int timeoutMillis);
    bool WaitFor(const std::string &collected, const std::string &text, int timeoutMillis,
                 size_t from);

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    ChildResult result_;
};

}  // namespace fendralix::test
