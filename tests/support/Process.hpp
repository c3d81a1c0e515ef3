// Running code or programs in a child process and collecting what they did.
#pragma once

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

}  // namespace fendralix::test
