// An independent reading of the URI patterns for differential checks: the same four patterns
// run through the C library's sscanf, each into a zeroed record, with a port that carries a
// sign or exceeds 65535 failing its pattern.
#pragma once

#include <Fendralix/Uri.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace fendralix::test {

// Whether the port text that the patterns with a port would convert at text is a plain
// unsigned 16-bit number. Patterns without a port reach no port text, so they pass.
inline bool ReferencePortAcceptable(const char *text)
{
    char proto[8];
    char host[128];
    int offset = -1;
    // The %n runs only once the ':' before the port has matched.
    if (sscanf(text, "%7[^:]://%127[^:]:%n", proto, host, &offset) < 2 || offset < 0) {
        return true;
    }
    const char *port = text + offset;
    while (isspace(static_cast<unsigned char>(*port))) {
        port++;
    }
    if (*port == '+' || *port == '-') {
        return false;
    }
    errno = 0;
    unsigned long value = strtoul(port, nullptr, 10);
    return errno != ERANGE && value <= 65535;
}

// The record the patterns give for text, or nothing when none fits.
inline std::optional<Uri> ReferenceUriParse(const char *text)
{
    bool portAcceptable = ReferencePortAcceptable(text);
    for (int pattern = 1; pattern <= 4; pattern++) {
        Uri uri;
        memset(&uri, 0, sizeof(uri));
        bool fits = false;
        switch (pattern) {
        case 1:
            fits = portAcceptable && sscanf(text, "%7[^:]://%127[^:]:%hu%255[^\n]", uri.proto,
                                            uri.host, &uri.port, uri.path) >= 4;
            break;
        case 2:
            fits = sscanf(text, "%7[^:]://%127[^/]%255[^\n]", uri.proto, uri.host, uri.path) >= 3;
            break;
        case 3:
            fits = portAcceptable &&
                   sscanf(text, "%7[^:]://%127[^:]:%hu[^\n]", uri.proto, uri.host, &uri.port) >= 3;
            break;
        default:
            fits = sscanf(text, "%7[^:]://%127[^\n]", uri.proto, uri.host) >= 2;
            break;
        }
        if (fits) {
            if (uri.path[0] == '\0') {
                strcpy(uri.path, "/");
            }
            return uri;
        }
    }
    return std::nullopt;
}

// Field by field, texts up to their terminators.
inline bool SameUri(const Uri &a, const Uri &b)
{
    return strcmp(a.proto, b.proto) == 0 && strcmp(a.host, b.host) == 0 &&
           strcmp(a.path, b.path) == 0 && a.port == b.port;
}

}  // namespace fendralix::test
