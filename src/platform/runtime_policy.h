// The runtime policy: the one set of limits the workspace runs under.
//
// RuntimePolicySetting has three sections (resource quotas, task limits and
// request limits), stored as one JSON object with the keys "resource", "task"
// and "request". DefaultRuntimePolicy gives the built-in defaults (four of
// them may come from environment variables), SelfUseRuntimePolicy the fixed
// policy of a self-use workspace, and DecodeRuntimePolicy lays a stored
// document over the defaults. ValidateRuntimePolicy checks every range and
// answers with the AppError the user sees.
//
// Sizes in MB are units of 2^20 bytes, sizes in GB units of 1024 MB.
//
// Everything here is a pure function of its arguments (and of the
// environment, read through the given lookup); safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/env.h"
#include "kernel/error.h"

namespace zolvex::platform {

struct RuntimeResourcePolicy {
  int64_t ResourceUploadMB = 0;
  int64_t GeneratedFileMB = 0;
  int64_t DailyUploadMB = 0;
  int64_t StoredFileGB = 0;
  int64_t StructuredDataMB = 0;
  int64_t TaskDataGB = 0;
  int64_t AssetCount = 0;
  int64_t ZadavuCount = 0;
  int64_t TaskCount = 0;
  int64_t APICallLogCount = 0;
  int RecycleBinRetentionDays = 0;
  // Set only in the self-use policy; never stored or decoded.
  bool Unlimited = false;

  bool operator==(const RuntimeResourcePolicy&) const = default;
};

struct RuntimeTaskPolicy {
  int WorkerConcurrency = 0;
  int ChannelConcurrency = 0;
  int ActiveTaskLimit = 0;
  int ImageTimeoutMinutes = 0;
  int TextTimeoutMinutes = 0;
  int AudioTimeoutMinutes = 0;
  int VideoTimeoutMinutes = 0;
  int StoryboardTimeoutMinutes = 0;
  int DefaultTimeoutMinutes = 0;

  bool operator==(const RuntimeTaskPolicy&) const = default;
};

struct RuntimeRequestPolicy {
  int TaskCreatePerMinute = 0;
  int ResourceUploadPerMinute = 0;
  int ResourceImportPerMinute = 0;
  int AssetWritePerMinute = 0;
  int ZadavuWritePerMinute = 0;
  int SystemRelayPerMinute = 0;
  int CustomRelayPerMinute = 0;
  int CustomRelayConcurrency = 0;
  int64_t CustomRelayRequestMB = 0;
  int64_t CustomRelayResponseMB = 0;
  int CustomRelayTimeoutMinutes = 0;
  int64_t SystemRelayRequestMB = 0;
  int64_t SystemRelayResponseMB = 0;
  int ChannelCircuitFailureCount = 0;
  int ChannelCircuitOpenSeconds = 0;
  // Set only in the self-use policy; never stored or decoded.
  bool Unlimited = false;

  bool operator==(const RuntimeRequestPolicy&) const = default;
};

struct RuntimePolicySetting {
  RuntimeResourcePolicy Resource;
  RuntimeTaskPolicy Task;
  RuntimeRequestPolicy Request;

  bool operator==(const RuntimePolicySetting&) const = default;
};

// The three limits the front end shows.
struct PublicRuntimeLimits {
  int ActiveTaskLimit = 0;
  int64_t ResourceUploadMB = 0;
  int RecycleBinRetentionDays = 0;

  bool operator==(const PublicRuntimeLimits&) const = default;
};
// {"activeTaskLimit", "resourceUploadMB", "recycleBinRetentionDays"}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PublicRuntimeLimits& limits);

// Environment variables come through kernel's EnvLookup (an unset
// variable reads as ""), so tests pass their own table.
using ::zolvex::EnvLookup;
using ::zolvex::ProcessEnv;

// The variable as a whole decimal number (blanks around it trimmed, a sign
// allowed); nullopt when missing or not a number that fits 64 bits.
std::optional<int64_t> EnvInt(const EnvLookup& env, std::string_view name);
// The channel concurrency a variable names: its value when 1-999, else 3.
int EnvChannelConcurrency(const EnvLookup& env);

// The built-in defaults, reading ZADAVU_WORKER_CONCURRENCY,
// ZADAVU_CHANNEL_CONCURRENCY, ZADAVU_CHANNEL_CIRCUIT_FAILURES and
// ZADAVU_CHANNEL_CIRCUIT_SECONDS each time.
RuntimePolicySetting DefaultRuntimePolicy(const EnvLookup& env);
RuntimePolicySetting DefaultRuntimePolicy();
// The self-use policy; independent of the environment.
RuntimePolicySetting SelfUseRuntimePolicy();

// The first rule the policy breaks, as a 400 "invalid_argument" AppError.
Status ValidateRuntimePolicy(const RuntimePolicySetting& policy);

// The stored document laid over `defaults`: missing keys and JSON nulls keep
// the default, unknown keys are ignored. Malformed JSON, a value of the wrong
// type or a number that is not whole fails with the plain error
// "资源与请求策略配置格式无效". Does not validate.
Result<RuntimePolicySetting> DecodeRuntimePolicy(std::string_view value_json,
                                                 const RuntimePolicySetting& defaults);

inline constexpr char kRuntimePolicySettingKey[] = "runtime_policy";
inline constexpr char kRuntimePolicyFormatMessage[] = "资源与请求策略配置格式无效";

}  // namespace zolvex::platform
