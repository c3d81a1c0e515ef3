/*
 * Casts between jansson's json_t and untyped pointers; a decoded tree carries one reference, which
 * JanssonFree drops to release it.
 */
#include "support/JanssonPeer.hpp"

#include <jansson.h>

namespace fendralix::bench {

void *JanssonDecode(const char *text)
{
    json_error_t error;
    return json_loads(text, 0, &error);
}

char *JanssonEncodeCompact(const void *tree)
{
    return json_dumps(static_cast<const json_t *>(tree), JSON_COMPACT);
}

void JanssonFree(void *tree) { json_decref(static_cast<json_t *>(tree)); }

}  // namespace fendralix::bench
