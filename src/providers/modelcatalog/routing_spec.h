// The routing spec of a channel model: its normalised capability document
// reduced to the operations, the allowed count of each input kind and the
// values or range of each option, which is all routing reads. Pure; safe
// from any thread. Refusals are 400 "invalid_argument" AppErrors.
#pragma once

#include <optional>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_spec.h"

namespace zolvex::modelcatalog {

Result<CapabilitySpec> CapabilitySpecFromModelCapabilityConfig(
    const std::optional<ModelCapabilityConfig>& document, std::string_view capability);
OptionConstraint ImageSizeOptionConstraint(const ImageSizeConfig& size);
std::optional<CapabilityImageSize> CapabilityImageSizeFromConfig(const ImageSizeConfig& size);

}  // namespace zolvex::modelcatalog
