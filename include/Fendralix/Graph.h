/* Fendralix: directed, weighted graphs over the nodes 0 to n - 1, stored as a dense
 * adjacency matrix.
 *
 * A weight of 0 means there is no edge; any other value is an edge. Wherever a traversal
 * looks at a node's neighbours it takes them by ascending node index. Traversal results are
 * blocks of node indices that the caller releases with MemoryFree; *count tells how many are
 * valid and is 0 whenever the result is null. Traversals keep their own explicit stacks, so
 * a long path does not exhaust the thread's stack. A graph has no lock. */
#ifndef FENDRALIX_GRAPH_H
#define FENDRALIX_GRAPH_H

#include <Fendralix/Api.h>

#include <stddef.h>

FX_BEGIN_DECLS

typedef struct Graph Graph;

/* Returns a new graph of nodes nodes and no edges, or null for 0 nodes, for a count whose
 * nodes x nodes matrix would not fit in size_t, or when memory is short. End it with
 * GraphFree. */
FX_API Graph *GraphCreate(size_t nodes);
/* As GraphCreate, then copies the nodes x nodes row-major matrix weights (the weight of the
 * edge from r to c at r * nodes + c) unchanged, negative values included. Null for a null
 * matrix. */
FX_API Graph *GraphCreateWithEdges(size_t nodes, const int *weights);
/* Releases the graph. Null does nothing. */
FX_API void GraphFree(Graph *graph);
/* The number of nodes; 0 for null. */
FX_API size_t GraphCountNodes(const Graph *graph);
/* The weight of the edge from row to column, or -1 when either is not below the node count
 * (and for null). */
FX_API int GraphEdgeGet(const Graph *graph, size_t row, size_t column);
/* Stores weight for the edge from row to column (0 removes it) and returns the previous
 * weight; -1 (nothing changes) when either node is not below the node count, the weight is
 * negative or graph is null. */
FX_API int GraphEdgeSet(Graph *graph, size_t row, size_t column, int weight);
/* The nodes reachable from start, each once. The pending nodes are kept on a stack: the node
 * added last is listed next, and its unlisted neighbours are added in ascending order (for
 * the edges 0->1, 0->2, 1->3 from 0: 0, 2, 1, 3). Null for a null graph or count, a start
 * that is not a node, or when memory is short. */
FX_API size_t *GraphBreadthFirstSearch(const Graph *graph, size_t start, size_t *count);
/* The nodes reachable from start in depth-first pre-order, neighbours in ascending order
 * (for the edges 0->1, 0->2, 1->3 from 0: 0, 1, 3, 2). Null as for the breadth-first
 * search. */
FX_API size_t *GraphDepthFirstSearch(const Graph *graph, size_t start, size_t *count);
/* All nodes in reverse order of finishing a depth-first walk that starts from every node not
 * yet seen, in ascending order (for the edges 0->1, 0->2, 1->3: 0, 2, 1, 3). Cycles are not
 * detected: a cyclic graph still yields every node, in an order that is then not
 * topological. Null for a null graph or count or when memory is short. */
FX_API size_t *GraphTopologicalSort(const Graph *graph, size_t *count);
/* Returns a new graph with every positive-weight edge reversed; negative weights are not
 * carried over. Null for null or when memory is short. */
FX_API Graph *GraphTranspose(const Graph *graph);

FX_END_DECLS

#endif
