/*
 * Decodes a Base64 public key and checks an Ed25519 signature of the manifest with it through
 * OpenSSL. Verification parses the key anew on each call, so a missing or malformed key is refused
 * before OpenSSL is reached. No state is kept between calls.
 */
#include "app/app/depth_manifest_key.h"

#include <openssl/evp.h>

#include <memory>

#include "base/kernel/base64.h"

#ifndef ZOLVEX_DEPTH_MANIFEST_KEY
#define ZOLVEX_DEPTH_MANIFEST_KEY ""
#endif

namespace zolvex::app {

std::string_view DepthManifestKey() { return ZOLVEX_DEPTH_MANIFEST_KEY; }

zolvex::Result<std::string> ParseDepthManifestKey(std::string_view base64) {
  if (base64.empty()) return Fail(Error::New("depth runtime manifest key is not configured"));
  // 32 bytes are ten groups of three and two left over: 40 characters, then three more and one
  // "=", which makes 44.
  if (base64.size() != 44)
    return Fail(Error::New("depth runtime manifest key must be 44 characters"));
  auto bytes = Base64DecodePadded(base64);
  // The length is checked again after decoding, since 44 characters without padding would give 33
  // bytes.
  if (!bytes || bytes->size() != 32) {
    return Fail(Error::New("depth runtime manifest key is not a 32-byte Base64 key"));
  }
  return bytes;
}

Status VerifyDepthManifest(std::string_view key_base64, std::string_view manifest,
                           std::string_view signature) {
  auto key = ParseDepthManifestKey(key_base64);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  if (!pkey) return Fail(Error::New("depth runtime manifest key is not an Ed25519 key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 has its own hashing built in, so no digest is named. Only a return of 1 means a valid
  // signature; 0 and negative values are both refused.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1) {
    return Fail(Error::New("depth runtime manifest signature does not verify"));
  }
  return Ok();
}

}  // namespace zolvex::app
