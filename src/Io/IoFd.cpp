// The file-descriptor backend.
#include <Fendralix/Io.h>
#include <Fendralix/Memory.h>

#include "internal/Io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Backs an Io handle with a file descriptor, kept in a small heap cell that serves as the cookie.
// MakeFdIo builds the handles; its callers differ in the close function, which decides whether the
// descriptor is closed with the handle, and in the writer, which sockets replace.
struct FdCell {
    int fd;
};

int Descriptor(void *cookie) { return static_cast<FdCell *>(cookie)->fd; }

ssize_t FdRead(void *cookie, void *buffer, size_t size) { return read(Descriptor(cookie), buffer, size); }

ssize_t FdWrite(void *cookie, const void *buffer, size_t size)
{
    return write(Descriptor(cookie), buffer, size);
}

ssize_t SocketWrite(void *cookie, const void *buffer, size_t size)
{
    // With MSG_NOSIGNAL, sending to a stream socket whose peer has gone fails with EPIPE instead
    // of raising SIGPIPE.
    return send(Descriptor(cookie), buffer, size, MSG_NOSIGNAL);
}

int64_t FdSeek(void *cookie, int64_t offset, int whence)
{
    return lseek(Descriptor(cookie), static_cast<off_t>(offset), whence);
}

int FdClose(void *cookie)
{
    // Read before the cell that holds it is freed.
    int fd = Descriptor(cookie);
    FX_FREE(cookie);
    return close(fd);
}

int FdRelease(void *cookie)
{
    FX_FREE(cookie);
    return 0;
}

Io *MakeFdIo(int fd, int (*closer)(void *),
             ssize_t (*writer)(void *, const void *, size_t) = FdWrite)
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    auto *cell = static_cast<FdCell *>(FX_ALLOC(sizeof(FdCell)));
    if (!cell) {
        return nullptr;
    }
    cell->fd = fd;
    Io *io = IoCreate(cell, IoFunctions{FdRead, writer, FdSeek, closer});
    if (!io) {
        // Only the cell is freed here; fd stays open and remains the caller's to close.
        FX_FREE(cell);
    }
    return io;
}

}  // namespace

namespace fendralix::internal {

Io *IoFdBorrowed(int fd) { return MakeFdIo(fd, FdRelease); }

Io *IoSocket(int fd) { return MakeFdIo(fd, FdClose, SocketWrite); }

}  // namespace fendralix::internal

extern "C" {

Io *IoFd(int fd) { return MakeFdIo(fd, FdClose); }

Io *IoOpen(const char *path, int flags, int mode)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, flags, static_cast<mode_t>(mode));
    if (fd < 0) {
        return nullptr;
    }
    Io *io = IoFd(fd);
    if (!io) {
        // close may overwrite errno, so the reason IoFd failed is kept across it.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return io;
}

}  // extern "C"
