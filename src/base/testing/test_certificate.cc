/*
 * Builds a two-level certificate chain with OpenSSL and writes it as PEM files.
 * MakeTestCertificates generates two keys, has MakeCert self-sign the authority, then has it sign
 * the server certificate with the authority's key. The authority must come first, because the
 * second certificate takes its issuer name and key identifier from it. A failed key, certificate
 * or file write ends in a result with empty paths.
 */
#include "base/testing/test_certificate.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zolvex::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Parses value in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context carries
// both certificates because "hash" is computed from the subject's public key and "keyid" is read
// from the issuer.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so ext is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Signed by `issuer_key`; self-signed when `issuer` is null.
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              long serial, const std::string& alt_names) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so its subject must be
  // filled in before the issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (issuer == nullptr) {
    // The subject key identifier set here is what "keyid" looks up when this certificate later
    // signs another. The public key has to be set before it is hashed.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // An empty alt_names skips that extension, since there would be no value to parse.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         (alt_names.empty() || AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names));
  }
  // Signing comes last because the signature covers all the fields and extensions above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate when cert is given, otherwise the private key, unencrypted; the caller
// passes null for the other one.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return false;
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  return ok;
}

bool IsAddress(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::filesystem::path& dir,
                                      const std::vector<std::string>& names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return {};
  // The two serials, 1 here and 2 below, differ because both certificates carry the same issuer
  // name.
  Cert ca = MakeCert(ca_key.get(), "Zolvex Test Authority", nullptr, ca_key.get(), 1, "");
  if (!ca) return {};
  std::string alt;
  for (const std::string& n : names) {
    if (!alt.empty()) alt += ",";
    alt += (IsAddress(n) ? "IP:" : "DNS:") + n;
  }
  Cert cert = MakeCert(key.get(), names.empty() ? "server" : names.front().c_str(), ca.get(),
                       ca_key.get(), 2, alt);
  if (!cert) return {};
  TestCertificates out{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                       (dir / "server.key").string()};
  if (!WritePem(out.ca_file, ca.get(), nullptr) || !WritePem(out.cert_file, cert.get(), nullptr) ||
      !WritePem(out.key_file, nullptr, key.get())) {
    return {};
  }
  return out;
}

}  // namespace zolvex::testing
