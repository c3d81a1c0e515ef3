// A fresh directory under the system's temporary directory, removed with all its contents.
#pragma once

#include <string>

namespace fendralix::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }
    std::string Join(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Writes a whole file, replacing it.
bool WriteFile(const std::string &path, const std::string &content);
bool FileExists(const std::string &path);

}  // namespace fendralix::test
