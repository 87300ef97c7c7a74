#include "tasks/task/canonical_output.h"

#include <boost/json.hpp>
#include <cstdint>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/kept_readings.h"
#include "base/kernel/text.h"
#include "store/locator/locators.h"
#include "tasks/task/output_identity.h"

namespace zolvex::task {
namespace {

constexpr std::string_view kSingleMediaKeys[] = {"image", "video", "audio"};
constexpr std::string_view kInspectedMediaKeys[] = {"images", "image", "video", "audio"};
constexpr std::string_view kArtifactKeys[] = {"storageKey", "url", "dataUrl", "resultUrl",
                                              "outputUrl"};

void PutOutputText(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

json::value TargetBindingValue(const TargetBinding& b) {
  json::object o;
  PutOutputText(o, "nodeId", b.node_id);
  PutOutputText(o, "messageId", b.message_id);
  PutOutputText(o, "conversationId", b.conversation_id);
  PutOutputText(o, "source", b.source);
  return o;
}

std::string EncodeOutputJson(const json::value& v) {
  JsonWriteOptions options;
  options.escape_html = true;
  return WriteJson(v, options);
}

// Reads one value of a result as an output, or nothing.
std::optional<CanonicalOutput> ReadOutputValue(const json::value& v, int64_t index,
                                               std::string_view media_type) {
  CanonicalOutput out;
  if (v.is_string()) {
    std::string text = Trim(std::string_view(v.get_string()));
    if (text.empty()) return std::nullopt;
    if (std::string id = locator::ResourceID(text); !id.empty()) {
      out.resource_id = id;
      out.provider_artifact_ref = "resource:" + id;
    } else {
      out.provider_artifact_ref = std::move(text);
    }
  } else if (v.is_object()) {
    const json::object& o = v.get_object();
    if (auto rid = JsonString(o, "resourceId")) out.resource_id = locator::ValidID(*rid);
    for (std::string_view key : kArtifactKeys) {
      auto text = JsonString(o, key);
      if (!text) continue;
      std::string trimmed = Trim(*text);
      if (trimmed.empty()) continue;
      if (std::string id = locator::ResourceID(trimmed); !id.empty()) {
        if (out.resource_id.empty()) out.resource_id = id;
        if (out.provider_artifact_ref.empty()) out.provider_artifact_ref = "resource:" + id;
      } else if (out.provider_artifact_ref.empty()) {
        out.provider_artifact_ref = std::move(trimmed);
      }
    }
    if (out.resource_id.empty() && out.provider_artifact_ref.empty()) return std::nullopt;
    if (out.provider_artifact_ref.empty())
      out.provider_artifact_ref = "resource:" + out.resource_id;
  } else {
    return std::nullopt;
  }
  out.output_index = index;
  out.media_type = std::string(media_type);
  return out;
}

// The parsed result as an object: null reads as an empty one; anything
// else that is not an object is none.
const json::object* ResultObjectOf(const json::value& parsed) {
  static const json::object kEmpty;
  return parsed.is_null() ? &kEmpty : parsed.if_object();
}

std::vector<CanonicalOutput> OutputsOfResult(const json::object& result,
                                             std::string_view task_type) {
  std::vector<CanonicalOutput> outputs;
  if (Trim(task_type) == model::kTaskTypeDepthCapture) {
    auto out = ReadOutputValue(result, 0, "video");
    if (out && !out->resource_id.empty()) outputs.push_back(std::move(*out));
    return outputs;
  }
  if (const json::value* images = JsonFind(result, "images"); images && images->is_array()) {
    int64_t index = 0;
    for (const json::value& element : images->get_array()) {
      if (auto out = ReadOutputValue(element, index, "image")) outputs.push_back(std::move(*out));
      ++index;
    }
    if (!outputs.empty()) return outputs;
  }
  for (std::string_view key : kSingleMediaKeys) {
    const json::value* v = JsonFind(result, key);
    if (v == nullptr) continue;
    if (auto out = ReadOutputValue(*v, 0, key)) {
      outputs.push_back(std::move(*out));
      return outputs;
    }
  }
  return outputs;
}

// Decoding of stored payloads: a member of the wrong type is skipped and
// its error kept (the first one wins), as the stored form has always been
// read.
class OutputPayloadReader {
 public:
  void Text(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = JsonFind(o, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return Mismatch(key, "string", *v);
    out = std::string(v->get_string());
  }
  void Index(const json::object& o, std::string_view key, int64_t& out) {
    const json::value* v = JsonFind(o, key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get_uint64());
    } else if (v->is_double() &&
               v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
      out = static_cast<int64_t>(v->get_double());
    } else {
      Mismatch(key, "integer", *v);
    }
  }
  void Binding(const json::object& o, std::string_view key, std::optional<TargetBinding>& out) {
    const json::value* v = JsonFind(o, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_object()) return Mismatch(key, "object", *v);
    TargetBinding b;
    const json::object& bo = v->get_object();
    Text(bo, "nodeId", b.node_id);
    Text(bo, "messageId", b.message_id);
    Text(bo, "conversationId", b.conversation_id);
    Text(bo, "source", b.source);
    out = std::move(b);
  }
  std::optional<Error> error;

 private:
  void Mismatch(std::string_view key, std::string_view want, const json::value& got) {
    if (error) return;
    error = Error::New("generation output member " + std::string(key) + " holds " +
                       std::string(JsonKindName(got)) + ", not " + std::string(want));
  }
};

}  // namespace

bool TargetBinding::Empty() const {
  return Trim(node_id).empty() && Trim(message_id).empty() && Trim(conversation_id).empty() &&
         Trim(source).empty();
}

std::string EncodeCanonicalOutput(const CanonicalOutput& output) {
  json::object o;
  o["outputIndex"] = output.output_index;
  o["mediaType"] = output.media_type;
  PutOutputText(o, "providerArtifactRef", output.provider_artifact_ref);
  PutOutputText(o, "materializedAssetId", output.materialized_asset_id);
  PutOutputText(o, "materializationErrorCode", output.materialization_error_code);
  PutOutputText(o, "resourceId", output.resource_id);
  PutOutputText(o, "effectKey", output.effect_key);
  if (output.target_binding) o["targetBinding"] = TargetBindingValue(*output.target_binding);
  return EncodeOutputJson(o);
}

std::string EncodeBindingIntent(const ZadavuBindingIntent& intent) {
  json::object o;
  o["taskId"] = intent.task_id;
  o["outputIndex"] = intent.output_index;
  PutOutputText(o, "assetId", intent.asset_id);
  PutOutputText(o, "resourceId", intent.resource_id);
  if (intent.target_binding) o["targetBinding"] = TargetBindingValue(*intent.target_binding);
  o["materializeEffectKey"] = intent.materialize_effect_key;
  PutOutputText(o, "attachNodeEffectKey", intent.attach_node_effect_key);
  PutOutputText(o, "attachMessageEffectKey", intent.attach_message_effect_key);
  return EncodeOutputJson(o);
}

std::vector<CanonicalOutput> CanonicalOutputs(std::string_view result_json,
                                              std::string_view task_type) {
  if (Trim(result_json).empty()) return {};
  auto parsed = ParseJson(result_json);
  const json::object* result = parsed ? ResultObjectOf(*parsed) : nullptr;
  if (result == nullptr) return {};
  return OutputsOfResult(*result, task_type);
}

namespace {

ResultInspection InspectResultObject(const json::object* result, std::string_view task_type) {
  ResultInspection inspection;
  if (result == nullptr) {
    inspection.unsupported_reason = std::string(kResultShapeInvalidJson);
    return inspection;
  }
  inspection.outputs = OutputsOfResult(*result, task_type);
  if (!inspection.outputs.empty()) return inspection;
  for (std::string_view key : kInspectedMediaKeys) {
    if (result->contains(key)) {
      inspection.unsupported_reason = "unusable_" + std::string(key);
      return inspection;
    }
  }
  if (ExpectsMediaOutput(task_type)) {
    inspection.unsupported_reason = std::string(kResultShapeMissingMedia);
  }
  return inspection;
}

}  // namespace

ResultInspection InspectResultJSON(std::string_view result_json, std::string_view task_type) {
  if (Trim(result_json).empty()) return {};
  auto parsed = ParseJson(result_json);
  return InspectParsedResult(parsed ? &*parsed : nullptr, task_type);
}

ResultInspection InspectParsedResult(const json::value* result, std::string_view task_type) {
  return InspectResultObject(result != nullptr ? ResultObjectOf(*result) : nullptr, task_type);
}

bool ExpectsMediaOutput(std::string_view task_type) {
  const std::string t = Trim(task_type);
  for (std::string_view prefix : {"zadavu_image", "zadavu_video", "zadavu_audio", "video_"}) {
    if (std::string_view(t).starts_with(prefix)) return true;
  }
  return t == "upscale" || t == model::kTaskTypeDepthCapture ||
         t == model::kTaskTypeTimelineRender || t == model::kTaskTypeCanvasMediaTransform;
}

bool PersistableArtifactURL(std::string_view ref) {
  const std::string t = Trim(ref);
  const std::string_view v = t;
  return v.starts_with("data:") || v.starts_with("http://") || v.starts_with("https://");
}

std::string UnsupportedResultShape(const CanonicalOutput& output) {
  if (!Trim(output.resource_id).empty()) return {};
  const std::string ref = Trim(output.provider_artifact_ref);
  if (PersistableArtifactURL(ref)) return {};
  if (ref.empty()) return "empty_media_ref";
  if (std::string_view(ref).starts_with("blob:")) return "blob_url";
  return "unrecognized_artifact";
}

bool IsForeignMaterializationCode(std::string_view code) {
  return code == kMaterializationAssetForeign || code == kMaterializationResourceForeign ||
         code == kMaterializationUnsupportedShape;
}

namespace {

DecodedOutput ParseOutputPayload(std::string_view payload) {
  DecodedOutput decoded;
  if (Trim(payload).empty()) return decoded;
  auto parsed = ParseJson(payload);
  if (!parsed) {
    decoded.error = parsed.error();
    return decoded;
  }
  if (parsed->is_null()) return decoded;
  if (!parsed->is_object()) {
    decoded.error = Error::New("generation output payload holds " +
                               std::string(JsonKindName(*parsed)) + ", not an object");
    return decoded;
  }
  const json::object& o = parsed->get_object();
  OutputPayloadReader r;
  CanonicalOutput& out = decoded.output;
  r.Index(o, "outputIndex", out.output_index);
  r.Text(o, "mediaType", out.media_type);
  r.Text(o, "providerArtifactRef", out.provider_artifact_ref);
  r.Text(o, "materializedAssetId", out.materialized_asset_id);
  r.Text(o, "materializationErrorCode", out.materialization_error_code);
  r.Text(o, "resourceId", out.resource_id);
  r.Text(o, "effectKey", out.effect_key);
  r.Binding(o, "targetBinding", out.target_binding);
  decoded.error = std::move(r.error);
  return decoded;
}

}  // namespace

DecodedOutput DecodeOutputPayload(std::string_view payload) {
  // A list reads the same stored outputs on every poll: the decoding of a
  // payload is kept for the payloads this thread read lately.
  thread_local KeptReadings<DecodedOutput> kept;
  return kept.FindOrRead(payload, ParseOutputPayload);
}

Result<std::vector<CanonicalOutput>> DecodeOutputResults(const std::vector<model::Result>& rows) {
  std::vector<CanonicalOutput> outputs;
  outputs.reserve(rows.size());
  for (const model::Result& row : rows) {
    DecodedOutput decoded = DecodeOutputPayload(row.payload);
    if (decoded.error) return Fail(Error::Wrap("generation_output " + row.id, *decoded.error));
    outputs.push_back(std::move(decoded.output));
  }
  return outputs;
}

CanonicalOutput BindOutput(std::string_view task_id, CanonicalOutput output,
                           const TargetBinding& binding) {
  output.effect_key = MaterializeEffectKey(task_id, output.output_index);
  if (output.provider_artifact_ref.empty() && !output.resource_id.empty()) {
    output.provider_artifact_ref = "resource:" + output.resource_id;
  }
  if (!binding.Empty()) output.target_binding = binding;
  return output;
}

std::string ResultState(std::string_view status, const std::vector<CanonicalOutput>& outputs,
                        bool failure_permanent) {
  if (status == model::kTaskStatusFailed) {
    return std::string(failure_permanent ? kResultFailedPermanent : kResultFailedRetryable);
  }
  if (status != model::kTaskStatusSucceeded) return std::string(kResultNotAvailable);
  bool all_delivered = true, foreign = false, retryable = false;
  for (const CanonicalOutput& o : outputs) {
    if (!o.materialized_asset_id.empty()) continue;
    all_delivered = false;
    if (IsForeignMaterializationCode(o.materialization_error_code)) {
      foreign = true;
    } else if (!o.materialization_error_code.empty()) {
      retryable = true;
    }
  }
  if (all_delivered) return std::string(kResultReady);
  if (retryable) return std::string(kResultFailedRetryable);
  if (foreign) return std::string(kResultFailedPermanent);
  return std::string(kResultPendingMaterialization);
}

bool DeliveryComplete(std::string_view result_json, const std::vector<CanonicalOutput>& stored,
                      std::string_view task_type) {
  ResultInspection inspection = InspectResultJSON(result_json, task_type);
  if (!inspection.unsupported_reason.empty()) {
    for (const CanonicalOutput& o : stored) {
      if (o.materialization_error_code == kMaterializationUnsupportedShape) return true;
    }
    return false;
  }
  if (inspection.outputs.empty()) return true;
  std::map<int64_t, const CanonicalOutput*> by_index;
  for (const CanonicalOutput& o : stored) by_index[o.output_index] = &o;
  for (const CanonicalOutput& expected : inspection.outputs) {
    auto it = by_index.find(expected.output_index);
    if (it == by_index.end()) return false;
    const CanonicalOutput& s = *it->second;
    if (Trim(s.materialized_asset_id).empty() &&
        !IsForeignMaterializationCode(s.materialization_error_code)) {
      return false;
    }
  }
  return true;
}

std::vector<ZadavuBindingIntent> ZadavuBindingIntents(std::string_view task_id,
                                                      const std::vector<CanonicalOutput>& outputs) {
  std::vector<ZadavuBindingIntent> intents;
  const std::string id = Trim(task_id);
  for (const CanonicalOutput& o : outputs) {
    if (!o.target_binding || o.target_binding->Empty()) continue;
    ZadavuBindingIntent intent;
    intent.task_id = id;
    intent.output_index = o.output_index;
    intent.asset_id = o.materialized_asset_id;
    intent.resource_id = o.resource_id;
    intent.target_binding = o.target_binding;
    intent.materialize_effect_key = MaterializeEffectKey(id, o.output_index);
    if (!o.target_binding->node_id.empty()) {
      intent.attach_node_effect_key =
          AttachNodeEffectKey(id, o.target_binding->node_id, o.output_index);
    }
    if (!o.target_binding->message_id.empty()) {
      intent.attach_message_effect_key =
          AttachMessageEffectKey(id, o.target_binding->message_id, o.output_index);
    }
    intents.push_back(std::move(intent));
  }
  return intents;
}

}  // namespace zolvex::task
