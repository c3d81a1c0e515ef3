// The stdio FILE backend.
#include <Fendralix/Io.h>

#include <cerrno>
#include <cstdio>

namespace {

FILE *Handle(void *cookie) { return static_cast<FILE *>(cookie); }

// fread gives 0 both at end of file and on an error; only the error indicator tells them
// apart, and an error must not pass for a clean end of data.
ssize_t FileRead(void *cookie, void *buffer, size_t size)
{
    size_t n = fread(buffer, 1, size, Handle(cookie));
    if (n == 0 && size > 0 && ferror(Handle(cookie))) {
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// Flushed at once, so nothing written lingers in the FILE's buffer.
ssize_t FileWrite(void *cookie, const void *buffer, size_t size)
{
    size_t n = fwrite(buffer, 1, size, Handle(cookie));
    if (n == 0 && size > 0) {
        return -1;
    }
    fflush(Handle(cookie));
    return static_cast<ssize_t>(n);
}

int64_t FileSeek(void *cookie, int64_t offset, int whence)
{
    int result = fseeko(Handle(cookie), static_cast<off_t>(offset), whence);
    if (result != 0) {
        return result;
    }
    return ftello(Handle(cookie));
}

int FileClose(void *cookie) { return fclose(Handle(cookie)); }

}  // namespace

extern "C" {

Io *IoFile(FILE *file)
{
    if (!file) {
        errno = EBADF;
        return nullptr;
    }
    return IoCreate(file, IoFunctions{FileRead, FileWrite, FileSeek, FileClose});
}

}  // extern "C"
