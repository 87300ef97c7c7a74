/*
 * Builds, decodes and validates the runtime policy, a setting with resource, task and request
 * sections. The defaults come from fixed numbers and a few environment variables. Decoding lays a
 * stored JSON document over a copy of given defaults, using one key table per section. It does not
 * check ranges, so a decoded policy still has to go through validation, which reports the first
 * failing field in a fixed order.
 */
#include "platform/runtime_policy.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <span>
#include <variant>

#include "kernel/app_error.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "kernel/utf8.h"

namespace zolvex::platform {

namespace {

// A decodable field of one section: its JSON key and where it goes.
template <class Section>
struct Field {
  std::string_view key;
  // The variant's alternative follows from the member's declared type, and DecodeSection uses it
  // to choose between a saturating int store and a plain int64 store.
  std::variant<int Section::*, int64_t Section::*> member;
};

// These tables decide what a stored document can change. The Unlimited flags have no entry here or
// in the request table, so they keep the value of the defaults whatever the document says.
constexpr Field<RuntimeResourcePolicy> kResourceFields[] = {
    {"resourceUploadMB", &RuntimeResourcePolicy::ResourceUploadMB},
    {"generatedFileMB", &RuntimeResourcePolicy::GeneratedFileMB},
    {"dailyUploadMB", &RuntimeResourcePolicy::DailyUploadMB},
    {"storedFileGB", &RuntimeResourcePolicy::StoredFileGB},
    {"structuredDataMB", &RuntimeResourcePolicy::StructuredDataMB},
    {"taskDataGB", &RuntimeResourcePolicy::TaskDataGB},
    {"assetCount", &RuntimeResourcePolicy::AssetCount},
    {"zadavuCount", &RuntimeResourcePolicy::ZadavuCount},
    {"taskCount", &RuntimeResourcePolicy::TaskCount},
    {"apiCallLogCount", &RuntimeResourcePolicy::APICallLogCount},
    {"recycleBinRetentionDays", &RuntimeResourcePolicy::RecycleBinRetentionDays},
};

constexpr Field<RuntimeTaskPolicy> kTaskFields[] = {
    {"workerConcurrency", &RuntimeTaskPolicy::WorkerConcurrency},
    {"channelConcurrency", &RuntimeTaskPolicy::ChannelConcurrency},
    {"activeTaskLimit", &RuntimeTaskPolicy::ActiveTaskLimit},
    {"imageTimeoutMinutes", &RuntimeTaskPolicy::ImageTimeoutMinutes},
    {"textTimeoutMinutes", &RuntimeTaskPolicy::TextTimeoutMinutes},
    {"audioTimeoutMinutes", &RuntimeTaskPolicy::AudioTimeoutMinutes},
    {"videoTimeoutMinutes", &RuntimeTaskPolicy::VideoTimeoutMinutes},
    {"storyboardTimeoutMinutes", &RuntimeTaskPolicy::StoryboardTimeoutMinutes},
    {"defaultTimeoutMinutes", &RuntimeTaskPolicy::DefaultTimeoutMinutes},
};

constexpr Field<RuntimeRequestPolicy> kRequestFields[] = {
    {"taskCreatePerMinute", &RuntimeRequestPolicy::TaskCreatePerMinute},
    {"resourceUploadPerMinute", &RuntimeRequestPolicy::ResourceUploadPerMinute},
    {"resourceImportPerMinute", &RuntimeRequestPolicy::ResourceImportPerMinute},
    {"assetWritePerMinute", &RuntimeRequestPolicy::AssetWritePerMinute},
    {"zadavuWritePerMinute", &RuntimeRequestPolicy::ZadavuWritePerMinute},
    {"systemRelayPerMinute", &RuntimeRequestPolicy::SystemRelayPerMinute},
    {"customRelayPerMinute", &RuntimeRequestPolicy::CustomRelayPerMinute},
    {"customRelayConcurrency", &RuntimeRequestPolicy::CustomRelayConcurrency},
    {"customRelayRequestMB", &RuntimeRequestPolicy::CustomRelayRequestMB},
    {"customRelayResponseMB", &RuntimeRequestPolicy::CustomRelayResponseMB},
    {"customRelayTimeoutMinutes", &RuntimeRequestPolicy::CustomRelayTimeoutMinutes},
    {"systemRelayRequestMB", &RuntimeRequestPolicy::SystemRelayRequestMB},
    {"systemRelayResponseMB", &RuntimeRequestPolicy::SystemRelayResponseMB},
    {"channelCircuitFailureCount", &RuntimeRequestPolicy::ChannelCircuitFailureCount},
    {"channelCircuitOpenSeconds", &RuntimeRequestPolicy::ChannelCircuitOpenSeconds},
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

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
  // Callers get null for an unknown key and skip it, so a document with additional fields still
  // decodes.
  return nullptr;
}

// A whole JSON number as int64; doubles (even 5.0) are refused like the
// stored documents' original decoder refused them.
std::optional<int64_t> WholeNumber(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Above INT64_MAX the cast would not keep the value, so 9223372036854775808 yields nothing and
  // becomes a format error.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Values beyond int's range saturate, so they fail validation with their
// range message instead of turning into a format error.
int SaturateInt(int64_t v) {
  // For example, 3000000000 becomes 2147483647, which a limit of 1-2048 then refuses.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Overlays one JSON section on out. A null section, a null value or an unknown key leaves the
// existing numbers alone; a section that is not an object, or a known key without a whole number,
// returns false. Fields stored before a failure stay changed, so the caller must discard out in
// that case.
template <class Section>
bool DecodeSection(const json::value& v, std::span<const Field<Section>> fields, Section& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& kv : v.get_object()) {
    const Field<Section>* f = FindField(fields, std::string_view(kv.key()));
    if (f == nullptr || kv.value().is_null()) continue;
    std::optional<int64_t> n = WholeNumber(kv.value());
    if (!n) return false;
    // The table entry holds a pointer to member, so the same loop writes into whichever section it
    // was given.
    if (auto* p = std::get_if<int Section::*>(&f->member)) {
      out.*(*p) = SaturateInt(*n);
    } else {
      out.*std::get<int64_t Section::*>(f->member) = *n;
    }
  }
  return true;
}

// A value outside 1-999 is dropped in favour of the fallback and not clamped: with a fallback of
// 3, both 0 and 1000 give 3.
int EnvInRange(const EnvLookup& env, std::string_view name, int fallback) {
  std::optional<int64_t> v = EnvInt(env, name);
  if (!v || *v < 1 || *v > 999) return fallback;
  return static_cast<int>(*v);
}

// Differs from EnvInRange at the upper end: too large a value is cut to the cap instead of being
// ignored. With a fallback of 5 and a cap of 999, 0 gives 5 and 1000 gives 999.
int EnvCapped(const EnvLookup& env, std::string_view name, int fallback, int cap) {
  std::optional<int64_t> v = EnvInt(env, name);
  if (!v || *v < 1) return fallback;
  if (*v > cap) return cap;
  return static_cast<int>(*v);
}

// One value with its inclusive bounds and the message to return when it lies outside them. The
// value is int64 so that int and int64 fields share one list.
struct RangeCheck {
  int64_t value;
  int64_t lo;
  int64_t hi;
  std::string message;
};

Status BadPolicy(std::string message) { return Fail(NewAppError(400, std::move(message))); }

// The first check of the list that fails, in order.
Status FirstFailing(std::initializer_list<RangeCheck> checks) {
  // The messages are all built before this loop runs; the order of the list alone decides which
  // one the user sees when several fields are wrong.
  for (const RangeCheck& c : checks) {
    if (c.value < c.lo || c.value > c.hi) return BadPolicy(c.message);
  }
  return Ok();
}

// The format is passed in as a variable, so fmt cannot check it at compile time and needs
// fmt::runtime. The label fills the first pair of braces and the maximum the second, so a format
// must have exactly those two in that order.
std::string Labelled(std::string_view format, std::string_view label, int64_t max) {
  return fmt::format(fmt::runtime(format), label, max);
}

}  // namespace

// Boost.JSON finds this overload by argument-dependent lookup when value_from is given the limits.
// The keys match those the section tables use for the same fields.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PublicRuntimeLimits& limits) {
  out = json::object{
      {"activeTaskLimit", limits.ActiveTaskLimit},
      {"resourceUploadMB", limits.ResourceUploadMB},
      {"recycleBinRetentionDays", limits.RecycleBinRetentionDays},
  };
}

// Reads a whole decimal number, with surrounding space trimmed. " 12 " gives 12 and "-5" gives -5,
// while an unset lookup function, blank text, "12x" and a number beyond int64 give nothing.
std::optional<int64_t> EnvInt(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::string raw = env(name);
  // The view refers to raw, so raw has to live until parsing is done.
  std::string_view s = TrimSpace(raw);
  // std::from_chars does not accept a leading plus, so it is removed by hand. The digit test after
  // it refuses "+-5", which would otherwise be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to end at the last character is what refuses trailing text.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Shared with DefaultRuntimePolicy, so the variable is read with the same range and fallback in
// both uses.
int EnvChannelConcurrency(const EnvLookup& env) {
  return EnvInRange(env, "ZADAVU_CHANNEL_CONCURRENCY", 3);
}

// Four numbers can be set through the environment; the rest are fixed. The bounds used in reading
// them equal those of ValidateRuntimePolicy, so a variable cannot push the defaults out of the
// valid range.
RuntimePolicySetting DefaultRuntimePolicy(const EnvLookup& env) {
  RuntimePolicySetting p;
  p.Resource = RuntimeResourcePolicy{
      .ResourceUploadMB = 50,
      .GeneratedFileMB = 64,
      .DailyUploadMB = 2048,
      .StoredFileGB = 20,
      .StructuredDataMB = 256,
      .TaskDataGB = 1,
      .AssetCount = 2000,
      .ZadavuCount = 1000,
      .TaskCount = 20000,
      .APICallLogCount = 100000,
      .RecycleBinRetentionDays = 30,
      .Unlimited = false,
  };
  p.Task = RuntimeTaskPolicy{
      .WorkerConcurrency = EnvInRange(env, "ZADAVU_WORKER_CONCURRENCY", 3),
      .ChannelConcurrency = EnvChannelConcurrency(env),
      .ActiveTaskLimit = 5,
      .ImageTimeoutMinutes = 8,
      .TextTimeoutMinutes = 8,
      .AudioTimeoutMinutes = 8,
      .VideoTimeoutMinutes = 60,
      .StoryboardTimeoutMinutes = 20,
      .DefaultTimeoutMinutes = 10,
  };
  p.Request = RuntimeRequestPolicy{
      .TaskCreatePerMinute = 30,
      .ResourceUploadPerMinute = 30,
      .ResourceImportPerMinute = 30,
      .AssetWritePerMinute = 120,
      .ZadavuWritePerMinute = 120,
      .SystemRelayPerMinute = 120,
      .CustomRelayPerMinute = 120,
      .CustomRelayConcurrency = 4,
      .CustomRelayRequestMB = 32,
      .CustomRelayResponseMB = 32,
      .CustomRelayTimeoutMinutes = 10,
      .SystemRelayRequestMB = 64,
      .SystemRelayResponseMB = 128,
      .ChannelCircuitFailureCount = EnvCapped(env, "ZADAVU_CHANNEL_CIRCUIT_FAILURES", 5, 999),
      .ChannelCircuitOpenSeconds = EnvCapped(env, "ZADAVU_CHANNEL_CIRCUIT_SECONDS", 60, 86400),
      .Unlimited = false,
  };
  return p;
}

RuntimePolicySetting DefaultRuntimePolicy() { return DefaultRuntimePolicy(ProcessEnv()); }

// Sets the limits to the highest values ValidateRuntimePolicy accepts, so the result still passes
// it. The exceptions are the retention of 0 days, which means no automatic clean-up, and the
// circuit-open time of 1 second, the lowest accepted. The environment plays no part.
RuntimePolicySetting SelfUseRuntimePolicy() {
  RuntimePolicySetting p;
  p.Resource = RuntimeResourcePolicy{
      .ResourceUploadMB = 2048,
      .GeneratedFileMB = 2048,
      .DailyUploadMB = 999999,
      .StoredFileGB = 999,
      .StructuredDataMB = 999999,
      .TaskDataGB = 999,
      .AssetCount = 999999999,
      .ZadavuCount = 999999999,
      .TaskCount = 999999999,
      .APICallLogCount = 999999999,
      .RecycleBinRetentionDays = 0,
      .Unlimited = true,
  };
  p.Task = RuntimeTaskPolicy{
      .WorkerConcurrency = 999,
      .ChannelConcurrency = 999,
      .ActiveTaskLimit = 999,
      .ImageTimeoutMinutes = 9999,
      .TextTimeoutMinutes = 9999,
      .AudioTimeoutMinutes = 9999,
      .VideoTimeoutMinutes = 9999,
      .StoryboardTimeoutMinutes = 9999,
      .DefaultTimeoutMinutes = 9999,
  };
  p.Request = RuntimeRequestPolicy{
      .TaskCreatePerMinute = 999999,
      .ResourceUploadPerMinute = 999999,
      .ResourceImportPerMinute = 999999,
      .AssetWritePerMinute = 999999,
      .ZadavuWritePerMinute = 999999,
      .SystemRelayPerMinute = 999999,
      .CustomRelayPerMinute = 999999,
      .CustomRelayConcurrency = 999,
      .CustomRelayRequestMB = 999,
      .CustomRelayResponseMB = 999,
      .CustomRelayTimeoutMinutes = 9999,
      .SystemRelayRequestMB = 999,
      .SystemRelayResponseMB = 999,
      .ChannelCircuitFailureCount = 999,
      .ChannelCircuitOpenSeconds = 1,
      .Unlimited = true,
  };
  return p;
}

// Checks in three steps: sizes, then the relation between file size and total capacity, then the
// remaining fields. A failure is a 400 error with the message of the first field out of range. The
// Unlimited flags are not consulted, so a policy that sets them must still keep its numbers in
// range.
Status ValidateRuntimePolicy(const RuntimePolicySetting& policy) {
  const RuntimeResourcePolicy& r = policy.Resource;
  const RuntimeTaskPolicy& t = policy.Task;
  const RuntimeRequestPolicy& q = policy.Request;
  constexpr std::string_view kMB = "{}必须是 1-{} MB 的整数";
  constexpr std::string_view kPlain = "{}必须是 1-{} 的整数";
  constexpr std::string_view kMinutes = "{}必须是 1-{} 分钟的整数";

  ZX_RETURN_IF_ERROR(FirstFailing({
      {r.ResourceUploadMB, 1, 2048, Labelled(kMB, "普通资源单文件", 2048)},
      {r.GeneratedFileMB, 1, 2048, Labelled(kMB, "单个生成资源", 2048)},
      {r.DailyUploadMB, 1, 999999, "每日上传量必须是 1-999999 MB 的整数"},
      {r.StoredFileGB, 1, 999, "账号文件与任务数据容量必须是 1-999 GB 的整数"},
      {r.TaskDataGB, 1, 999, "账号文件与任务数据容量必须是 1-999 GB 的整数"},
      {r.StructuredDataMB, 1, 999999, "结构化数据容量必须是 1-999999 MB 的整数"},
  }));
  // StoredFileGB is at most 999 here, so the product cannot overflow.
  if (r.StoredFileGB * 1024 < r.ResourceUploadMB || r.StoredFileGB * 1024 < r.GeneratedFileMB) {
    return BadPolicy("单文件上限不能大于账号文件总容量");
  }
  return FirstFailing({
      {r.AssetCount, 1, 999999999, Labelled(kPlain, "素材数量", 999999999)},
      {r.ZadavuCount, 1, 999999999, Labelled(kPlain, "画布数量", 999999999)},
      {r.TaskCount, 1, 999999999, Labelled(kPlain, "任务历史数量", 999999999)},
      {r.APICallLogCount, 1, 999999999, Labelled(kPlain, "请求日志数量", 999999999)},
      {r.RecycleBinRetentionDays, 0, 365, "回收站保留天数必须是 0-365 的整数 (0 表示不自动清理)"},
      {t.WorkerConcurrency, 1, 999, Labelled(kPlain, "Worker 并发数", 999)},
      {t.ChannelConcurrency, 1, 999, Labelled(kPlain, "全局渠道并发数", 999)},
      {t.ActiveTaskLimit, 1, 999, Labelled(kPlain, "活动任务上限", 999)},
      {t.ImageTimeoutMinutes, 1, 9999, Labelled(kMinutes, "图片任务超时", 9999)},
      {t.TextTimeoutMinutes, 1, 9999, Labelled(kMinutes, "文本任务超时", 9999)},
      {t.AudioTimeoutMinutes, 1, 9999, Labelled(kMinutes, "音频任务超时", 9999)},
      {t.VideoTimeoutMinutes, 1, 9999, Labelled(kMinutes, "视频任务超时", 9999)},
      {t.StoryboardTimeoutMinutes, 1, 9999, Labelled(kMinutes, "分镜任务超时", 9999)},
      {t.DefaultTimeoutMinutes, 1, 9999, Labelled(kMinutes, "默认任务超时", 9999)},
      {q.TaskCreatePerMinute, 1, 999999, Labelled(kPlain, "任务创建频控", 999999)},
      {q.ResourceUploadPerMinute, 1, 999999, Labelled(kPlain, "资源上传频控", 999999)},
      {q.ResourceImportPerMinute, 1, 999999, Labelled(kPlain, "资源导入频控", 999999)},
      {q.AssetWritePerMinute, 1, 999999, Labelled(kPlain, "素材写入频控", 999999)},
      {q.ZadavuWritePerMinute, 1, 999999, Labelled(kPlain, "画布写入频控", 999999)},
      {q.SystemRelayPerMinute, 1, 999999, Labelled(kPlain, "系统渠道频控", 999999)},
      {q.CustomRelayPerMinute, 1, 999999, Labelled(kPlain, "自定义渠道频控", 999999)},
      {q.CustomRelayConcurrency, 1, 999, "自定义渠道并发必须是 1-999 的整数"},
      {q.CustomRelayRequestMB, 1, 999, Labelled(kMB, "自定义渠道请求体", 999)},
      {q.CustomRelayResponseMB, 1, 999, Labelled(kMB, "自定义渠道响应体", 999)},
      {q.SystemRelayRequestMB, 1, 999, Labelled(kMB, "系统渠道请求体", 999)},
      {q.SystemRelayResponseMB, 1, 999, Labelled(kMB, "系统渠道响应体", 999)},
      {q.CustomRelayTimeoutMinutes, 1, 9999, "自定义渠道超时必须是 1-9999 分钟的整数"},
      {q.ChannelCircuitFailureCount, 1, 999, "渠道熔断失败次数必须是 1-999 的整数"},
      {q.ChannelCircuitOpenSeconds, 1, 86400, "渠道熔断时长必须是 1-86400 秒的整数"},
  });
}

// Lays the stored document over the defaults, so it may name just the fields it changes:
// {"task":{"activeTaskLimit":9}} alters that limit and keeps the rest. Blank text, broken JSON, a
// document that is neither object nor null, or a section that fails to decode gives the one format
// message.
Result<RuntimePolicySetting> DecodeRuntimePolicy(std::string_view value_json,
                                                 const RuntimePolicySetting& defaults) {
  auto bad = [] { return Fail(kRuntimePolicyFormatMessage); };
  if (TrimSpace(value_json).empty()) return bad();
  Result<json::value> doc = ParseJson(value_json);
  if (!doc) return bad();
  // Sections write into this copy, so a failure halfway leaves the defaults untouched and the
  // partial result is dropped.
  RuntimePolicySetting out = defaults;
  // A JSON null means that nothing is overridden, whereas blank text was refused above.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return bad();
  for (const auto& kv : doc->get_object()) {
    std::string_view key(kv.key());
    // Stays true for a section name not listed below, so unknown sections are ignored.
    bool ok = true;
    // Names are matched without regard to case, so "Task" and "task" in one document are both
    // applied, and the later one wins for fields they share.
    if (EqualFoldAscii(key, "resource")) {
      ok = DecodeSection<RuntimeResourcePolicy>(kv.value(), kResourceFields, out.Resource);
    } else if (EqualFoldAscii(key, "task")) {
      ok = DecodeSection<RuntimeTaskPolicy>(kv.value(), kTaskFields, out.Task);
    } else if (EqualFoldAscii(key, "request")) {
      ok = DecodeSection<RuntimeRequestPolicy>(kv.value(), kRequestFields, out.Request);
    }
    if (!ok) return bad();
  }
  return out;
}

}  // namespace zolvex::platform
