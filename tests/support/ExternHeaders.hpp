// The library's public headers as a tokenizer of plain C headers reads them: every public
// declaration spelled with "extern" in place of the export marker, no format attributes,
// and comments too long for one parser result split where a line ends.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fendralix::test {

// The parser keeps at most 4094 characters of a comment: a longer one is closed at the end of
// a line and a new one opened there, so that no line moves.
inline std::string SplitLongComments(const std::string &text)
{
    constexpr size_t kLongest = 4000;
    std::string out;
    size_t at = 0;
    for (size_t open; (open = text.find("/*", at)) != std::string::npos;) {
        size_t close = text.find("*/", open + 2);
        if (close == std::string::npos) {
            break;
        }
        out.append(text, at, open + 2 - at);
        size_t body = open + 2;
        while (close - body > kLongest) {
            size_t cut = text.rfind('\n', body + kLongest);
            if (cut == std::string::npos || cut <= body) {
                break;
            }
            out.append(text, body, cut - body);
            out += " */ /*";
            body = cut;
        }
        out.append(text, body, close + 2 - body);
        at = close + 2;
    }
    return out + text.substr(at);
}

inline std::string AsExternHeader(const std::string &text)
{
    static const std::regex marker("^FX_API (extern )?", std::regex::multiline);
    static const std::regex format(R"( *FX_PRINTF\([^)]*\))");
    return SplitLongComments(
        std::regex_replace(std::regex_replace(text, marker, "extern "), format, ""));
}

struct Header {
    std::string name;  // "Cron.h"
    std::string text;  // as AsExternHeader made it
};

// Every header of include/Fendralix, in the order of their names.
inline std::vector<Header> PublicHeadersAsExtern()
{
    std::vector<Header> headers;
    std::filesystem::path include = std::filesystem::path(FX_SOURCE_DIR) / "include/Fendralix";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(include, error)) {
        if (entry.path().extension() == ".h") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            headers.push_back({entry.path().filename().string(), AsExternHeader(text)});
        }
    }
    std::sort(headers.begin(), headers.end(),
              [](const Header &a, const Header &b) { return a.name < b.name; });
    return headers;
}

}  // namespace fendralix::test
