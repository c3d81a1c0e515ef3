/*
 * Makes a uniquely named directory, deletes the whole tree when its owner goes, and offers small
 * whole-file helpers. A failed creation shows only as an empty path_, which the destructor checks
 * before it deletes anything.
 */
#include "support/TempDir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fendralix::test {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fendralix-XXXXXX";
    if (mkdtemp(pattern.data())) {
        path_ = pattern;
    }
}

TempDir::~TempDir()
{
    if (path_.empty()) {
        return;
    }
    // FTW_DEPTH visits a directory after its contents, because remove fails on one that is not
    // empty; FTW_PHYS keeps the walk from following symbolic links.
    nftw(
        path_.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool FileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

}  // namespace fendralix::test
