// Comparing JSON trees member for member, for the tests and the fuzz target.
#pragma once

#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Json.h>

#include <cstddef>
#include <cstring>

namespace fendralix::test {

// Walks the whole map with a cursor local to the call, so a const map will do. SameObjects needs
// the count because its own walk goes only from a to b.
inline size_t MemberCount(const HashMap *object)
{
    size_t count = 0;
    size_t cursor = 0;
    const char *key;
    void *member;
    while (HashMapIterateReentrant(object, &key, &member, &cursor)) {
        count++;
    }
    return count;
}

// Floats that match bit for bit.
inline bool SameBits(const JsonValue *a, const JsonValue *b)
{
    // Only b is checked for being a float: SameTree calls its floats argument once a is known to
    // be one.
    if (JsonValueType(b) != JSON_FLOAT) {
        return false;
    }
    double x = JsonValueAsFloat(a);
    double y = JsonValueAsFloat(b);
    // Comparing bytes tells 0.0 from -0.0, which == takes as equal, and lets a NaN match a NaN of
    // the same bits, which == never does.
    return memcmp(&x, &y, sizeof(x)) == 0;
}

// Declared ahead because SameObjects and SameTree call each other.
template <typename Floats>
bool SameTree(const JsonValue *a, const JsonValue *b, const Floats &floats);

template <typename Floats>
bool SameObjects(const HashMap *a, const HashMap *b, const Floats &floats)
{
    // Without this, {"x":1} would match {"x":1,"y":2}: the loop below looks up only the keys of a
    // and would not notice the extra y.
    if (MemberCount(a) != MemberCount(b)) {
        return false;
    }
    size_t cursor = 0;
    const char *key;
    void *member;
    while (HashMapIterateReentrant(a, &key, &member, &cursor)) {
        // Members are paired by key, so the order in which either map yields them does not matter.
        auto *other = static_cast<const JsonValue *>(HashMapGet(b, key));
        if (!other || !SameTree(static_cast<const JsonValue *>(member), other, floats)) {
            return false;
        }
    }
    return true;
}

// Whether b holds what a holds. floats(a, b) decides for every float of a, whatever b is.
template <typename Floats>
bool SameTree(const JsonValue *a, const JsonValue *b, const Floats &floats)
{
    // Tested before the types are compared, so floats may accept, say, an integer in b. The other
    // way round, an integer in a against a float in b, is a mismatch of types.
    if (JsonValueType(a) == JSON_FLOAT) {
        return floats(a, b);
    }
    if (JsonValueType(a) != JsonValueType(b)) {
        return false;
    }
    switch (JsonValueType(a)) {
    case JSON_NULL:
        return true;
    case JSON_BOOLEAN:
        return JsonValueAsBoolean(a) == JsonValueAsBoolean(b);
    case JSON_INTEGER:
        return JsonValueAsInteger(a) == JsonValueAsInteger(b);
    case JSON_STRING:
        return strcmp(JsonValueAsString(a), JsonValueAsString(b)) == 0;
    case JSON_ARRAY: {
        Array *x = JsonValueAsArray(a);
        Array *y = JsonValueAsArray(b);
        if (ArraySize(x) != ArraySize(y)) {
            return false;
        }
        for (size_t i = 0; i < ArraySize(x); i++) {
            if (!SameTree(static_cast<const JsonValue *>(ArrayGet(x, i)),
                          static_cast<const JsonValue *>(ArrayGet(y, i)), floats)) {
                return false;
            }
        }
        return true;
    }
    case JSON_OBJECT:
        return SameObjects(JsonValueAsObject(a), JsonValueAsObject(b), floats);
    // Floats have returned above; a value of no listed type also ends at the false below.
    case JSON_FLOAT:
        break;
    }
    return false;
}

}  // namespace fendralix::test
