// libFuzzer target for request heads as the server's workers read them: every input is read
// from a stream over it, in one read and byte by byte, and compared with a plain reading of
// the same bytes: the same answer (400, 414 or 431), or the same method, path, parameters and
// headers handed to the handler. An input whose first byte is odd is also read repeated past
// 8 KiB, so that the request line can pass its limit too.
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpServer.h>
#include <Fendralix/Stream.h>

#include "FuzzCheck.hpp"
#include "internal/HttpServerTesting.hpp"
#include "support/HttpReference.hpp"
#include "support/MemoryStream.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace {

using fendralix::test::HttpEntries;

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "HttpServerHeadFuzz", what);
}

// What a worker must make of a head.
struct Head {
    int status = 0;  // 0: handed to the handler
    HttpRequestMethod method = 0;
    std::string path;
    std::optional<HttpEntries> params;
    std::optional<HttpEntries> headers;
};

// A head the server answers itself with status.
Head Answered(int status)
{
    Head head;
    head.status = status;
    return head;
}

constexpr std::array<const char *, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool IsToken(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

std::string Lower(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// Whether the server refuses the header block as framing a proxy could read otherwise: a line
// that is no field line (before any line beyond the limits, which the plain reading tells),
// Content-Lengths that differ or are no numbers, Transfer-Encoding beside Content-Length, or
// an HTTP/1.1 request without exactly one Host.
bool StrictlyRefused(const std::string &block, bool http11)
{
    size_t hosts = 0;
    std::optional<std::string> length;
    bool chunked = false;
    size_t position = 0;
    while (position < block.size()) {
        size_t newline = block.find('\n', position);
        size_t lineEnd = newline == std::string::npos ? block.size() : newline + 1;
        size_t limit = std::min<size_t>(HTTP_HEADER_LINE_MAX, HTTP_HEADER_BLOCK_MAX - position);
        if (lineEnd - position > limit) {
            return false;  // beyond the limits first: 431
        }
        std::string line = block.substr(position, lineEnd - position);
        position = lineEnd;
        if (line == "\r\n" || line == "\n") {
            break;
        }
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return true;
        }
        for (size_t i = 0; i < line.size(); i++) {
            auto byte = static_cast<unsigned char>(line[i]);
            if (i < colon ? !IsToken(line[i]) : i > colon && (byte < ' ' ? byte != '\t' : byte == 0x7f)) {
                return true;
            }
        }
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "host") {
            hosts++;
        } else if (name == "content-length") {
            std::string significant = value.substr(std::min(value.find_first_not_of('0'), value.size()));
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                significant.size() > 20 ||
                (significant.size() == 20 && significant > "18446744073709551615") ||
                (length && *length != significant)) {
                return true;
            }
            length = significant;
        } else if (name == "transfer-encoding") {
            chunked = true;
        }
    }
    return (chunked && length) || (http11 && hosts != 1);
}

// The request line is the method, one space, the target, one space, the version and CR LF,
// within the line limit; the header block follows it.
Head Reference(const std::string &input)
{
    size_t newline = input.find('\n');
    size_t length = newline == std::string::npos ? input.size() : newline + 1;
    if (length > HTTP_REQUEST_LINE_MAX) {
        return Answered(414);
    }
    std::string line = input.substr(0, length);
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0 ||
        line.find('\0') != std::string::npos) {
        return Answered(400);
    }
    size_t methodEnd = line.find(' ');
    size_t targetEnd = methodEnd == std::string::npos ? methodEnd : line.find(' ', methodEnd + 1);
    if (targetEnd == std::string::npos) {
        return Answered(400);
    }
    std::string version = line.substr(targetEnd + 1, line.size() - 2 - (targetEnd + 1));
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return Answered(400);
    }
    Head head;
    for (size_t i = 0; i < kMethods.size(); i++) {
        if (line.compare(0, methodEnd, kMethods[i]) == 0) {
            head.method = static_cast<HttpRequestMethod>(i + 1);
        }
    }
    if (!head.method) {
        return Answered(400);
    }
    std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    size_t question = target.find('?');
    head.path = target.substr(0, question);
    if (question != std::string::npos) {
        head.params = fendralix::test::ReferenceParamDecode(target.substr(question + 1));
    }
    std::string block = input.substr(length);
    if (StrictlyRefused(block, version == "HTTP/1.1")) {
        return Answered(400);
    }
    head.headers = fendralix::test::ReferenceParseHeaders(block).entries;
    if (!head.headers) {
        return Answered(431);
    }
    return head;
}

void Seen(HttpServerContext *context, void *arg)
{
    auto *head = static_cast<Head *>(arg);
    head->method = HttpRequestMethodGet(context);
    head->path = HttpRequestPath(context);
    head->params = fendralix::test::Entries(HttpRequestParams(context));
    head->headers = fendralix::test::Entries(HttpRequestHeaders(context));
}

void ReadAndCompare(const std::string &input, std::initializer_list<size_t> chunks)
{
    Head expected = Reference(input);
    for (size_t chunk : chunks) {
        Stream *stream = fendralix::test::MemoryReader(input, chunk);
        Check(stream != nullptr, "cannot open a reader");
        Head read;
        read.status = fendralix::internal::HttpServerReadHead(stream, Seen, &read);
        StreamClose(stream);
        Check(read.status == expected.status, "another answer than a plain reading");
        if (expected.status == 0) {
            Check(read.method == expected.method, "another method");
            Check(read.path == expected.path, "another path");
            Check(read.params == expected.params, "other parameters");
            Check(read.headers == expected.headers, "other headers");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("HttpServerHeadFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("HttpServerHeadFuzz", [&] {
        ReadAndCompare(input, {0, 1});
        if (size > 0 && data[0] % 2 == 1) {
            ReadAndCompare(fendralix::fuzz::RepeatedPast(input, HTTP_REQUEST_LINE_MAX), {0, 4093});
        }
    });
    return 0;
}
