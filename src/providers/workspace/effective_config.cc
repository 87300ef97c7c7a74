/*
 * Turns a stored provider configuration into the effective one. EffectiveProviderState hands the
 * stored object to MergeBuiltinProviderPresets, which indexes the channels by id, replaces those
 * that share a preset's id with the result of PresetChannelMap, and sends every listed channel
 * through OverlayHostedZolvexMediaProfiles. The preset step has to run first, since it settles the
 * base address the overlay tests. Malformed stored entries are skipped without an error; a merge
 * fails when a preset's own capability config does not parse. The stored input is read through
 * const references and stays unchanged.
 */
#include "providers/workspace/effective_config.h"

#include <boost/json.hpp>
#include <unordered_map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::workspace {

namespace {

// A missing key and a value of another type both give null, so callers need one check. The pointer
// refers into o and is good only while that member stays in place.
const json::object* ObjectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// An empty result stands for a missing key, a value of another type and a string that is really
// empty; callers treat the three alike.
std::string StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Takes null so that the result of ObjectMember can be passed straight in. {"supported":true}
// without "default" does not pass.
bool IsBoolPair(const json::object* o) {
  if (o == nullptr) return false;
  const json::value* s = o->if_contains("supported");
  const json::value* d = o->if_contains("default");
  return s && s->is_bool() && d && d->is_bool();
}

// get_double requires a value that holds a double, so both integer kinds are answered first. 0 and
// 1.5 pass; -1, a numeric string and a missing key do not.
bool NonNegativeNumber(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return false;
  if (v->is_int64()) return v->get_int64() >= 0;
  if (v->is_uint64()) return true;
  return v->get_double() >= 0;
}

}  // namespace

PresetVersions BuiltinPresetVersions() {
  PresetVersions out;
  for (const providerpreset::ChannelPreset& p : providerpreset::BuiltinChannels()) {
    out[p.id] = p.preset_version;
  }
  return out;
}

// Keeps the order and any duplicates, and drops what is not a string or is blank: ["a", 5, " ",
// "b"] gives a, b. Null is accepted, so the result of if_contains can be passed unchecked.
std::vector<std::string> ChannelModelIDs(const json::value* models) {
  std::vector<std::string> out;
  if (models == nullptr || !models->is_array()) return out;
  for (const json::value& m : models->get_array()) {
    if (!m.is_string()) continue;
    std::string id = Trim(std::string_view(m.get_string()));
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

namespace {

// The hosted profile of a model on a channel whose address is already known
// to be the managed service's; an image contract wins over a video one.
std::optional<HostedProfile> managedEndpointProfile(std::string_view model_id) {
  if (auto image = providerpreset::ZolvexImageContract(model_id)) {
    return HostedProfile{"image", image->protocol};
  }
  if (auto video = providerpreset::ZolvexVideoContract(model_id)) {
    return HostedProfile{"video", video->protocol};
  }
  return std::nullopt;
}

}  // namespace

// The address decides first: a hosted model id on any other address yields nullopt. The overlay
// below does not go through here, because it tests the address once for the whole channel.
std::optional<HostedProfile> HostedZolvexMediaProfile(std::string_view base_url,
                                                      std::string_view model_id) {
  if (!providerpreset::IsZolvexEndpoint(base_url)) return std::nullopt;
  return managedEndpointProfile(model_id);
}

// A check of shape, all or nothing: one missing or wrongly typed part makes the profile count as
// undeclared, and on the managed service its capability and protocol may then be replaced. An
// empty operations array fails, while a reference limit of 0 passes.
bool DeclaredVideoProfile(const json::object& profile) {
  if (StringMember(profile, "capability") != "video") return false;
  const json::object* config = ObjectMember(profile, "capabilityConfig");
  const json::object* video = config ? ObjectMember(*config, "video") : nullptr;
  if (video == nullptr) return false;
  const json::object* refs = ObjectMember(*video, "references");
  const json::object* duration = ObjectMember(*video, "duration");
  const json::value* ops = video->if_contains("operations");
  if (refs == nullptr || duration == nullptr || ops == nullptr || !ops->is_array() ||
      ops->get_array().empty()) {
    return false;
  }
  for (std::string_view key : {"maxImages", "maxVideos", "maxAudios"}) {
    if (!NonNegativeNumber(*refs, key)) return false;
  }
  std::string selection = StringMember(*duration, "selection");
  if (selection != "range" && selection != "enum") return false;
  return IsBoolPair(ObjectMember(*video, "generateAudio")) &&
         IsBoolPair(ObjectMember(*video, "watermark"));
}

// The result lists the usable stored profiles in their old order, then one for each hosted model
// that had none. modelProfiles is written even when the channel had no such key, so it is an array
// afterwards in every case. Entries that are not objects or have a blank model are dropped on any
// address.
json::object OverlayHostedZolvexMediaProfiles(json::object channel) {
  // Parsing the address is the dearest step of the overlay, so it is done
  // once for the channel rather than once for each of its models.
  const bool managed = providerpreset::IsZolvexEndpoint(StringMember(channel, "baseUrl"));
  json::array profiles;
  std::vector<std::string> seen;
  // The channel is our own copy and its old profile list is replaced below,
  // so each profile moves into the new list instead of being copied.
  if (json::value* list = channel.if_contains("modelProfiles"); list && list->is_array()) {
    for (json::value& entry : list->get_array()) {
      if (!entry.is_object()) continue;
      json::object& profile = entry.get_object();
      std::string model = Trim(StringMember(profile, "model"));
      if (model.empty()) continue;
      // Recorded whether or not the model turns out to be hosted, so the loop over models below
      // does not add a second profile. The trimmed name serves comparison; the profile keeps its
      // model as written.
      seen.push_back(model);
      // A profile declaring its own versioned video capability keeps it.
      bool declared = managed && !Trim(StringMember(profile, "videoCapabilitiesVersion")).empty() &&
                      DeclaredVideoProfile(profile);
      std::optional<HostedProfile> hosted;
      if (managed && !declared) hosted = managedEndpointProfile(model);
      if (hosted) {
        // Just these two keys are replaced. Everything else in the profile, such as a
        // capabilityConfig, stays.
        profile["capability"] = hosted->capability;
        profile["protocol"] = hosted->protocol;
      }
      // The profile is moved from here and must not be read afterwards; model and the entry in
      // seen are copies made before.
      profiles.emplace_back(std::move(profile));
    }
  }
  // Away from the managed service no model gains a profile.
  if (managed) {
    for (const std::string& id : ChannelModelIDs(channel.if_contains("models"))) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      if (auto hosted = managedEndpointProfile(id)) {
        profiles.emplace_back(json::object{
            {"model", id}, {"capability", hosted->capability}, {"protocol", hosted->protocol}});
      }
    }
  }
  // Has to come after both loops, because the first one still works on the old list inside
  // channel.
  channel["modelProfiles"] = std::move(profiles);
  return channel;
}

// The preset decides the channel. From stored, which may be null, come extra models and their
// profiles, the four keys copied below and, for the managed channel, a say in the address. Any
// other stored key, such as a changed name, is left out of the result.
Result<json::object> PresetChannelMap(const json::object* stored,
                                      const providerpreset::ChannelPreset& preset) {
  json::array models;
  json::array profiles;
  std::vector<std::string> preset_ids;
  for (const providerpreset::ModelProfile& m : preset.models) {
    preset_ids.push_back(m.model);
    models.emplace_back(m.model);
    // A default json::value is null, so a model without a capability config still gets the key,
    // holding null.
    json::value config;
    if (!m.capability_config.empty()) {
      auto parsed = ParseJson(m.capability_config);
      if (!parsed) {
        // The model name goes into the error because the parse error alone would not tell which
        // preset entry is broken.
        return Fail(Error::Wrap("decode " + m.model + " capability config", parsed.error()));
      }
      config = std::move(*parsed);
    }
    profiles.emplace_back(json::object{{"model", m.model},
                                       {"capability", m.capability},
                                       {"protocol", m.protocol},
                                       {"capabilityConfig", std::move(config)}});
  }
  auto is_preset = [&](std::string_view id) {
    return std::find(preset_ids.begin(), preset_ids.end(), id) != preset_ids.end();
  };
  if (stored != nullptr) {
    if (const json::value* list = stored->if_contains("models"); list && list->is_array()) {
      for (const json::value& m : list->get_array()) {
        if (!m.is_string() || m.get_string().empty()) continue;
        std::string_view id(m.get_string());
        if (is_preset(id)) continue;
        // Looks in the list being built, so a repeated user model is taken once: ["custom", "",
        // "custom"] adds a single custom.
        if (std::find(models.begin(), models.end(), json::value(id)) != models.end()) continue;
        models.emplace_back(id);
      }
    }
    if (const json::value* list = stored->if_contains("modelProfiles"); list && list->is_array()) {
      for (const json::value& p : list->get_array()) {
        if (!p.is_object()) continue;
        std::string model = StringMember(p.get_object(), "model");
        // For a preset's own model the stored profile gives way to the preset's. Other profiles
        // are copied whole, even if their model is not in the models list.
        if (model.empty() || is_preset(model)) continue;
        profiles.push_back(p);
      }
    }
  }
  json::object channel;
  channel["id"] = preset.id;
  channel["name"] = preset.display_name;
  channel["baseUrl"] = preset.base_url;
  channel["apiFormat"] = preset.catalog_protocol;
  channel["scope"] = "user";
  channel["pinned"] = preset.pinned;
  channel["presetVersion"] = preset.preset_version;
  channel["models"] = std::move(models);
  channel["modelProfiles"] = std::move(profiles);
  // From here to enabled these are defaults for a channel without stored values; the stored ones
  // are laid over them below, so that step must stay after this one.
  channel["apiKey"] = "";
  channel["secretKey"] = "";
  channel["headers"] = json::array();
  channel["enabled"] = true;
  if (!preset.legacy_ids.empty()) {
    json::array legacy;
    for (const std::string& id : preset.legacy_ids) legacy.emplace_back(id);
    channel["legacyIds"] = std::move(legacy);
  }
  if (stored != nullptr) {
    // Presence decides, not content: a stored enabled of false or an empty key replaces the
    // default.
    for (std::string_view key : {"apiKey", "secretKey", "headers", "enabled"}) {
      if (const json::value* v = stored->if_contains(key)) channel[key] = *v;
    }
  }
  // Three outcomes for the managed channel. A stored address equal to kManagedOrigin is kept; an
  // empty, missing or non-string one becomes kManagedOrigin if an API key is stored; in every
  // other case the preset's address stands.
  if (preset.id == providerpreset::kManagedChannelID && stored != nullptr) {
    const json::value* base = stored->if_contains("baseUrl");
    const json::value* key = stored->if_contains("apiKey");
    const bool stored_base_empty =
        base == nullptr || !base->is_string() || base->get_string().empty();
    if (base && base->is_string() && base->get_string() == providerpreset::kManagedOrigin) {
      channel["baseUrl"] = *base;
    } else if (stored_base_empty && key && key->is_string() && !key->get_string().empty()) {
      channel["baseUrl"] = providerpreset::kManagedOrigin;
    }
  }
  return channel;
}

// Stored channels keep their places, also those replaced by a preset. A preset the file lacks goes
// to the front; as each is inserted at the beginning, two missing presets P and Q end up as Q, P.
// Entries without a string id are dropped.
Result<json::object> MergeBuiltinProviderPresets(const json::object& config) {
  // The channel list is rebuilt below, so the copy leaves it out (a null
  // keeps the key's place) and each stored channel is copied once, into
  // the map.
  json::object copy;
  copy.reserve(config.size());
  for (const json::key_value_pair& kv : config) {
    copy.emplace(kv.key(), kv.key() == "channels" ? json::value() : kv.value());
  }
  std::unordered_map<std::string, json::object> channels;
  std::vector<std::string> order;
  if (const json::value* list = config.if_contains("channels"); list && list->is_array()) {
    for (const json::value& entry : list->get_array()) {
      if (!entry.is_object()) continue;
      std::string id = StringMember(entry.get_object(), "id");
      if (id.empty()) continue;
      // A repeated id overwrites the map entry but is added to order again, so every place it held
      // later shows the last entry.
      channels[id] = entry.get_object();
      order.push_back(std::move(id));
    }
  }
  for (const providerpreset::ChannelPreset& preset : providerpreset::BuiltinChannels()) {
    auto it = channels.find(preset.id);
    ZX_ASSIGN_OR_RETURN(json::object merged,
                        PresetChannelMap(it == channels.end() ? nullptr : &it->second, preset));
    // PresetChannelMap has finished reading the stored channel through `it` before this overwrites
    // it. Adding a new id may rehash the map and invalidate `it`, so it must not be used from here
    // on.
    channels[preset.id] = std::move(merged);
    if (std::find(order.begin(), order.end(), preset.id) == order.end()) {
      order.insert(order.begin(), preset.id);
    }
  }
  // A channel moves into the list at the last place its id holds in the
  // order; a stored list naming an id twice gets a copy at the earlier place.
  std::unordered_map<std::string_view, size_t> last;
  // The keys are views into the strings of order, which must not change from now on. For zolvex,
  // a, b, a the last place of a is 3, so index 1 gets a copy and index 3 takes the original.
  for (size_t i = 0; i < order.size(); ++i) last[order[i]] = i;
  json::array list;
  list.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    json::object& channel = channels[order[i]];
    list.emplace_back(OverlayHostedZolvexMediaProfiles(
        last[order[i]] == i ? std::move(channel) : json::object(channel)));
  }
  // Fills the null left in the key's old place, or appends the key if the stored object had no
  // channels.
  copy["channels"] = std::move(list);
  return copy;
}

// Only the revision and the config come from stored. Schema version and preset versions describe
// the running program, and assistant_default_authorization is not carried over, so the result
// cannot stand in for the stored document.
Result<ProviderStateDocument> EffectiveProviderState(const ProviderStateDocument& stored) {
  ProviderStateDocument out;
  out.schema_version = 1;
  out.revision = stored.revision;
  out.preset_versions = BuiltinPresetVersions();
  ZX_ASSIGN_OR_RETURN(out.config, MergeBuiltinProviderPresets(stored.config));
  return out;
}

}  // namespace zolvex::workspace
