// What makes a stored capability document usable: the default document for
// a protocol and model, the normalisation of one section for the model
// (family rules applied, section checked, a new envelope returned), the
// rules of the text section and the capability a protocol implies. A
// stored document is never used without passing through here.
//
// Pure functions, safe from any thread; the caller's document is never
// changed. Rule failures are 400 "invalid_argument" AppErrors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::model {
struct ChannelModel;
}  // namespace zolvex::model

namespace zolvex::modelcatalog {

// Version 1 with all three sections.
ModelCapabilityConfig DefaultModelCapabilityConfigForModel(std::string_view protocol,
                                                           std::string_view model);
// The section of the capability, normalised for the model, in a new
// document; nothing for "audio" or an unknown capability. The capability is
// a canonical name compared exactly.
Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityConfigForModel(
    std::string_view capability, std::string_view protocol, std::string_view model,
    const std::optional<ModelCapabilityConfig>& document);
// The normalised document of a stored channel model.
Result<std::optional<ModelCapabilityConfig>> NormalizedChannelModelCapability(
    const model::ChannelModel* channel_model);
Status ValidateTextCapabilityConfig(const TextCapabilityConfig& text);
std::string DefaultCapabilityForProtocol(std::string_view protocol);

}  // namespace zolvex::modelcatalog
