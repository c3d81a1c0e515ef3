// Catches what goes through Log: for the lifetime of the object the global configuration is
// one that writes undated lines to memory, and the previous one is put back afterwards.
#pragma once

#include <Fendralix/Log.h>
#include <Fendralix/Stream.h>

#include "support/MemoryStream.hpp"

#include <string>

namespace fendralix::test {

class LogCapture {
public:
    LogCapture() : saved_(globalConfig), config_(LogConfigCreate()), output_(MemoryWriter(&lines_))
    {
        LogConfigOutputSet(config_, output_);
        LogConfigTimeStampFormatSet(config_, nullptr);
        LogConfigLevelSet(config_, LOG_DEBUG);
        globalConfig = config_;
    }

    ~LogCapture()
    {
        LogConfigFree(config_);  // also clears globalConfig
        globalConfig = saved_;
        StreamClose(output_);
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool Ready() const { return config_ && output_; }
    // Every line logged so far, prefixes included.
    const std::string &Lines() const { return lines_; }
    void Clear() { lines_.clear(); }

private:
    std::string lines_;
    LogConfig *saved_;
    LogConfig *config_;
    Stream *output_;
};

}  // namespace fendralix::test
