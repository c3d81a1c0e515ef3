/*
 * Checks the directed graph library: creation from a count or a weight matrix, reading and setting
 * edges, the three traversals and the transpose. Graphs are held in owning pointers, and the
 * traversal helpers copy a returned block into a vector and free it, so tests compare complete
 * node orders. Neighbours are taken in index order, which fixes the result for a given graph.
 * Small graphs have written-out expectations, while random ones are compared with a recursive
 * model that reads edges through the library itself. Under injected allocation failures a result
 * must be either complete or null.
 */
#include <Fendralix/Graph.h>
#include <Fendralix/Memory.h>
#include <gtest/gtest.h>

#include "support/Chaos.hpp"

#include <cstdint>
#include <memory>
#include <pthread.h>
#include <random>
#include <vector>

namespace {

struct GraphDeleter {
    void operator()(Graph *graph) const { GraphFree(graph); }
};
using GraphPtr = std::unique_ptr<Graph, GraphDeleter>;

using Nodes = std::vector<size_t>;

struct Edge {
    size_t from;
    size_t to;
};

// Gives each listed edge weight 1. The expected previous weight 0 means that an edge listed twice
// fails the test, and so does a failed creation, since setting an edge on a null graph returns -1.
GraphPtr MakeGraph(size_t nodes, std::initializer_list<Edge> edges)
{
    GraphPtr graph(GraphCreate(nodes));
    for (const Edge &edge : edges) {
        EXPECT_EQ(GraphEdgeSet(graph.get(), edge.from, edge.to, 1), 0);
    }
    return graph;
}

// Takes over a traversal's result block. A null block gives {SIZE_MAX}, which no order of
// real nodes equals.
Nodes Take(size_t *block, size_t count)
{
    if (!block) {
        return {SIZE_MAX};
    }
    Nodes nodes(block, block + count);
    MemoryFree(block, __FILE__, __LINE__);
    return nodes;
}

Nodes BreadthFirst(const Graph *graph, size_t start)
{
    size_t count = 99;
    size_t *block = GraphBreadthFirstSearch(graph, start, &count);
    return Take(block, count);
}

Nodes DepthFirst(const Graph *graph, size_t start)
{
    size_t count = 99;
    size_t *block = GraphDepthFirstSearch(graph, start, &count);
    return Take(block, count);
}

Nodes Topological(const Graph *graph)
{
    size_t count = 99;
    size_t *block = GraphTopologicalSort(graph, &count);
    EXPECT_TRUE(!block || count == GraphCountNodes(graph));
    return Take(block, count);
}

TEST(GraphCreate, RefusesZeroAndOverflowingNodeCounts)
{
    // With 64-bit size_t and 4-byte weights, 2^31 nodes need 2^31 * 2^31 * 4 = 2^64 bytes, which
    // wraps to 0; 2^32 nodes wrap already in the number of weights. An unchecked product would ask
    // for a far too small block.
    for (size_t nodes : {size_t{0}, size_t{1} << 31, size_t{1} << 32, SIZE_MAX}) {
        EXPECT_EQ(GraphCreate(nodes), nullptr) << nodes;
        int weight = 1;
        EXPECT_EQ(GraphCreateWithEdges(nodes, &weight), nullptr) << nodes;
    }
    EXPECT_EQ(GraphCreateWithEdges(2, nullptr), nullptr);
}

TEST(GraphCreate, SurvivesAllocationFailures)
{
    const int weights[] = {0, 4, -2, 0};
    // Returning false reports that a failure surfaced, true that both graphs exist. A graph that
    // did succeed is freed by its pointer on either path.
    fendralix::test::ExpectAllocationFailuresHandled([&] {
        GraphPtr empty(GraphCreate(3));
        GraphPtr copied(GraphCreateWithEdges(2, weights));
        if (!empty || !copied) {
            return false;
        }
        EXPECT_EQ(GraphCountNodes(empty.get()), 3u);
        EXPECT_EQ(GraphEdgeGet(empty.get(), 2, 2), 0);
        EXPECT_EQ(GraphEdgeGet(copied.get(), 0, 1), 4);
        return true;
    });
}

TEST(GraphCreateWithEdges, CopiesTheMatrixUnchanged)
{
    // Row-major: the weight from node f to node t is at f * 2 + t, so 7 is edge 0 to 1 and -3 is
    // edge 1 to 0.
    int weights[] = {0, 7, -3, 1};
    GraphPtr graph(GraphCreateWithEdges(2, weights));
    ASSERT_TRUE(graph);
    weights[1] = 100;  // a copy, not a view
    EXPECT_EQ(GraphEdgeGet(graph.get(), 0, 0), 0);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 0, 1), 7);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 1, 0), -3);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 1, 1), 1);
}

TEST(GraphEdge, SetReturnsThePreviousWeightAndRefusesBadArguments)
{
    GraphPtr graph(GraphCreate(3));
    ASSERT_TRUE(graph);
    EXPECT_EQ(GraphEdgeSet(graph.get(), 0, 2, 5), 0);
    EXPECT_EQ(GraphEdgeSet(graph.get(), 0, 2, 8), 5);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 0, 2), 8);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 2, 0), 0) << "edges are directed";

    EXPECT_EQ(GraphEdgeSet(graph.get(), 0, 2, -1), -1);
    EXPECT_EQ(GraphEdgeGet(graph.get(), 0, 2), 8);
    for (Edge outside : {Edge{3, 0}, Edge{0, 3}, Edge{SIZE_MAX, 1}}) {
        EXPECT_EQ(GraphEdgeSet(graph.get(), outside.from, outside.to, 1), -1);
        EXPECT_EQ(GraphEdgeGet(graph.get(), outside.from, outside.to), -1);
    }
    EXPECT_EQ(GraphEdgeSet(nullptr, 0, 0, 1), -1);
    EXPECT_EQ(GraphEdgeGet(nullptr, 0, 0), -1);
    EXPECT_EQ(GraphCountNodes(nullptr), 0u);
}

TEST(GraphTraversal, DocumentedOrdersForASmallTree)
{
    GraphPtr graph = MakeGraph(4, {{0, 1}, {0, 2}, {1, 3}});
    // The pending nodes form a stack: 0 adds 1 and 2, the later 2 is taken first, then 1, which
    // adds 3.
    EXPECT_EQ(BreadthFirst(graph.get(), 0), (Nodes{0, 2, 1, 3}));
    EXPECT_EQ(DepthFirst(graph.get(), 0), (Nodes{0, 1, 3, 2}));
    // Nodes are placed in front as they finish: 3, then 1, then 2, then 0, which reads 0, 2, 1, 3.
    EXPECT_EQ(Topological(graph.get()), (Nodes{0, 2, 1, 3}));
    EXPECT_EQ(BreadthFirst(graph.get(), 1), (Nodes{1, 3}));
    EXPECT_EQ(DepthFirst(graph.get(), 2), (Nodes{2}));
}

TEST(GraphTraversal, RemovedEdgesAreNoLongerFollowed)
{
    GraphPtr graph = MakeGraph(4, {{0, 1}, {0, 2}, {1, 3}});
    // Weight 0 means no edge, so setting it removes the edge and returns the old weight 1.
    EXPECT_EQ(GraphEdgeSet(graph.get(), 1, 3, 0), 1);
    EXPECT_EQ(BreadthFirst(graph.get(), 0), (Nodes{0, 2, 1}));
    EXPECT_EQ(DepthFirst(graph.get(), 0), (Nodes{0, 1, 2}));
    // Node 3 is now reached from no other node; as the last root it finishes last and so comes
    // first.
    EXPECT_EQ(Topological(graph.get()), (Nodes{3, 0, 2, 1}));
}

TEST(GraphTraversal, SingleNodeAndCycle)
{
    GraphPtr single(GraphCreate(1));
    EXPECT_EQ(BreadthFirst(single.get(), 0), (Nodes{0}));
    EXPECT_EQ(DepthFirst(single.get(), 0), (Nodes{0}));
    EXPECT_EQ(Topological(single.get()), (Nodes{0}));

    GraphPtr cycle = MakeGraph(2, {{0, 1}, {1, 0}});
    // A cycle is no error: the sort starts at 0, finishes 1 because 0 is already seen, and then
    // puts 0 in front.
    EXPECT_EQ(Topological(cycle.get()), (Nodes{0, 1}));
    EXPECT_EQ(DepthFirst(cycle.get(), 1), (Nodes{1, 0}));

    GraphPtr loop = MakeGraph(2, {{0, 0}, {0, 1}});  // a self-loop is an edge to a seen node
    EXPECT_EQ(BreadthFirst(loop.get(), 0), (Nodes{0, 1}));
}

TEST(GraphTraversal, NegativeWeightsAreEdges)
{
    const int weights[] = {0, -4, 0, 0};
    GraphPtr graph(GraphCreateWithEdges(2, weights));
    EXPECT_EQ(DepthFirst(graph.get(), 0), (Nodes{0, 1}));
}

TEST(GraphTraversal, BadArgumentsGiveNullAndCountZero)
{
    GraphPtr graph = MakeGraph(3, {{0, 1}});
    for (size_t start : {size_t{3}, SIZE_MAX}) {
        // Set back to 99 before each call, so that the 0 checked afterwards must have been written
        // by that call.
        size_t count = 99;
        EXPECT_EQ(GraphBreadthFirstSearch(graph.get(), start, &count), nullptr);
        EXPECT_EQ(count, 0u);
        count = 99;
        EXPECT_EQ(GraphDepthFirstSearch(graph.get(), start, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    size_t count = 99;
    EXPECT_EQ(GraphBreadthFirstSearch(nullptr, 0, &count), nullptr);
    EXPECT_EQ(GraphDepthFirstSearch(nullptr, 0, &count), nullptr);
    EXPECT_EQ(GraphTopologicalSort(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GraphBreadthFirstSearch(graph.get(), 0, nullptr), nullptr);
    EXPECT_EQ(GraphDepthFirstSearch(graph.get(), 0, nullptr), nullptr);
    EXPECT_EQ(GraphTopologicalSort(graph.get(), nullptr), nullptr);
}

TEST(GraphTraversal, SearchesSurviveAllocationFailures)
{
    GraphPtr graph = MakeGraph(4, {{0, 1}, {0, 2}, {1, 3}});
    fendralix::test::ExpectAllocationFailuresHandled([&] {
        size_t count = 99;
        size_t *breadth = GraphBreadthFirstSearch(graph.get(), 0, &count);
        EXPECT_EQ(count, breadth ? 4u : 0u);
        count = 99;
        size_t *depth = GraphDepthFirstSearch(graph.get(), 0, &count);
        EXPECT_EQ(count, depth ? 4u : 0u);
        count = 99;
        size_t *sorted = GraphTopologicalSort(graph.get(), &count);
        EXPECT_EQ(count, sorted ? 4u : 0u);
        // The three calls are made in each round even if an earlier one failed, and whatever
        // succeeded is freed before returning.
        bool all = breadth && depth && sorted;
        MemoryFree(breadth, __FILE__, __LINE__);
        MemoryFree(depth, __FILE__, __LINE__);
        MemoryFree(sorted, __FILE__, __LINE__);
        return all;
    });
}

// Straightforward recursive forms of the traversals, as a model for the library's explicit
// stacks.
struct Model {
    // Members are initialized in declaration order, so nodes must stay declared before seen, whose
    // size it gives. seen and order are not reset, so an independent walk needs a new Model.
    explicit Model(const Graph *graph) : graph(graph), nodes(GraphCountNodes(graph)), seen(nodes)
    {
    }

    const Graph *graph;
    size_t nodes;
    std::vector<bool> seen;
    Nodes order;

    bool Edge(size_t from, size_t to) const { return GraphEdgeGet(graph, from, to) != 0; }

    // Marks and records a node on entry, then descends into unseen neighbours in index order. seen
    // is read again after each return, because the call may have reached later neighbours already.
    void PreOrder(size_t node)
    {
        seen[node] = true;
        order.push_back(node);
        for (size_t next = 0; next < nodes; next++) {
            if (Edge(node, next) && !seen[next]) {
                PreOrder(next);
            }
        }
    }

    // Inserts the node in front once its successors are done, so in a graph without cycles it
    // stands before them.
    void PostOrder(size_t node)
    {
        seen[node] = true;
        for (size_t next = 0; next < nodes; next++) {
            if (Edge(node, next) && !seen[next]) {
                PostOrder(next);
            }
        }
        order.insert(order.begin(), node);
    }

    // Marks a node when it is pushed rather than when it is taken, so it enters pending at most
    // once.
    Nodes Stacked(size_t start)
    {
        Nodes pending{start};
        seen[start] = true;
        while (!pending.empty()) {
            size_t node = pending.back();
            pending.pop_back();
            order.push_back(node);
            for (size_t next = 0; next < nodes; next++) {
                if (Edge(node, next) && !seen[next]) {
                    seen[next] = true;
                    pending.push_back(next);
                }
            }
        }
        return order;
    }
};

TEST(GraphTraversal, MatchesRecursiveOrdersOnRandomGraphs)
{
    // The seed is fixed and mt19937 is specified exactly, so each run sees the same 300 graphs.
    std::mt19937 random(11);
    for (int round = 0; round < 300; round++) {
        size_t nodes = 1 + random() % 12;
        GraphPtr graph(GraphCreate(nodes));
        ASSERT_TRUE(graph);
        unsigned density = 1 + random() % 4;
        for (size_t from = 0; from < nodes; from++) {
            for (size_t to = 0; to < nodes; to++) {
                if (random() % 8 < density) {
                    GraphEdgeSet(graph.get(), from, to, static_cast<int>(1 + random() % 9));
                }
            }
        }
        size_t start = random() % nodes;
        Model pre(graph.get());
        pre.PreOrder(start);
        EXPECT_EQ(DepthFirst(graph.get(), start), pre.order) << "round " << round;
        EXPECT_EQ(BreadthFirst(graph.get(), start), Model(graph.get()).Stacked(start))
            << "round " << round;
        Model post(graph.get());
        // Roots are tried in index order on one Model; seen carries over between them, so each
        // node is placed once.
        for (size_t root = 0; root < nodes; root++) {
            if (!post.seen[root]) {
                post.PostOrder(root);
            }
        }
        EXPECT_EQ(Topological(graph.get()), post.order) << "round " << round;
    }
}

// A path as long as the nodes, walked on a thread whose stack could not hold one frame per
// node: recursion would overflow it.
TEST(GraphTraversal, LongPathNeedsNoDeepStack)
{
    constexpr size_t kNodes = 4096;
    GraphPtr graph(GraphCreate(kNodes));
    ASSERT_TRUE(graph);
    for (size_t node = 0; node + 1 < kNodes; node++) {
        GraphEdgeSet(graph.get(), node, node + 1, 1);
    }
    struct Run {
        const Graph *graph;
        Nodes depth, sorted, breadth;
    } run{graph.get(), {}, {}, {}};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 64 KiB for 4096 nodes leaves 16 bytes per node, less than a call frame needs.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    // The lambda must capture nothing to convert to the plain function pointer that pthread_create
    // takes, so graph and results travel through run.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void *context) -> void * {
                      auto *run = static_cast<Run *>(context);
                      size_t count = 0;
                      size_t *block = GraphDepthFirstSearch(run->graph, 0, &count);
                      run->depth = Take(block, count);
                      block = GraphTopologicalSort(run->graph, &count);
                      run->sorted = Take(block, count);
                      block = GraphBreadthFirstSearch(run->graph, 0, &count);
                      run->breadth = Take(block, count);
                      return nullptr;
                  },
                  &run),
              0);
    // run lives on this stack and is filled by the thread, so it may be read only after the join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // Each node has at most one successor, which gives all three traversals the same order.
    Nodes path(kNodes);
    for (size_t node = 0; node < kNodes; node++) {
        path[node] = node;
    }
    EXPECT_EQ(run.depth, path);
    EXPECT_EQ(run.sorted, path);
    EXPECT_EQ(run.breadth, path);
}

TEST(GraphTranspose, ReversesEdgesAndDropsNegativeWeights)
{
    const int weights[] = {
        0, 5, -2,  //
        0, 0, 3,   //
        7, 0, 0,   //
    };
    GraphPtr graph(GraphCreateWithEdges(3, weights));
    GraphPtr transposed(GraphTranspose(graph.get()));
    ASSERT_TRUE(transposed);
    const int expected[] = {
        0, 0, 7,  //
        5, 0, 0,  //
        0, 3, 0,  // the -2 from 0 to 2 is not carried over
    };
    for (size_t row = 0; row < 3; row++) {
        for (size_t column = 0; column < 3; column++) {
            // Weights keep their value while the indices swap: 7 from 2 to 0 is read back from 0
            // to 2.
            EXPECT_EQ(GraphEdgeGet(transposed.get(), row, column), expected[row * 3 + column])
                << row << "," << column;
        }
    }
    EXPECT_EQ(GraphTranspose(nullptr), nullptr);
}

TEST(GraphTranspose, SurvivesAllocationFailures)
{
    GraphPtr graph = MakeGraph(3, {{0, 1}});
    fendralix::test::ExpectAllocationFailuresHandled([&] {
        GraphPtr transposed(GraphTranspose(graph.get()));
        if (!transposed) {
            return false;
        }
        EXPECT_EQ(GraphEdgeGet(transposed.get(), 1, 0), 1);
        EXPECT_EQ(GraphEdgeGet(transposed.get(), 0, 1), 0);
        return true;
    });
}

}  // namespace
