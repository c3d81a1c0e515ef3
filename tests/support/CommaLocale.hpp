// A process locale whose decimal point is ",", built from the system's locale sources, to
// show that formatting ignores setlocale.
#pragma once

#include "support/TempDir.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fendralix::test {

class CommaLocale {
public:
    CommaLocale()
    {
        std::string command = "localedef -i de_DE -f ISO-8859-1 '" + dir_.Join("de_DE") +
                              "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            return;
        }
        const char *old = getenv("LOCPATH");
        if (old) {
            oldPath_ = old;
            hadPath_ = true;
        }
        setenv("LOCPATH", dir_.Path().c_str(), 1);
        char probe[16];
        active_ = setlocale(LC_ALL, "de_DE") != nullptr &&
                  snprintf(probe, sizeof(probe), "%.1f", 1.5) > 0 && std::string(probe) == "1,5";
    }

    ~CommaLocale()
    {
        setlocale(LC_ALL, "C");
        if (hadPath_) {
            setenv("LOCPATH", oldPath_.c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
    }

    CommaLocale(const CommaLocale &) = delete;
    CommaLocale &operator=(const CommaLocale &) = delete;

    // Whether the process now formats 1.5 as "1,5"; false where the locale sources are
    // missing.
    bool Active() const { return active_; }

private:
    TempDir dir_;
    std::string oldPath_;
    bool hadPath_ = false;
    bool active_ = false;
};

}  // namespace fendralix::test
