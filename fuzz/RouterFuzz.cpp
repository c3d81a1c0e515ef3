// libFuzzer target for the router: every input, up to its first zero byte, is routed as a
// path against a fixed table of routes (literal segments, regular expressions with groups,
// alternation, back-references, wide patterns beside literals at several depths). A routing
// call that reports success must have called exactly one function, with non-empty captures,
// at most seven per segment of the path; the same path must route the same way twice; the
// path must reach the route that trying every route alone finds first in the tree's order,
// with its captures, or nothing when no route matches it (support/RouteOracle.hpp); and no
// input may leave a tracked block behind.
#include <Fendralix/Array.h>
#include <Fendralix/HttpRouter.h>

#include "FuzzCheck.hpp"
#include "support/RouteOracle.hpp"
#include "support/RouteRecorder.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "RouterFuzz", what);
}

using fendralix::test::Seen;

template <int N>
constexpr HttpRouteFunc Function = fendralix::test::RecordRoute<N>;

fendralix::test::RouteOracle &Oracle()
{
    static fendralix::test::RouteOracle *oracle = [] {
        const struct {
            const char *route;
            HttpRouteFunc function;
        } routes[] = {
            {"/", Function<1>},
            {"/users/([0-9]+)", Function<2>},
            {"/users/([0-9]+)/posts/([a-z]+)", Function<3>},
            {"/users/me", Function<4>},
            {"/files/(.*)", Function<5>},
            {"/n/([a-z]*)-([0-9]+)", Function<6>},
            {"/alt/a|b", Function<7>},
            {"/g/(a)(b)(c)(d)(e)(f)(g)(h)", Function<8>},
            {"/o/(x)?(y)", Function<9>},
            {"/api/v[0-9]+/items/([^.]+)", Function<10>},
            {"/r/(a+)-\\1", Function<11>},
            {"/p/a)|(b)", Function<12>},
            {"/static/about", Function<13>},
            {"/deep/a/b/c/d", Function<14>},
            {"/wild/(.*)/end", Function<15>},
            {"/u/([[:alpha:]]+)", Function<16>},
            {"/(x|y)+/((z))", Function<17>},
            {"/([A-Za-z0-9_-]+)", Function<18>},
            {"/stats/links/([a-z]+)", Function<19>},
            {"/([a-z]+)/([0-9]+)/end", Function<20>},
            {"/users/([a-z]+)/posts", Function<21>},
            {"/(.*)/me/(.)", Function<22>},
            {"/wild/(a)/end/(.*)", Function<23>},
        };
        auto *made = new fendralix::test::RouteOracle;
        Check(made->Tree() != nullptr, "cannot make the router");
        for (const auto &route : routes) {
            Check(made->Add(route.route, route.function), "a route does not register");
        }
        return made;
    }();
    return *oracle;
}

HttpRouter *Router() { return Oracle().Tree(); }

size_t Segments(const char *path)
{
    size_t count = 0;
    for (const char *at = path; *at; at++) {
        count += *at != '/' && (at == path || at[-1] == '/');
    }
    return count;
}

void RouteTwice(const char *path)
{
    Seen first;
    Seen second;
    void *result = nullptr;
    int routed = HttpRouterRoute(Router(), path, &first, &result);
    Check(first.calls == (routed ? 1 : 0), "a call does not match the result");
    Check(!first.nullCapture, "a capture is null");
    for (const std::string &capture : first.captures) {
        Check(!capture.empty(), "a capture is empty");
    }
    Check(!routed || reinterpret_cast<intptr_t>(result) == first.function, "the result is lost");
    Check(first.captures.size() <= 7 * Segments(path), "more than seven captures a segment");
    Check(HttpRouterRoute(Router(), path, &second, nullptr) == routed &&
              second.function == first.function && second.captures == first.captures,
          "the same path routes another way");
    fendralix::test::RouteOracle::Expected expected = Oracle().Expect(path);
    Check(routed == (expected.function != 0), "routed unlike trying every route");
    Check(!routed || (first.function == expected.function && first.captures == expected.captures),
          "not the first matching route in the tree's order");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int started = fendralix::fuzz::StartAllocator("RouterFuzz");
    Oracle();  // made once, before the first input's blocks are counted
    return started;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("RouterFuzz", [&] { RouteTwice(path.c_str()); });
    return 0;
}
