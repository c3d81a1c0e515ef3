// The library's version.
#include <Fendralix/Runtime.h>

namespace {

constexpr int kMajor = 0;
constexpr int kMinor = 4;
constexpr int kPatch = 1;
// Minor and patch must each stay below 100, or two versions could share a number.
constexpr int kVersion = kMajor * 10000 + kMinor * 100 + kPatch;
static_assert(kVersion == 401);

}  // namespace

extern "C" {

int FendralixGetVersion(void) { return kVersion; }

// Not built from the constants above, so change both together.
const char *FendralixGetVersionStr(void) { return "v0.4.1-alpha1"; }

}
