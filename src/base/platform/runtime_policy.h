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

#include "base/kernel/env.h"
#include "base/kernel/error.h"

namespace zolvex::platform {

struct RuntimeResourcePolicy {
  int64_t resource_upload_mb = 0;
  int64_t generated_file_mb = 0;
  int64_t daily_upload_mb = 0;
  int64_t stored_file_gb = 0;
  int64_t structured_data_mb = 0;
  int64_t task_data_gb = 0;
  int64_t asset_count = 0;
  int64_t zadavu_count = 0;
  int64_t task_count = 0;
  int64_t api_call_log_count = 0;
  int recycle_bin_retention_days = 0;
  // Set only in the self-use policy; never stored or decoded.
  bool unlimited = false;

  bool operator==(const RuntimeResourcePolicy&) const = default;
};

struct RuntimeTaskPolicy {
  int worker_concurrency = 0;
  int channel_concurrency = 0;
  int active_task_limit = 0;
  int image_timeout_minutes = 0;
  int text_timeout_minutes = 0;
  int audio_timeout_minutes = 0;
  int video_timeout_minutes = 0;
  int storyboard_timeout_minutes = 0;
  int default_timeout_minutes = 0;

  bool operator==(const RuntimeTaskPolicy&) const = default;
};

struct RuntimeRequestPolicy {
  int task_create_per_minute = 0;
  int resource_upload_per_minute = 0;
  int resource_import_per_minute = 0;
  int asset_write_per_minute = 0;
  int zadavu_write_per_minute = 0;
  int system_relay_per_minute = 0;
  int custom_relay_per_minute = 0;
  int custom_relay_concurrency = 0;
  int64_t custom_relay_request_mb = 0;
  int64_t custom_relay_response_mb = 0;
  int custom_relay_timeout_minutes = 0;
  int64_t system_relay_request_mb = 0;
  int64_t system_relay_response_mb = 0;
  int channel_circuit_failure_count = 0;
  int channel_circuit_open_seconds = 0;
  // Set only in the self-use policy; never stored or decoded.
  bool unlimited = false;

  bool operator==(const RuntimeRequestPolicy&) const = default;
};

struct RuntimePolicySetting {
  RuntimeResourcePolicy resource;
  RuntimeTaskPolicy task;
  RuntimeRequestPolicy request;

  bool operator==(const RuntimePolicySetting&) const = default;
};

// The three limits the front end shows.
struct PublicRuntimeLimits {
  int active_task_limit = 0;
  int64_t resource_upload_mb = 0;
  int recycle_bin_retention_days = 0;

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
