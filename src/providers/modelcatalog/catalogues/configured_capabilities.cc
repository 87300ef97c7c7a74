/*
 * Checks a provider configuration before it is saved, in two independent passes over its channels
 * and their model profiles. One pass sends each eligible capability document through the draft
 * decoder and normaliser, then replaces those the configuration's readers could not use as
 * written. The other only reads, and refuses text models whose interface the caller's predicate
 * rejects. Both find the channel list the same way, read members through the same case-blind
 * look-ups, and stop at the first refusal with an error that carries the path of the offending
 * field.
 */
#include "providers/modelcatalog/catalogues/configured_capabilities.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// The configuration's readers take member names without regard to letter
// case, and a later member of the same name over an earlier one; so do
// these look-ups.
std::string ConfiguredText(const json::object& o, std::string_view lowered) {
  std::string out;
  for (const auto& member : o) {
    if (ToLowerAscii(std::string_view(member.key())) != lowered) continue;
    // Assigning on each match, without stopping, is what lets the last spelling win. A later
    // member that is not a string resets the result: {"id":"a","ID":7} reads as empty, the same as
    // a missing member.
    out = member.value().is_string() ? std::string(member.value().get_string()) : std::string();
  }
  return out;
}

const json::array* ConfiguredList(const json::object& o, std::string_view lowered) {
  const json::array* out = nullptr;
  for (const auto& member : o) {
    if (ToLowerAscii(std::string_view(member.key())) != lowered) continue;
    out = member.value().is_array() ? &member.value().get_array() : nullptr;
  }
  return out;
}

// The mutable twin returns a pointer into the caller's configuration, so a document found through
// it can be replaced in place. The pointer holds only while the object and the array are not
// restructured.
json::array* ConfiguredList(json::object& o, std::string_view lowered) {
  json::array* out = nullptr;
  for (auto& member : o) {
    if (ToLowerAscii(std::string_view(member.key())) != lowered) continue;
    out = member.value().is_array() ? &member.value().get_array() : nullptr;
  }
  return out;
}

// A profile whose capabilities came from a managed model list: its
// sections are read by the list's own rules, never merged with defaults.
bool FromManagedList(const json::object& profile) {
  // One non-blank version string is enough. A version written as a number reads as empty text
  // through ConfiguredText, so it does not mark the profile.
  for (std::string_view key :
       {"imagecapabilitiesversion", "videocapabilitiesversion", "mediacapabilitiesversion"}) {
    if (!Trim(ConfiguredText(profile, key)).empty()) return true;
  }
  return false;
}

// The refusal of one profile's document, at its place in the configuration.
Error RefusedAt(const Error& err, std::string_view at, std::string_view channel,
                std::string_view model) {
  const AppError* app = FindAppError(err);
  // Used when the error names no field of its own, so the refusal still points at the document as
  // a whole.
  std::string field = "capabilityConfig";
  std::string words = app != nullptr ? app->message : err.Text();
  if (app != nullptr && app->details) {
    if (const json::value* f = app->details->if_contains("field"); f != nullptr && f->is_string())
      field = std::string(f->get_string());
  }
  // The error's own path is relative to the profile, so the profile's place goes in front:
  // "channels.1.modelProfiles.0" and "capabilityConfig.version" join into
  // "channels.1.modelProfiles.0.capabilityConfig.version".
  AppError e = WrapAppError(400, fmt::format("渠道“{}”的模型 {}：{}", channel, model, words), err);
  e.details =
      std::make_shared<const json::object>(json::object{{"field", std::string(at) + "." + field}});
  return e.ToError();
}

// Whether the configuration's readers can use the document as written for
// the profile's capability; a capability without a document of its own
// (audio, or none) takes any that passed the draft's checks.
bool UsableAsWritten(const json::value& typed, std::string_view capability,
                     std::string_view protocol, std::string_view model) {
  const std::string word = NormalizeCapability(capability);
  if (word != kCapabilityText && word != kCapabilityImage && word != kCapabilityVideo) return true;
  // The document must both decode and normalise to something. A failure or an empty result at
  // either step returns false, which makes the caller complete the document, not refuse it.
  auto decoded = DecodeModelCapabilityConfig(WriteJson(typed));
  if (!decoded || !*decoded) return false;
  auto normalised = NormalizeModelCapabilityConfigForModel(word, protocol, Trim(model), *decoded);
  return normalised && *normalised;
}

// A replacement waiting to be applied. The pointer aims at a value inside the configuration being
// checked, so no member or element may be added or removed there until it is used.
struct Completion {
  json::value* document;
  json::value complete;
};

}  // namespace

Status CheckConfiguredCapabilities(json::object& config, const WorkflowLookup& workflow) {
  json::object* root = &config;
  std::string prefix;
  // A versioned document keeps its channels one level down, and the prefix makes reported paths
  // start from the outer document. If "config" is missing or not an object, there is nothing to
  // check and the call succeeds.
  if (config.contains("schemaVersion")) {
    json::value* inner = config.if_contains("config");
    if (inner == nullptr || !inner->is_object()) return Ok();
    root = &inner->get_object();
    prefix = "config.";
  }
  json::array* channels = ConfiguredList(*root, "channels");
  if (channels == nullptr) return Ok();
  // Nothing changes until every document passed: a refusal leaves the
  // configuration as it came.
  std::vector<Completion> completions;
  // The indexes become part of the reported path, so entries that are skipped still count: a user
  // channel after the managed one is channels.1.
  for (size_t i = 0; i < channels->size(); ++i) {
    json::object* channel = (*channels)[i].if_object();
    if (channel == nullptr) continue;
    const std::string channel_id = ConfiguredText(*channel, "id");
    if (channel_id == providerpreset::kManagedChannelID) continue;
    json::array* profiles = ConfiguredList(*channel, "modelprofiles");
    if (profiles == nullptr) continue;
    const std::string name = Trim(ConfiguredText(*channel, "name"));
    for (size_t j = 0; j < profiles->size(); ++j) {
      json::object* profile = (*profiles)[j].if_object();
      if (profile == nullptr || FromManagedList(*profile)) continue;
      const std::string model = ConfiguredText(*profile, "model");
      const std::string capability = ConfiguredText(*profile, "capability");
      const std::string protocol = ConfiguredText(*profile, "protocol");
      const std::string at = fmt::format("{}channels.{}.modelProfiles.{}", prefix, i, j);
      // Walks the members instead of using a look-up, so every spelling of the name is checked,
      // not just the last one. A null value counts as no document.
      for (auto& member : *profile) {
        if (ToLowerAscii(std::string_view(member.key())) != "capabilityconfig" ||
            member.value().is_null()) {
          continue;
        }
        // The capability route's draft of the model as it is stored: its
        // capability, protocol and name, its channel's id and address, and
        // the document as written.
        json::object body{
            {"capability", capability}, {"protocol", protocol},
            {"model", model},           {"baseUrl", ConfiguredText(*channel, "baseurl")},
            {"channelId", channel_id},  {"capabilityConfig", member.value()}};
        // Decoding refuses members of the wrong type, and normalising applies the range and family
        // rules. Both work on the copy held in the body, so the configuration is untouched
        // whichever one fails.
        auto draft = DecodeModelCapabilityDraft(body);
        if (!draft) {
          return Fail(RefusedAt(draft.error(), at, name.empty() ? channel_id : name, model));
        }
        auto normalised = NormalizeModelCapabilityDraft(*draft, workflow);
        if (!normalised) {
          return Fail(RefusedAt(normalised.error(), at, name.empty() ? channel_id : name, model));
        }
        // An empty normalised result offers nothing to store, so the document stays. Usability is
        // judged on the document as typed, not on its normalised form, since that alone decides
        // whether it may be kept.
        if (!*normalised || UsableAsWritten(member.value(), capability, protocol, model)) continue;
        completions.push_back({&member.value(), ModelCapabilityConfigToJson(**normalised)});
      }
    }
  }
  // Reached only when no profile was refused. Each assignment replaces a whole value and adds no
  // members, so the pointers still waiting stay valid.
  for (Completion& c : completions) *c.document = std::move(c.complete);
  return Ok();
}

Status CheckConfiguredTextInterfaces(const json::object& config,
                                     const TextInterfaceCheck& installed) {
  // Calling an empty std::function would throw, so this test has to come before any use of the
  // predicate.
  if (!installed) return Ok();
  const json::object* root = &config;
  std::string prefix;
  if (config.contains("schemaVersion")) {
    const json::value* inner = config.if_contains("config");
    if (inner == nullptr || !inner->is_object()) return Ok();
    root = &inner->get_object();
    prefix = "config.";
  }
  const json::array* channels = ConfiguredList(*root, "channels");
  if (channels == nullptr) return Ok();
  for (size_t i = 0; i < channels->size(); ++i) {
    const json::object* channel = (*channels)[i].if_object();
    if (channel == nullptr) continue;
    const std::string channel_id = ConfiguredText(*channel, "id");
    if (Trim(channel_id) == providerpreset::kManagedChannelID ||
        Trim(ConfiguredText(*channel, "scope")) == "system") {
      continue;
    }
    const json::array* profiles = ConfiguredList(*channel, "modelprofiles");
    if (profiles == nullptr) continue;
    const std::string name = Trim(ConfiguredText(*channel, "name"));
    const std::string channel_interface = Trim(ConfiguredText(*channel, "interfacetype"));
    for (size_t j = 0; j < profiles->size(); ++j) {
      const json::object* profile = (*profiles)[j].if_object();
      if (profile == nullptr) continue;
      // Comparing the normalised word lets "TEXT" count as text, while image and video profiles
      // pass whatever their protocol says.
      if (NormalizeCapability(ConfiguredText(*profile, "capability")) != kCapabilityText) continue;
      std::string interface_type = Trim(ConfiguredText(*profile, "protocol"));
      std::string field = fmt::format("{}channels.{}.modelProfiles.{}.protocol", prefix, i, j);
      // The interface and the reported field change together, so the refusal points at the member
      // that supplied the name. With no protocol and a channel interface of "nope", the second
      // channel is refused at channels.1.interfaceType; a profile with an installed protocol
      // passes despite that channel value.
      if (interface_type.empty()) {
        interface_type = channel_interface;
        field = fmt::format("{}channels.{}.interfaceType", prefix, i);
      }
      // With neither a protocol nor a channel interface there is no name to test, so the model is
      // accepted and the predicate is not called with empty text.
      if (interface_type.empty() || installed(interface_type)) continue;
      AppError e = BadAuthRequest(
          fmt::format("渠道“{}”的文本模型 {}：接口类型 {} "
                      "未安装，文本任务无法使用；请改用渠道默认接口或已安装的文本接口",
                      name.empty() ? channel_id : name, Trim(ConfiguredText(*profile, "model")),
                      interface_type));
      e.details = std::make_shared<const json::object>(json::object{{"field", field}});
      return Fail(e.ToError());
    }
  }
  return Ok();
}

}  // namespace zolvex::modelcatalog
