/*
 * Looks up, writes and decodes the feature switches from one constant table, so a new row in
 * kSwitches reaches all three without further code. Each row points at a FeatureAvailability
 * member, which the JSON writer reads through and DecodeFeatureAvailability assigns through.
 * Decoding finds its row by JSON key with FindByJsonKey, while FindFeatureSwitch matches the
 * separate caller key exactly.
 */
#include "base/platform/features.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"

namespace zolvex::platform {

namespace {

constexpr FeatureSwitch kSwitches[] = {
    {"shortDrama", "shortDramaEnabled", &FeatureAvailability::short_drama_enabled, true,
     "短剧创作暂未开放"},
    {"taskCenter", "taskCenterEnabled", &FeatureAvailability::task_center_enabled, true,
     "任务中心暂未开放"},
    {"customChannels", "customChannelsEnabled", &FeatureAvailability::custom_channels_enabled, true,
     "自定义渠道暂未开放"},
    {"frontendModels", "frontendModelsEnabled", &FeatureAvailability::frontend_models_enabled,
     false, "前台模型目录暂未开放"},
    {"pluginCenter", "pluginCenterEnabled", &FeatureAvailability::plugin_center_enabled, true,
     "插件中心暂未开放"},
    {"systemPluginsVisibleToUsers", "systemPluginsVisibleToUsers",
     &FeatureAvailability::system_plugins_visible_to_users, true, "系统插件暂未向普通用户展示"},
    {"timelineTranscription", "timelineTranscriptionEnabled",
     &FeatureAvailability::timeline_transcription_enabled, true, "字幕转写暂未开放"},
};

// Stored documents were written for a decoder that matches keys exactly
// first and then without regard to case.
const FeatureSwitch* FindByJsonKey(std::string_view key) {
  for (const auto& s : kSwitches) {
    if (s.json_key == key) return &s;
  }
  std::string lower = ToLowerAscii(key);
  for (const auto& s : kSwitches) {
    if (ToLowerAscii(s.json_key) == lower) return &s;
  }
  return nullptr;
}

}  // namespace

std::span<const FeatureSwitch> FeatureSwitches() { return kSwitches; }

const FeatureSwitch* FindFeatureSwitch(std::string_view key) {
  for (const auto& s : kSwitches) {
    if (s.key == key) return &s;
  }
  // Callers must test for nullptr: a known key in another letter case has no row here either.
  return nullptr;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PublicFeatureAvailability& features) {
  json::object o;
  for (const auto& s : kSwitches) o[s.json_key] = features.switches.*s.member;
  o["configured"] = features.configured;
  if (!features.updated_by.empty()) o["updatedBy"] = features.updated_by;
  o["updatedAt"] =
      features.updated_at ? FormatRfc3339(*features.updated_at) : "0001-01-01T00:00:00Z";
  out = std::move(o);
}

Result<FeatureAvailability> DecodeFeatureAvailability(std::string_view value_json) {
  auto bad = [] { return Fail(kFeatureFormatMessage); };
  if (TrimSpace(value_json).empty()) return bad();
  Result<json::value> doc = ParseJson(value_json);
  if (!doc) return bad();
  FeatureAvailability out;
  // The JSON literal null yields the plain defaults, unlike blank text, which was refused above.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return bad();
  for (const auto& kv : doc->get_object()) {
    const FeatureSwitch* s = FindByJsonKey(std::string_view(kv.key()));
    // Unknown keys are skipped whatever they hold, so "x":5 passes, while "taskCenterEnabled":1
    // refuses the whole document.
    if (s == nullptr || kv.value().is_null()) continue;
    if (!kv.value().is_bool()) return bad();
    // Members apply in turn, so of two spellings that differ only in letter case the later
    // non-null one wins.
    out.*s->member = kv.value().get_bool();
  }
  return out;
}

}  // namespace zolvex::platform
