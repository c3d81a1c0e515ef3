// Independent readings of the HTTP codecs for differential checks, written plainly over
// std::string: percent-decoding through the C library's sscanf "%2X" itself, query strings
// split with find, and header blocks cut into lines with the limits applied by counting.
#pragma once

#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/Memory.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace fendralix::test {

using HttpEntries = std::map<std::string, std::string>;

// The entries of a parameter or header map, which stays as it is; nullopt for null.
inline std::optional<HttpEntries> Entries(const HashMap *map)
{
    if (!map) {
        return std::nullopt;
    }
    HttpEntries entries;
    size_t cursor = 0;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterateReentrant(map, &key, &value, &cursor)) {
        entries[key] = static_cast<const char *>(value);
    }
    return entries;
}

// The entries of a parameter or header map, which is released with its values; nullopt for
// null.
inline std::optional<HttpEntries> ReleasedEntries(HashMap *map)
{
    if (!map) {
        return std::nullopt;
    }
    HttpEntries entries;
    const char *key = nullptr;
    void *value = nullptr;
    while (HashMapIterate(map, &key, &value)) {
        entries[key] = static_cast<const char *>(value);
        FX_FREE(value);
    }
    HashMapFree(map);
    return entries;
}

// At a '%' the conversion reads the number; 0 drops only the '%', anything else gives its low
// byte and takes the '%' and the two characters after it, as far as the text goes. The text
// ends at its first zero byte, as a C string does.
inline std::optional<std::string> ReferenceUrlDecode(const std::string &bytes)
{
    std::string text = bytes.substr(0, bytes.find('\0'));
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        unsigned value = 0;
        if (sscanf(text.c_str() + i + 1, "%2X", &value) != 1) {
            return std::nullopt;
        }
        if (value == 0) {
            i++;
            continue;
        }
        out += static_cast<char>(value & 0xff);
        i = std::min(i + 3, text.size());
    }
    return out;
}

inline std::optional<HttpEntries> ReferenceParamDecode(const std::string &bytes)
{
    std::string query = bytes.substr(0, bytes.find('\0'));
    HttpEntries entries;
    size_t pair = 0;
    while (pair < query.size()) {
        size_t equals = query.find('=', pair);
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        size_t ampersand = query.find('&', equals + 1);
        size_t valueEnd = ampersand == std::string::npos ? query.size() : ampersand;
        std::optional<std::string> name = ReferenceUrlDecode(query.substr(pair, equals - pair));
        std::optional<std::string> value =
            ReferenceUrlDecode(query.substr(equals + 1, valueEnd - equals - 1));
        if (!name || !value) {
            return std::nullopt;
        }
        entries[*name] = *value;
        pair = valueEnd + 1;
    }
    return entries;
}

struct ReferenceHeaderBlock {
    std::optional<HttpEntries> entries;  // nullopt when a limit is passed
    size_t consumed = 0;                 // the bytes read from the input
};

inline ReferenceHeaderBlock ReferenceParseHeaders(const std::string &input)
{
    const std::string space = " \t\n\v\f\r";
    ReferenceHeaderBlock block;
    HttpEntries entries;
    size_t position = 0;
    while (position < input.size()) {
        size_t newline = input.find('\n', position);
        size_t lineEnd = newline == std::string::npos ? input.size() : newline + 1;
        size_t limit = std::min<size_t>(HTTP_HEADER_LINE_MAX, HTTP_HEADER_BLOCK_MAX - position);
        if (lineEnd - position > limit) {
            block.consumed = position + limit;
            return block;
        }
        std::string line = input.substr(position, lineEnd - position);
        position = lineEnd;
        if (line == "\r\n" || line == "\n") {
            break;
        }
        std::string text = line.substr(0, line.find('\0'));
        size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        for (char &c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        std::string value;
        if (colon != std::string::npos) {
            value = text.substr(colon + 1);
            value.erase(0, std::min(value.find_first_not_of(space), value.size()));
            value.erase(value.find_last_not_of(space) + 1);
        }
        entries[name] = value;
    }
    block.entries = entries;
    block.consumed = position;
    return block;
}

}  // namespace fendralix::test
