/*
 * Moves the settings between a Config in memory, its JSON text and the sealed file in the data
 * folder. Load peels the layers in order: the outer JSON object, the sealed text in it,
 * decryption, then the inner JSON through ParseConfig. Save goes the other way, but calls Load
 * first so that an empty secret can be filled from the stored one; it then trims, validates
 * enabled settings, seals and replaces the file. The two JSON writers share one helper, so the
 * full and the public form differ just in how they treat the secret.
 */
#include "media/referencestorage/settings.h"

#include <boost/json.hpp>
#include <cerrno>

#include "base/kernel/context.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "system/outbound/target_policy.h"

namespace zolvex::referencestorage {
namespace {

constexpr char kEncryptedKey[] = "encryptedConfig";

// Compares plain ASCII ranges, so the locale plays no part. ValidBucketName also uses it for the
// inner characters, adding "." and "-" there.
bool BucketEdgeChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One text member of the stored settings; absent leaves the default, a
// value of another type is a fault of the file.
Status ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  // An explicit null counts as absent too, so a null region stays "auto".
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(
        Error::New("reference storage settings: \"" + std::string(key) + "\" is not a string"));
  }
  out = std::string(v->get_string());
  return Ok();
}

// Starts from a default Config and overwrites what the text holds; unknown keys are ignored. A
// member of the wrong type fails the whole parse, so no half-read Config gets out.
Result<Config> ParseConfig(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(text));
  Config c;
  if (const json::value* v = o.if_contains("enabled"); v != nullptr && !v->is_null()) {
    if (!v->is_bool())
      return Fail(Error::New("reference storage settings: \"enabled\" is not a bool"));
    c.enabled = v->get_bool();
  }
  ZX_RETURN_IF_ERROR(ReadText(o, "endpoint", c.endpoint));
  ZX_RETURN_IF_ERROR(ReadText(o, "bucket", c.bucket));
  ZX_RETURN_IF_ERROR(ReadText(o, "region", c.region));
  ZX_RETURN_IF_ERROR(ReadText(o, "accessKeyId", c.access_key_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "secretAccessKey", c.secret_access_key));
  ZX_RETURN_IF_ERROR(ReadText(o, "publicBaseURL", c.public_base_url));
  return c;
}

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// One of the two addresses: reachable under the outbound policy, without
// query or fragment, and https unless the host is local.
Status ValidateAddress(std::string_view address) {
  Context ctx = Context::Background();
  auto parsed = outbound::ValidateOutboundURLContext(ctx, address);
  // A query or fragment is refused because object keys are later appended to the path of these
  // addresses.
  if (!parsed || parsed->has_query || parsed->has_fragment) {
    return Fail(Error::New("对象存储端点和公网地址须为可访问的地址，不含认证信息或查询参数"));
  }
  if (parsed->scheme == "https") return Ok();
  if (parsed->scheme == "http" && outbound::HostAllowsLocalHTTP(ctx, parsed->host)) return Ok();
  return Fail(
      Error::New("对象存储端点和公网地址须为 HTTPS；仅本机、局域网或 CGNAT 地址可使用 HTTP。"
                 "云端模型无法拉取局域网链接"));
}

// The keys both forms share, in their order; the secret or its marker
// follows.
template <class Settings>
json::object SharedJson(const Settings& config) {
  // Boost.JSON objects keep insertion order, so the order of these lines is the order of the keys
  // in the text.
  json::object o;
  o["enabled"] = config.enabled;
  o["endpoint"] = config.endpoint;
  o["bucket"] = config.bucket;
  o["region"] = config.region;
  o["accessKeyId"] = config.access_key_id;
  return o;
}

}  // namespace

std::string ConfigJson(const Config& config) {
  json::object o = SharedJson(config);
  o["secretAccessKey"] = config.secret_access_key;
  o["publicBaseURL"] = config.public_base_url;
  return WriteJson(o);
}

std::string PublicConfigJson(const PublicConfig& config) {
  json::object o = SharedJson(config);
  o["hasSecret"] = config.has_secret;
  o["publicBaseURL"] = config.public_base_url;
  return WriteJson(o);
}

bool ValidBucketName(std::string_view bucket) {
  // The length test comes first, so front() and back() below are never called on an empty name.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!BucketEdgeChar(bucket.front()) || !BucketEdgeChar(bucket.back())) return false;
  for (char c : bucket) {
    if (!BucketEdgeChar(c) && c != '.' && c != '-') return false;
  }
  return true;
}

PublicConfig Public(const Config& config) {
  return PublicConfig{
      .enabled = config.enabled,
      .endpoint = config.endpoint,
      .bucket = config.bucket,
      .region = config.region,
      .access_key_id = config.access_key_id,
      .has_secret = !config.secret_access_key.empty(),
      .public_base_url = config.public_base_url,
  };
}

Result<Config> Load(const std::filesystem::path& data_dir) {
  auto raw = ReadFile(data_dir / kSettingsFileName);
  if (!raw) {
    // A missing file alone means "not configured yet". Any other read failure, such as denied
    // permission, is passed on, so it is not mistaken for default settings.
    if (raw.error().FindErrno() == ENOENT) return Config{};
    return Fail(raw.error());
  }
  auto outer = ParseJsonObject(*raw);
  // Text that is no JSON object and a missing key both end as a null pointer here, so one test
  // covers them together with a non-string or empty value.
  const json::value* sealed = outer ? outer->if_contains(kEncryptedKey) : nullptr;
  if (sealed == nullptr || !sealed->is_string() || sealed->get_string().empty()) {
    return Fail(Error::New("对象存储配置损坏"));
  }
  auto opened = localcrypto::Decrypt(data_dir, std::string_view(sealed->get_string()));
  if (!opened) return Fail(Error::New("对象存储配置无法解密"));
  return ParseConfig(*opened);
}

Result<PublicConfig> Save(const std::filesystem::path& data_dir, Config config) {
  auto loaded = Load(data_dir);
  Config stored;
  if (loaded) {
    // If loading failed, `stored` keeps its defaults: disabled settings may then replace the
    // unreadable file, while enabled ones must bring their own secret.
    stored = std::move(*loaded);
  } else if (config.enabled && Trim(config.secret_access_key).empty()) {
    return Fail(Error::New("原对象存储配置无法读取，请重新填写 Secret Key 后保存"));
  }
  if (config.secret_access_key.empty()) {
    // Secret and access key belong together, so a changed key may not inherit the old secret. With
    // no stored secret there is nothing to mismatch, and the save goes on.
    if (config.access_key_id != stored.access_key_id && !stored.secret_access_key.empty()) {
      return Fail(Error::New("更换 Access Key 后请填写对应 Secret Key"));
    }
    config.secret_access_key = stored.secret_access_key;
  }
  // Trimming precedes validation, so the values checked are the ones stored.
  config.endpoint = Trim(config.endpoint);
  config.bucket = Trim(config.bucket);
  config.public_base_url = TrimTrailingSlashes(Trim(config.public_base_url));
  if (config.region.empty()) config.region = "auto";
  if (config.enabled) ZX_RETURN_IF_ERROR(Validate(config));

  ZX_ASSIGN_OR_RETURN(std::string sealed, localcrypto::Encrypt(data_dir, ConfigJson(config)));
  json::object outer;
  outer[kEncryptedKey] = sealed;
  // The atomic write leaves the previous file whole if it fails; mode 0600 limits the new one to
  // its owner.
  ZX_RETURN_IF_ERROR(WriteFileAtomic(data_dir / kSettingsFileName, WriteJson(outer),
                                     AtomicWriteOptions{.mode = 0600}));
  return Public(config);
}

Status Validate(const Config& config) {
  // The first failing test decides the message: missing fields are reported before either address
  // is looked at.
  if (!ValidBucketName(config.bucket) || Trim(config.access_key_id).empty() ||
      Trim(config.secret_access_key).empty() || Trim(config.region).empty()) {
    return Fail(Error::New("请填写存储桶、区域和完整访问密钥"));
  }
  ZX_RETURN_IF_ERROR(ValidateAddress(config.endpoint));
  return ValidateAddress(config.public_base_url);
}

}  // namespace zolvex::referencestorage
