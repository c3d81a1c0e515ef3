/*
 * Opens a raw pseudo-terminal pair and reads back at the master what was written to the slave.
 * Open has to succeed before WrittenSoFar, which uses both descriptors.
 */
#include "support/Terminal.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace fendralix::test {

PseudoTerminal::~PseudoTerminal()
{
    if (slave >= 0) {
        close(slave);
    }
    if (master >= 0) {
        close(master);
    }
}

bool PseudoTerminal::Open()
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    termios mode;
    if (tcgetattr(slave, &mode) != 0) {
        return false;
    }
    cfmakeraw(&mode);
    return tcsetattr(slave, TCSANOW, &mode) == 0;
}

std::string PseudoTerminal::WrittenSoFar()
{
    // The marker queues up behind everything written earlier, so once it arrives nothing older is
    // still on its way.
    EXPECT_EQ(write(slave, "#", 1), 1);
    std::string seen;
    while (seen.empty() || seen.back() != '#') {
        pollfd ready = {master, POLLIN, 0};
        // The ten seconds bound the wait for each chunk, not the whole loop.
        if (poll(&ready, 1, 10000) != 1) {
            ADD_FAILURE() << "the terminal stayed silent";
            return seen;
        }
        char buffer[256];
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    return seen.empty() ? seen : seen.substr(0, seen.size() - 1);
}

}  // namespace fendralix::test
