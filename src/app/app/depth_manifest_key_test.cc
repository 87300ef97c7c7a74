/*
 * Tests the manifest key functions with Ed25519 pairs generated on the spot. TestKey offers the
 * public half as padded Base64 and signs with the private half, so a test can change the manifest,
 * the key or the signature one at a time and expect a refusal.
 */
#include "app/app/depth_manifest_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/kernel/base64.h"

namespace zolvex::app {
namespace {

// A key pair made for the test; nothing here is a real signing key.
struct TestKey {
  std::string public_b64;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};

  TestKey() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    // Key generation allocates the key into raw; from here pkey owns it and frees it.
    pkey.reset(raw);
    unsigned char pub[32];
    size_t n = sizeof pub;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub, &n), 1);
    // 32 bytes: 43 characters and one "=" of padding.
    public_b64 = Base64Encode(std::string(reinterpret_cast<char*>(pub), n)) + "=";
  }
  std::string Sign(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    unsigned char sig[64];
    // Goes in as the room in the buffer and comes back as the length written, which for Ed25519 is
    // 64 bytes.
    size_t n = sizeof sig;
    EXPECT_EQ(EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
              1);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
};

TEST(DepthManifestKeyTest, VerifiesOnlyTheSignedBytesWithThatKey) {
  TestKey key, other;
  ASSERT_EQ(key.public_b64.size(), 44u);
  const std::string manifest = R"({"version":"1.0.0","files":[]})";
  std::string sig = key.Sign(manifest);
  EXPECT_TRUE(VerifyDepthManifest(key.public_b64, manifest, sig));
  EXPECT_FALSE(VerifyDepthManifest(key.public_b64, manifest + " ", sig));
  // A well-formed key that did not sign this manifest.
  EXPECT_FALSE(VerifyDepthManifest(other.public_b64, manifest, sig));
  // One flipped bit is enough to break the signature. This comes last because sig is of no use
  // afterwards.
  sig[0] ^= 1;
  EXPECT_FALSE(VerifyDepthManifest(key.public_b64, manifest, sig));
}

TEST(DepthManifestKeyTest, MalformedOrMissingKeysRefuseEverything) {
  // Keys that are empty, of the wrong length or outside the Base64 alphabet. The signature passed
  // with them has the proper 64 bytes, so its length is not what gets it refused.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("c2hvcnQ="),
        std::string_view("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!="),
        std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}) {
    EXPECT_FALSE(ParseDepthManifestKey(bad)) << bad;
    EXPECT_FALSE(VerifyDepthManifest(bad, "m", std::string(64, 'x'))) << bad;
  }
  // Without the build setting nothing verifies.
  if (DepthManifestKey().empty()) {
    EXPECT_FALSE(VerifyDepthManifest(DepthManifestKey(), "m", "s"));
  }
}

}  // namespace
}  // namespace zolvex::app
