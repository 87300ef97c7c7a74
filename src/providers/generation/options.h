// The small decisions the runners, the media hydration and the declared
// request builder share: which provider family a configuration belongs to,
// how the user's loosely written options (sizes, ratios, qualities,
// durations, switches) become the values a provider accepts, and whether
// generate-audio and return-last-frame may be sent. None of them fails:
// unusable input gives an empty text, a default or false.
//
// Pure; safe from any thread. (The managed service's own predicates are in
// managed.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/generation/types.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::generation {

// Provider families.

// A Volcengine Ark video protocol on one of BytePlus's Ark hosts.
bool IsBytePlusVideoInput(const Input& input);
bool IsGrokVideoConfig(const Config& config);
// No protocol named, or one of the Ark and Seedance video protocols.
bool UsesSeedanceTaskOptions(const Config& config);

// Video switches.

// "true" or "false" in any case, between blanks; `fallback` for any other
// text.
bool ParseBool(std::string_view text, bool fallback);
// The configured generate-audio switch; nullopt when it says neither true
// nor false, and the runner consults the capability.
std::optional<bool> ExplicitVideoGenerateAudio(const Input& input);
// The capability's flag; without a capability, whether the model is of the
// Seedance 2 family.
bool VideoCapabilitySupportsReturnLastFrame(const Input& input);
// Asked for by the configuration, or by the metadata "returnLastFrame" as
// the text "true" or as a boolean.
bool VideoRequestsReturnLastFrame(const Input& input);

// Image options.

// "1k", "2k", "4k" become "low", "medium", "high"; other text is kept as
// it is.
std::string NormalizeImageQuality(std::string_view text);
// "url" when the capability asks for links, else "b64_json".
std::string ImageResponseFormatValue(const modelcatalog::ImageCapabilityConfig* capability);
// How many images a sequential request may ask for: the count, at most 15
// less the references; 0 when the count is not above 1. Callers ask for a
// sequence only when the result is above 1.
int64_t SequentialMaxImages(const CountOption& count, int64_t reference_images);
// The request parameter for the size and its value: ("size", pixels) or
// ("aspect_ratio", ratio) as the capability says, ("", "") for "auto" or a
// capability that takes no size. Without a capability, ("size", pixels).
std::pair<std::string, std::string> ImageSizeParameter(
    const modelcatalog::ImageCapabilityConfig* capability, std::string_view size);
// "1920x1080" (or with "×") becomes "16:9"; a text with ":" is kept; ""
// for anything else.
std::string NormalizeImageAspectRatio(std::string_view text);
// A ratio of the fixed table becomes its pixel size, "WxH" is kept, ""
// otherwise (also for "auto").
std::string NormalizePixelSize(std::string_view text);

// Video options.

// The "/videos" size: "WxH" kept, portrait ratios "720x1280", anything else
// "1280x720"; "" for empty and "auto".
std::string NormalizeVideoSize(std::string_view text);
// "adaptive", or two decimal numbers above 0 around ":".
bool IsVideoAspectRatioLiteral(std::string_view text);
// -1 (the provider chooses), a whole number of 1 or more, else 5.
int64_t NormalizeSeedanceDuration(const CountOption& seconds);
// One of the ratios Seedance takes, else "adaptive".
std::string NormalizeSeedanceRatio(std::string_view text);
// Automatic words give "720p", "low" "480p", "2k" "1440p", "4k" "2160p",
// a number with or without "p" "<n>p"; other text is kept, trimmed.
std::string NormalizeSeedanceResolution(std::string_view text);

}  // namespace zolvex::generation
