// Smart erasing of videos (subtitles, watermarks, privacy masking) runs
// only on the managed service. This file holds the tool's vocabulary: the
// three erase kinds (their managed operation, default model, label and
// active stage), the allowed value of every option in its order, the
// normalisation of what a user sent into canonical options (one fixed
// message for the first conflict), the erase region's check and clamp,
// the check of a whole erase task input, and the erase request the routes
// decode (SubtitleEraseRequest).
//
// Pure functions over read-only tables; safe from any thread. Refusals are
// plain errors whose text is the user's message; callers wrap them.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

struct SmartEraseSpec {
  std::string erase_type;         // "subtitle", "watermark", "privacy"
  std::string managed_operation;  // "subtitle_erase", "watermark_erase", "privacy_protect"
  std::string default_model;
  std::string prompt;
  std::string active_stage;
};

// The allowed values, in the order the page offers them.
std::span<const std::string_view> AllowedEraseTypes();
std::span<const std::string_view> AllowedEraseMethods();
std::span<const std::string_view> AllowedSubtitleModels();
std::span<const std::string_view> AllowedWatermarkModels();
std::span<const std::string_view> AllowedPrivacyModels();
std::span<const std::string_view> AllowedPrivacyTargets();
std::span<const std::string_view> AllowedSubtitleLangs();
std::span<const std::string_view> AllowedSubtitleFormats();
std::span<const std::string_view> AllowedTranslateDstLangs();

// The four managed erase models.
inline constexpr std::string_view kSubtitleEraseModel = "video-subtitle-erase";
inline constexpr std::string_view kSubtitleEraseMegaModel = "video-subtitle-erase-mega";
inline constexpr std::string_view kWatermarkEraseModel = "video-watermark-erase";
inline constexpr std::string_view kPrivacyProtectModel = "video-privacy-protect";
bool IsSmartEraseModel(std::string_view model);

// The kind the options' erase type names (trimmed, any case); without
// one, the kind the model selects ("video-privacy-protect",
// "video-watermark-erase"), else subtitles.
SmartEraseSpec ResolveSmartEraseSpec(const SubtitleEraseOptions& options, std::string_view model);

// The task operation of an erase of that kind: "media.video." and the
// managed operation.
std::string SmartEraseTaskOperation(const SmartEraseSpec& spec);
// The task operation of an input, by its options and model.
std::string SmartEraseTaskOperation(const Input& input);

// The managed model of (normalised) options: the mega subtitle model for
// subtitle model "mega", else the kind's default model.
std::string SmartEraseModelForOptions(const SubtitleEraseOptions& options);

// The canonical form of what a user sent, or the first conflict's message.
zolvex::Result<SubtitleEraseOptions> NormalizeSmartEraseOptions(
    const SubtitleEraseOptions& options);

// A region of frame fractions: complete, finite, inside the frame.
// Without a region only a required one fails.
Status ValidateSubtitleEraseRegion(const std::optional<SubtitleEraseRegion>& region, bool required);
// The region pulled inside the frame's last 10^-4 (sides cut at 10^-6);
// none when it is incomplete. The argument is not changed.
std::optional<SubtitleEraseRegion> ClampNormalizedSmartEraseRegion(
    const std::optional<SubtitleEraseRegion>& region);

// The whole erase task input: mode "video", a model, options, exactly one
// library video and nothing else, and options that normalise.
Status ValidateSubtitleEraseInput(const Input& input);

// The video byte limit of options: 200 MiB when below 1, at most 1 GiB.
int64_t EffectiveSmartEraseVideoLimit(int64_t max_video_bytes);
inline constexpr int64_t kDefaultSmartEraseVideoBytes = int64_t{200} << 20;
inline constexpr int64_t kMaxSmartEraseVideoBytes = int64_t{1} << 30;

// The stage a running erase task shows: by its operation ("subtitle_erase"
// or "media.video.subtitle_erase", and the watermark and privacy ones),
// else by its model alone.
std::string SmartEraseStageForTask(std::string_view operation, std::string_view model);

// The erase request of the erase routes. Its maximum video size is never
// read from a body: the capability check fills it.
struct SubtitleEraseRequest {
  std::string resource_id;  // "resourceId"
  std::string channel_id;   // "channelId"
  SubtitleEraseOptions options;
  std::string client_operation_id;  // "clientOperationId"
  std::string project_id;           // "projectId"
  std::string node_id;              // "nodeId"
};

// A JSON object with the keys of SubtitleEraseRequest; a member of the
// wrong type is an error naming it.
Result<SubtitleEraseRequest> DecodeSubtitleEraseRequest(const boost::json::value& value);

}  // namespace zolvex::generation
