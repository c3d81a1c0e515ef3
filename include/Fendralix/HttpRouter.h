/* Fendralix: dispatching request paths to functions by regular-expression segments.
 *
 * A route is a path whose segments (the texts between slashes) are POSIX extended regular
 * expressions, such as "/users/([0-9]+)/posts/([a-z]+)". Routes form a tree of segments; each
 * segment's pattern is compiled once, when its route is registered. Empty segments mean
 * nothing: leading, trailing and doubled slashes are skipped, in routes and in paths alike.
 *
 * Routing a path splits it at "/" first and then percent-decodes each segment (HttpUrlDecode,
 * Http.h), so an encoded slash stays inside its segment; a segment that does not decode
 * matches nothing. Under each node the children are tried in the order of the node's map of
 * pattern texts (HashMap.h slot order, which follows the hashes of the texts), and the first
 * whose pattern matches the whole decoded segment is taken; a literal does not win over a
 * wider pattern. When the rest of the path cannot reach a function below the child taken,
 * the next child that matches the segment is tried, and so on: a path that some route
 * matches always reaches one. With "/stats/links/([a-z]+)" and "/([A-Za-z0-9_-]+)" both
 * registered, "/stats/links/abc" reaches the first and "/abc" the second, in either order
 * of the two under the root. Where several routes match one path, the one found first in
 * that order wins. A pattern always matches a whole segment, also when it holds
 * alternation: "a|b" matches "a" and "b", never "ax" or "xb". Matching is case-sensitive.
 *
 * Captures accumulate over the whole path, in path order and within a segment in group
 * order: for each matched segment, groups 1 to 7 of its pattern are looked at until the first
 * that took no part in the match, and each that matched a non-empty text adds that text.
 * With the route "/users/([0-9]+)/posts/([a-z]+)" the path "/users/42/posts/abc" hands its
 * function "42" and "abc"; with "/n/([a-z]*)-([0-9]+)" the path "/n/-5" hands only "5". The
 * captured strings and their Array belong to the router and last for the call: a function
 * that needs one later copies it.
 *
 * Routing calls may run at once on one router from any number of threads once every route is
 * registered; registering while routing runs is not supported. */
#ifndef FENDRALIX_HTTPROUTER_H
#define FENDRALIX_HTTPROUTER_H

#include <Fendralix/Api.h>
#include <Fendralix/Array.h>

FX_BEGIN_DECLS

typedef struct HttpRouter HttpRouter;

/* A route's function: takes the captured strings and the argument given to HttpRouterRoute,
 * and returns a result for the caller's slot. */
typedef void *(*HttpRouteFunc)(Array *captures, void *arg);

/* Returns a new router with no routes, or null when memory is exhausted. */
FX_API HttpRouter *HttpRouterCreate(void);
/* Releases the router and every node and compiled pattern of its tree. Null does nothing. */
FX_API void HttpRouterFree(HttpRouter *router);
/* Registers function for route, replacing the function registered for the same pattern texts
 * before; "/" and a route with no segment (such as "") name the root. Returns 1, or 0 when
 * any argument is null, memory runs out, or a segment is not a valid extended regular
 * expression (or refers back to a ninth group, which the anchoring group would push out of
 * reach); the nodes made for the segments before a failing one stay, without functions. */
FX_API int HttpRouterAdd(HttpRouter *router, const char *route, HttpRouteFunc function);
/* Routes path: when it reaches a node with a function, calls it with the captures and arg,
 * stores its result in *result unless result is null, and returns 1. Returns 0, calling
 * nothing, for a null router or path, a path that matches no route or reaches a node without
 * a function, and when memory runs out. The path "/" selects the root's function; a path
 * with no segment otherwise (such as "" or "//") selects nothing. */
FX_API int HttpRouterRoute(HttpRouter *router, const char *path, void *arg, void **result);

FX_END_DECLS

#endif
