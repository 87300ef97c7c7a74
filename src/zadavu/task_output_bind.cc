/*
 * Writes a finished task's output into a canvas node's metadata and reads the loosely typed fields
 * of stored canvas documents. The readers turn missing or malformed values into an empty object,
 * an empty list or 0 instead of failing. The metadata write first drops what belonged to a
 * replaced video, then sets the fields the output has, and last replaces the failure state with a
 * finished one. Applying the same output twice leaves the same metadata.
 */
#include "zadavu/task_output_bind.h"

#include <cmath>
#include <initializer_list>

#include "kernel/json.h"
#include "kernel/text.h"

namespace zolvex::zadavu {

namespace json = boost::json;

namespace {

// A value that is not a string reads as empty, like a missing one.
std::string TrimmedMetaString(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v && v->is_string() ? Trim(v->as_string()) : std::string();
}

void EraseBindKeys(json::object& meta, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) meta.erase(k);
}

}  // namespace

json::object NodeMetadata(const json::object& node) {
  const json::value* v = node.if_contains("metadata");
  if (v && v->is_object()) return v->as_object();
  if (v && v->is_string()) {
    auto parsed = ParseJsonObject(v->as_string());
    if (parsed) return std::move(*parsed);
  }
  return {};
}

json::object CloneNode(const json::object& node) {
  // json::object copies deeply; the node shares nothing with its copy.
  return node;
}

int64_t ZadavuRevisionValue(const json::object& doc) {
  const json::value* v = doc.if_contains("revision");
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    uint64_t u = v->as_uint64();
    // Values above INT64_MAX become 0 rather than wrapping to a negative revision.
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = v->as_double();
    // The bound lies just under 2^63, about 9.223e18, so the cast stays defined. Fractions are cut
    // off: 7.9 gives 7.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_string()) {
    auto parsed = ParseJson(v->as_string());
    // Only integer text counts: "12" gives 12, while "7.9" parses as a double and gives 0.
    if (parsed && parsed->is_int64()) return parsed->as_int64();
  }
  return 0;
}

std::vector<std::string> EffectKeyList(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    if (e.is_string() && !Trim(e.as_string()).empty()) out.emplace_back(e.as_string());
  }
  return out;
}

// Builds a new list through EffectKeyList, so blank and non-string entries drop out: ["k1", "", 7]
// plus "k2" gives ["k1", "k2"].
json::array AppendEffectKey(const json::value* current, std::string_view key) {
  json::array out;
  bool present = false;
  for (const std::string& k : EffectKeyList(current)) {
    present = present || k == key;
    out.emplace_back(k);
  }
  if (!present) out.emplace_back(key);
  return out;
}

void ApplyGenerationBindMetadata(json::object& meta, const TaskOutputBind& b) {
  if (b.media_type == "video") {
    // The storage key decides when the output has one, and content is compared only without it. An
    // output with neither does not count as a new video.
    const bool changed =
        !b.storage_key.empty()
            ? b.storage_key != TrimmedMetaString(meta, "storageKey")
            : !b.content.empty() && b.content != TrimmedMetaString(meta, "content");
    if (changed) {
      // Has to come before the writes below, which put the new video's own size, type and duration
      // back under some of these keys.
      EraseBindKeys(
          meta, {"previewContent", "videoPreview", "naturalWidth", "naturalHeight", "durationMs",
                 "hasAudio", "bytes", "mimeType", "outputParameterWarning", "smartEraseSubtitles"});
    }
  }
  // Empty or zero fields mean unknown and leave the stored value alone.
  if (!b.content.empty()) meta["content"] = b.content;
  if (!b.storage_key.empty()) meta["storageKey"] = b.storage_key;
  if (!b.asset_id.empty()) meta["assetId"] = b.asset_id;
  if (!b.mime_type.empty()) meta["mimeType"] = b.mime_type;
  if (b.bytes > 0) meta["bytes"] = b.bytes;
  if (b.width > 0) meta["naturalWidth"] = b.width;
  if (b.height > 0) meta["naturalHeight"] = b.height;
  if (b.duration_ms > 0) meta["durationMs"] = b.duration_ms;
  if (!b.media_type.empty() && b.media_type != "text") {
    meta["nodeRole"] = "result";
    meta["resultOrigin"] = "generated";
  }
  if (b.storyboard) {
    json::object merged;
    if (const json::value* old = meta.if_contains("storyboard"); old && old->is_object())
      merged = old->as_object();
    // The merge is by top-level key: old {a:1, b:1} with new {b:2, c:3} gives {a:1, b:2, c:3}.
    for (const auto& kv : *b.storyboard) merged[kv.key()] = kv.value();
    meta["storyboard"] = std::move(merged);
  }
  if (b.smart_erase_subtitles && !b.smart_erase_subtitles->empty())
    meta["smartEraseSubtitles"] = *b.smart_erase_subtitles;
  meta["status"] = "success";
  meta["taskId"] = b.task_id;
  if (!b.task_type.empty()) meta["taskType"] = b.task_type;

  meta["taskStatus"] = "succeeded";
  meta["taskProgress"] = 100;
  meta.erase("taskStage");
  meta["taskOutcome"] =
      json::object{{"phase", "ready"}, {"regenerate", "allowed"}, {"reason", "result_ready"}};
  EraseBindKeys(meta, {"taskOutcomeSource", "generationFailure", "generationPreflightError",
                       "errorDetails", "generationErrorCode", "resourceReloadAvailable",
                       "failedPromptFingerprint", "failedInputFingerprint"});
  // A blank key would never be listed, so the stored list is left untouched.
  if (!Trim(b.effect_key).empty())
    meta["generationEffectKeys"] =
        AppendEffectKey(meta.if_contains("generationEffectKeys"), b.effect_key);
}

}  // namespace zolvex::zadavu
