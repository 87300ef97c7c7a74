// Which video models can replace the main character of a video, and within
// which limits: a model qualifies when it generates from one reference
// video and one reference image over a contiguous range of whole-second
// lengths reaching at least 5 s, at 720p or 480p. Also the catalogue entries
// of the replacement operation and its two internal local steps, the check
// of a replacement node's settings and the reading of the finish step's
// manifest.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/replacement_plan.h"

namespace zolvex::canvasworkflow {

inline constexpr char kReplaceCharacterOperation[] = "video.replace-character";

// A model's capability as a caller holds it: nothing at all, a decoded
// configuration (a null pointer refuses), or a JSON value.
using ReplacementCapabilityInput =
    std::variant<std::monostate, const modelcatalog::ModelCapabilityConfig*, boost::json::value>;

// The limits, or nullopt when the model cannot replace a character.
std::optional<ReplacementLimits> ResolveReplacementCapability(
    std::string_view protocol, std::string_view model, const ReplacementCapabilityInput& config);

bool IsUnsupported25ReplacementSKU(std::string_view model);
bool IsKnownSeedance20FastSKU(std::string_view model);
// The longest run of whole-second lengths without gaps, as (shortest,
// longest); nullopt when there is none.
std::optional<std::pair<int64_t, int64_t>> ContiguousDurationWindow(
    const modelcatalog::VideoDurationConfig& duration);

Operation CharacterReplacementOperation();
// The prepare step, then the finish step.
std::vector<Operation> ReplacementLocalOperations();

Status ValidateCharacterReplacement(const Node& node);
// The finish node's "manifest": a prepared plan whose every piece has its
// generated video.
Result<ReplacementPlan> ReplacementManifest(const Node& node);

}  // namespace zolvex::canvasworkflow
