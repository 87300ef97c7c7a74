// The canonical form of a task's outputs. A provider or local job ends with
// a result JSON on the task; everything after it (delivery into the asset
// library, binding into canvas nodes and conversation messages, the result
// state clients see, crash recovery) works on CanonicalOutput values read
// from that JSON and on the stable identities of output_identity.h.
//
// Reading never fails: a result that names no usable medium yields no
// outputs, and InspectResultJSON says why. Only the stored payloads of
// result rows are decoded with an error.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"

namespace zolvex::task {

// Result states.
inline constexpr std::string_view kResultReady = "READY";
inline constexpr std::string_view kResultPendingMaterialization = "PENDING_MATERIALIZATION";
inline constexpr std::string_view kResultFailedRetryable = "FAILED_RETRYABLE";
inline constexpr std::string_view kResultFailedPermanent = "FAILED_PERMANENT";
inline constexpr std::string_view kResultNotAvailable = "NOT_AVAILABLE";

// Materialization codes. The first three settle an output without an asset
// for good; the others are mended by a later delivery.
inline constexpr std::string_view kMaterializationAssetForeign = "asset_foreign";
inline constexpr std::string_view kMaterializationResourceForeign = "resource_foreign";
inline constexpr std::string_view kMaterializationUnsupportedShape = "unsupported_result_shape";
inline constexpr std::string_view kMaterializationResourceMissing = "resource_missing";
inline constexpr std::string_view kMaterializationResourceNotReady = "resource_not_ready";
inline constexpr std::string_view kMaterializationPersistFailed = "persist_failed";

// Why a result yields no outputs.
inline constexpr std::string_view kResultShapeInvalidJson = "invalid_result_json";
inline constexpr std::string_view kResultShapeMissingMedia = "missing_media_outputs";

// Where a task output goes. JSON: "nodeId", "messageId", "conversationId",
// "source", each left out when empty.
struct TargetBinding {
  std::string node_id{};
  std::string message_id{};
  std::string conversation_id{};
  std::string source{};  // the surface that asked: "zadavu", "create-page", ...

  // All four blank.
  bool Empty() const;
  bool operator==(const TargetBinding&) const = default;
};

// One output of a task; also the payload of its "generation_output" result
// row. JSON keys: "outputIndex" and "mediaType" always, then
// "providerArtifactRef", "materializedAssetId", "materializationErrorCode",
// "resourceId", "effectKey" and "targetBinding" when not empty.
struct CanonicalOutput {
  int64_t output_index = 0;
  std::string media_type{};  // "image", "video" or "audio"
  // "resource:<id>" for a local resource, else the URL or data URL as the
  // provider gave it.
  std::string provider_artifact_ref{};
  std::string materialized_asset_id{};
  std::string materialization_error_code{};
  std::string resource_id{};
  std::string effect_key{};
  std::optional<TargetBinding> target_binding{};

  bool operator==(const CanonicalOutput&) const = default;
};

// One output that has somewhere to go, with the keys guarding each step.
// JSON: "taskId", "outputIndex" and "materializeEffectKey" always; the
// others when not empty.
struct ZadavuBindingIntent {
  std::string task_id{};
  int64_t output_index = 0;
  std::string asset_id{};
  std::string resource_id{};
  std::optional<TargetBinding> target_binding{};
  std::string materialize_effect_key{};
  std::string attach_node_effect_key{};
  std::string attach_message_effect_key{};

  bool operator==(const ZadavuBindingIntent&) const = default;
};

// Compact JSON (< > & escaped).
std::string EncodeCanonicalOutput(const CanonicalOutput& output);
std::string EncodeBindingIntent(const ZadavuBindingIntent& intent);

// The outputs a result names; empty when none.
std::vector<CanonicalOutput> CanonicalOutputs(std::string_view result_json,
                                              std::string_view task_type);

struct ResultInspection {
  std::vector<CanonicalOutput> outputs;
  // Set only when there are no outputs: "invalid_result_json",
  // "unusable_<key>" or "missing_media_outputs".
  std::string unsupported_reason;
};
ResultInspection InspectResultJSON(std::string_view result_json, std::string_view task_type);
// The same over a result already parsed (`result` null when it did not
// parse), for a caller that reads the result's value for more than this;
// the caller keeps InspectResultJSON's own rule for a blank result.
ResultInspection InspectParsedResult(const boost::json::value* result, std::string_view task_type);

// Whether a task of this type must end with at least one medium.
bool ExpectsMediaOutput(std::string_view task_type);
// "data:", "http://" or "https://" after trimming (case sensitive).
bool PersistableArtifactURL(std::string_view ref);
// "" when delivery can persist the output, else "empty_media_ref",
// "blob_url" or "unrecognized_artifact".
std::string UnsupportedResultShape(const CanonicalOutput& output);
// One of the three codes that settle an output without an asset.
bool IsForeignMaterializationCode(std::string_view code);

// A decoded payload: what decoded, and the first decoding error. Keys the
// record lacks are ignored; a member of the wrong type is skipped and
// reported, the others still decode.
struct DecodedOutput {
  CanonicalOutput output;
  std::optional<Error> error;
};
// A blank payload is a zero output and no error.
DecodedOutput DecodeOutputPayload(std::string_view payload);
// In row order; at the first row that fails, the error
// "generation_output <row id>: <cause>" and nothing else.
Result<std::vector<CanonicalOutput>> DecodeOutputResults(const std::vector<model::Result>& rows);

// The output with its materialize key, its reference filled from a known
// resource id, and the binding (when not empty).
CanonicalOutput BindOutput(std::string_view task_id, CanonicalOutput output,
                           const TargetBinding& binding);
// `failure_permanent` decides a failed task's state.
std::string ResultState(std::string_view status, const std::vector<CanonicalOutput>& outputs,
                        bool failure_permanent);
// Whether delivery of the task is finished given what is stored.
bool DeliveryComplete(std::string_view result_json, const std::vector<CanonicalOutput>& stored,
                      std::string_view task_type);
std::vector<ZadavuBindingIntent> ZadavuBindingIntents(std::string_view task_id,
                                                      const std::vector<CanonicalOutput>& outputs);

}  // namespace zolvex::task
