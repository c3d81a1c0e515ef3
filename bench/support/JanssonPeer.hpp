// jansson behind a narrow interface: its enumerators (JSON_OBJECT and the rest) have the
// same names as the library's, so the two cannot meet in one translation unit.
#pragma once

namespace fendralix::bench {

// json_loads of text; null when it does not parse.
void *JanssonDecode(const char *text);
// json_dumps with JSON_COMPACT; release the text with free.
char *JanssonEncodeCompact(const void *tree);
// json_decref; null does nothing.
void JanssonFree(void *tree);

}  // namespace fendralix::bench
