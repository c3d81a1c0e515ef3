// libFuzzer target for the URI parser: every input, up to its first zero byte, is parsed and
// compared field by field with the same patterns run through the C library's sscanf. Every
// field must be terminated within its width, and no input may leave a tracked block behind.
#include <Fendralix/Uri.h>

#include "FuzzCheck.hpp"
#include "support/UriReference.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    fendralix::fuzz::Check(condition, "UriFuzz", what);
}

template <size_t N>
bool Terminated(const char (&field)[N])
{
    return memchr(field, '\0', N) != nullptr;
}

void ParseAndCompare(const char *text)
{
    Uri *uri = UriParse(text);
    std::optional<Uri> expected = fendralix::test::ReferenceUriParse(text);
    Check((uri != nullptr) == expected.has_value(),
          "fits where the conversions do not, or the reverse");
    if (uri) {
        Check(Terminated(uri->proto) && Terminated(uri->host) && Terminated(uri->path),
              "a field runs past its width");
        Check(fendralix::test::SameUri(*uri, *expected), "a field differs from the conversions'");
        Check(uri->path[0] != '\0', "the path is empty");
    }
    UriFree(uri);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fendralix::fuzz::StartAllocator("UriFuzz");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    fendralix::fuzz::RunWithoutLeaks("UriFuzz", [&] { ParseAndCompare(text.c_str()); });
    return 0;
}
