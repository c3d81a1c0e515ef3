// A brute-force router for the router's tests and fuzz target. Every route is registered in
// the tree under test and also alone in a router of its own, where whether it matches a path,
// and with which captures, involves no choice between siblings. A copy of the tree's maps of
// pattern texts, filled in the same order, gives the order in which the tree tries siblings.
//
// The tree must route a path to the first of the matching routes in that order (compared by
// the positions of their segments among their siblings, outermost first), with that route's
// own captures, and route nothing when no route matches. A path that the first matching
// child at every step carries to a function is such a first route: so this also holds the
// tree to routing every path that routed without turning back exactly as it did then.
#pragma once

#include <Fendralix/HashMap.h>
#include <Fendralix/HttpRouter.h>

#include "support/RouteRecorder.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fendralix::test {

class RouteOracle {
public:
    struct Expected {
        int function = 0;  // 0: no route matches
        std::vector<std::string> captures;
    };

    RouteOracle() : tree_(HttpRouterCreate()) {}
    ~RouteOracle()
    {
        HttpRouterFree(tree_);
        for (Route &route : routes_) {
            HttpRouterFree(route.alone);
        }
        for (auto &node : nodes_) {
            HashMapFree(node->children);
        }
    }
    RouteOracle(const RouteOracle &) = delete;
    RouteOracle &operator=(const RouteOracle &) = delete;

    // The tree under test; null when it could not be made.
    HttpRouter *Tree() { return tree_; }

    // Registers route for function (a RecordRoute<N>) in the tree and alone; false when
    // either refuses it. A route with the same segments as an earlier one replaces it, as
    // it does in the tree.
    bool Add(const std::string &route, HttpRouteFunc function)
    {
        if (!tree_ || !HttpRouterAdd(tree_, route.c_str(), function)) {
            return false;
        }
        std::vector<std::string> segments = Split(route);
        Node *node = Root();
        for (const std::string &segment : segments) {
            auto *child = static_cast<Node *>(HashMapGet(node->children, segment.c_str()));
            if (!child) {
                if (!node->children && !(node->children = HashMapCreate())) {
                    return false;
                }
                nodes_.push_back(std::make_unique<Node>());
                child = nodes_.back().get();
                HashMapSet(node->children, segment.c_str(), child);
            }
            node = child;
        }
        HttpRouter *alone = HttpRouterCreate();
        if (!alone || !HttpRouterAdd(alone, route.c_str(), function)) {
            HttpRouterFree(alone);
            return false;
        }
        for (Route &known : routes_) {
            if (known.segments == segments) {
                HttpRouterFree(known.alone);
                known.alone = alone;
                return true;
            }
        }
        routes_.push_back({segments, alone});
        return true;
    }

    Expected Expect(const char *path)
    {
        Expected expected;
        std::vector<size_t> best;
        for (Route &route : routes_) {
            Seen seen;
            void *result = nullptr;
            if (!HttpRouterRoute(route.alone, path, &seen, &result)) {
                continue;
            }
            std::vector<size_t> rank = Rank(route.segments);
            if (expected.function == 0 || rank < best) {
                best = rank;
                expected.function = static_cast<int>(reinterpret_cast<intptr_t>(result));
                expected.captures = seen.captures;
            }
        }
        return expected;
    }

private:
    struct Node {
        HashMap *children = nullptr;  // pattern text -> Node
    };
    struct Route {
        std::vector<std::string> segments;
        HttpRouter *alone;
    };

    static std::vector<std::string> Split(const std::string &route)
    {
        std::vector<std::string> segments;
        size_t at = 0;
        while (at <= route.size()) {
            size_t end = route.find('/', at);
            if (end == std::string::npos) {
                end = route.size();
            }
            if (end > at) {
                segments.push_back(route.substr(at, end - at));
            }
            at = end + 1;
        }
        return segments;
    }

    Node *Root()
    {
        if (nodes_.empty()) {
            nodes_.push_back(std::make_unique<Node>());
        }
        return nodes_.front().get();
    }

    // The position of each segment among its siblings in the maps' order.
    std::vector<size_t> Rank(const std::vector<std::string> &segments)
    {
        std::vector<size_t> rank;
        Node *node = Root();
        for (const std::string &segment : segments) {
            size_t cursor = 0;
            const char *key;
            void *value;
            size_t position = 0;
            Node *next = nullptr;
            while (HashMapIterateReentrant(node->children, &key, &value, &cursor)) {
                if (!next && segment == key) {
                    next = static_cast<Node *>(value);
                    rank.push_back(position);
                }
                position++;
            }
            node = next;
        }
        return rank;
    }

    HttpRouter *tree_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Route> routes_;
};

}  // namespace fendralix::test
