// The protocol defaults: which protocol a saved channel model gets when its
// configuration names none, and which capability a bare model id suggests.
// Decoded once at start-up from text compiled into the program; read-only
// afterwards and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::providerpreset {

struct CapabilityKeywords {
  std::string capability;
  std::vector<std::string> keywords;
};

struct ProtocolDefaults {
  std::map<std::string, std::string> legacy;            // "legacy"
  std::vector<CapabilityKeywords> capability_keywords;  // "capabilityKeywords", in order
};

// The compiled defaults as JSON text.
std::string_view ProtocolDefaultsJSON();
Result<ProtocolDefaults> DecodeProtocolDefaults(std::string_view text);

// "audio", "image", "video" or "text": the first keyword group, in order,
// with a keyword inside the lower-cased id.
std::string InferModelCapability(std::string_view model_id);
// The same group when a keyword names it, else "": a model the keyword
// table does not know.
std::string KnownModelCapability(std::string_view model_id);
// The legacy default protocol of a capability (trimmed), or "".
std::string LegacyDefaultProtocol(std::string_view capability);
// The protocol a saved channel model uses, or "" when it has none.
std::string SavedModelProtocol(std::string_view scope, std::string_view api_format,
                               std::string_view interface_type, std::string_view model,
                               std::string_view capability, std::string_view protocol,
                               bool protocol_pending);

}  // namespace zolvex::providerpreset
