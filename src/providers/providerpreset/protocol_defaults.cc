/*
 * Chooses a protocol for a saved model with the help of a JSON table held in the code.
 * DecodeProtocolDefaults turns such a table into ProtocolDefaults, and the lookups read the loaded
 * defaults through LoadedTables. SavedModelProtocol tries the stated values first and then maps
 * the capability, inferred from the model id when blank, to a protocol; an empty string means that
 * none was chosen.
 */
#include "providers/providerpreset/protocol_defaults.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/json_fields.h"
#include "providers/providerpreset/startup.h"

namespace zolvex::providerpreset {

std::string_view ProtocolDefaultsJSON() {
  return R"({
  "legacy": {"text": "chat-completion", "image": "openai-image", "audio": "openai-audio"},
  "capabilityKeywords": [
    {"capability": "audio", "keywords": ["audio", "tts", "voice", "speech", "sound", "music"]},
    {"capability": "image", "keywords": ["seedream", "gpt-image", "image", "dall-e", "dalle", "flux",
      "imagen", "banana", "midjourney", "sdxl", "stable-diffusion"]},
    {"capability": "video", "keywords": ["video", "sora", "veo", "kling", "seedance", "minimax-video",
      "minimax-h3", "hailuo", "pika", "runway", "omni", "cogvideo", "wan"]}
  ]
})";
}

Result<ProtocolDefaults> DecodeProtocolDefaults(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(boost::json::object root, ParseJsonObject(text));
  ProtocolDefaults defaults;
  if (const auto* legacy = root.if_contains("legacy"))
    ZX_RETURN_IF_ERROR(fields::Read(*legacy, "legacy", defaults.legacy));
  // A missing or null list leaves no keywords, and a group with missing members keeps empty
  // fields.
  if (const auto* groups = root.if_contains("capabilityKeywords"); groups && !groups->is_null()) {
    if (!groups->is_array()) return Fail("field capabilityKeywords: want an array");
    for (const auto& item : groups->get_array()) {
      if (!item.is_object()) return Fail("field capabilityKeywords: want objects");
      CapabilityKeywords group;
      const auto& o = item.get_object();
      if (const auto* c = o.if_contains("capability"))
        ZX_RETURN_IF_ERROR(fields::Read(*c, "capability", group.capability));
      if (const auto* k = o.if_contains("keywords"))
        ZX_RETURN_IF_ERROR(fields::Read(*k, "keywords", group.keywords));
      defaults.capability_keywords.push_back(std::move(group));
    }
  }
  return defaults;
}

// The first group with a match wins, so the order of groups in the table settles ids that fit
// several. Matching is by substring. Only the id is lower-cased, so keywords must be lower-case in
// the table, and an empty one would match any id.
std::string KnownModelCapability(std::string_view model_id) {
  std::string id = ToLowerAscii(model_id);
  for (const CapabilityKeywords& group : LoadedTables().defaults.capability_keywords)
    for (const std::string& keyword : group.keywords)
      if (id.find(keyword) != std::string::npos) return group.capability;
  return "";
}

std::string InferModelCapability(std::string_view model_id) {
  std::string known = KnownModelCapability(model_id);
  return known.empty() ? "text" : known;
}

std::string LegacyDefaultProtocol(std::string_view capability) {
  const auto& legacy = LoadedTables().defaults.legacy;
  auto it = legacy.find(Trim(capability));
  // The table has no entry for video, so that capability gives an empty string.
  return it == legacy.end() ? std::string() : it->second;
}

std::string SavedModelProtocol(std::string_view scope, std::string_view api_format,
                               std::string_view interface_type, std::string_view model,
                               std::string_view capability, std::string_view protocol,
                               bool protocol_pending) {
  if (std::string p = Trim(protocol); !p.empty()) return p;
  // Comes after the stated protocol but before any default, so a pending model is not given a
  // guessed one.
  if (protocol_pending) return "";
  if (std::string t = Trim(interface_type); !t.empty()) return t;
  if (Trim(scope) == "system") return "";
  if (std::string f = Trim(api_format); f == "claude" || f == "gemini") return "";
  std::string c = Trim(capability);
  // Only a blank capability is inferred; a stated one is kept even if the model id suggests
  // another.
  if (c.empty()) c = InferModelCapability(model);
  return LegacyDefaultProtocol(c);
}

}  // namespace zolvex::providerpreset
