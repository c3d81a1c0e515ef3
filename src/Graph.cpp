// Directed weighted graphs as dense adjacency matrices, with their traversals.
//
// The depth-first traversals keep explicit stacks of (node, next column) frames instead of
// recursing, so a long path costs heap rather than thread stack; resuming a frame at
// its next column and re-checking the marks gives exactly the recursive visiting order.
#include <Fendralix/Graph.h>
#include <Fendralix/Memory.h>

#include <cstdint>
#include <cstring>

static_assert(sizeof(size_t) == sizeof(uint64_t), "node indices are 64-bit");
static_assert(sizeof(int) == sizeof(int32_t), "weights are the 32-bit ints of the interface");

struct Graph {
    uint64_t nodes;
    int32_t *weights;  // row-major: the edge from r to c is at r * nodes + c
};

namespace {

const int32_t *Row(const Graph *graph, size_t node)
{
    return graph->weights + node * graph->nodes;
}

// The blocks of one search: the result, which goes to the caller, and scratch (a stack of
// entries and one mark per node, in one block), which never outlives the search.
template <typename Entry>
struct Search {
    explicit Search(const Graph *graph)
    {
        size_t nodes = graph->nodes;
        result = static_cast<size_t *>(FX_ALLOC(nodes * sizeof(size_t)));
        // nodes x nodes weights fit in memory, so nodes x (entry + mark) cannot overflow.
        void *block = FX_ALLOC(nodes * (sizeof(Entry) + sizeof(bool)));
        if (block) {
            stack = static_cast<Entry *>(block);
            seen = reinterpret_cast<bool *>(stack + nodes);
        }
    }
    ~Search()
    {
        FX_FREE(result);
        FX_FREE(stack);
    }
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    bool Ready() const { return result && stack; }

    // Hands the result over with its count.
    size_t *Finish(size_t listed, size_t *count)
    {
        *count = listed;
        size_t *finished = result;
        result = nullptr;
        return finished;
    }

    size_t *result = nullptr;
    Entry *stack = nullptr;
    bool *seen = nullptr;  // zero-filled: nothing seen yet
};

struct Frame {
    size_t node;
    size_t next;  // the first column not yet examined
};

// Walks depth-first from root over nodes not yet seen, neighbours by ascending column.
// enter(node) runs when a node is first reached (pre-order), leave(node) once all its
// neighbours have been examined (post-order).
template <typename Enter, typename Leave>
void Walk(const Graph *graph, size_t root, Search<Frame> &search, Enter enter, Leave leave)
{
    size_t nodes = graph->nodes;
    size_t depth = 0;
    search.seen[root] = true;
    enter(root);
    search.stack[depth++] = {root, 0};
    while (depth > 0) {
        Frame &top = search.stack[depth - 1];
        const int32_t *row = Row(graph, top.node);
        size_t column = top.next;
        while (column < nodes && (row[column] == 0 || search.seen[column])) {
            column++;
        }
        if (column == nodes) {
            leave(top.node);
            depth--;
            continue;
        }
        top.next = column + 1;
        search.seen[column] = true;
        enter(column);
        // Every node is pushed at most once, so the stack never holds more than nodes frames.
        search.stack[depth++] = {column, 0};
    }
}

// The checks every search starts with; *count is 0 from here on unless the search succeeds.
bool SearchArgumentsValid(const Graph *graph, size_t start, size_t *count)
{
    if (count) {
        *count = 0;
    }
    return graph && count && start < graph->nodes;
}

}  // namespace

extern "C" {

Graph *GraphCreate(size_t nodes)
{
    size_t cells;
    size_t bytes;
    if (nodes == 0 || __builtin_mul_overflow(nodes, nodes, &cells) ||
        __builtin_mul_overflow(cells, sizeof(int32_t), &bytes)) {
        return nullptr;
    }
    auto *graph = static_cast<Graph *>(FX_ALLOC(sizeof(Graph)));
    if (!graph) {
        return nullptr;
    }
    graph->weights = static_cast<int32_t *>(FX_ALLOC(bytes));
    if (!graph->weights) {
        FX_FREE(graph);
        return nullptr;
    }
    graph->nodes = nodes;
    return graph;
}

Graph *GraphCreateWithEdges(size_t nodes, const int *weights)
{
    if (!weights) {
        return nullptr;
    }
    Graph *graph = GraphCreate(nodes);
    if (graph) {
        memcpy(graph->weights, weights, nodes * nodes * sizeof(int32_t));
    }
    return graph;
}

void GraphFree(Graph *graph)
{
    if (!graph) {
        return;
    }
    FX_FREE(graph->weights);
    FX_FREE(graph);
}

size_t GraphCountNodes(const Graph *graph) { return graph ? graph->nodes : 0; }

int GraphEdgeGet(const Graph *graph, size_t row, size_t column)
{
    if (!graph || row >= graph->nodes || column >= graph->nodes) {
        return -1;
    }
    return Row(graph, row)[column];
}

int GraphEdgeSet(Graph *graph, size_t row, size_t column, int weight)
{
    if (!graph || row >= graph->nodes || column >= graph->nodes || weight < 0) {
        return -1;
    }
    int32_t &cell = graph->weights[row * graph->nodes + column];
    int previous = cell;
    cell = weight;
    return previous;
}

size_t *GraphBreadthFirstSearch(const Graph *graph, size_t start, size_t *count)
{
    if (!SearchArgumentsValid(graph, start, count)) {
        return nullptr;
    }
    Search<size_t> search(graph);
    if (!search.Ready()) {
        return nullptr;
    }
    // Nodes are marked as they are added, so each is added, and listed, once.
    size_t nodes = graph->nodes;
    size_t pending = 0;
    size_t listed = 0;
    search.seen[start] = true;
    search.stack[pending++] = start;
    while (pending > 0) {
        size_t node = search.stack[--pending];
        search.result[listed++] = node;
        const int32_t *row = Row(graph, node);
        for (size_t column = 0; column < nodes; column++) {
            if (row[column] != 0 && !search.seen[column]) {
                search.seen[column] = true;
                search.stack[pending++] = column;
            }
        }
    }
    return search.Finish(listed, count);
}

size_t *GraphDepthFirstSearch(const Graph *graph, size_t start, size_t *count)
{
    if (!SearchArgumentsValid(graph, start, count)) {
        return nullptr;
    }
    Search<Frame> search(graph);
    if (!search.Ready()) {
        return nullptr;
    }
    size_t listed = 0;
    auto enter = [&](size_t node) { search.result[listed++] = node; };
    Walk(graph, start, search, enter, [](size_t) {});
    return search.Finish(listed, count);
}

size_t *GraphTopologicalSort(const Graph *graph, size_t *count)
{
    if (!SearchArgumentsValid(graph, 0, count)) {
        return nullptr;
    }
    Search<Frame> search(graph);
    if (!search.Ready()) {
        return nullptr;
    }
    // Filling from the end lists the nodes in reverse order of finishing.
    size_t nodes = graph->nodes;
    size_t slot = nodes;
    auto leave = [&](size_t node) { search.result[--slot] = node; };
    for (size_t root = 0; root < nodes; root++) {
        if (!search.seen[root]) {
            Walk(graph, root, search, [](size_t) {}, leave);
        }
    }
    return search.Finish(nodes, count);
}

Graph *GraphTranspose(const Graph *graph)
{
    if (!graph) {
        return nullptr;
    }
    size_t nodes = graph->nodes;
    Graph *transposed = GraphCreate(nodes);
    if (!transposed) {
        return nullptr;
    }
    // Only what GraphEdgeSet would accept is carried over: negative weights stay behind.
    for (size_t row = 0; row < nodes; row++) {
        const int32_t *from = Row(graph, row);
        for (size_t column = 0; column < nodes; column++) {
            if (from[column] > 0) {
                transposed->weights[column * nodes + row] = from[column];
            }
        }
    }
    return transposed;
}

}  // extern "C"
