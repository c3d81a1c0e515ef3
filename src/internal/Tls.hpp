// The TLS client's helpers for the HTTP client, which bounds every wait of a request by one
// deadline of its own.
#pragma once

#include <Fendralix/Tls.h>

#include <cstdint>

namespace fendralix::internal {

// TlsInitClient with the handshake given up at deadline, a time of MonotonicMillis
// (Deadline.hpp), instead of TLS_HANDSHAKE_TIMEOUT_MS from now: null with errno ETIMEDOUT
// when it passes first, otherwise as TlsInitClient.
TlsConnection *TlsInitClientUntil(int fd, const char *serverName, uint64_t deadline);

// Releases the connection and closes its socket without waiting for the peer: one close
// notify, sent only if the socket takes it at once. For a peer that has stopped answering,
// which TlsClose would wait for. Null does nothing.
void TlsCloseAtOnce(TlsConnection *connection);

}  // namespace fendralix::internal
