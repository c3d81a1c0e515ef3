// Certificates for TLS tests, made afresh in a temporary directory of their own: a CA, and
// two server certificates it signed, each with its private key, all as PEM files.
//
//   CertFile(), KeyFile()            for localhost: subjectAltName DNS:localhost and
//                                    IP:127.0.0.1, so a client may name either
//   OtherCertFile(), OtherKeyFile()  for kOtherName only: a server presenting it answers to
//                                    the wrong name for a client that asked for localhost
//
// Clients trust the CA the way an application adds trust, without switching verification
// off: TrustedCa points OpenSSL's default trust file (SSL_CERT_FILE) at it for its lifetime,
// and TrustEnvironment() gives the same setting for a child program's environment.
//
//     TestCerts certs;
//     ASSERT_TRUE(certs.Ready());
//     TrustedCa trust(certs);                  // before any thread makes a TLS client
//     Stream *server = TlsServerStream(fd, certs.CertFile().c_str(), certs.KeyFile().c_str());
//     Stream *client = TlsClientStream(other, "localhost");
//
// The keys are P-256; the certificates are valid from an hour ago for a week.
#pragma once

#include "support/TempDir.hpp"

#include <string>

namespace fendralix::test {

class TestCerts {
public:
    // The name the other certificate is valid for (nothing else).
    static constexpr const char *kOtherName = "other.test";

    // Makes every file; Ready() tells whether that worked.
    TestCerts();

    TestCerts(const TestCerts &) = delete;
    TestCerts &operator=(const TestCerts &) = delete;

    bool Ready() const { return ready_; }

    const std::string &CaFile() const { return caFile_; }
    const std::string &CertFile() const { return certFile_; }
    const std::string &KeyFile() const { return keyFile_; }
    const std::string &OtherCertFile() const { return otherCertFile_; }
    const std::string &OtherKeyFile() const { return otherKeyFile_; }
    // The directory holding the files; tests may put files of their own there.
    const TempDir &Dir() const { return dir_; }

    // "SSL_CERT_FILE=<CA file>", for the environment of a child program that should trust
    // the CA.
    std::string TrustEnvironment() const { return "SSL_CERT_FILE=" + caFile_; }

private:
    TempDir dir_;
    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
    std::string otherCertFile_;
    std::string otherKeyFile_;
    bool ready_ = false;
};

// Makes caFile (by default the certificates' CA) OpenSSL's default trust file in this process
// for the guard's lifetime, in place of the system's bundle, then puts the previous
// SSL_CERT_FILE back. The client loads its trust store again at its next handshake whenever
// the setting has changed, so it takes effect at once. Changing the environment is not safe
// while other threads run: make the guard before starting any.
class TrustedCa {
public:
    explicit TrustedCa(const TestCerts &certs) : TrustedCa(certs.CaFile()) {}
    explicit TrustedCa(const std::string &caFile);
    ~TrustedCa();

    TrustedCa(const TrustedCa &) = delete;
    TrustedCa &operator=(const TrustedCa &) = delete;

private:
    std::string saved_;
    bool hadSaved_ = false;
};

}  // namespace fendralix::test
