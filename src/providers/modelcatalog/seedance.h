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

#include "providers/modelcatalog/task_input.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

// Exactly "volcengine-ark-video" or "volcengine-ark-agent-plan-video"
// (case-sensitive, not trimmed).
bool IsVolcengineArkVideoProtocol(std::string_view protocol);

bool IsSeedance2Family(std::string_view protocol, std::string_view model);
bool IsSeedance25Model(std::string_view model);
bool IsSeedance2FastOrMiniModel(std::string_view model);
bool IsNativeDreaminaSeedance(std::string_view protocol, std::string_view model);
// True when the cleaned base address names the managed service's host.
bool SeedanceMaterialLibraryHost(std::string_view base_url);
// "asset://" followed by letters, digits, "_" and "-" only.
bool IsOpaqueVideoAssetURL(std::string_view url);
bool ReferenceDurationIsOpaqueAsset(const MediaRef& ref);
// The task's video capability comes versioned from a server.
bool HasServerVideoCapability(const TaskConfig& config);

VideoReferenceConfig OverlayOfficialSeedance2References(bool seedance25,
                                                        VideoReferenceConfig references);

// The section a task is checked against: a tightened copy for the Seedance
// 2 family; the section itself when the task's capability comes from a
// server.
std::optional<VideoCapabilityConfig> TightenedVideoCapability(
    const std::optional<VideoCapabilityConfig>& video, const TaskConfig& config);
void TightenSeedanceDocumentedRouteLimits(VideoCapabilityConfig& video, const TaskConfig& config);
void TightenSeedanceOutputDuration(VideoDurationConfig& duration);
// Relaxes the documented video pixel floor for routes that reach the
// provider directly or through the managed service.
void ApplySeedanceDocumentedVideoPixelFloor(VideoReferenceConfig& references,
                                            const TaskConfig& config);

inline constexpr int64_t kSeedanceMinVideoPixels = 409600;
inline constexpr int64_t kSeedanceMaxVideoPixels = 8295044;
inline constexpr int64_t kSeedanceRelaxedMinVideoPixels = 407696;

}  // namespace zolvex::modelcatalog
