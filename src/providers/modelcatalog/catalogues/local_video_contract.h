// The managed service's video contracts laid over the stored video section
// of a local route to the managed service, so that the settings page offers
// and the checks enforce what the service accepts; and the repair of stored
// Seedance 2 profiles written before reference limits and the draft and
// last-frame switches existed.
//
// Pure functions, safe from any thread; the caller's document is never
// changed.
#pragma once

#include <optional>
#include <string_view>

#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/catalogues/local_channel.h"

namespace zolvex::modelcatalog {

// The model routes to the managed service: its base address is the
// service's endpoint, or it has none and the channel id is "zolvex" in any
// letter case.
bool IsLocalZolvexRoute(const LocalChannelModel& model);

// The document with the hosted contract of the model over its video
// section, for a video model on a local managed route without a versioned
// video capability; otherwise the document as given.
std::optional<ModelCapabilityConfig> ApplyLocalVideoContract(
    const std::optional<ModelCapabilityConfig>& document, const LocalChannelModel& model);

// A Seedance 2 profile that allows no reference videos, audio or durations
// gets the current defaults' reference limits, audio and operations; any
// other profile only the switch repair below.
std::optional<ModelCapabilityConfig> RepairLegacyEnterpriseSeedanceVideoProfile(
    std::string_view protocol, std::string_view model,
    const std::optional<ModelCapabilityConfig>& document);
// Adds the draft and returned-last-frame switches the defaults support, and
// with draft support "480p" and "draft_to_final" where the defaults offer
// them.
void RepairSeedanceBooleanFlagsAndDraftResolution(std::string_view protocol, std::string_view model,
                                                  VideoCapabilityConfig* video);

}  // namespace zolvex::modelcatalog
