// The reference storage settings: the S3-compatible bucket to which local
// reference media are uploaded so that cloud models can fetch them from its
// public address.
//
// The settings live in one file of the workspace data folder,
// "reference-storage.json", holding only {"encryptedConfig": sealed text}:
// the whole Config as JSON, sealed with the workspace key
// (localcrypto::Encrypt), so neither the secret nor the bucket nor the
// endpoint is ever on disk in the clear. PublicConfig is what the settings
// page sees; it never carries the secret.
//
// No state and no lock: every call reads or writes the file afresh. Callers
// that must not interleave a save with a test serialise them themselves; two
// saves that still meet each publish a whole file and the later one wins.
#pragma once

#include <filesystem>
#include <string>

#include "base/kernel/error.h"

namespace zolvex::referencestorage {

inline constexpr char kSettingsFileName[] = "reference-storage.json";

struct Config {
  bool enabled = false;
  std::string endpoint;
  std::string bucket;
  std::string region = "auto";
  std::string access_key_id;
  std::string secret_access_key;
  std::string public_base_url;
};

struct PublicConfig {
  bool enabled = false;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access_key_id;
  bool has_secret = false;
  std::string public_base_url;
};

// The settings as JSON text, every key written ("enabled", "endpoint",
// "bucket", "region", "accessKeyId", "secretAccessKey", "publicBaseURL").
std::string ConfigJson(const Config& config);
// The front end's form: the same keys without the secret, with "hasSecret".
std::string PublicConfigJson(const PublicConfig& config);

// The stored settings. No file yet: the defaults (region "auto") and no
// error. A damaged file fails with "对象存储配置损坏", one that does not
// open with this workspace's key with "对象存储配置无法解密"; both come
// with an empty Config.
Result<Config> Load(const std::filesystem::path& data_dir);

// Saves `config` over the stored settings. An empty secret keeps the
// stored one, so the page can leave the field blank; enabled settings are
// validated first. Returns the saved settings' public form.
Result<PublicConfig> Save(const std::filesystem::path& data_dir, Config config);

// The bucket name, credentials and region, then the endpoint and public
// address (reachable through the outbound policy, http only towards local
// hosts). Does not look at `enabled`.
Status Validate(const Config& config);

PublicConfig Public(const Config& config);

// 3 to 63 characters of lower-case letters, digits, "." and "-", beginning
// and ending with a letter or digit.
bool ValidBucketName(std::string_view bucket);

}  // namespace zolvex::referencestorage
