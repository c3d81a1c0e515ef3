// The header tokenizer over the library's own public headers (declarations spelled with
// "extern"), concatenated to about 8 MiB, beside the least a hand-written reader does: stdio
// getc over the same bytes from memory, splitting them into words at white space. Each run
// opens the text, reads it to its end, releases every parameter and closes it.
#include <Fendralix/Array.h>
#include <Fendralix/HeaderParser.h>
#include <Fendralix/Stream.h>

#include "support/Compare.hpp"
#include "support/ExternHeaders.hpp"
#include "support/MemoryStream.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kTarget = size_t{8} << 20;

const std::string &Input()
{
    static const std::string text = [] {
        std::string one;
        for (const fendralix::test::Header &header : fendralix::test::PublicHeadersAsExtern()) {
            one += header.text;
        }
        std::string all;
        while (!one.empty() && all.size() < kTarget) {
            all += one;
        }
        return all;
    }();
    return text;
}

// Items and declarations, so that neither side's work can be left out.
size_t ParseAll(const std::string &text, size_t *declarations)
{
    Stream *stream = fendralix::test::MemoryReader(text);
    HeaderExpr expr;
    memset(&expr, 0, sizeof expr);
    size_t items = 0;
    for (;;) {
        HeaderParse(stream, &expr);
        if (expr.type == HP_EOF || expr.type == HP_SYNTAX_ERROR || expr.type == HP_PARSE_ERROR) {
            break;
        }
        items++;
        *declarations += expr.type == HP_DECLARATION;
    }
    StreamClose(stream);
    return expr.type == HP_EOF ? items : 0;
}

size_t SplitWords(const std::string &text)
{
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    size_t words = 0;
    bool inWord = false;
    for (int c; (c = getc(in)) != EOF;) {
        bool space = isspace(c);
        words += !space && !inWord;
        inWord = !space;
    }
    fclose(in);
    return words;
}

void HeaderParseVsStdioWords(benchmark::State &state)
{
    const std::string &text = Input();
    size_t items = 0;
    size_t declarations = 0;
    size_t words = 0;
    fendralix::bench::Side ours{nullptr, [&] {
                                    declarations = 0;
                                    items = ParseAll(text, &declarations);
                                }};
    fendralix::bench::Side peer{nullptr, [&] { words = SplitWords(text); }};
    fendralix::bench::CompareWithPeer(state, ours, peer, 1);
    if (items == 0 || words == 0) {
        state.SkipWithError("the headers did not parse to their end");
        return;
    }
    double seconds = state.counters["ours"];
    state.counters["MB/s"] = static_cast<double>(text.size()) / 1e6 / seconds;
    state.counters["items"] = static_cast<double>(items);
    state.counters["declarations"] = static_cast<double>(declarations);
    state.counters["input MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

}  // namespace

BENCHMARK(HeaderParseVsStdioWords)->UseManualTime()->Unit(benchmark::kMillisecond);
