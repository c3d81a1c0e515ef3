// Route functions for the router's tests and fuzz target: RecordRoute<N> notes in the Seen
// passed as the routing argument that function N ran and what it was handed, and returns N.
#pragma once

#include <Fendralix/Array.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fendralix::test {

struct Seen {
    int calls = 0;
    int function = 0;
    std::vector<std::string> captures;
    bool nullCapture = false;  // the captures Array held a null element
};

template <int N>
void *RecordRoute(Array *captures, void *arg)
{
    auto *seen = static_cast<Seen *>(arg);
    seen->calls++;
    seen->function = N;
    seen->captures.clear();
    for (size_t i = 0; i < ArraySize(captures); i++) {
        auto *text = static_cast<const char *>(ArrayGet(captures, i));
        seen->nullCapture |= text == nullptr;
        seen->captures.emplace_back(text ? text : "");
    }
    return reinterpret_cast<void *>(static_cast<intptr_t>(N));
}

}  // namespace fendralix::test
