/*
 * Builds a small certificate hierarchy with OpenSSL, saves it as PEM files, and redirects
 * OpenSSL's trust file for a scope. The TestCerts constructor makes a self-signed CA first, then
 * hands its certificate and key to MakeServer twice, each call generating a fresh server key. A
 * failure at any step comes back as null or false and leaves ready_ false. The CA's private key is
 * not written out; it is freed when the constructor returns.
 */
#include "support/TestCerts.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fendralix::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// In seconds, the unit X509_gmtime_adj takes: kWeek is 7 * 24 * 3600 = 604800.
constexpr long kHour = 3600;
constexpr long kWeek = 7 * 24 * kHour;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509 *cert, X509V3_CTX *context, int nid, const char *value)
{
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension) {
        return false;
    }
    // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
    // worked.
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key named commonName, signed by issuer (with issuerKey), or self-signed
// when issuer is null. A CA certificate may sign others; any other one serves altNames.
Cert NewCert(EVP_PKEY *key, const char *commonName, long serial, X509 *issuer,
             EVP_PKEY *issuerKey, const char *altNames)
{
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kWeek) ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return nullptr;
    }
    // This pointer belongs to the certificate, so adding an entry edits the subject in place and
    // nothing is freed here. A self-signed certificate then reuses the same name as its issuer.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
        return nullptr;
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells the extension code where to look: "hash" is computed from the subject's
    // public key, and "keyid:always" copies the issuer's key identifier. For the CA both are cert
    // itself, so the subject key identifier is added before the authority one that refers to it.
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    bool isCa = issuer == nullptr;
    bool extended =
        AddExtension(cert.get(), &context, NID_basic_constraints,
                     isCa ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
        AddExtension(cert.get(), &context, NID_key_usage,
                     isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
        AddExtension(cert.get(), &context, NID_subject_key_identifier, "hash") &&
        AddExtension(cert.get(), &context, NID_authority_key_identifier, "keyid:always") &&
        (isCa || (AddExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth") &&
                  AddExtension(cert.get(), &context, NID_subject_alt_name, altNames)));
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, so zero or less means failure.
    if (!extended || X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

bool WriteCert(const std::string &path, X509 *cert)
{
    FILE *out = fopen(path.c_str(), "w");
    if (!out) {
        return false;
    }
    bool written = PEM_write_X509(out, cert) == 1;
    // Buffered data may reach the disk only in fclose, so its result counts too. It stands first
    // in the condition so that the file is closed even when writing failed.
    return fclose(out) == 0 && written;
}

bool WriteKey(const std::string &path, EVP_PKEY *key)
{
    FILE *out = fopen(path.c_str(), "w");
    if (!out) {
        return false;
    }
    // With no cipher given the key is stored unencrypted, so loading it needs no passphrase.
    bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(out) == 0 && written;
}

// A server certificate and its key, signed by the CA, written to certPath and keyPath.
bool MakeServer(X509 *ca, EVP_PKEY *caKey, const char *commonName, long serial,
                const char *altNames, const std::string &certPath, const std::string &keyPath)
{
    Key key = NewKey();
    Cert cert = key ? NewCert(key.get(), commonName, serial, ca, caKey, altNames) : nullptr;
    return cert && WriteCert(certPath, cert.get()) && WriteKey(keyPath, key.get());
}

}  // namespace

TestCerts::TestCerts()
{
    if (dir_.Path().empty()) {
        return;
    }
    caFile_ = dir_.Join("ca.pem");
    certFile_ = dir_.Join("localhost.pem");
    keyFile_ = dir_.Join("localhost.key");
    otherCertFile_ = dir_.Join("other.pem");
    otherKeyFile_ = dir_.Join("other.key");
    Key caKey = NewKey();
    Cert ca = caKey ? NewCert(caKey.get(), "Fendralix Test CA", 1, nullptr, nullptr, nullptr)
                    : nullptr;
    std::string otherNames = std::string("DNS:") + kOtherName;
    // The chain stops at the first failure. Serials 1, 2 and 3 keep the certificates of this one
    // issuer distinct.
    ready_ = ca && WriteCert(caFile_, ca.get()) &&
             MakeServer(ca.get(), caKey.get(), "localhost", 2, "DNS:localhost,IP:127.0.0.1",
                        certFile_, keyFile_) &&
             MakeServer(ca.get(), caKey.get(), kOtherName, 3, otherNames.c_str(),
                        otherCertFile_, otherKeyFile_);
}

TrustedCa::TrustedCa(const std::string &caFile)
{
    if (const char *saved = getenv("SSL_CERT_FILE")) {
        // Copied because the setenv below may invalidate the pointer getenv returned. hadSaved_
        // tells a variable set to an empty string from one that was not set.
        saved_ = saved;
        hadSaved_ = true;
    }
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

TrustedCa::~TrustedCa()
{
    // Nested guards have to end in reverse order, since each puts back the value it found.
    if (hadSaved_) {
        setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace fendralix::test
