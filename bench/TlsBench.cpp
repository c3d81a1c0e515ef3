// TLS over loopback TCP connections, beside OpenSSL used directly.
//
// Throughput: TlsWrite on one end of a connection and TlsRead on the other, beside OpenSSL's
// own SSL_write / SSL_read loop over a second connection set up the same way (TLS 1.3, the
// same certificate, the client verifying the server). Each run moves 32 MiB in chunks of the
// given size; a writer thread sends while the benchmark's thread receives, and the run ends
// when the last byte has arrived.
//
// Handshake: a whole connection's life, from connect to both closes, with TlsInitServer and
// TlsInitClient beside SSL_accept and SSL_connect on contexts an application would make once
// and share. Our server makes its context once per certificate and key, and our client its
// context, with the trust store, once. The client's set-up alone is measured against the same
// server on both sides.
#include <Fendralix/Tls.h>

#include "support/Compare.hpp"
#include "support/TestCerts.hpp"
#include "support/TrustBundle.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fendralix::test::TestCerts;
using fendralix::test::TrustedCa;

constexpr size_t kTotal = size_t{32} << 20;

// Both ends of a loopback TCP connection, or -1s.
struct LoopbackPair {
    int server = -1;
    int client = -1;
};

LoopbackPair Connect()
{
    LoopbackPair pair;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
        pair.client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(pair.client, reinterpret_cast<sockaddr *>(&address), size) == 0) {
            pair.server = accept(listener, nullptr, nullptr);
        }
    }
    if (listener >= 0) {
        close(listener);
    }
    return pair;
}

// The certificates, with their CA as the trust store of our clients.
const TestCerts &Certs()
{
    static TestCerts certs;
    static TrustedCa trust(certs);
    return certs;
}

// One connection of each kind, made once and kept for the program's life.
struct OursConnection {
    TlsConnection *server = nullptr;
    TlsConnection *client = nullptr;
};

struct PeerConnection {
    SSL *server = nullptr;
    SSL *client = nullptr;
};

OursConnection MakeOurs()
{
    OursConnection ours;
    const TestCerts &certs = Certs();  // trusted before the client looks
    LoopbackPair pair = Connect();
    std::thread accepting([&] {
        ours.server = TlsInitServer(pair.server, certs.CertFile().c_str(), certs.KeyFile().c_str());
    });
    ours.client = TlsInitClient(pair.client, "localhost");
    accepting.join();
    return ours;
}

// The contexts an application would make once: a server's with the certificate and key,
// a client's verifying against the CAs of trustFile. Null when they cannot be made.
struct PeerContexts {
    explicit PeerContexts(const std::string &trustFile)
    {
        server = SSL_CTX_new(TLS_server_method());
        client = SSL_CTX_new(TLS_client_method());
        if (!server || !client ||
            SSL_CTX_use_certificate_file(server, Certs().CertFile().c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(server, Certs().KeyFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(client, trustFile.c_str(), nullptr) != 1) {
            SSL_CTX_free(server);
            SSL_CTX_free(client);
            server = client = nullptr;
            return;
        }
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    }

    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;
};

// A trust file as large as the system's: its default bundle with the test CA added. Empty
// when the system has no bundle.
const std::string &SystemSizedTrustFile()
{
    static std::string path = fendralix::bench::WriteSystemSizedTrustFile(Certs());
    return path;
}

const PeerContexts &Contexts(bool systemSized = false)
{
    static PeerContexts small(Certs().CaFile());
    static PeerContexts large(SystemSizedTrustFile());
    return systemSized ? large : small;
}

// A connection made with shared contexts; both null when the handshake failed.
PeerConnection MakePeer(const PeerContexts &contexts)
{
    PeerConnection peer;
    if (!contexts.server) {
        return peer;
    }
    LoopbackPair pair = Connect();
    SSL *server = SSL_new(contexts.server);
    SSL *client = SSL_new(contexts.client);
    SSL_set1_host(client, "localhost");
    SSL_set_tlsext_host_name(client, "localhost");
    SSL_set_fd(server, pair.server);
    SSL_set_fd(client, pair.client);
    int accepted = 0;
    std::thread accepting([&] { accepted = SSL_accept(server); });
    int connected = SSL_connect(client);
    accepting.join();
    if (accepted == 1 && connected == 1) {
        peer.server = server;
        peer.client = client;
    } else {
        SSL_free(server);
        SSL_free(client);
        close(pair.server);
        close(pair.client);
    }
    return peer;
}

const OursConnection &Ours()
{
    static OursConnection ours = MakeOurs();
    return ours;
}

const PeerConnection &Peer()
{
    static PeerConnection peer = MakePeer(Contexts());
    return peer;
}

// Sends kTotal bytes in chunks with write on a thread of its own and receives them with
// read; false when either fails.
template <typename Write, typename Read>
bool Move(size_t chunk, Write write, Read read)
{
    static std::vector<unsigned char> out(size_t{1} << 20, 0x5a);
    static std::vector<unsigned char> in(size_t{1} << 20);
    bool wrote = true;
    std::thread writer([&] {
        for (size_t sent = 0; sent < kTotal;) {
            ssize_t n = write(out.data(), std::min(chunk, kTotal - sent));
            if (n <= 0) {
                wrote = false;
                return;
            }
            sent += static_cast<size_t>(n);
        }
    });
    bool readAll = true;
    for (size_t received = 0; received < kTotal;) {
        ssize_t n = read(in.data(), chunk);
        if (n <= 0) {
            readAll = false;
            break;
        }
        received += static_cast<size_t>(n);
    }
    writer.join();
    return wrote && readAll;
}

void TlsWriteReadVsSslWriteRead(benchmark::State &state)
{
    size_t chunk = static_cast<size_t>(state.range(0));
    const OursConnection &ours = Ours();
    const PeerConnection &peer = Peer();
    if (!ours.client || !ours.server || !peer.client || !peer.server) {
        state.SkipWithError("the TLS connections could not be made");
        return;
    }
    bool failed = false;
    fendralix::bench::Side oursSide{nullptr, [&] {
        auto write = [&](const void *data, size_t size) {
            return TlsWrite(ours.client, data, size);
        };
        auto read = [&](void *data, size_t size) { return TlsRead(ours.server, data, size); };
        failed |= !Move(chunk, write, read);
    }};
    fendralix::bench::Side peerSide{nullptr, [&] {
        auto write = [&](const void *data, size_t size) {
            return static_cast<ssize_t>(SSL_write(peer.client, data, static_cast<int>(size)));
        };
        auto read = [&](void *data, size_t size) {
            return static_cast<ssize_t>(SSL_read(peer.server, data, static_cast<int>(size)));
        };
        failed |= !Move(chunk, write, read);
    }};
    fendralix::bench::CompareWithPeer(state, oursSide, peerSide, 1);
    if (failed) {
        state.SkipWithError("a transfer failed");
        return;
    }
    for (const char *side : {"ours", "peer"}) {
        double seconds = state.counters[side];
        state.counters[std::string(side) + " MB/s"] =
            seconds > 0 ? static_cast<double>(kTotal) / seconds / 1e6 : 0;
    }
}
BENCHMARK(TlsWriteReadVsSslWriteRead)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Closes both ends at once, as two peers would, so that neither waits for the other.
template <typename Close>
void CloseBoth(Close close)
{
    std::thread other([&] { close(true); });
    close(false);
    other.join();
}

// Argument 0: the clients trust the test CA alone. 1: they trust a file the size of the
// system's bundle, which our clients load for every connection and the peer's once.
void HandshakeVsSharedContexts(benchmark::State &state)
{
    bool systemSized = state.range(0) != 0;
    const PeerContexts &contexts = Contexts(systemSized);
    if (!contexts.server) {
        state.SkipWithError("the contexts could not be made");
        return;
    }
    // Set while no other thread runs; put back for the other benchmarks.
    TrustedCa trust(systemSized ? SystemSizedTrustFile() : Certs().CaFile());
    bool failed = false;
    fendralix::bench::Side oursSide{nullptr, [&] {
        OursConnection ours = MakeOurs();
        failed |= !ours.server || !ours.client;
        CloseBoth([&](bool server) { TlsClose(server ? ours.server : ours.client); });
    }};
    fendralix::bench::Side peerSide{nullptr, [&] {
        PeerConnection peer = MakePeer(contexts);
        failed |= !peer.server || !peer.client;
        CloseBoth([&](bool server) {
            SSL *ssl = server ? peer.server : peer.client;
            if (ssl) {
                int fd = SSL_get_fd(ssl);
                if (SSL_shutdown(ssl) == 0) {
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                close(fd);
            }
        });
    }};
    fendralix::bench::CompareWithPeer(state, oursSide, peerSide, 1);
    if (failed) {
        state.SkipWithError("a handshake failed");
    }
}
BENCHMARK(HandshakeVsSharedContexts)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A whole connection, from connect to both closes, between OpenSSL's server on its shared
// context and a client: ours (TlsInitClient) or OpenSSL's on the shared client context. False
// when the handshake failed.
bool ClientConnection(const PeerContexts &contexts, bool ours)
{
    LoopbackPair pair = Connect();
    SSL *server = SSL_new(contexts.server);
    SSL_set_fd(server, pair.server);
    int accepted = 0;
    std::thread accepting([&] { accepted = SSL_accept(server); });
    TlsConnection *oursClient = nullptr;
    SSL *peerClient = nullptr;
    bool connected;
    if (ours) {
        oursClient = TlsInitClient(pair.client, "localhost");
        connected = oursClient != nullptr;
    } else {
        peerClient = SSL_new(contexts.client);
        SSL_set1_host(peerClient, "localhost");
        SSL_set_tlsext_host_name(peerClient, "localhost");
        SSL_set_fd(peerClient, pair.client);
        connected = SSL_connect(peerClient) == 1;
    }
    accepting.join();
    CloseBoth([&](bool isServer) {
        if (!isServer && oursClient) {
            TlsClose(oursClient);  // closes its socket too
            return;
        }
        SSL *ssl = isServer ? server : peerClient;
        if (ssl && SSL_shutdown(ssl) == 0) {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(isServer ? pair.server : pair.client);
    });
    return accepted == 1 && connected;
}

// The client's set-up alone: both sides connect to the same server on a context made once,
// and the clients trust a file the size of the system's bundle. Ours makes its context once
// and again only when the trust store changes.
void ClientHandshakeVsSharedContext(benchmark::State &state)
{
    const PeerContexts &contexts = Contexts(true);
    if (!contexts.server) {
        state.SkipWithError("the contexts could not be made");
        return;
    }
    // Set while no other thread runs; put back for the other benchmarks.
    TrustedCa trust(SystemSizedTrustFile());
    bool failed = false;
    fendralix::bench::Side oursSide{nullptr, [&] { failed |= !ClientConnection(contexts, true); }};
    fendralix::bench::Side peerSide{nullptr, [&] { failed |= !ClientConnection(contexts, false); }};
    fendralix::bench::CompareWithPeer(state, oursSide, peerSide, 1);
    if (failed) {
        state.SkipWithError("a handshake failed");
    }
}
BENCHMARK(ClientHandshakeVsSharedContext)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
