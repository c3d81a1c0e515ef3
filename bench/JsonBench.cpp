// JSON decoding and compact encoding of three public documents (tests/data/json), beside
// cJSON and jansson on the same bytes and trees, in the same run.
//
// Decoding: JsonDecode from a stream over the document in memory, against cJSON_Parse and
// json_loads on the same text. What a service pays for a request body is the decode and the
// release of its tree: DecodeFree times both, Decode the decode alone (the tree released
// untimed) and Free the release alone (the tree decoded untimed). Encoding: JsonEncode of the
// decoded tree, compact, to a stream that collects the text in memory, against
// cJSON_PrintUnformatted and json_dumps(JSON_COMPACT) of their own trees. Opening and
// closing the memory streams are untimed; the encoder's time includes its last flush.
//
// Counters: "speedup" (the peer's time over ours, above 1 the library is faster), "ours_MBps"
// and "peer_MBps" (the document's size over each side's time). DecodeAllocationsAlone replays
// the tracked allocations of one decode without the decoding. Resident reports what a decoded
// tree adds to the resident memory of a fresh process, in bytes ("ours", "cjson") and as
// their ratio ("ratio", below 1 the library's tree is the smaller).
#include <Fendralix/Json.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>

#include "support/Compare.hpp"
#include "support/MemoryStream.hpp"
#include "support/Resident.hpp"

#ifdef FX_HAVE_CJSON
#include <cjson/cJSON.h>
#endif
#ifdef FX_HAVE_JANSSON
#include "support/JanssonPeer.hpp"
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using fendralix::bench::CompareWithPeer;
using fendralix::bench::Side;

constexpr const char *kDocuments[] = {"twitter.json", "citm_catalog.json", "canada.json"};

// The text of a document of tests/data/json, read once; empty when it cannot be read.
const std::string &Document(const char *name)
{
    static std::string texts[std::size(kDocuments)];
    for (size_t i = 0; i < std::size(kDocuments); i++) {
        if (strcmp(name, kDocuments[i]) == 0) {
            if (texts[i].empty()) {
                std::ifstream in(std::string(FX_SOURCE_DIR) + "/tests/data/json/" + name,
                                 std::ios::binary);
                texts[i].assign(std::istreambuf_iterator<char>(in), {});
            }
            return texts[i];
        }
    }
    static const std::string none;
    return none;
}

void Rates(benchmark::State &state, size_t bytes)
{
    double mega = static_cast<double>(bytes) / 1e6;
    double ours = state.counters["ours"];
    double peer = state.counters["peer"];
    state.counters["ours_MBps"] = ours > 0 ? mega / ours : 0;
    state.counters["peer_MBps"] = peer > 0 ? mega / peer : 0;
    state.counters.erase("ours");
    state.counters.erase("peer");
}

// What a decoding side times: the decode and the release, the decode alone or the release
// alone.
enum class Timed { kBoth, kDecode, kFree };

// Our side of decoding: a stream over the text, decoded into a tree and released.
struct OurDecode {
    explicit OurDecode(const std::string &text) : text(text) {}

    void Decode()
    {
        tree = JsonDecode(stream);
        failed = failed || !tree;
    }

    void Release()
    {
        JsonFree(tree);
        tree = nullptr;
    }

    Side AsSide(Timed timed)
    {
        return {[this, timed] {
                    stream = fendralix::test::MemoryReader(text);
                    if (timed == Timed::kFree) {
                        Decode();
                    }
                },
                [this, timed] {
                    if (timed != Timed::kFree) {
                        Decode();
                    }
                    if (timed != Timed::kDecode) {
                        Release();
                    }
                },
                [this, timed] {
                    if (timed == Timed::kDecode) {
                        Release();
                    }
                    StreamClose(stream);
                }};
    }

    const std::string &text;
    Stream *stream = nullptr;
    HashMap *tree = nullptr;
    bool failed = false;
};

// Our side of encoding: the decoded tree written compactly to a stream collecting in memory.
struct OurEncode {
    explicit OurEncode(const std::string &text)
    {
        Stream *stream = fendralix::test::MemoryReader(text);
        tree = JsonDecode(stream);
        StreamClose(stream);
        output.reserve(text.size());
    }
    ~OurEncode() { JsonFree(tree); }

    Side AsSide()
    {
        return {[this] {
                    output.clear();
                    stream = fendralix::test::MemoryWriter(&output);
                },
                [this] {
                    JsonEncode(tree, stream, -1);
                    StreamFlush(stream);
                },
                [this] { StreamClose(stream); }};
    }

    HashMap *tree = nullptr;
    Stream *stream = nullptr;
    std::string output;
};

#ifdef FX_HAVE_CJSON
void DecodeVsCjson(benchmark::State &state, const char *name, Timed timed)
{
    const std::string &text = Document(name);
    OurDecode ours(text);
    cJSON *tree = nullptr;
    bool failed = false;
    auto decode = [&] {
        tree = cJSON_Parse(text.c_str());
        failed = failed || !tree;
    };
    auto release = [&] {
        cJSON_Delete(tree);
        tree = nullptr;
    };
    Side peer{[&] {
                  if (timed == Timed::kFree) {
                      decode();
                  }
              },
              [&] {
                  if (timed != Timed::kFree) {
                      decode();
                  }
                  if (timed != Timed::kDecode) {
                      release();
                  }
              },
              [&] {
                  if (timed == Timed::kDecode) {
                      release();
                  }
              }};
    CompareWithPeer(state, ours.AsSide(timed), peer, 1);
    Rates(state, text.size());
    if (text.empty() || ours.failed || failed) {
        state.SkipWithError("a document did not decode");
    }
}

void DecodeFreeVsCjson(benchmark::State &state, const char *name)
{
    DecodeVsCjson(state, name, Timed::kBoth);
}

void DecodeAloneVsCjson(benchmark::State &state, const char *name)
{
    DecodeVsCjson(state, name, Timed::kDecode);
}

void FreeVsCjson(benchmark::State &state, const char *name)
{
    DecodeVsCjson(state, name, Timed::kFree);
}

// The resident memory a decoded tree adds, in a fresh process per document and side.
template <size_t kDocument, bool kOurs>
size_t ResidentOfTree()
{
    const std::string &text = Document(kDocuments[kDocument]);
    size_t before = fendralix::bench::ResidentBytes();
    if (kOurs) {
        Stream *stream = fendralix::test::MemoryReader(text);
        static HashMap *tree = JsonDecode(stream);
        StreamClose(stream);
        benchmark::DoNotOptimize(tree);
    } else {
        static cJSON *tree = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(tree);
    }
    return fendralix::bench::ResidentBytes() - before;
}

std::string ProbeName(const char *document, bool ours)
{
    return std::string(ours ? "json-ours-" : "json-cjson-") + document;
}

template <size_t... kIndex>
bool RegisterTreeProbes(std::index_sequence<kIndex...>)
{
    static const std::string names[] = {ProbeName(kDocuments[kIndex], true)...,
                                        ProbeName(kDocuments[kIndex], false)...};
    size_t count = sizeof...(kIndex);
    size_t i = 0;
    ((fendralix::bench::RegisterProbe(names[i].c_str(), ResidentOfTree<kIndex, true>),
      fendralix::bench::RegisterProbe(names[count + i].c_str(), ResidentOfTree<kIndex, false>),
      i++),
     ...);
    return true;
}

const bool kTreeProbes = RegisterTreeProbes(std::make_index_sequence<std::size(kDocuments)>());

void ResidentVsCjson(benchmark::State &state, const char *name)
{
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        ours = fendralix::bench::ProbeInFreshProcess(ProbeName(name, true).c_str());
        peer = fendralix::bench::ProbeInFreshProcess(ProbeName(name, false).c_str());
    }
    if (ours <= 0 || peer <= 0) {
        state.SkipWithError("a probe did not run");
        return;
    }
    state.counters["ours"] = ours;
    state.counters["cjson"] = peer;
    state.counters["ratio"] = ours / peer;
}

void EncodeVsCjson(benchmark::State &state, const char *name)
{
    const std::string &text = Document(name);
    OurEncode ours(text);
    cJSON *tree = cJSON_Parse(text.c_str());
    char *printed = nullptr;
    Side peer{nullptr, [&] { printed = cJSON_PrintUnformatted(tree); },
              [&] {
                  free(printed);
                  printed = nullptr;
              }};
    if (!ours.tree || !tree) {
        state.SkipWithError("a document did not decode");
        cJSON_Delete(tree);
        return;
    }
    CompareWithPeer(state, ours.AsSide(), peer, 1);
    Rates(state, text.size());
    cJSON_Delete(tree);
}

#endif

#ifdef FX_HAVE_JANSSON
void DecodeVsJansson(benchmark::State &state, const char *name)
{
    const std::string &text = Document(name);
    OurDecode ours(text);
    void *tree = nullptr;
    bool failed = false;
    Side peer{nullptr, [&] {
                  tree = fendralix::bench::JanssonDecode(text.c_str());
                  failed = failed || !tree;
                  fendralix::bench::JanssonFree(tree);
              }};
    CompareWithPeer(state, ours.AsSide(Timed::kBoth), peer, 1);
    Rates(state, text.size());
    if (text.empty() || ours.failed || failed) {
        state.SkipWithError("a document did not decode");
    }
}

void EncodeVsJansson(benchmark::State &state, const char *name)
{
    const std::string &text = Document(name);
    OurEncode ours(text);
    void *tree = fendralix::bench::JanssonDecode(text.c_str());
    char *printed = nullptr;
    Side peer{nullptr, [&] { printed = fendralix::bench::JanssonEncodeCompact(tree); },
              [&] {
                  free(printed);
                  printed = nullptr;
              }};
    if (!ours.tree || !tree) {
        state.SkipWithError("a document did not decode");
        fendralix::bench::JanssonFree(tree);
        return;
    }
    CompareWithPeer(state, ours.AsSide(), peer, 1);
    Rates(state, text.size());
    fendralix::bench::JanssonFree(tree);
}

#endif

// The tracked allocations a decode makes, replayed alone: the floor under the decoder's time,
// since every block of the tree is one (a map is two and a key copy per member, an array two,
// a value one and a string two). Reports the number of blocks as "blocks".
std::vector<size_t> &RecordedSizes()
{
    static std::vector<size_t> sizes;
    return sizes;
}

void RecordAllocation(MemoryAction action, MemoryInfo *info, void *)
{
    if (action == MEMORY_ALLOCATE) {
        RecordedSizes().push_back(MemoryInfoGetSize(info));
    }
}

void DecodeAllocationsAlone(benchmark::State &state, const char *name)
{
    const std::string &text = Document(name);
    RecordedSizes().clear();
    Stream *stream = fendralix::test::MemoryReader(text);
    MemoryHook(RecordAllocation, nullptr);
    HashMap *tree = JsonDecode(stream);
    MemoryHook(MemoryDefaultHook, nullptr);
    StreamClose(stream);
    JsonFree(tree);
    std::vector<size_t> sizes = RecordedSizes();
    std::vector<void *> blocks(sizes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < sizes.size(); i++) {
            blocks[i] = FX_ALLOC(sizes[i]);
        }
        state.PauseTiming();
        for (size_t i = sizes.size(); i-- > 0;) {
            FX_FREE(blocks[i]);
        }
        state.ResumeTiming();
    }
    state.counters["blocks"] = static_cast<double>(sizes.size());
    if (!tree) {
        state.SkipWithError("the document did not decode");
    }
}


// Without either peer, the library's own figures.
#if !defined(FX_HAVE_CJSON) && !defined(FX_HAVE_JANSSON)
void Decode(benchmark::State &state, const char *name)
{
    const std::string &text = Document(name);
    OurDecode ours(text);
    Side side = ours.AsSide(Timed::kBoth);
    for (auto _ : state) {
        state.PauseTiming();
        side.prepare();
        state.ResumeTiming();
        side.run();
        state.PauseTiming();
        side.cleanUp();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

#endif

// One benchmark of each kind per document, named after the document without ".json".
template <typename Function>
void RegisterForEachDocument(const char *kind, Function function, bool manualTime,
                             int64_t iterations = 0)
{
    for (const char *document : kDocuments) {
        std::string name = std::string(kind) + "/" + document;
        name.resize(name.size() - 5);
        auto *registered = benchmark::RegisterBenchmark(name.c_str(), function, document);
        registered->Unit(benchmark::kMillisecond);
        if (manualTime) {
            registered->UseManualTime();
        }
        if (iterations) {
            registered->Iterations(iterations);
        }
    }
}

[[maybe_unused]] const bool kRegistered = [] {
#ifdef FX_HAVE_CJSON
    RegisterForEachDocument("DecodeFreeVsCjson", DecodeFreeVsCjson, true);
    RegisterForEachDocument("DecodeVsCjson", DecodeAloneVsCjson, true);
    RegisterForEachDocument("FreeVsCjson", FreeVsCjson, true);
    RegisterForEachDocument("ResidentVsCjson", ResidentVsCjson, false, 1);
    RegisterForEachDocument("EncodeVsCjson", EncodeVsCjson, true);
#endif
#ifdef FX_HAVE_JANSSON
    RegisterForEachDocument("DecodeFreeVsJansson", DecodeVsJansson, true);
    RegisterForEachDocument("EncodeVsJansson", EncodeVsJansson, true);
#endif
#if !defined(FX_HAVE_CJSON) && !defined(FX_HAVE_JANSSON)
    RegisterForEachDocument("Decode", Decode, false);
#endif
    RegisterForEachDocument("DecodeAllocationsAlone", DecodeAllocationsAlone, false);
    return true;
}();

}  // namespace
