// Generation targets: the frozen description of one planned generation of a
// canvas node (the model it resolves to, its prompt, parameters, selected
// metadata and references). Building targets is deterministic: the same
// document, model configuration and model catalogue always give equal
// targets, so an order frozen at its proposal can be compared with the
// canvas at its submission and any change refused.
//
// Video targets are reconciled with what their model can do before they are
// returned: unsupported frame and option fields are removed, reference
// combinations a declared model cannot take are refused, and the video
// operation with its key frames is resolved.
//
// Pure functions over one parsed document and the bound domain; safe from
// any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/generation_graph.h"
#include "agents/ops/ports.h"
#include "base/kernel/error.h"
#include "providers/modelcatalog/video_capability_config.h"
#include "providers/modelcatalog/video_operation.h"

namespace zolvex::ops {

// The node metadata keys whose values are a target's parameters.
inline constexpr std::string_view kGenerationParameterKeys[] = {"size",
                                                                "quality",
                                                                "count",
                                                                "transparentBackground",
                                                                "seconds",
                                                                "vquality",
                                                                "generateAudio",
                                                                "watermark",
                                                                "audioVoice",
                                                                "audioFormat",
                                                                "audioSpeed",
                                                                "audioPitch",
                                                                "audioVolume",
                                                                "audioInstructions",
                                                                "videoStartFrameNodeId",
                                                                "videoEndFrameNodeId",
                                                                "videoMiddleFrameNodeId"};

struct GenerationTarget {
  std::string node_id;                            // "nodeId"
  std::string title;                              // "title", always written
  std::string kind;                               // "kind"
  std::string model_key;                          // "modelKey"
  std::string prompt;                             // "prompt", as stored
  std::map<std::string, std::string> parameters;  // "parameters", always written
  boost::json::object metadata;                   // "metadata", left out when empty
  std::vector<std::string> reference_node_ids;    // "referenceNodeIds", always written
};

boost::json::object GenerationTargetToJson(const GenerationTarget& target);
boost::json::array GenerationTargetsToJson(const std::vector<GenerationTarget>& targets);
// Absent parameters, metadata and references read as empty; a member of
// the wrong type is an error.
Result<GenerationTarget> GenerationTargetFromJson(const boost::json::value& v);
Result<std::vector<GenerationTarget>> GenerationTargetsFromJson(const boost::json::value* v);

bool GenerationTargetEqual(const GenerationTarget& a, const GenerationTarget& b);
bool GenerationTargetsEqual(const std::vector<GenerationTarget>& a,
                            const std::vector<GenerationTarget>& b);
// Whether every new target has an equal frozen target of the same node;
// false for an empty new list or one longer than the frozen list.
bool GenerationTargetsContainBatch(const std::vector<GenerationTarget>& frozen,
                                   const std::vector<GenerationTarget>& batch);

// The text form of a parameter value: a text as it is, "true"/"false",
// numbers in the shortest general form (1e+06, 1.5e-05, 0.0001), lists and
// objects as canonical JSON; "" for null.
std::string GenerationParameterText(const boost::json::value& v);

// The targets of 1 to 24 node ids (repeats yield one target, in the order
// of first occurrence), or the first node's refusal.
Result<std::vector<GenerationTarget>> GenerationTargets(Domain* domain,
                                                        const boost::json::object& doc,
                                                        const std::vector<std::string>& node_ids);

// The reconciliation of one video target with its model; returns the
// target metadata (created when it had to write into it). `parameters` is
// changed in place.
Result<boost::json::object> ReconcileZadavuVideoTarget(
    Domain* domain, std::string_view model_key, const std::vector<std::string>& references,
    const boost::json::object* node_metadata, std::map<std::string, std::string>& parameters,
    const GenerationDependencyGraph& graph, boost::json::object target_metadata);

// The generation controls a model declares kept from a raw value; nullopt
// when none remain.
std::optional<boost::json::object> NormalizeVideoGenerationControls(
    const modelcatalog::VideoGenerationControlsCapability* controls, const boost::json::value& raw);

// The reference counts a declared model without reference-to-video takes.
Status ValidateDeclaredFrameOnlyReferences(int64_t images, int64_t videos, int64_t audios,
                                           bool image_to_video, bool audio_to_video,
                                           int64_t max_frame_images, int64_t max_frame_audios,
                                           int64_t max_audios_alone);

// The SHA-256 of the target's canonical form, 64 lower-case hexadecimal
// characters; stored hashes depend on every byte of it.
std::string ProductionTargetHash(const GenerationTarget& target);
// The stored value is the target's hash, or, for a target without
// references, the hash taken with "referenceNodeIds" null.
bool ProductionTargetHashMatches(const boost::json::value& stored, const GenerationTarget& target);

}  // namespace zolvex::ops
