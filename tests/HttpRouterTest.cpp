#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/HttpRouter.h>
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"
#include "support/RouteOracle.hpp"
#include "support/RouteRecorder.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using fendralix::test::Seen;

// Each N is a function of its own, so the routes of one table can be told apart by the number that
// comes back. Numbers start at 1 because 0 means no match in Expect.
template <int N>
constexpr HttpRouteFunc Function = fendralix::test::RecordRoute<N>;

// Owns a router for one scope, so that an ASSERT leaving a test early still frees it. If creation
// gave null, the destructor passes that null on, which HttpRouterFree accepts.
struct RouterGuard {
    HttpRouter *router = HttpRouterCreate();
    ~RouterGuard() { HttpRouterFree(router); }
};

// The pattern text is borrowed: a caller that builds it in a std::string must keep that string
// alive until CheckRouting returns.
struct Route {
    const char *route;
    HttpRouteFunc function;
};

// One path with its outcome. The captures are compared only when function is not 0, so rows for a
// path that must miss leave them empty.
struct Expect {
    std::string path;
    int function;  // 0: routing gives false and calls nothing
    std::vector<std::string> captures;
};

// Registers routes in order (each must register) and checks every path.
void CheckRouting(const std::vector<Route> &routes, const std::vector<Expect> &expects)
{
    // A new router for each call keeps the tables apart, so one test can check several tables that
    // reuse the same route text.
    RouterGuard guard;
    ASSERT_NE(guard.router, nullptr);
    for (const Route &route : routes) {
        // A failed ASSERT here returns from this helper alone; the calling test goes on with its
        // next statement.
        ASSERT_TRUE(HttpRouterAdd(guard.router, route.route, route.function)) << route.route;
    }
    for (const Expect &expect : expects) {
        SCOPED_TRACE("path '" + expect.path + "'");
        // A new recorder for each path, so that calls counts this lookup and not the earlier ones.
        Seen seen;
        void *result = nullptr;
        int routed = HttpRouterRoute(guard.router, expect.path.c_str(), &seen, &result);
        EXPECT_EQ(routed, expect.function != 0);
        EXPECT_EQ(seen.calls, expect.function != 0 ? 1 : 0);
        if (expect.function != 0) {
            EXPECT_EQ(seen.function, expect.function);
            // The same number is expected back through the result slot, which shows that the
            // router hands the function's result out to its caller.
            EXPECT_EQ(reinterpret_cast<intptr_t>(result), expect.function);
            EXPECT_EQ(seen.captures, expect.captures);
        }
    }
}

TEST(HttpRouterRoute, RootOnly)
{
    // "//" misses although doubled slashes are ignored around segments, and the empty path misses
    // although the empty route names the root.
    CheckRouting({{"/", Function<1>}}, {{"/", 1, {}}, {"", 0, {}}, {"//", 0, {}}, {"/a", 0, {}}});
}

TEST(HttpRouterRoute, EmptySegmentsMeanNothing)
{
    // Four of the spellings reduce to the segments a and b and match. "/a" misses because it is
    // just a step on the way to "/a/b" and has no function of its own.
    CheckRouting({{"/a/b", Function<1>}},
                 {{"/a/b", 1, {}},
                  {"/a/b/", 1, {}},
                  {"a/b", 1, {}},
                  {"//a//b", 1, {}},
                  {"/a", 0, {}},
                  {"/a/b/c", 0, {}},
                  {"/", 0, {}}});
    // A route with no segment names the root, as "/" does.
    CheckRouting({{"", Function<1>}}, {{"/", 1, {}}});
    CheckRouting({{"///", Function<2>}}, {{"/", 2, {}}});
}

TEST(HttpRouterRoute, PatternsMatchWholeSegments)
{
    // A pattern has to cover the whole segment. If the anchors bound tighter than the alternation
    // in a|b, "ax" would match as ^a and "xb" as b$. Anchors written in the pattern itself, as in
    // ^x$, change nothing.
    CheckRouting(
        {{"/alt/a|b", Function<1>},
         {"/num/[0-9]+", Function<2>},
         {"/lit/abc", Function<3>},
         {"/any/.*", Function<4>},
         {"/anchored/^x$", Function<5>}},
        {// Alternation stays inside the anchors.
         {"/alt/a", 1, {}},
         {"/alt/b", 1, {}},
         {"/alt/ax", 0, {}},
         {"/alt/xb", 0, {}},
         {"/alt/ab", 0, {}},
         {"/num/123", 2, {}},
         {"/num/12a", 0, {}},
         {"/num/a12", 0, {}},
         // Literal patterns: whole text, case matters.
         {"/lit/abc", 3, {}},
         {"/lit/ab", 0, {}},
         {"/lit/abcd", 0, {}},
         {"/lit/ABC", 0, {}},
         {"/LIT/abc", 0, {}},
         {"/any/x y", 4, {}},
         {"/anchored/x", 5, {}}});
}

TEST(HttpRouterRoute, CapturesAccumulateInPathAndGroupOrder)
{
    // Captures are appended segment by segment, and within a segment in the order of the opening
    // parentheses: ((a)(b)) on "ab" gives ab, a, b. In (a|(b)) the inner group takes part for "b"
    // alone, so "a" gives one capture and "b" two. "/files/" misses because its last slash makes
    // no segment for (.*) to match.
    CheckRouting(
        {{"/users/([0-9]+)", Function<1>},
         {"/users/([0-9]+)/posts/([a-z]+)", Function<2>},
         {"/files/(.*)", Function<3>},
         {"/n/([a-z]*)-([0-9]+)", Function<4>},
         {"/g/(a)(b)(c)(d)(e)(f)(g)(h)", Function<5>},
         {"/o/(x)?(y)", Function<6>},
         {"/nest/((a)(b))", Function<7>},
         {"/k/(a|(b))", Function<8>}},
        {{"/users/42", 1, {"42"}},
         {"/users/42/posts/abc", 2, {"42", "abc"}},
         {"/users/42/posts", 0, {}},
         {"/users/x/posts/abc", 0, {}},
         // Decoding comes after the split: the encoded slash stays in its segment.
         {"/files/a%2Fb", 3, {"a/b"}},
         {"/files/a/b", 0, {}},
         // A group that matched the empty text adds nothing.
         {"/files/", 0, {}},
         {"/n/-5", 4, {"5"}},
         {"/n/ab-5", 4, {"ab", "5"}},
         // Groups after the seventh are ignored.
         {"/g/abcdefgh", 5, {"a", "b", "c", "d", "e", "f", "g"}},
         // Looking stops at the first group that took no part in the match.
         {"/o/y", 6, {}},
         {"/o/xy", 6, {"x", "y"}},
         {"/nest/ab", 7, {"ab", "a", "b"}},
         {"/k/a", 8, {"a"}},
         {"/k/b", 8, {"b", "b"}}});
}

TEST(HttpRouterRoute, SegmentsArePercentDecodedBeforeMatching)
{
    // Literal segments are decoded like the others: "a%62" becomes "ab" and "x%41" is captured as
    // "xA". A plus sign stays a plus sign and does not become a space.
    CheckRouting({{"/ab/(.+)", Function<1>}, {"/lit/a b", Function<2>}},
                 {{"/a%62/x%41", 1, {"xA"}},
                  {"/lit/a%20b", 2, {}},
                  {"/lit/a+b", 0, {}},
                  // A bad escape matches nothing.
                  {"/ab/%zz", 0, {}},
                  {"/ab/100%", 0, {}}});
}

// Parentheses and back-references keep their meaning inside the group that anchors the
// pattern.
TEST(HttpRouterRoute, PatternsKeepTheirMeaningWhenGrouped)
{
    // An unmatched ")" is an ordinary character in these patterns and must not close the anchoring
    // group early: "a)|(b)" means either the text "a)" or a captured b. Likewise \1 must still
    // name the pattern's own first group, so "aa-aa" matches and "aa-a" does not.
    CheckRouting({{"/p/a)", Function<1>},
                  {"/q/a)|(b)", Function<2>},
                  {"/r/(a+)-\\1", Function<3>},
                  {"/s/[)(]x", Function<4>},
                  {"/t/a\\)|\\(b", Function<5>},
                  {"/u/[[:digit:]])", Function<6>}},
                 {{"/p/a)", 1, {}},
                  {"/p/a", 0, {}},
                  {"/q/a)", 2, {}},
                  {"/q/b", 2, {"b"}},
                  {"/q/a)x", 0, {}},
                  {"/q/xb", 0, {}},
                  {"/r/aa-aa", 3, {"aa"}},
                  {"/r/aa-a", 0, {}},
                  {"/s/)x", 4, {}},
                  {"/s/(x", 4, {}},
                  {"/t/a)", 5, {}},
                  {"/t/(b", 5, {}},
                  {"/t/a)|(b", 0, {}},
                  {"/u/7)", 6, {}},
                  {"/u/7", 0, {}}});
}

TEST(HttpRouterAdd, ReplacesTheFunctionOfTheSameRoute)
{
    // CheckRouting asserts every registration, so adding a known route again must count as a
    // success and the later function must win.
    CheckRouting({{"/x/[0-9]+", Function<1>}, {"/x/[0-9]+", Function<2>}}, {{"/x/5", 2, {}}});
    // Nodes along the way keep their own functions.
    CheckRouting({{"/a", Function<1>}, {"/a/b", Function<2>}, {"/a", Function<3>}},
                 {{"/a", 3, {}}, {"/a/b", 2, {}}});
}

TEST(HttpRouterAdd, RefusesBadPatternsAndNullArguments)
{
    RouterGuard guard;
    ASSERT_NE(guard.router, nullptr);
    // The first segment of each is fine and the second is refused: an open group, a lone backslash
    // at the end, a star with nothing to repeat, an open bracket, an open bound, and a
    // back-reference to the ninth group.
    const char *bad[] = {"/bad/(", "/bad/a\\", "/bad/*a", "/bad/[a", "/bad/a{2",
                         "/bad/(a)(b)(c)(d)(e)(f)(g)(h)(i)\\9"};
    for (const char *route : bad) {
        EXPECT_FALSE(HttpRouterAdd(guard.router, route, Function<1>)) << route;
    }
    // The node made for the segment before the bad one stays, without a function.
    Seen seen;
    EXPECT_FALSE(HttpRouterRoute(guard.router, "/bad", &seen, nullptr));
    EXPECT_TRUE(HttpRouterAdd(guard.router, "/bad", Function<2>));
    EXPECT_TRUE(HttpRouterRoute(guard.router, "/bad", &seen, nullptr));
    EXPECT_EQ(seen.function, 2);

    // A null router, route or function gives false, and freeing null does nothing. The null result
    // slot used above is different: it is allowed.
    EXPECT_FALSE(HttpRouterAdd(nullptr, "/x", Function<1>));
    EXPECT_FALSE(HttpRouterAdd(guard.router, nullptr, Function<1>));
    EXPECT_FALSE(HttpRouterAdd(guard.router, "/x", nullptr));
    EXPECT_FALSE(HttpRouterRoute(nullptr, "/x", &seen, nullptr));
    EXPECT_FALSE(HttpRouterRoute(guard.router, nullptr, &seen, nullptr));
    HttpRouterFree(nullptr);
}

// Whether a map holding literal and then "([a-z]+)" produces literal first.
bool LiteralComesFirst(const std::string &literal)
{
    // The order of two keys is the map's own affair, so a real map is asked. The literal goes in
    // before the pattern, as it does when the routes are registered below.
    HashMap *map = HashMapCreate();
    // Just an address to store: the keys matter here, the value does not.
    static int marker;
    HashMapSet(map, literal.c_str(), &marker);
    HashMapSet(map, "([a-z]+)", &marker);
    Array *keys = HashMapKeys(map);
    // Compared before the keys and the map are released, since the text is read through them. A
    // null key list counts as not first.
    bool first = keys && literal == static_cast<const char *>(ArrayGet(keys, 0));
    ArrayFree(keys);
    HashMapFree(map);
    return first;
}

// Two words for a literal beside "([a-z]+)": one that the map of pattern texts puts before
// the pattern and one it puts after.
struct LiteralOrder {
    std::string first;
    std::string second;
};

LiteralOrder LiteralsInBothOrders()
{
    LiteralOrder words;
    for (int n = 0; n < 26 * 26 && (words.first.empty() || words.second.empty()); n++) {
        std::string word = {static_cast<char>('a' + n / 26), static_cast<char>('a' + n % 26)};
        (LiteralComesFirst(word) ? words.first : words.second) = word;
    }
    return words;
}

// Under one parent the children are tried in the order of the map of their pattern texts
// and the first that matches is followed; only when the path cannot end at a function below
// it is the next matching child tried. Both orders are tried, with a literal that the map
// puts first and one it puts second.
TEST(HttpRouterRoute, TriesChildrenInMapOrderAndTurnsBack)
{
    LiteralOrder words = LiteralsInBothOrders();
    ASSERT_FALSE(words.first.empty() || words.second.empty()) << "no word for one of the orders";
    for (const std::string &literal : {words.first, words.second}) {
        SCOPED_TRACE("literal '" + literal + "'");
        std::string other = literal + "q";
        std::string literalRoute = "/" + literal;
        std::string literalChildRoute = "/" + literal + "/y";
        // Where both would do, the one the map puts first wins.
        int whole = literal == words.first ? 1 : 2;
        std::vector<std::string> wholeCaptures;
        if (whole == 2) {
            wholeCaptures = {literal};
        }
        CheckRouting({{literalRoute.c_str(), Function<1>},
                      {"/([a-z]+)", Function<2>},
                      {literalChildRoute.c_str(), Function<3>},
                      {"/([a-z]+)/x", Function<4>}},
                     {{"/" + literal, whole, wholeCaptures},
                      {"/" + other, 2, {other}},
                      // Whichever comes first, the path reaches the only route it matches,
                      // and the child it turned back from leaves no capture behind.
                      {"/" + literal + "/y", 3, {}},
                      {"/" + literal + "/x", 4, {literal}},
                      {"/" + other + "/x", 4, {other}},
                      {"/" + literal + "/z", 0, {}},
                      {"/" + literal + "/y/z", 0, {}}});
    }
}

// Turning back also happens when the path is used up at a node without a function, and at
// any depth.
TEST(HttpRouterRoute, TurnsBackFromNodesWithoutFunctionsAndAtDepth)
{
    LiteralOrder words = LiteralsInBothOrders();
    ASSERT_FALSE(words.first.empty() || words.second.empty()) << "no word for one of the orders";
    for (const std::string &literal : {words.first, words.second}) {
        SCOPED_TRACE("literal '" + literal + "'");
        std::string deepLiteral = "/d/" + literal + "/v/w";
        std::string onlyChild = "/e/" + literal + "/end";
        CheckRouting({{deepLiteral.c_str(), Function<1>},
                      {"/d/([a-z]+)/v", Function<2>},
                      {"/d/([a-z]+)/([a-z]+)/u", Function<3>},
                      {onlyChild.c_str(), Function<4>},
                      {"/e/([a-z]+)", Function<5>}},
                     {{"/d/" + literal + "/v/w", 1, {}},
                      {"/d/" + literal + "/v", 2, {literal}},
                      {"/d/" + literal + "/v/u", 3, {literal, "v"}},
                      {"/d/" + literal + "/q/u", 3, {literal, "q"}},
                      {"/d/" + literal + "/v/w/x", 0, {}},
                      // The literal's node has no function of its own.
                      {"/e/" + literal, 5, {literal}},
                      {"/e/" + literal + "/end", 4, {}}});
    }
}

// The table a URL shortener wrote: literal first segments beside a wide pattern for the
// short links. Every path reaches the one route it matches, whatever the order of the root's
// children.
TEST(HttpRouterRoute, LiteralFirstSegmentsBesideAWidePattern)
{
    CheckRouting({{"/", Function<1>},
                  {"/v1/links", Function<2>},
                  {"/v1/links/([A-Za-z0-9_-]+)", Function<3>},
                  {"/stats/links/([a-z]+)", Function<4>},
                  {"/([A-Za-z0-9_-]+)", Function<7>}},
                 {{"/", 1, {}},
                  {"/v1/links", 2, {}},
                  {"/v1/links/abc", 3, {"abc"}},
                  {"/v1/links/Ab_9-z", 3, {"Ab_9-z"}},
                  {"/stats/links/abc", 4, {"abc"}},
                  {"/abc", 7, {"abc"}},
                  {"/stats", 7, {"stats"}},
                  {"/Ab_9-z", 7, {"Ab_9-z"}},
                  {"/stats/links/ABC", 0, {}},
                  {"/stats/links", 0, {}},
                  {"/abc/def", 0, {}},
                  {"/v1/links/abc/x", 0, {}},
                  {"/a.b", 0, {}}});
}

// Every path over a small alphabet against a table of overlapping literals and patterns at
// several depths, held to the brute-force router: each path reaches the first route in the
// tree's order that matches it, with that route's captures, or nothing when none matches.
TEST(HttpRouterRoute, AgreesWithTryingEveryRoute)
{
    fendralix::test::RouteOracle oracle;
    const struct {
        const char *route;
        HttpRouteFunc function;
    } routes[] = {
        {"/", Function<1>},        {"/a", Function<2>},         {"/([ab])", Function<3>},
        {"/(.)/b", Function<4>},   {"/a/(b|c)/a", Function<5>}, {"/b/([a-c])([a-c])", Function<6>},
        {"/a/c/(a)?", Function<7>}, {"/(a|b)/(a)/(c)", Function<8>}, {"/c/a", Function<9>},
        {"/c/(.*)/(.*)", Function<10>}, {"/([^b]+)/bb/a", Function<11>}, {"/b", Function<12>},
    };
    for (const auto &route : routes) {
        ASSERT_TRUE(oracle.Add(route.route, route.function)) << route.route;
    }
    const char *words[] = {"a", "b", "c", "bb", "ab", "ca", ""};
    std::vector<std::string> paths = {"/"};
    size_t level = 0;
    for (int depth = 1; depth <= 3; depth++) {
        size_t end = paths.size();
        for (size_t i = level; i < end; i++) {
            for (const char *word : words) {
                paths.push_back((paths[i] == "/" ? "" : paths[i]) + "/" + word);
            }
        }
        level = end;
    }
    int routed = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE("path '" + path + "'");
        fendralix::test::RouteOracle::Expected expected = oracle.Expect(path.c_str());
        Seen seen;
        int found = HttpRouterRoute(oracle.Tree(), path.c_str(), &seen, nullptr);
        EXPECT_EQ(found, expected.function != 0);
        EXPECT_EQ(seen.function, expected.function);
        EXPECT_EQ(seen.captures, expected.captures);
        routed += found;
    }
    // The table is not one that routes nothing, nor everything.
    EXPECT_GT(routed, 50);
    EXPECT_LT(routed, static_cast<int>(paths.size()));
}

TEST(HttpRouterRoute, LongPathsAndManyCaptures)
{
    // A segment of 5000 characters has to come through whole, both plain and with an escape to
    // decode at its end.
    std::string segment(5000, 'q');
    std::string many = "/m";
    std::string manyRoute = "/m";
    std::vector<std::string> captures;
    for (int i = 0; i < 40; i++) {
        many += "/" + std::to_string(i);
        manyRoute += "/([0-9]+)";
        captures.push_back(std::to_string(i));
    }
    // Forty segments with one group each give forty captures, "0" to "39": the limit of seven
    // groups holds for a segment, not for the path.
    CheckRouting({{"/long/(.*)", Function<1>}, {manyRoute.c_str(), Function<2>}},
                 {{"/long/" + segment, 1, {segment}},
                  {"/long/" + segment + "%41", 1, {segment + "A"}},
                  {many, 2, captures}});
}

// Routes far deeper than sixty-odd segments, sharing their first ones, still reach their
// functions, and a path between their depths reaches neither.
TEST(HttpRouterRoute, DeepRoutesSharingAPrefix)
{
    auto deep = [](const char *segment, int count) {
        std::string text = "/k";
        for (int i = 0; i < count; i++) {
            text += segment;
        }
        return text;
    };
    std::string seventy = deep("/([a-z])", 70);
    std::string eighty = deep("/([a-z])", 80);
    CheckRouting({{seventy.c_str(), Function<1>}, {eighty.c_str(), Function<2>}},
                 {{deep("/x", 70), 1, std::vector<std::string>(70, "x")},
                  {deep("/y", 80), 2, std::vector<std::string>(80, "y")},
                  {deep("/z", 75), 0, {}},
                  {deep("/z", 90), 0, {}}});
}

TEST(HttpRouterRoute, NullResultSlot)
{
    RouterGuard guard;
    // A caller that does not want the function's result passes null for the slot; the function
    // still runs and gets its captures.
    ASSERT_TRUE(HttpRouterAdd(guard.router, "/x/(y)", Function<7>));
    Seen seen;
    EXPECT_TRUE(HttpRouterRoute(guard.router, "/x/y", &seen, nullptr));
    EXPECT_EQ(seen.captures, std::vector<std::string>{"y"});
}

// Registering, routing and releasing with each allocation failing in turn: every call
// reports the failure and nothing is left behind.
TEST(HttpRouter, SurvivesAllocationFailure)
{
    fendralix::test::ExpectAllocationFailuresHandled([] {
        HttpRouter *router = HttpRouterCreate();
        if (!router) {
            return false;
        }
        std::string long_(2000, 'z');
        std::string deep;
        for (int i = 0; i < 40; i++) {
            deep += "/(d)";
        }
        bool done = HttpRouterAdd(router, "/", Function<1>) &&
                    HttpRouterAdd(router, "/users/([0-9]+)/posts/([a-z]+)", Function<2>) &&
                    HttpRouterAdd(router, "/users/me", Function<3>) &&
                    HttpRouterAdd(router, "/files/(.*)", Function<4>) &&
                    HttpRouterAdd(router, "/([a-z]+)", Function<5>) &&
                    HttpRouterAdd(router, deep.c_str(), Function<6>);
        Seen seen;
        done = done && HttpRouterRoute(router, "/users/4%32/posts/abc", &seen, nullptr) &&
               seen.captures == std::vector<std::string>{"42", "abc"};
        done = done && HttpRouterRoute(router, ("/files/" + long_).c_str(), &seen, nullptr) &&
               seen.captures == std::vector<std::string>{long_};
        // Forty levels deep, past what the search holds without allocating, every segment
        // decoded.
        std::string deepPath;
        for (int i = 0; i < 40; i++) {
            deepPath += "/%64";
        }
        done = done && HttpRouterRoute(router, deepPath.c_str(), &seen, nullptr) &&
               seen.function == 6 && seen.captures.size() == 40;
        HttpRouterFree(router);
        return done;
    });
}

// Many threads route through one router at once; each checks every answer it gets.
TEST(HttpRouter, RoutesConcurrently)
{
    // The routes are complete before the first thread starts, so the threads do nothing but look
    // up, each with a recorder of its own.
    RouterGuard guard;
    ASSERT_NE(guard.router, nullptr);
    ASSERT_TRUE(HttpRouterAdd(guard.router, "/users/([0-9]+)", Function<1>));
    ASSERT_TRUE(HttpRouterAdd(guard.router, "/users/([0-9]+)/posts/([a-z]+)", Function<2>));
    ASSERT_TRUE(HttpRouterAdd(guard.router, "/static/about", Function<3>));
    ASSERT_TRUE(HttpRouterAdd(guard.router, "/files/(.*)", Function<4>));

    constexpr int kThreads = 12;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                // Unique across the threads, from 0 to 11 * 2000 + 1999 = 23999, so a capture
                // mixed up with another thread's lookup shows as a wrong id.
                std::string id = std::to_string(t * kRounds + round);
                Seen seen;
                bool right = true;
                // The rounds mix one capture, two captures, none, a decoded segment and a miss, so
                // different kinds of lookup overlap.
                switch (round % 5) {
                case 0:
                    right = HttpRouterRoute(guard.router, ("/users/" + id).c_str(), &seen,
                                            nullptr) &&
                            seen.function == 1 && seen.captures == std::vector<std::string>{id};
                    break;
                case 1:
                    right = HttpRouterRoute(guard.router, ("/users/" + id + "/posts/ab").c_str(),
                                            &seen, nullptr) &&
                            seen.function == 2 &&
                            seen.captures == std::vector<std::string>{id, "ab"};
                    break;
                case 2:
                    right = HttpRouterRoute(guard.router, "/static/about", &seen, nullptr) &&
                            seen.function == 3 && seen.captures.empty();
                    break;
                case 3:
                    // The escape forces decoding: round 3 of thread 0 asks for "/files/%413" and
                    // must capture "A3".
                    right = HttpRouterRoute(guard.router, ("/files/%41" + id).c_str(), &seen,
                                            nullptr) &&
                            seen.function == 4 &&
                            seen.captures == std::vector<std::string>{"A" + id};
                    break;
                default:
                    // The x keeps [0-9]+ from covering the segment, so the lookup must fail
                    // without calling a function.
                    right = !HttpRouterRoute(guard.router, ("/users/x" + id).c_str(), &seen,
                                             nullptr) &&
                            seen.calls == 0;
                    break;
                }
                if (!right) {
                    // Counted here and checked once after the join, so a broken router gives one
                    // failure and not thousands.
                    wrong++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
