// The image section's defaults per protocol and model family, the rules
// that particular families impose on a configured section, the merge of a
// drafted section over the defaults, and the configuration rules a section
// must pass before it is stored or trusted. Pure functions, safe from any
// thread; validation errors are 400 "invalid_argument" AppErrors with the
// user's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::modelcatalog {

// The fixed size lists of the defaults.
const std::vector<std::string>& StandardImageSizes();
const std::vector<std::string>& MossImageSizes();
const std::vector<std::string>& ShortImageRatios();

// The default image section for a channel protocol and model.
ImageCapabilityConfig DefaultImageCapabilityConfig(std::string_view protocol,
                                                   std::string_view model);
// The section to use for the model: the given one, a changed copy, or the
// defaults (Moss and Seedream models always get their defaults).
std::optional<ImageCapabilityConfig> ApplyModelSpecificImageCapability(
    const std::optional<ImageCapabilityConfig>& section, std::string_view protocol,
    std::string_view model);
// The same choice without copying a section the model's rules leave as it
// is: the given section (null when there is none), or the defaults or the
// changed copy, placed in `changed`.
const ImageCapabilityConfig* ModelSpecificImageCapability(
    const ImageCapabilityConfig* section, std::string_view protocol, std::string_view model,
    std::optional<ImageCapabilityConfig>& changed);
// A drafted section completed from the defaults.
std::optional<ImageCapabilityConfig> MergeDraftImageCapability(
    const std::optional<ImageCapabilityConfig>& defaults,
    const std::optional<ImageCapabilityConfig>& drafted);
// Checks a section and normalises it in place (response format, a size
// parameter of "none", quality without support, the transparent default).
Status ValidateImageCapabilityConfig(ImageCapabilityConfig& section);
// On an aspect-ratio section with presets and no custom sizes: the tier of
// the quality must offer the ratio.
Status ValidateImagePresetSelection(const ImageCapabilityConfig& section, std::string_view quality,
                                    std::string_view ratio);
// "1k", "2k", "4k" for a quality word (low, medium, high too), or "".
std::string ImageResolutionTier(std::string_view quality);

bool IsMossImageModel(std::string_view model);
bool IsExtendedGPTImageModel(std::string_view protocol, std::string_view model);
bool IsGPTImage2Model(std::string_view protocol, std::string_view model);

}  // namespace zolvex::modelcatalog
