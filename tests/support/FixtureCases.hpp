// Parser cases kept as fixture folders under tests/data (one folder per case, holding input
// and expected or error), and the shapes in which a case's input reaches a stream reader
// (with Rest, for what the reader left).
#pragma once

#include <Fendralix/Stream.h>
#include <gtest/gtest.h>

#include "support/MemoryStream.hpp"
#include "support/StreamRest.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fendralix::test {

struct Fixture {
    std::string name;
    std::string dir;
};

// The case folders below tests/data/<root>, sorted by name.
inline std::vector<Fixture> FixturesIn(const std::string &root)
{
    std::vector<Fixture> fixtures;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(
             std::filesystem::path(FX_SHARED_DATA_DIR) / root, error)) {
        fixtures.push_back({entry.path().filename().string(), entry.path().string()});
    }
    std::sort(fixtures.begin(), fixtures.end(),
              [](const Fixture &a, const Fixture &b) { return a.name < b.name; });
    return fixtures;
}

// Names each parameterised test after its folder.
inline std::string FixtureName(const testing::TestParamInfo<Fixture> &info)
{
    return info.param.name;
}

inline void PrintTo(const Fixture &fixture, std::ostream *out) { *out << fixture.dir; }

// How the input reaches the reader: in one read, in reads of a few bytes, or with its first
// bytes pushed back onto the stream.
struct Shape {
    const char *name;
    size_t chunk;
    size_t pushedBack;
};
inline constexpr Shape kShapes[] = {{"whole", 0, 0},
                                    {"bytewise", 1, 0},
                                    {"in threes", 3, 0},
                                    {"pushed back", 0, 2},
                                    {"pushed back, bytewise", 1, 3}};

// A stream reading input in the given shape; close it with StreamClose.
inline Stream *OpenShaped(const std::string &input, const Shape &shape)
{
    size_t pushed = std::min(shape.pushedBack, input.size());
    Stream *stream = MemoryReader(input.substr(pushed), shape.chunk);
    for (size_t i = pushed; i-- > 0;) {
        StreamUngetc(stream, static_cast<unsigned char>(input[i]));
    }
    return stream;
}

}  // namespace fendralix::test
