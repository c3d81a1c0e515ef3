// Splitting an absolute URI by four patterns tried in turn. Each pattern is a short chain of
// scanner steps over the text; a step that fails ends its pattern, and the next pattern
// starts again from the beginning of the text on a zeroed record.
#include <Fendralix/Memory.h>
#include <Fendralix/Uri.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class Scanner {
public:
    explicit Scanner(const char *text) : at_(text) {}

    // Copies 1 to N - 1 bytes up to stop (or the end of the text) into field and terminates
    // it; fails on an empty run. Bytes beyond the width stay for the next step.
    template <size_t N>
    bool Text(char (&field)[N], char stop)
    {
        size_t length = 0;
        while (length < N - 1 && at_[length] != '\0' && at_[length] != stop) {
            field[length] = at_[length];
            length++;
        }
        field[length] = '\0';
        at_ += length;
        return length > 0;
    }

    // Consumes exactly the bytes of literal.
    bool Literal(const char *literal)
    {
        size_t length = strlen(literal);
        if (strncmp(at_, literal, length) != 0) {
            return false;
        }
        at_ += length;
        return true;
    }

    // A decimal port after optional white space. A sign or a value above 65535 fails rather
    // than wrapping into another port.
    bool Port(uint16_t *port)
    {
        while (IsSpace(*at_)) {
            at_++;
        }
        if (!IsDigit(*at_)) {
            return false;
        }
        uint32_t value = 0;
        for (; IsDigit(*at_); at_++) {
            value = value * 10 + static_cast<uint32_t>(*at_ - '0');
            if (value > UINT16_MAX) {
                return false;
            }
        }
        *port = static_cast<uint16_t>(value);
        return true;
    }

private:
    // White space and digits as the C locale has them, whatever locale the process chose.
    static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    const char *at_;
};

using Pattern = bool (*)(Scanner &scan, Uri &uri);

// In order: host and port with a path, host with a path, host and port, host alone.
constexpr Pattern kPatterns[] = {
    [](Scanner &scan, Uri &uri) {
        return scan.Text(uri.proto, ':') && scan.Literal("://") && scan.Text(uri.host, ':') &&
               scan.Literal(":") && scan.Port(&uri.port) && scan.Text(uri.path, '\n');
    },
    [](Scanner &scan, Uri &uri) {
        return scan.Text(uri.proto, ':') && scan.Literal("://") && scan.Text(uri.host, '/') &&
               scan.Text(uri.path, '\n');
    },
    [](Scanner &scan, Uri &uri) {
        return scan.Text(uri.proto, ':') && scan.Literal("://") && scan.Text(uri.host, ':') &&
               scan.Literal(":") && scan.Port(&uri.port);
    },
    [](Scanner &scan, Uri &uri) {
        return scan.Text(uri.proto, ':') && scan.Literal("://") && scan.Text(uri.host, '\n');
    },
};

}  // namespace

extern "C" {

Uri *UriParse(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    auto *uri = static_cast<Uri *>(FX_ALLOC(sizeof(Uri)));
    if (!uri) {
        return nullptr;
    }
    for (Pattern pattern : kPatterns) {
        *uri = Uri{};
        Scanner scan(text);
        if (pattern(scan, *uri)) {
            if (uri->path[0] == '\0') {
                uri->path[0] = '/';
            }
            return uri;
        }
    }
    FX_FREE(uri);
    errno = EINVAL;
    return nullptr;
}

void UriFree(Uri *uri) { FX_FREE(uri); }

}  // extern "C"
