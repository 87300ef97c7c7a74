/*
 * Derives a link key from the workspace key and uses it to sign and check public links.
 * LinkSigningKeySource wraps one key source in another that runs HKDF at each call; SignPublic
 * asks the source it is given for key bytes, and VerifyPublicSignature signs again and compares.
 * Signing and checking must therefore be given sources that yield the same key.
 */
#include "library/asset/public_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "base/kernel/base64.h"

namespace zolvex::asset {
namespace {

// Part of the key derivation: changing this text changes the derived key, so links signed before
// the change stop verifying.
constexpr std::string_view kLinkKeyInfo = "zolvex public resource link signing v1";

Result<std::string> DeriveLinkKey(const std::string& secret) {
  if (secret.empty()) return Fail("public link key is empty");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(kLinkKeyInfo.data()),
                                  static_cast<int>(kLinkKeyInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
    return Fail("derive public link key failed");
  out.resize(len);
  return out;
}

}  // namespace

SigningKeySource LinkSigningKeySource(SigningKeySource workspace_key) {
  // The workspace source is asked again at each call, so a changed workspace key takes effect
  // without a new wrapper.
  return [workspace_key = std::move(workspace_key)]() -> Result<std::string> {
    if (!workspace_key) return Fail("public link key source is not configured");
    ZX_ASSIGN_OR_RETURN(std::string secret, workspace_key());
    return DeriveLinkKey(secret);
  };
}

Result<std::string> SignPublic(std::string_view resource_id, std::string_view expires,
                               const SigningKeySource& key_source) {
  if (!key_source) return Fail("public link key source is not configured");
  ZX_ASSIGN_OR_RETURN(std::string key, key_source());
  // The line feed keeps the fields apart: without it "ab1" with "2" and "ab" with "12" would sign
  // the same text.
  std::string message = std::string(resource_id) + "\n" + std::string(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len))
    return Fail("sign public link failed");
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len),
                      Base64Alphabet::kUrl);
}

bool VerifyPublicSignature(std::string_view resource_id, std::string_view expires,
                           std::string_view signature, const SigningKeySource& key_source) {
  auto expected = SignPublic(resource_id, expires, key_source);
  // A missing key counts as a mismatch. The sizes must agree first, as CRYPTO_memcmp reads the
  // same number of bytes from both.
  if (!expected || expected->size() != signature.size()) return false;
  return CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) == 0;
}

}  // namespace zolvex::asset
