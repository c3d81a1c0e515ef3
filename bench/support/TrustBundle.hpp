// A trust store the size of the system's for the TLS clients of the benchmarks, so that what
// loading it costs shows as it would for an application trusting the system's CAs.
#pragma once

#include "support/TempDir.hpp"
#include "support/TestCerts.hpp"

#include <openssl/x509.h>

#include <string>

namespace fendralix::bench {

// Writes the system's default bundle with the CA of certs added into certs' directory and
// returns its path; empty when the system has no bundle or the file cannot be written.
inline std::string WriteSystemSizedTrustFile(const fendralix::test::TestCerts &certs)
{
    std::string bundle = fendralix::test::ReadFile(X509_get_default_cert_file());
    std::string joined = certs.Dir().Join("system-and-test.pem");
    std::string ca = fendralix::test::ReadFile(certs.CaFile());
    if (bundle.empty() || !fendralix::test::WriteFile(joined, bundle + "\n" + ca)) {
        return std::string();
    }
    return joined;
}

}  // namespace fendralix::bench
