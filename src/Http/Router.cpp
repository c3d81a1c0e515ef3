// The router: a tree of segment patterns. Every pattern is compiled once, at registration,
// grouped and anchored as "^(" pattern ")$" so that alternation cannot escape the anchors; a
// pattern without any special character is compared as text instead. Routing reads the tree
// and nothing else, so any number of threads may route at once: the path copy, the decoded
// segments, the search's stack and the captured texts live in buffers of the call.
//
// Routing is a depth-first search in the children's fixed order: under each node the first
// child that matches the segment is followed, and only when the rest of the path cannot end
// at a function below it is the next matching child tried. A path that the first matches
// alone carry to a function is therefore routed exactly as when nothing was ever retried,
// and a path that matches some route always reaches one. Each node stands at one depth and
// is entered at most once per call, so the search costs at most one match per node; a child
// whose routes all end shallower or deeper than the path is not even matched.
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Http.h>
#include <Fendralix/HttpRouter.h>
#include <Fendralix/Memory.h>

#include "internal/Scratch.hpp"

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

using fendralix::internal::Scratch;

namespace {

// The groups of a pattern that hand over captures; later ones are ignored.
constexpr size_t kCapturedGroups = 7;

// A set of depths below a node, as one bit each; the last bit stands for every depth from
// kDeepest on.
constexpr size_t kDeepest = 63;

uint64_t DepthBit(size_t depth) { return uint64_t{1} << (depth < kDeepest ? depth : kDeepest); }

struct RouteNode {
    HttpRouteFunc function;  // null when no route ends here
    uint64_t reach;          // DepthBit of each depth below with a function (0: this node)
    HashMap *children;       // pattern text -> child node; made with the first child
    RouteNode **order;       // the children in the map's iteration order, the order tried
    size_t count;            // entries of order
    RouteNode *parent;
    char *text;              // the pattern text as registered
    bool literal;            // text holds no special character: compared, not matched
    size_t groups;           // capture groups of the pattern itself, the wrapper's not counted
    regex_t pattern;         // the grouped pattern; compiled unless literal
};

// Bytes that make a pattern more than plain text. Anything outside ASCII goes to the regular
// expression too, since its meaning depends on the locale.
bool IsLiteral(const char *text)
{
    for (const char *at = text; *at; at++) {
        auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x80 || strchr(".[]()*+?{}|^$\\", byte)) {
            return false;
        }
    }
    return true;
}

// Writes "^(" text ")$" to out with the pattern's meaning kept inside the group: a ')' that
// closes no group of the pattern is an ordinary character and is escaped, so that it cannot
// close the wrapper, and back-references move up by one, past the wrapper's group. False
// when that cannot be done (a back-reference to group 9, a trailing backslash) or memory runs
// out. Bracket expressions are copied as they stand: nothing in them is special here.
bool GroupedPattern(const char *text, Scratch<char, 256> &out)
{
    if (!out.Append("^(", 2)) {
        return false;
    }
    size_t depth = 0;
    size_t length = strlen(text);
    for (size_t at = 0; at < length;) {
        char c = text[at];
        if (c == '\\') {
            if (at + 1 == length) {
                return false;
            }
            char next = text[at + 1];
            if (next >= '1' && next <= '9') {
                if (next == '9') {
                    return false;
                }
                next++;
            }
            if (!out.Push('\\') || !out.Push(next)) {
                return false;
            }
            at += 2;
            continue;
        }
        if (c == '[') {
            size_t end = at + 1;
            if (end < length && text[end] == '^') {
                end++;
            }
            if (end < length && text[end] == ']') {
                end++;
            }
            while (end < length && text[end] != ']') {
                // [:class:], [=equivalent=] and [.collating.] may hold a ']' of their own.
                if (text[end] == '[' && end + 1 < length && strchr(":=.", text[end + 1])) {
                    const char closing[] = {text[end + 1], ']', '\0'};
                    const char *close = strstr(text + end + 2, closing);
                    end = close ? static_cast<size_t>(close - text) + 2 : length;
                } else {
                    end++;
                }
            }
            end = end < length ? end + 1 : length;
            if (!out.Append(text + at, end - at)) {
                return false;
            }
            at = end;
            continue;
        }
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (depth == 0) {
                if (!out.Push('\\')) {
                    return false;
                }
            } else {
                depth--;
            }
        }
        if (!out.Push(c)) {
            return false;
        }
        at++;
    }
    return out.Append(")$", 3);
}

// Compiles text into node: first as it stands, which decides whether it is a valid pattern
// and how many groups it has, then grouped for use.
bool CompilePattern(RouteNode *node)
{
    regex_t alone;
    if (regcomp(&alone, node->text, REG_EXTENDED) != 0) {
        return false;
    }
    node->groups = alone.re_nsub;
    regfree(&alone);
    Scratch<char, 256> grouped;
    if (!GroupedPattern(node->text, grouped) ||
        regcomp(&node->pattern, grouped.Data(), REG_EXTENDED) != 0) {
        return false;
    }
    if (node->pattern.re_nsub != node->groups + 1) {
        regfree(&node->pattern);
        return false;
    }
    return true;
}

// Releases one node, not its children.
void FreeNode(RouteNode *node)
{
    if (!node->literal && node->text) {
        regfree(&node->pattern);
    }
    HashMapFree(node->children);
    FX_FREE(node->order);
    FX_FREE(node->text);
    FX_FREE(node);
}

// A node for the pattern text; null when memory runs out or the pattern does not compile.
RouteNode *NewNode(std::string_view text, RouteNode *parent)
{
    auto *node = static_cast<RouteNode *>(FX_ALLOC(sizeof(RouteNode)));
    if (!node) {
        return nullptr;
    }
    node->parent = parent;
    node->text = static_cast<char *>(FX_ALLOC(text.size() + 1));
    if (!node->text) {
        FX_FREE(node);
        return nullptr;
    }
    memcpy(node->text, text.data(), text.size());
    node->literal = IsLiteral(node->text);
    if (!node->literal && !CompilePattern(node)) {
        FX_FREE(node->text);
        FX_FREE(node);
        return nullptr;
    }
    return node;
}

// Adds a child for text under parent and refreshes the order in which children are tried.
RouteNode *AddChild(RouteNode *parent, const char *text)
{
    if (!parent->children && !(parent->children = HashMapCreate())) {
        return nullptr;
    }
    RouteNode *child = NewNode(text, parent);
    if (!child) {
        return nullptr;
    }
    auto *order = static_cast<RouteNode **>(
        FX_REALLOC(parent->order, (parent->count + 1) * sizeof(RouteNode *)));
    if (!order) {
        FreeNode(child);
        return nullptr;
    }
    parent->order = order;
    // HashMapSet gives null both for a new key and for one it could not store.
    HashMapSet(parent->children, text, child);
    if (HashMapGet(parent->children, text) != child) {
        FreeNode(child);
        return nullptr;
    }
    parent->count = 0;
    size_t cursor = 0;
    const char *key;
    void *value;
    while (HashMapIterateReentrant(parent->children, &key, &value, &cursor)) {
        order[parent->count++] = static_cast<RouteNode *>(value);
    }
    return child;
}

// Calls visit for each non-empty segment of the terminated, writable text, terminating it in
// place, while visit returns true. Returns the number of segments visited, or -1 when visit
// stopped the walk.
template <typename Visit>
long ForEachSegment(char *text, Visit &&visit)
{
    long visited = 0;
    char *at = text;
    while (*at) {
        char *end = strchrnul(at, '/');
        bool last = *end == '\0';
        *end = '\0';
        if (end != at) {
            visited++;
            if (!visit(at)) {
                return -1;
            }
        }
        if (last) {
            break;
        }
        at = end + 1;
    }
    return visited;
}

// The captured texts of one routing call, each terminated, one after another.
class Captures {
public:
    // How many texts are held; Rewind goes back to it.
    struct Mark {
        size_t texts;
        size_t starts;
    };

    bool Add(const char *text, size_t length)
    {
        size_t start = texts_.Size();
        return texts_.Append(text, length) && texts_.Push('\0') && starts_.Push(start);
    }

    Mark Here() const { return {texts_.Size(), starts_.Size()}; }

    // Drops the texts added since mark.
    void Rewind(Mark mark)
    {
        texts_.Truncate(mark.texts);
        starts_.Truncate(mark.starts);
    }

    // Calls function with an Array of the captured texts and releases it; false when memory
    // runs out, and nothing is called then.
    bool Call(HttpRouteFunc function, void *arg, void **result)
    {
        Array *array = ArrayCreate();
        if (!array) {
            return false;
        }
        char *block = nullptr;
        if (starts_.Size() > 0) {
            block = static_cast<char *>(FX_ALLOC(texts_.Size()));
            bool added = block != nullptr;
            if (added) {
                memcpy(block, texts_.Data(), texts_.Size());
            }
            for (size_t i = 0; added && i < starts_.Size(); i++) {
                added = ArrayAdd(array, block + starts_.Data()[i]);
            }
            if (!added) {
                FX_FREE(block);
                ArrayFree(array);
                return false;
            }
        }
        void *value = function(array, arg);
        if (result) {
            *result = value;
        }
        ArrayFree(array);
        FX_FREE(block);
        return true;
    }

private:
    Scratch<char, 256> texts_;
    Scratch<size_t, 16> starts_;
};

enum class Match { kTaken, kNone, kFailed };

// Whether node's pattern matches the whole segment; the captures of a match are added.
Match MatchNode(RouteNode *node, const char *segment, Captures &captures)
{
    if (node->literal) {
        return strcmp(node->text, segment) == 0 ? Match::kTaken : Match::kNone;
    }
    // Slot 0 is the whole match and slot 1 the wrapper's group; the pattern's own follow.
    regmatch_t slots[kCapturedGroups + 2];
    size_t groups = node->groups < kCapturedGroups ? node->groups : kCapturedGroups;
    size_t used = groups ? groups + 2 : 0;
    if (regexec(&node->pattern, segment, used, used ? slots : nullptr, 0) != 0) {
        return Match::kNone;
    }
    for (size_t group = 2; group < used; group++) {
        const regmatch_t &slot = slots[group];
        if (slot.rm_so < 0) {
            break;
        }
        if (slot.rm_eo > slot.rm_so &&
            !captures.Add(segment + slot.rm_so, static_cast<size_t>(slot.rm_eo - slot.rm_so))) {
            return Match::kFailed;
        }
    }
    return Match::kTaken;
}

// The percent-decoded segments of a path, in order. The path's copy is split in place; a
// segment without '%' is its own decoding, the others are held in blocks of their own.
class PathSegments {
public:
    PathSegments() = default;
    ~PathSegments()
    {
        for (size_t i = 0; i < owned_.Size(); i++) {
            FX_FREE(owned_.Data()[i]);
        }
    }
    PathSegments(const PathSegments &) = delete;
    PathSegments &operator=(const PathSegments &) = delete;

    // Splits path; false when memory runs out or a segment does not decode, since such a
    // segment matches nothing and so no route.
    bool Split(const char *path)
    {
        if (!copy_.Append(path, strlen(path) + 1)) {
            return false;
        }
        return ForEachSegment(copy_.Data(), [&](char *raw) {
                   if (!strchr(raw, '%')) {
                       return texts_.Push(raw);
                   }
                   char *decoded = HttpUrlDecode(raw);
                   if (!decoded) {
                       return false;
                   }
                   if (!owned_.Push(decoded)) {
                       FX_FREE(decoded);
                       return false;
                   }
                   return texts_.Push(decoded);
               }) >= 0;
    }

    size_t Count() const { return texts_.Size(); }
    const char *At(size_t index) { return texts_.Data()[index]; }

private:
    Scratch<char, 1024> copy_;
    Scratch<const char *, 32> texts_;
    Scratch<char *, 8> owned_;
};

// One node on the search's path: the children before next have been tried, and captures
// holds the texts added before this node's own.
struct Step {
    RouteNode *node;
    size_t next;
    Captures::Mark captures;
};

// The node with a function that the segments lead to first in the children's order, with
// its captures left in captures; null when there is none or memory runs out.
RouteNode *Search(RouteNode *root, PathSegments &segments, Captures &captures)
{
    Scratch<Step, 16> steps;
    if (!steps.Push({root, 0, captures.Here()})) {
        return nullptr;
    }
    while (!steps.Empty()) {
        Step &step = steps.Back();
        size_t depth = steps.Size() - 1;  // segments matched so far
        if (depth == segments.Count() && step.node->function) {
            return step.node;
        }
        RouteNode *taken = nullptr;
        Captures::Mark before = captures.Here();
        while (depth < segments.Count() && !taken && step.next < step.node->count) {
            RouteNode *child = step.node->order[step.next++];
            // A child with no function as deep as the rest of the path would only be turned
            // back from: not matching it changes no result and saves a regexec.
            if (!(child->reach & DepthBit(segments.Count() - depth - 1))) {
                continue;
            }
            switch (MatchNode(child, segments.At(depth), captures)) {
            case Match::kTaken:
                taken = child;
                break;
            case Match::kFailed:
                return nullptr;
            case Match::kNone:
                break;
            }
        }
        if (taken) {
            if (!steps.Push({taken, 0, before})) {
                return nullptr;
            }
        } else {
            captures.Rewind(step.captures);
            steps.Pop();
        }
    }
    return nullptr;
}

}  // namespace

struct HttpRouter {
    RouteNode *root;
};

extern "C" {

HttpRouter *HttpRouterCreate(void)
{
    auto *router = static_cast<HttpRouter *>(FX_ALLOC(sizeof(HttpRouter)));
    if (!router) {
        return nullptr;
    }
    router->root = NewNode("/", nullptr);
    if (!router->root) {
        FX_FREE(router);
        return nullptr;
    }
    return router;
}

void HttpRouterFree(HttpRouter *router)
{
    if (!router) {
        return;
    }
    // Children before their parent, without recursion: a route may have any number of
    // segments. Each node's count serves as the number of its children not yet released.
    RouteNode *node = router->root;
    while (node) {
        if (node->count > 0) {
            node = node->order[--node->count];
        } else {
            RouteNode *parent = node->parent;
            FreeNode(node);
            node = parent;
        }
    }
    FX_FREE(router);
}

int HttpRouterAdd(HttpRouter *router, const char *route, HttpRouteFunc function)
{
    if (!router || !route || !function) {
        return 0;
    }
    Scratch<char, 512> copy;
    if (!copy.Append(route, strlen(route) + 1)) {
        return 0;
    }
    RouteNode *node = router->root;
    long segments = ForEachSegment(copy.Data(), [&](const char *text) {
        auto *child = static_cast<RouteNode *>(HashMapGet(node->children, text));
        node = child ? child : AddChild(node, text);
        return node != nullptr;
    });
    if (segments < 0) {
        return 0;
    }
    node->function = function;
    size_t depth = 0;
    for (RouteNode *above = node; above; above = above->parent) {
        above->reach |= DepthBit(depth++);
    }
    return 1;
}

int HttpRouterRoute(HttpRouter *router, const char *path, void *arg, void **result)
{
    if (!router || !path) {
        return 0;
    }
    Captures captures;
    RouteNode *node = router->root;
    if (strcmp(path, "/") != 0) {
        PathSegments segments;
        if (!segments.Split(path) || segments.Count() == 0) {
            return 0;
        }
        node = Search(router->root, segments, captures);
    }
    if (!node || !node->function) {
        return 0;
    }
    return captures.Call(node->function, arg, result);
}

}  // extern "C"
