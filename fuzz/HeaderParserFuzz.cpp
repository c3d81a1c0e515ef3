// libFuzzer target for the C header tokenizer: every input is parsed to its end or first
// error, from one read and byte by byte. Both must give the same results; every text must
// be terminated within its field, the line count must only grow and never pass the input's
// lines, every call but the last must take input, and no input may leave a tracked block
// behind. Any breach aborts, which the fuzzer reports as a crash.
#include <Fendralix/Array.h>
#include <Fendralix/HeaderParser.h>
#include <Fendralix/Stream.h>

#include "FuzzCheck.hpp"
#include "support/MemoryStream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "HeaderParserFuzz", what);
}

bool Terminated(const char *text, size_t size) { return memchr(text, '\0', size) != nullptr; }

// One result, checked, as text that tells results apart.
std::string Describe(const HeaderExpr &expr, int32_t lines)
{
    Check(expr.line >= 1 && expr.line <= lines, "line count out of range");
    std::string out = std::to_string(expr.type) + ":" + std::to_string(expr.line) + ":";
    switch (expr.type) {
    case HP_COMMENT:
    case HP_PREPROCESSOR_DIRECTIVE:
    case HP_TYPEDEF:
    case HP_WORD:
        Check(Terminated(expr.data.text, sizeof expr.data.text), "text not terminated");
        return out + expr.data.text;
    case HP_DECLARATION:
    case HP_GLOBAL: {
        const HeaderDeclaration &declaration = expr.data.declaration;
        Check(Terminated(declaration.returnType, sizeof declaration.returnType),
              "type not terminated");
        out += std::string(declaration.returnType) + ":";
        if (expr.type == HP_GLOBAL) {
            const char *name = expr.data.text + offsetof(HeaderDeclaration, name);
            Check(Terminated(name, sizeof expr.data.text - offsetof(HeaderDeclaration, name)),
                  "array name not terminated");
            return out + name;
        }
        Check(Terminated(declaration.name, sizeof declaration.name), "name not terminated");
        Check(declaration.args != nullptr, "declaration without parameters array");
        out += declaration.name;
        for (size_t i = 0; i < ArraySize(declaration.args); i++) {
            auto *parameter = static_cast<const char *>(ArrayGet(declaration.args, i));
            Check(parameter != nullptr, "null parameter");
            out += std::string(":") + parameter;
        }
        return out;
    }
    case HP_SYNTAX_ERROR:
    case HP_PARSE_ERROR:
    case HP_EOF:
        Check(expr.data.error.msg != nullptr, "error without a message");
        Check(expr.data.error.lineNo == expr.line, "error line is not the current line");
        return out + expr.data.error.msg;
    }
    Check(false, "unknown result type");
    return out;
}

std::string ParseAll(const std::string &input, size_t chunk)
{
    auto lines = static_cast<int32_t>(
        std::min<size_t>(1 + std::count(input.begin(), input.end(), '\n'), INT32_MAX));
    Stream *stream = fendralix::test::MemoryReader(input, chunk);
    Check(stream != nullptr, "cannot make the stream");
    HeaderExpr expr;
    memset(&expr, 0, sizeof expr);
    std::string results;
    int32_t line = 1;
    // Every result but the last takes at least one byte.
    for (size_t calls = 0;; calls++) {
        Check(calls <= input.size(), "a result took no input");
        HeaderParse(stream, &expr);
        Check(expr.line >= line, "the line count went back");
        line = expr.line;
        results += Describe(expr, lines) + "\n";
        if (expr.type == HP_EOF || expr.type == HP_SYNTAX_ERROR ||
            expr.type == HP_PARSE_ERROR) {
            break;
        }
    }
    StreamClose(stream);
    return results;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("HeaderParserFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("HeaderParserFuzz", [&] {
        Check(ParseAll(input, 0) == ParseAll(input, 1), "results depend on how the input arrives");
    });
    return 0;
}
