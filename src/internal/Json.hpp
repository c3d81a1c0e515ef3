// The JSON value record, shared by the model and encoder (src/Json/Json.cpp) and the
// decoder (src/Json/Decode.cpp).
#pragma once

#include <Fendralix/Json.h>

#include <cstddef>
#include <cstdint>

struct JsonValue {
    JsonType type;
    union {
        HashMap *object;
        Array *array;
        char *string;
        int64_t integer;
        double number;
        unsigned char boolean;  // 0 is false, anything else true
    } payload;
};

static_assert(sizeof(JsonValue) == 16 && offsetof(JsonValue, payload) == 8);

namespace fendralix::internal {

// Exact products and quotients in number conversion need 128 bits; __extension__ keeps
// -Wpedantic quiet about the compiler's own type.
__extension__ typedef unsigned __int128 Uint128;

}  // namespace fendralix::internal
