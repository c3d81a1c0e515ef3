// A pseudo-terminal in raw mode, for output that behaves differently on a terminal.
#pragma once

#include <string>

namespace fendralix::test {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Opens the pair; bytes written to the slave reach the master unchanged (no "\r\n" for
    // "\n"). False when no terminal can be had.
    bool Open();

    // Writes a marker straight to the slave and returns everything that reached the master
    // before it: what had been written to the terminal by now, in order.
    std::string WrittenSoFar();

    int master = -1;
    int slave = -1;  // set to -1 when something else closed it
};

}  // namespace fendralix::test
