// The work of the process entry, apart from main itself, so that tests can run it with a
// Main of their own. Defined in src/Runtime.cpp.
#pragma once

#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>

namespace fendralix::internal {

using MainFunction = int (*)(Array *args, HashMap *env);

// Starts the tracked allocator, copies argv and environment, runs main on a thread of its
// own, tears everything down, appends the leak report and returns the exit status: main's
// result, or 1 after a start-up failure (one "Fatal: " line on descriptor 2). environment is
// a null-terminated list of "NAME=value" entries, like environ; null counts as empty.
int RuntimeRun(int argc, char **argv, char **environment, MainFunction main);

}  // namespace fendralix::internal
