/*
 * Supplies the runtime policy in three sections (resource, task and request limits) and turns
 * stored JSON into it. A default policy is built from constants and a few environment variables,
 * and decoding lays the stored document over such defaults, so a document needs to name only what
 * it changes. Decoding checks shape and number type but no ranges; those are checked by a separate
 * validation, which reports the first violation as a 400 error with a message for the user. Code
 * that decodes a policy therefore has to validate it as well before relying on its bounds.
 */
#include "base/platform/runtime_policy.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <span>
#include <variant>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::platform {

namespace {

// A decodable field of one section: its JSON key and where it goes.
template <class Section>
struct Field {
  std::string_view key;
  // The alternative held here decides in DecodeSection whether the number is saturated to int or
  // stored as a full int64.
  std::variant<int Section::*, int64_t Section::*> member;
};

// A field without a row cannot be set from JSON: its key is skipped as unknown, without an error.
// That holds for unlimited, which keeps the value it has in the defaults. A new field needs a row
// here and a range in ValidateRuntimePolicy.
constexpr Field<RuntimeResourcePolicy> kResourceFields[] = {
    {"resourceUploadMB", &RuntimeResourcePolicy::resource_upload_mb},
    {"generatedFileMB", &RuntimeResourcePolicy::generated_file_mb},
    {"dailyUploadMB", &RuntimeResourcePolicy::daily_upload_mb},
    {"storedFileGB", &RuntimeResourcePolicy::stored_file_gb},
    {"structuredDataMB", &RuntimeResourcePolicy::structured_data_mb},
    {"taskDataGB", &RuntimeResourcePolicy::task_data_gb},
    {"assetCount", &RuntimeResourcePolicy::asset_count},
    {"zadavuCount", &RuntimeResourcePolicy::zadavu_count},
    {"taskCount", &RuntimeResourcePolicy::task_count},
    {"apiCallLogCount", &RuntimeResourcePolicy::api_call_log_count},
    {"recycleBinRetentionDays", &RuntimeResourcePolicy::recycle_bin_retention_days},
};

constexpr Field<RuntimeTaskPolicy> kTaskFields[] = {
    {"workerConcurrency", &RuntimeTaskPolicy::worker_concurrency},
    {"channelConcurrency", &RuntimeTaskPolicy::channel_concurrency},
    {"activeTaskLimit", &RuntimeTaskPolicy::active_task_limit},
    {"imageTimeoutMinutes", &RuntimeTaskPolicy::image_timeout_minutes},
    {"textTimeoutMinutes", &RuntimeTaskPolicy::text_timeout_minutes},
    {"audioTimeoutMinutes", &RuntimeTaskPolicy::audio_timeout_minutes},
    {"videoTimeoutMinutes", &RuntimeTaskPolicy::video_timeout_minutes},
    {"storyboardTimeoutMinutes", &RuntimeTaskPolicy::storyboard_timeout_minutes},
    {"defaultTimeoutMinutes", &RuntimeTaskPolicy::default_timeout_minutes},
};

// As in the resource table, unlimited has no row and so comes from the defaults alone.
constexpr Field<RuntimeRequestPolicy> kRequestFields[] = {
    {"taskCreatePerMinute", &RuntimeRequestPolicy::task_create_per_minute},
    {"resourceUploadPerMinute", &RuntimeRequestPolicy::resource_upload_per_minute},
    {"resourceImportPerMinute", &RuntimeRequestPolicy::resource_import_per_minute},
    {"assetWritePerMinute", &RuntimeRequestPolicy::asset_write_per_minute},
    {"zadavuWritePerMinute", &RuntimeRequestPolicy::zadavu_write_per_minute},
    {"systemRelayPerMinute", &RuntimeRequestPolicy::system_relay_per_minute},
    {"customRelayPerMinute", &RuntimeRequestPolicy::custom_relay_per_minute},
    {"customRelayConcurrency", &RuntimeRequestPolicy::custom_relay_concurrency},
    {"customRelayRequestMB", &RuntimeRequestPolicy::custom_relay_request_mb},
    {"customRelayResponseMB", &RuntimeRequestPolicy::custom_relay_response_mb},
    {"customRelayTimeoutMinutes", &RuntimeRequestPolicy::custom_relay_timeout_minutes},
    {"systemRelayRequestMB", &RuntimeRequestPolicy::system_relay_request_mb},
    {"systemRelayResponseMB", &RuntimeRequestPolicy::system_relay_response_mb},
    {"channelCircuitFailureCount", &RuntimeRequestPolicy::channel_circuit_failure_count},
    {"channelCircuitOpenSeconds", &RuntimeRequestPolicy::channel_circuit_open_seconds},
};

// The stored documents were written for a decoder that matches keys exactly
// first and then without regard to case; keep reading them the same way.
template <class Section>
const Field<Section>* FindField(std::span<const Field<Section>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  // Not an error: DecodeSection passes over unknown keys, so documents may carry keys that have no
  // row.
  return nullptr;
}

// A whole JSON number as int64; doubles (even 5.0) are refused like the
// stored documents' original decoder refused them.
std::optional<int64_t> WholeNumber(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The bound is tested before the cast, which could otherwise turn a large number negative.
  // 9223372036854775808 is one too many and gives nullopt, so it ends as a format error and not as
  // a range message.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Values beyond int's range saturate, so they fail validation with their
// range message instead of turning into a format error.
int SaturateInt(int64_t v) {
  // For example, 3000000000 for an int field becomes 2147483647, which is still above every upper
  // bound in ValidateRuntimePolicy.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Writes the members it finds straight into out and returns false at the first value that is not a
// whole number. By then out may be partly changed, so the caller has to discard it on failure.
template <class Section>
bool DecodeSection(const json::value& v, std::span<const Field<Section>> fields, Section& out) {
  // A null section counts as absent and keeps the defaults.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  // Goes through the document and not the table, so fields that are not mentioned keep their
  // value. Two spellings of one key, such as taskCount and TASKCOUNT, write the same member, and
  // the one visited later wins.
  for (const auto& kv : v.get_object()) {
    const Field<Section>* f = FindField(fields, std::string_view(kv.key()));
    // Tested before the number is read, so an unknown key may hold a string or an object without
    // failing the section.
    if (f == nullptr || kv.value().is_null()) continue;
    std::optional<int64_t> n = WholeNumber(kv.value());
    if (!n) return false;
    if (auto* p = std::get_if<int Section::*>(&f->member)) {
      out.*(*p) = SaturateInt(*n);
    } else {
      out.*std::get<int64_t Section::*>(f->member) = *n;
    }
  }
  return true;
}

// A value outside 1-999 counts as not set: with fallback 3, both 0 and 1000 give 3. EnvCapped
// treats large values differently.
int EnvInRange(const EnvLookup& env, std::string_view name, int fallback) {
  std::optional<int64_t> v = EnvInt(env, name);
  if (!v || *v < 1 || *v > 999) return fallback;
  return static_cast<int>(*v);
}

// Too small a value gives the fallback, too large a value the cap: with fallback 5 and cap 999, 0
// gives 5 and 5000 gives 999.
int EnvCapped(const EnvLookup& env, std::string_view name, int fallback, int cap) {
  std::optional<int64_t> v = EnvInt(env, name);
  if (!v || *v < 1) return fallback;
  if (*v > cap) return cap;
  return static_cast<int>(*v);
}

// One range of a policy field and the message of a value outside it: the
// message as it stands, or, with a label, `message` is a format of the
// label and the upper bound, written only for a failing check (the policy
// is read on every provider call).
struct RangeCheck {
  // int64_t, so that int and int64_t policy fields both fit in a braced row without narrowing.
  int64_t value;
  int64_t lo;
  int64_t hi;
  // A view, not a copy. The rows are built from string literals, so it stays valid while the list
  // is checked.
  std::string_view message;
  std::string_view label = {};
};

Status BadPolicy(std::string message) { return Fail(NewAppError(400, std::move(message))); }

// The format is known only at run time, so a malformed one throws when a check fails instead of
// stopping the build. Only the upper bound is passed in; the lower one is part of the text, so a
// labelled row has to start at 1.
std::string Labelled(std::string_view format, std::string_view label, int64_t max) {
  return fmt::format(fmt::runtime(format), label, max);
}

// The first check of the list that fails, in order.
Status FirstFailing(std::initializer_list<RangeCheck> checks) {
  for (const RangeCheck& c : checks) {
    // Both bounds are allowed values. The order of the rows decides which message a policy with
    // several faults gets.
    if (c.value >= c.lo && c.value <= c.hi) continue;
    return BadPolicy(c.label.empty() ? std::string(c.message) : Labelled(c.message, c.label, c.hi));
  }
  return Ok();
}

}  // namespace

// Boost.JSON finds this overload by argument-dependent lookup when a PublicRuntimeLimits is
// converted with value_from, so it has to stay in the namespace of that type.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PublicRuntimeLimits& limits) {
  out = json::object{
      {"activeTaskLimit", limits.active_task_limit},
      {"resourceUploadMB", limits.resource_upload_mb},
      {"recycleBinRetentionDays", limits.recycle_bin_retention_days},
  };
}

std::optional<int64_t> EnvInt(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  // Kept in a local because s is a view into this text until the parse is done.
  std::string raw = env(name);
  std::string_view s = TrimSpace(raw);
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. The digit
  // check keeps "+-5" from being read as -5, while "+12" gives 12.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", and ec covers text that is no number or
  // does not fit in int64. Empty or blank text counts as not set.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// DefaultRuntimePolicy takes its channel concurrency from here too, so both give the same answer
// for the same environment.
int EnvChannelConcurrency(const EnvLookup& env) {
  return EnvInRange(env, kEnvZadavuChannelConcurrency, 3);
}

// Four fields follow the environment: worker and channel concurrency and the two circuit settings.
// Their helpers keep them within the ranges of ValidateRuntimePolicy, so the result passes
// validation whatever the variables hold.
RuntimePolicySetting DefaultRuntimePolicy(const EnvLookup& env) {
  RuntimePolicySetting p;
  // Designated initializers have to follow the order in which the struct declares its fields, so a
  // new field goes in its declared place here and in SelfUseRuntimePolicy.
  p.resource = RuntimeResourcePolicy{
      .resource_upload_mb = 50,
      .generated_file_mb = 64,
      .daily_upload_mb = 2048,
      .stored_file_gb = 20,
      .structured_data_mb = 256,
      .task_data_gb = 1,
      .asset_count = 2000,
      .zadavu_count = 1000,
      .task_count = 20000,
      .api_call_log_count = 100000,
      .recycle_bin_retention_days = 30,
      .unlimited = false,
  };
  p.task = RuntimeTaskPolicy{
      .worker_concurrency = EnvInRange(env, kEnvZadavuWorkerConcurrency, 3),
      .channel_concurrency = EnvChannelConcurrency(env),
      .active_task_limit = 5,
      .image_timeout_minutes = 8,
      .text_timeout_minutes = 8,
      .audio_timeout_minutes = 8,
      .video_timeout_minutes = 60,
      .storyboard_timeout_minutes = 20,
      .default_timeout_minutes = 10,
  };
  p.request = RuntimeRequestPolicy{
      .task_create_per_minute = 30,
      .resource_upload_per_minute = 30,
      .resource_import_per_minute = 30,
      .asset_write_per_minute = 120,
      .zadavu_write_per_minute = 120,
      .system_relay_per_minute = 120,
      .custom_relay_per_minute = 120,
      .custom_relay_concurrency = 4,
      .custom_relay_request_mb = 32,
      .custom_relay_response_mb = 32,
      .custom_relay_timeout_minutes = 10,
      .system_relay_request_mb = 64,
      .system_relay_response_mb = 128,
      .channel_circuit_failure_count = EnvCapped(env, kEnvZadavuChannelCircuitFailures, 5, 999),
      .channel_circuit_open_seconds = EnvCapped(env, kEnvZadavuChannelCircuitSeconds, 60, 86400),
      .unlimited = false,
  };
  return p;
}

RuntimePolicySetting DefaultRuntimePolicy() { return DefaultRuntimePolicy(ProcessEnv()); }

// Sets numeric limits to the upper bounds ValidateRuntimePolicy accepts, with two exceptions:
// retention is 0, which its message describes as no automatic cleaning, and the circuit opens for
// the minimum of 1 second. The bounds are written out again here, so lowering one there would make
// this policy fail validation.
RuntimePolicySetting SelfUseRuntimePolicy() {
  RuntimePolicySetting p;
  p.resource = RuntimeResourcePolicy{
      .resource_upload_mb = 2048,
      .generated_file_mb = 2048,
      .daily_upload_mb = 999999,
      .stored_file_gb = 999,
      .structured_data_mb = 999999,
      .task_data_gb = 999,
      .asset_count = 999999999,
      .zadavu_count = 999999999,
      .task_count = 999999999,
      .api_call_log_count = 999999999,
      .recycle_bin_retention_days = 0,
      .unlimited = true,
  };
  p.task = RuntimeTaskPolicy{
      .worker_concurrency = 999,
      .channel_concurrency = 999,
      .active_task_limit = 999,
      .image_timeout_minutes = 9999,
      .text_timeout_minutes = 9999,
      .audio_timeout_minutes = 9999,
      .video_timeout_minutes = 9999,
      .storyboard_timeout_minutes = 9999,
      .default_timeout_minutes = 9999,
  };
  p.request = RuntimeRequestPolicy{
      .task_create_per_minute = 999999,
      .resource_upload_per_minute = 999999,
      .resource_import_per_minute = 999999,
      .asset_write_per_minute = 999999,
      .zadavu_write_per_minute = 999999,
      .system_relay_per_minute = 999999,
      .custom_relay_per_minute = 999999,
      .custom_relay_concurrency = 999,
      .custom_relay_request_mb = 999,
      .custom_relay_response_mb = 999,
      .custom_relay_timeout_minutes = 9999,
      .system_relay_request_mb = 999,
      .system_relay_response_mb = 999,
      .channel_circuit_failure_count = 999,
      .channel_circuit_open_seconds = 1,
      .unlimited = true,
  };
  return p;
}

// Works in three steps: sizes and capacities, then the relation between them, then the remaining
// fields. The unlimited flags are not consulted, so an unlimited policy has to keep to the same
// ranges.
Status ValidateRuntimePolicy(const RuntimePolicySetting& policy) {
  const RuntimeResourcePolicy& r = policy.resource;
  const RuntimeTaskPolicy& t = policy.task;
  const RuntimeRequestPolicy& q = policy.request;
  // The first placeholder takes the label of the row, the second its upper bound.
  constexpr std::string_view kMB = "{}必须是 1-{} MB 的整数";
  constexpr std::string_view kPlain = "{}必须是 1-{} 的整数";
  constexpr std::string_view kMinutes = "{}必须是 1-{} 分钟的整数";

  ZX_RETURN_IF_ERROR(FirstFailing({
      {r.resource_upload_mb, 1, 2048, kMB, "普通资源单文件"},
      {r.generated_file_mb, 1, 2048, kMB, "单个生成资源"},
      {r.daily_upload_mb, 1, 999999, "每日上传量必须是 1-999999 MB 的整数"},
      {r.stored_file_gb, 1, 999, "账号文件与任务数据容量必须是 1-999 GB 的整数"},
      {r.task_data_gb, 1, 999, "账号文件与任务数据容量必须是 1-999 GB 的整数"},
      {r.structured_data_mb, 1, 999999, "结构化数据容量必须是 1-999999 MB 的整数"},
  }));
  // StoredFileGB is at most 999 here, so the product cannot overflow.
  if (r.stored_file_gb * 1024 < r.resource_upload_mb ||
      r.stored_file_gb * 1024 < r.generated_file_mb) {
    // With storedFileGB at 1 the total is 1024 MB, so an upload limit of 2048 ends here although
    // both values are within their own ranges. A file limit equal to the total is allowed.
    return BadPolicy("单文件上限不能大于账号文件总容量");
  }
  // Together with the first list this gives each field of the decoding tables one row. A field
  // without a row would be accepted with any value.
  return FirstFailing({
      {r.asset_count, 1, 999999999, kPlain, "素材数量"},
      {r.zadavu_count, 1, 999999999, kPlain, "画布数量"},
      {r.task_count, 1, 999999999, kPlain, "任务历史数量"},
      {r.api_call_log_count, 1, 999999999, kPlain, "请求日志数量"},
      {r.recycle_bin_retention_days, 0, 365,
       "回收站保留天数必须是 0-365 的整数 (0 表示不自动清理)"},
      {t.worker_concurrency, 1, 999, kPlain, "Worker 并发数"},
      {t.channel_concurrency, 1, 999, kPlain, "全局渠道并发数"},
      {t.active_task_limit, 1, 999, kPlain, "活动任务上限"},
      {t.image_timeout_minutes, 1, 9999, kMinutes, "图片任务超时"},
      {t.text_timeout_minutes, 1, 9999, kMinutes, "文本任务超时"},
      {t.audio_timeout_minutes, 1, 9999, kMinutes, "音频任务超时"},
      {t.video_timeout_minutes, 1, 9999, kMinutes, "视频任务超时"},
      {t.storyboard_timeout_minutes, 1, 9999, kMinutes, "分镜任务超时"},
      {t.default_timeout_minutes, 1, 9999, kMinutes, "默认任务超时"},
      {q.task_create_per_minute, 1, 999999, kPlain, "任务创建频控"},
      {q.resource_upload_per_minute, 1, 999999, kPlain, "资源上传频控"},
      {q.resource_import_per_minute, 1, 999999, kPlain, "资源导入频控"},
      {q.asset_write_per_minute, 1, 999999, kPlain, "素材写入频控"},
      {q.zadavu_write_per_minute, 1, 999999, kPlain, "画布写入频控"},
      {q.system_relay_per_minute, 1, 999999, kPlain, "系统渠道频控"},
      {q.custom_relay_per_minute, 1, 999999, kPlain, "自定义渠道频控"},
      {q.custom_relay_concurrency, 1, 999, "自定义渠道并发必须是 1-999 的整数"},
      {q.custom_relay_request_mb, 1, 999, kMB, "自定义渠道请求体"},
      {q.custom_relay_response_mb, 1, 999, kMB, "自定义渠道响应体"},
      {q.system_relay_request_mb, 1, 999, kMB, "系统渠道请求体"},
      {q.system_relay_response_mb, 1, 999, kMB, "系统渠道响应体"},
      {q.custom_relay_timeout_minutes, 1, 9999, "自定义渠道超时必须是 1-9999 分钟的整数"},
      {q.channel_circuit_failure_count, 1, 999, "渠道熔断失败次数必须是 1-999 的整数"},
      {q.channel_circuit_open_seconds, 1, 86400, "渠道熔断时长必须是 1-86400 秒的整数"},
  });
}

Result<RuntimePolicySetting> DecodeRuntimePolicy(std::string_view value_json,
                                                 const RuntimePolicySetting& defaults) {
  // Every failure gives this one message, so the caller learns that the document is malformed but
  // not which key caused it.
  auto bad = [] { return Fail(kRuntimePolicyFormatMessage); };
  // Blank text is an error, unlike the JSON text null, which gives the defaults unchanged.
  if (TrimSpace(value_json).empty()) return bad();
  Result<json::value> doc = ParseJson(value_json);
  if (!doc) return bad();
  // Works on a copy, which is dropped when a section fails, so a half-decoded policy does not
  // reach the caller. As an example, {"task":{"activeTaskLimit":7}} changes that one field and
  // leaves the rest as in defaults.
  RuntimePolicySetting out = defaults;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return bad();
  for (const auto& kv : doc->get_object()) {
    std::string_view key(kv.key());
    bool ok = true;
    // Section names are matched without regard to case and with no preference for the exact
    // spelling. If both "task" and "TASK" occur, they are applied one after the other to the same
    // section. Other names leave ok true and are ignored.
    if (EqualFoldAscii(key, "resource")) {
      // The section type is spelled out because it cannot be deduced from a plain array passed
      // where a span is expected.
      ok = DecodeSection<RuntimeResourcePolicy>(kv.value(), kResourceFields, out.resource);
    } else if (EqualFoldAscii(key, "task")) {
      ok = DecodeSection<RuntimeTaskPolicy>(kv.value(), kTaskFields, out.task);
    } else if (EqualFoldAscii(key, "request")) {
      ok = DecodeSection<RuntimeRequestPolicy>(kv.value(), kRequestFields, out.request);
    }
    if (!ok) return bad();
  }
  // Values are returned as written, apart from saturation to int: a 0 for workerConcurrency comes
  // out as 0 and is refused only by ValidateRuntimePolicy.
  return out;
}

}  // namespace zolvex::platform
