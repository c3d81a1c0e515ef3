// Routing 1,000,000 request paths through a table of 50 routes beside the loop an
// application would write without a router: the same 50 routes, each compiled as one
// anchored regular expression of the whole path, tried in turn with regexec until one
// matches, its groups read from the match offsets. Both sides start from the same paths;
// ours also pays for percent-decoding, the captured strings and their Array, and the call.
// items_per_second is routing calls a second.
//
// The wide table adds a short-link route, "/([A-Za-z0-9_-]+)", whose first segment matches
// every collection's name too, and one path in seven is a short link. Under the root the
// router may try the wide pattern before a collection's literal and then has to turn back
// when the path goes on; the peer tries the short link last.
#include <Fendralix/Array.h>
#include <Fendralix/HttpRouter.h>

#include "support/Peer.hpp"

#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using fendralix::bench::LoopClock;
using fendralix::bench::RecordPeer;
using fendralix::bench::ReportSpeedup;

constexpr size_t kPaths = 1000000;

const char *const kResources[] = {"users", "posts", "files", "orders", "items",
                                  "teams", "tags",  "jobs",  "events", "reports"};

// Five shapes per resource: a literal collection, an id, an id with a literal action, an
// id with a nested id, and a free-form search.
const char *const kShapes[] = {"", "/([0-9]+)", "/([0-9]+)/edit", "/([0-9]+)/items/([a-z]+)",
                               "/search/(.*)"};

constexpr const char *kShortLink = "/([A-Za-z0-9_-]+)";

struct Table {
    std::vector<std::string> routes;
    std::vector<std::string> paths;
};

Table MakeTable(bool wide)
{
    Table made;
    for (const char *resource : kResources) {
        for (const char *shape : kShapes) {
            made.routes.push_back(std::string("/") + resource + shape);
        }
    }
    if (wide) {
        made.routes.push_back(kShortLink);
    }
    std::mt19937 engine(7);
    made.paths.reserve(kPaths);
    for (size_t i = 0; i < kPaths; i++) {
        if (wide && engine() % 7 == 0) {
            made.paths.push_back("/l" + std::to_string(engine() % 1000000) + "_x");
            continue;
        }
        std::string path = std::string("/") + kResources[engine() % std::size(kResources)];
        std::string id = std::to_string(engine() % 100000);
        switch (engine() % 6) {
        case 0:
            break;
        case 1:
            path += "/" + id;
            break;
        case 2:
            path += "/" + id + "/edit";
            break;
        case 3:
            path += "/" + id + "/items/abc";
            break;
        case 4:
            // One in ten searches carries an escape.
            path += engine() % 10 ? "/search/term" + id : "/search/a%20b" + id;
            break;
        default:
            path += "/" + id + "/unknown";  // matches no route
            break;
        }
        made.paths.push_back(path);
    }
    return made;
}

const Table &Routes(bool wide)
{
    static const Table narrow = MakeTable(false);
    static const Table widened = MakeTable(true);
    return wide ? widened : narrow;
}

const char *PeerName(bool wide) { return wide ? "regexec, wide" : "regexec"; }

void *CountCaptures(Array *captures, void *arg)
{
    *static_cast<size_t *>(arg) += ArraySize(captures);
    return nullptr;
}

// Routes every path with routeOne (which gives 1 for a path it routed and counts captures)
// in each iteration, and reports calls a second, the routes found per iteration, and for the
// library's side its speedup over the peer's.
template <typename RouteOne>
void TimePaths(benchmark::State &state, const Table &table, bool peer, const char *peerName,
               RouteOne &&routeOne)
{
    size_t routed = 0;
    size_t captured = 0;
    LoopClock clock;
    for (auto _ : state) {
        for (const std::string &path : table.paths) {
            routed += routeOne(path.c_str(), &captured);
        }
    }
    if (peer) {
        RecordPeer(state, clock, peerName);
    } else {
        ReportSpeedup(state, clock, peerName);
    }
    benchmark::DoNotOptimize(captured);
    state.counters["routed"] = static_cast<double>(routed / state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * table.paths.size()));
}

void RegexecLoop(benchmark::State &state, bool wide)
{
    const Table &table = Routes(wide);
    std::vector<regex_t> patterns(table.routes.size());
    for (size_t i = 0; i < table.routes.size(); i++) {
        std::string anchored = "^" + table.routes[i] + "$";
        if (regcomp(&patterns[i], anchored.c_str(), REG_EXTENDED) != 0) {
            state.SkipWithError("a route does not compile");
            return;
        }
    }
    TimePaths(state, table, true, PeerName(wide), [&](const char *path, size_t *captured) {
        regmatch_t slots[8];
        for (regex_t &pattern : patterns) {
            if (regexec(&pattern, path, 8, slots, 0) == 0) {
                for (size_t group = 1; group < 8 && slots[group].rm_so >= 0; group++) {
                    *captured += slots[group].rm_eo > slots[group].rm_so;
                }
                return 1;
            }
        }
        return 0;
    });
    for (regex_t &pattern : patterns) {
        regfree(&pattern);
    }
}
BENCHMARK_CAPTURE(RegexecLoop, narrow, false)->Unit(benchmark::kMillisecond);

void FendralixHttpRouterRoute(benchmark::State &state, bool wide)
{
    const Table &table = Routes(wide);
    HttpRouter *router = HttpRouterCreate();
    for (const std::string &route : table.routes) {
        if (!HttpRouterAdd(router, route.c_str(), CountCaptures)) {
            state.SkipWithError("a route does not register");
            HttpRouterFree(router);
            return;
        }
    }
    TimePaths(state, table, false, PeerName(wide), [&](const char *path, size_t *captured) {
        return HttpRouterRoute(router, path, captured, nullptr);
    });
    HttpRouterFree(router);
}
BENCHMARK_CAPTURE(FendralixHttpRouterRoute, narrow, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RegexecLoop, wide, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FendralixHttpRouterRoute, wide, true)->Unit(benchmark::kMillisecond);

}  // namespace
