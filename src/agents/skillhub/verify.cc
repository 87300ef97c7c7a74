#include "agents/skillhub/verify.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <memory>

#include "base/kernel/base64.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::skillhub {

namespace {

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The refusals stay plain errors with the texts people read; each carries
// the identity of its kind so that a caller can answer it for what it is.
Error ReleaseRefusal(std::string message) {
  return Error::WithIdentity(Error::New(std::move(message)), kErrReleaseUnverified);
}

Error KeysRefusal(std::string message) {
  return Error::WithIdentity(Error::New(std::move(message)), kErrTrustedKeysInvalid);
}

}  // namespace

// "TRUE" or "True" set by an administrator means what it says: a check that
// silently required nothing for them would be a trap.
bool SignatureRequired(const EnvLookup& env) {
  return ToLowerAscii(Trim(env(kEnvZolvexSkillhubRequireSignature))) == "true";
}

Status VerifyRelease(const Release& release, const EnvLookup& env) {
  const std::string keys_text = env(kEnvZolvexSkillhubTrustedKeys);
  if (keys_text.empty()) {
    if (SignatureRequired(env)) return Fail(KeysRefusal("尚未配置技能市场验签公钥"));
    return Ok();
  }
  auto keys = ParseJsonObject(keys_text);
  if (!keys || keys->empty()) return Fail(KeysRefusal("技能市场验签公钥配置无效"));
  for (const auto& member : *keys) {
    if (!member.value().is_string()) return Fail(KeysRefusal("技能市场验签公钥配置无效"));
  }
  if (!release.attestation || release.attestation->algorithm != "Ed25519") {
    return Fail(ReleaseRefusal("技能版本缺少可信签名"));
  }
  const Attestation& a = *release.attestation;
  std::string key_text;
  if (const json::value* v = keys->if_contains(a.key_id)) {
    key_text.assign(v->as_string().data(), v->as_string().size());
  }
  auto key = Base64DecodePadded(key_text);
  if (!key || key->size() != 32) return Fail(ReleaseRefusal("技能版本的签名密钥不受信任"));
  auto payload = Base64DecodePadded(a.payload);
  if (!payload) return Fail(ReleaseRefusal("技能版本签名内容无效"));
  auto signature = Base64DecodePadded(a.signature);
  if (!signature || !Ed25519Verify(*key, *payload, *signature)) {
    return Fail(ReleaseRefusal("技能版本签名校验失败"));
  }
  auto signed_release = ParseReleaseJson(*payload);
  if (!signed_release || signed_release->attestation)
    return Fail(ReleaseRefusal("技能签名内容无法读取"));
  Release delivered = release;
  delivered.attestation.reset();
  delivered.compatibility.reset();
  signed_release->compatibility.reset();
  if (!(delivered == *signed_release)) return Fail(ReleaseRefusal("技能版本内容与签名不符"));
  return Ok();
}

Status VerifyRelease(const Release& release) { return VerifyRelease(release, ProcessEnv()); }

}  // namespace zolvex::skillhub
