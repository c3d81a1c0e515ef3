// The process entry. Only the shared library has it; Main comes from the application and is
// resolved when the program is loaded.
#include <Fendralix/Runtime.h>

#include "internal/Runtime.hpp"

#include <unistd.h>

extern "C" FX_API int main(int argc, char **argv)
{
    return fendralix::internal::RuntimeRun(argc, argv, environ, Main);
}
