// The effective provider configuration: the stored configuration with the
// built-in provider presets laid over the user's channels of the same id
// (or added in front when missing), and the channel profiles of models the
// managed service hosts given the hosted capability and protocol. Nothing
// here writes: the merge works on a copy and returns it.
//
// Pure functions; safe from any thread (the preset table is read-only).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/providerpreset/preset.h"

namespace zolvex::workspace {

using PresetVersions = std::map<std::string, int64_t>;

// The inner document of the configuration file.
struct ProviderStateDocument {
  int64_t schema_version = 1;
  int64_t revision = 0;
  PresetVersions preset_versions;
  boost::json::object config;
  // Opaque name of the managed-service credential for which the assistant
  // default model was last offered; "" when none.
  std::string assistant_default_authorization;
};

// The current built-in preset id -> version.
PresetVersions BuiltinPresetVersions();

// The stored configuration merged with the presets; schema version 1, the
// stored revision and the current preset versions.
Result<ProviderStateDocument> EffectiveProviderState(const ProviderStateDocument& stored);

Result<boost::json::object> MergeBuiltinProviderPresets(const boost::json::object& config);
Result<boost::json::object> PresetChannelMap(const boost::json::object* stored,
                                             const providerpreset::ChannelPreset& preset);
boost::json::object OverlayHostedZolvexMediaProfiles(boost::json::object channel);

struct HostedProfile {
  std::string capability;
  std::string protocol;
};
std::optional<HostedProfile> HostedZolvexMediaProfile(std::string_view base_url,
                                                      std::string_view model_id);
bool DeclaredVideoProfile(const boost::json::object& profile);
std::vector<std::string> ChannelModelIDs(const boost::json::value* models);

}  // namespace zolvex::workspace
