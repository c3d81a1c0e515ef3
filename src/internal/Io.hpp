// Io helpers shared by the Io and Stream families.
#pragma once

#include <Fendralix/Io.h>

#include <cstddef>

namespace fendralix::internal {

// Writes all size bytes, completing short writes. Returns the count written: size on
// success, fewer when a write failed or stored nothing (errno as the backend left it).
size_t IoWriteAll(Io *io, const void *data, size_t size);

// IoFd over a descriptor the handle only borrows: its close slot releases the cell and leaves
// the descriptor open. The standard streams use it, so that closing them keeps 0, 1 and 2.
Io *IoFdBorrowed(int fd);

// IoFd for a connected socket: writes go out with send and MSG_NOSIGNAL, so a peer that has
// gone makes a write fail with EPIPE instead of raising SIGPIPE, which would end the process.
Io *IoSocket(int fd);

// Releases the handle without calling its close slot, so the backend stays the caller's: for
// a constructor that made the handle but fails at a later step. Null does nothing.
void IoDiscard(Io *io);

}  // namespace fendralix::internal
