// The Seedance video family: recognition of the family and its
// sub-families from a protocol and model id, of opaque material-library
// asset references, the documented reference limits, and the tightening of
// a video section for one task, so that tasks are held to the provider's
// documented limits even when a stored section is looser or incomplete.
//
// Model ids are matched on the last "/"-separated segment of the trimmed,
// lower-cased id. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "modelcatalog/task_input.h"
#include "modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

// Exactly "volcengine-ark-video" or "volcengine-ark-agent-plan-video"
// (case-sensitive, not trimmed).
bool IsVolcengineArkVideoProtocol(std::string_view protocol);

bool IsSeedance2Family(std::string_view protocol, std::string_view model);
bool IsSeedance25Model(std::string_view model);
bool isSeedance2FastOrMiniModel(std::string_view model);
bool isNativeDreaminaSeedance(std::string_view protocol, std::string_view model);
// True when the cleaned base address names the managed service's host.
bool seedanceMaterialLibraryHost(std::string_view base_url);
// "asset://" followed by letters, digits, "_" and "-" only.
bool isOpaqueVideoAssetURL(std::string_view url);
bool referenceDurationIsOpaqueAsset(const MediaRef& ref);
// The task's video capability comes versioned from a server.
bool hasServerVideoCapability(const TaskConfig& config);

VideoReferenceConfig overlayOfficialSeedance2References(bool seedance25,
                                                        VideoReferenceConfig references);

// The section a task is checked against: a tightened copy for the Seedance
// 2 family; the section itself when the task's capability comes from a
// server.
std::optional<VideoCapabilityConfig> tightenedVideoCapability(
    const std::optional<VideoCapabilityConfig>& video, const TaskConfig& config);
void tightenSeedanceDocumentedRouteLimits(VideoCapabilityConfig& video, const TaskConfig& config);
void tightenSeedanceOutputDuration(VideoDurationConfig& duration);
// Relaxes the documented video pixel floor for routes that reach the
// provider directly or through the managed service.
void applySeedanceDocumentedVideoPixelFloor(VideoReferenceConfig& references,
                                            const TaskConfig& config);

inline constexpr int64_t kSeedanceMinVideoPixels = 409600;
inline constexpr int64_t kSeedanceMaxVideoPixels = 8295044;
inline constexpr int64_t kSeedanceRelaxedMinVideoPixels = 407696;

}  // namespace zolvex::modelcatalog
