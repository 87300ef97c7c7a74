/*
 * Turns a provider configuration document into flat model records, or into the credentials and
 * protocol of one channel. Each reader parses the text again and finds the list through
 * LocalConfigChannels, so nothing is cached or shared between calls. Two decoders read the same
 * channel objects: a snapshot one for models and profiles, and a credential one for address, keys
 * and headers. A task configuration first goes through ApplyLocalChannelCredentials, which writes
 * in the channel's address and key; LocalModelCapabilityConfig then finds the channel again by
 * that pair.
 */
#include "providers/modelcatalog/catalogues/local_channel.h"

#include <algorithm>
#include <map>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/json_decode.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// The three pointers refer into the parsed document, so a profile may be used only while that
// document is alive. They stay null when the member is missing; a JSON null leaves a non-null
// pointer, which the readers below check for separately.
struct SnapshotProfile {
  std::string model;
  std::string display_name;
  std::string capability;
  std::string protocol;
  std::string capability_source;
  const json::value* capability_config = nullptr;
  std::optional<std::string> image_version;
  std::optional<std::string> video_version;
  std::optional<std::string> media_version;
  const json::value* video_pricing = nullptr;
  const json::value* pricing = nullptr;
};

// Fields keep their defaults when the channel lacks them. "enabled" is optional so that an absent
// flag can later be told from a stored false.
struct SnapshotChannel {
  std::string id;
  std::string scope;
  std::string base_url;
  std::optional<bool> enabled;
  std::vector<std::string> models;
  std::vector<SnapshotProfile> profiles;
};

// Decodes into a local first, so `out` is engaged only after the text was read. An empty string
// still engages it; NonBlank is what later treats such a marker as no version.
Status DecodeOptionalText(const json::value& v, std::string_view path,
                          std::optional<std::string>& out) {
  std::string text;
  ZX_RETURN_IF_ERROR(decode::String(v, path, text));
  out = std::move(text);
  return Ok();
}

// The keys are compared in lower case because decode::Members hands "displayName" over as
// "displayname"; a new key written here in camel case would not match. Unknown keys are ignored.
Status DecodeSnapshotProfile(const json::value& v, SnapshotProfile& p) {
  return decode::Members(v, "modelProfiles",
                         [&](std::string_view key, const json::value& m) -> Status {
                           if (key == "model") return decode::String(m, key, p.model);
                           if (key == "displayname") return decode::String(m, key, p.display_name);
                           if (key == "capability") return decode::String(m, key, p.capability);
                           if (key == "protocol") return decode::String(m, key, p.protocol);
                           if (key == "capabilitysource")
                             return decode::String(m, key, p.capability_source);
                           if (key == "imagecapabilitiesversion")
                             return DecodeOptionalText(m, key, p.image_version);
                           if (key == "videocapabilitiesversion")
                             return DecodeOptionalText(m, key, p.video_version);
                           if (key == "mediacapabilitiesversion")
                             return DecodeOptionalText(m, key, p.media_version);
                           // These members keep their place in the document instead of being
                           // decoded, so any JSON type is accepted for them.
                           if (key == "capabilityconfig") p.capability_config = &m;
                           if (key == "videopricing") p.video_pricing = &m;
                           if (key == "pricing") p.pricing = &m;
                           return Ok();
                         });
}

Status DecodeSnapshotChannel(const json::value& v, SnapshotChannel& c) {
  return decode::Members(v, "channels", [&](std::string_view key, const json::value& m) -> Status {
    if (key == "id") return decode::String(m, key, c.id);
    if (key == "scope") return decode::String(m, key, c.scope);
    if (key == "baseurl") return decode::String(m, key, c.base_url);
    if (key == "enabled") return decode::OptionalBool(m, key, c.enabled);
    if (key == "models") return decode::Strings(m, key, c.models);
    // From here on the key can only be "modelprofiles"; a new member has to be tested above this
    // line. A value that is not an array, null included, fails the channel.
    if (key != "modelprofiles") return Ok();
    if (!m.is_array()) return Fail("modelProfiles: want an array");
    for (const json::value& item : m.get_array()) {
      SnapshotProfile profile;
      ZX_RETURN_IF_ERROR(DecodeSnapshotProfile(item, profile));
      c.profiles.push_back(std::move(profile));
    }
    return Ok();
  });
}

// "capabilityConfig" is kept as the generic value it is; null counts as
// absent.
std::optional<json::value> SnapshotCapabilityConfig(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // This copies the whole value, which lets the result outlive the parsed document.
  return *v;
}

std::string RawJsonText(const json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  return WriteJson(*v);
}

// Fills only what a profile knows; the caller adds the channel fields. Display name and source are
// trimmed, while model, capability and protocol stay as stored, so model names are compared
// exactly.
LocalChannelModel RecordFromProfile(const SnapshotProfile& p) {
  LocalChannelModel r;
  r.model = p.model;
  r.display_name = Trim(p.display_name);
  r.capability = p.capability;
  r.protocol = p.protocol;
  r.capability_source = Trim(p.capability_source);
  r.capability_config = SnapshotCapabilityConfig(p.capability_config);
  r.image_capabilities_version = p.image_version;
  r.video_capabilities_version = p.video_version;
  r.media_capabilities_version = p.media_version;
  r.video_pricing = RawJsonText(p.video_pricing);
  r.pricing = RawJsonText(p.pricing);
  return r;
}

// A marker of spaces only counts as missing, so a version of " " does not make a capability
// versioned.
bool NonBlank(const std::optional<std::string>& text) {
  return text.has_value() && !Trim(*text).empty();
}

// Any non-null member counts as a section, even an empty one: {"image":{}} has an "image" section,
// {"image":null} has none.
bool HasSection(const std::optional<json::value>& config, std::string_view name) {
  if (!config || !config->is_object()) return false;
  const json::value* section = config->get_object().if_contains(name);
  return section != nullptr && !section->is_null();
}

}  // namespace

// The returned pointer refers into `doc`, which the caller must keep alive while using it. Callers
// have two things to check: the result for an error, and the pointer for null when there is no
// "channels" member.
Result<const json::array*> LocalConfigChannels(const json::value& doc) {
  const json::array* channels = nullptr;
  ZX_RETURN_IF_ERROR(
      decode::Members(doc, "", [&](std::string_view key, const json::value& m) -> Status {
        if (key != "channels") return Ok();
        if (!m.is_array()) return Fail("channels: want an array");
        channels = &m.get_array();
        return Ok();
      }));
  return channels;
}

bool LocalChannelModel::HasVersionedCapability(std::string_view capability_word) const {
  std::string word = Trim(capability_word);
  // Audio needs only its marker, whereas image and video also need their section in the
  // configuration. Words other than these three are never versioned.
  if (word == "audio") return NonBlank(media_capabilities_version);
  if (word == "image")
    return HasSection(capability_config, "image") && NonBlank(image_capabilities_version);
  if (word == "video")
    return HasSection(capability_config, "video") && NonBlank(video_capabilities_version);
  return false;
}

// The version test comes first because versioned audio has no section and would fail the second
// test. An unversioned {"image":{}} for an "image" model is declared on a "system" channel, but on
// a "user" channel only if its source is "user".
bool LocalChannelModel::HasDeclaredCapability() const {
  if (HasVersionedCapability(capability)) return true;
  if (!HasSection(capability_config, capability)) return false;
  return Trim(channel_scope) == "system" || Trim(capability_source) == "user";
}

// Works in two passes: every channel is decoded before a record is built. `doc` has to live
// through both, since the decoded profiles point into it until RecordFromProfile copies their
// values.
std::vector<LocalChannelModel> ParseLocalChannelModels(std::string_view document) {
  std::vector<LocalChannelModel> out;
  if (Trim(document).empty()) return out;
  auto doc = ParseJson(document);
  if (!doc) return out;
  auto list = LocalConfigChannels(*doc);
  if (!list || *list == nullptr) return out;
  std::vector<SnapshotChannel> channels;
  for (const json::value& item : **list) {
    SnapshotChannel channel;
    // One channel that fails to decode empties the whole result, so callers never see a partial
    // list.
    if (!DecodeSnapshotChannel(item, channel)) return {};
    channels.push_back(std::move(channel));
  }
  for (const SnapshotChannel& c : channels) {
    if (Trim(c.id).empty()) continue;
    std::map<std::string, LocalChannelModel, std::less<>> by_model;
    // Assignment through the index lets a later profile of the same model replace an earlier one
    // completely; fields of the two are not merged.
    for (const SnapshotProfile& p : c.profiles) by_model[p.model] = RecordFromProfile(p);
    for (const std::string& name : c.models) {
      auto found = by_model.find(name);
      // The listed names drive the output: a name without a profile still gets a record with
      // default fields, and a profile whose model is not listed yields none. A name listed twice
      // gives two records.
      LocalChannelModel r = found != by_model.end() ? found->second : LocalChannelModel{};
      r.channel_id = c.id;
      r.channel_scope = Trim(c.scope);
      r.base_url = c.base_url;
      r.enabled = c.enabled.value_or(true);
      r.model = name;
      // Runs after the profile was copied, so a missing display name and one that was only spaces
      // both fall back to the listed name.
      if (r.display_name.empty()) r.display_name = name;
      out.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

// Leaves out models and profiles, so a channel's credentials can be read even when its model
// profiles would not decode.
struct CredentialChannel {
  std::string id;
  std::string base_url;
  std::string api_key;
  std::string secret_key;
  std::string credential_ref;
  std::string api_format;
  std::string interface_type;
  std::string reference_asset_origin;
  json::array headers;
};

// Rebuilds each header from its name and value alone, dropping other members. A header lacking one
// of them gets an empty string there.
Status DecodeCredentialHeaders(const json::value& v, json::array& out) {
  if (!v.is_array()) return Fail("headers: want an array");
  for (const json::value& item : v.get_array()) {
    std::string name;
    std::string value;
    ZX_RETURN_IF_ERROR(
        decode::Members(item, "headers", [&](std::string_view key, const json::value& m) -> Status {
          if (key == "name") return decode::String(m, key, name);
          if (key == "value") return decode::String(m, key, value);
          return Ok();
        }));
    out.push_back(json::object{{"name", name}, {"value", value}});
  }
  return Ok();
}

Status DecodeCredentialChannel(const json::value& v, CredentialChannel& c) {
  return decode::Members(v, "channels", [&](std::string_view key, const json::value& m) -> Status {
    if (key == "id") return decode::String(m, key, c.id);
    if (key == "baseurl") return decode::String(m, key, c.base_url);
    if (key == "apikey") return decode::String(m, key, c.api_key);
    if (key == "secretkey") return decode::String(m, key, c.secret_key);
    if (key == "credentialref") return decode::String(m, key, c.credential_ref);
    if (key == "apiformat") return decode::String(m, key, c.api_format);
    if (key == "interfacetype") return decode::String(m, key, c.interface_type);
    if (key == "referenceassetorigin") return decode::String(m, key, c.reference_asset_origin);
    if (key == "headers") return DecodeCredentialHeaders(m, c.headers);
    return Ok();
  });
}

}  // namespace

// All channels are decoded before the search, so a malformed channel is an error even when the
// wanted one precedes it. The id is compared exactly, including case and spaces.
Result<std::optional<json::object>> LocalChannelConfig(std::string_view document,
                                                       std::string_view channel_id) {
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(document));
  ZX_ASSIGN_OR_RETURN(const json::array* list, LocalConfigChannels(doc));
  std::vector<CredentialChannel> channels;
  if (list != nullptr) {
    for (const json::value& item : *list) {
      CredentialChannel channel;
      ZX_RETURN_IF_ERROR(DecodeCredentialChannel(item, channel));
      channels.push_back(std::move(channel));
    }
  }
  for (const CredentialChannel& c : channels) {
    if (c.id != channel_id) continue;
    json::object out;
    // These four are written even when empty, so a caller merging the result has to skip empty
    // strings itself.
    out["baseUrl"] = c.base_url;
    out["apiKey"] = c.api_key;
    out["apiFormat"] = c.api_format;
    out["interfaceType"] = c.interface_type;
    if (!c.secret_key.empty()) out["secretKey"] = c.secret_key;
    if (!c.credential_ref.empty()) out["credentialRef"] = c.credential_ref;
    if (c.id == providerpreset::kManagedChannelID) out["channelId"] = c.id;
    if (std::string origin = Trim(c.reference_asset_origin); !origin.empty())
      out["referenceAssetOrigin"] = origin;
    if (!c.headers.empty()) out["headers"] = c.headers;
    return std::optional<json::object>(std::move(out));
  }
  return std::optional<json::object>();
}

namespace {

// A missing member, a non-string and a blank string all read as empty, so callers need one test
// for "not given".
std::string ConfigText(const json::object& config, std::string_view key) {
  const json::value* v = config.if_contains(key);
  return v != nullptr && v->is_string() ? Trim(v->get_string()) : std::string();
}

// A base address as the page and the stored channel spell it: without
// surrounding space or a trailing slash.
std::string BaseAddress(std::string_view url) {
  std::string out = Trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The id of the first channel, other than the managed one, whose base
// address is `base_url`; empty when none is or the document is unreadable.
std::string ChannelIdForBaseUrl(std::string_view document, std::string_view base_url) {
  const std::string wanted = BaseAddress(base_url);
  // Without this check an empty address would match the first channel that has none.
  if (wanted.empty()) return "";
  auto doc = ParseJson(document);
  if (!doc) return "";
  auto list = LocalConfigChannels(*doc);
  if (!list || *list == nullptr) return "";
  for (const json::value& item : **list) {
    const json::object* channel = item.if_object();
    if (channel == nullptr) continue;
    const json::value* id = channel->if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) continue;
    if (id->get_string() == providerpreset::kManagedChannelID) continue;
    if (BaseAddress(ConfigText(*channel, "baseUrl")) == wanted)
      return std::string(id->get_string());
  }
  return "";
}

// The protocol the channel with that id keeps for the model, from the
// model's last profile there (a later profile of one model replaces an
// earlier one, as in the snapshot); empty when it keeps none or the
// document does not read.
std::string ChannelModelProtocol(std::string_view document, std::string_view channel_id,
                                 std::string_view model) {
  if (model.empty()) return "";
  auto doc = ParseJson(document);
  if (!doc) return "";
  auto list = LocalConfigChannels(*doc);
  if (!list || *list == nullptr) return "";
  for (const json::value& item : **list) {
    SnapshotChannel channel;
    // A channel that fails to decode is passed over here, and the search goes on to the next one.
    if (!DecodeSnapshotChannel(item, channel) || channel.id != channel_id) continue;
    std::string protocol;
    for (const SnapshotProfile& p : channel.profiles) {
      // The last matching profile decides even when its protocol is blank, so it can clear the
      // protocol of an earlier profile.
      if (p.model == model) protocol = Trim(p.protocol);
    }
    return protocol;
  }
  return "";
}

}  // namespace

// A credential reference rules the configuration out before its id or address is looked at, so a
// managed task that also carries an address is not taken for a local one.
bool NamesLocalChannel(const json::object& config) {
  if (!ConfigText(config, "credentialRef").empty()) return false;
  const std::string channel_id = ConfigText(config, "channelId");
  if (channel_id == providerpreset::kManagedChannelID) return false;
  return !channel_id.empty() || !ConfigText(config, "baseUrl").empty();
}

Result<std::optional<json::value>> LocalModelCapabilityConfig(std::string_view document,
                                                              const json::object& config) {
  if (!ConfigText(config, "channelId").empty() || !ConfigText(config, "credentialRef").empty())
    return std::optional<json::value>();
  const std::string base_url = BaseAddress(ConfigText(config, "baseUrl"));
  const std::string model = ConfigText(config, "model");
  if (base_url.empty() || model.empty() || Trim(document).empty())
    return std::optional<json::value>();
  const json::value* key = config.if_contains("apiKey");
  // The key is taken untrimmed, as it is compared exactly. A missing key reads as "", which
  // matches a channel stored without a key.
  const std::string api_key =
      key != nullptr && key->is_string() ? std::string(key->get_string()) : "";
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(document));
  ZX_ASSIGN_OR_RETURN(const json::array* list, LocalConfigChannels(doc));
  if (list == nullptr) return std::optional<json::value>();
  for (const json::value& item : *list) {
    CredentialChannel credentials;
    ZX_RETURN_IF_ERROR(DecodeCredentialChannel(item, credentials));
    if (credentials.id.empty() || credentials.id == providerpreset::kManagedChannelID ||
        BaseAddress(credentials.base_url) != base_url || credentials.api_key != api_key) {
      continue;
    }
    SnapshotChannel channel;
    // Profiles are decoded only for a channel whose address and key match, so bad profiles on
    // other channels do not fail the call.
    ZX_RETURN_IF_ERROR(DecodeSnapshotChannel(item, channel));
    if (std::find(channel.models.begin(), channel.models.end(), model) == channel.models.end())
      continue;
    std::optional<json::value> found;
    for (const SnapshotProfile& p : channel.profiles) {
      // A later profile without a document resets `found`, so an earlier profile's document is not
      // used in its place.
      if (p.model == model) found = SnapshotCapabilityConfig(p.capability_config);
    }
    // The first matching channel that lists the model ends the search, even when it has no
    // document for it.
    return found;
  }
  return std::optional<json::value>();
}

// Looks up the channel, settles the protocol, clears the request's own credentials, then merges
// the stored ones. The order matters because the merge skips members that are still present.
Result<bool> ApplyLocalChannelCredentials(json::object& config, std::string_view document) {
  if (!NamesLocalChannel(config)) return false;
  std::string channel_id = ConfigText(config, "channelId");
  std::optional<json::object> stored;
  if (!channel_id.empty()) {
    ZX_ASSIGN_OR_RETURN(stored, LocalChannelConfig(document, channel_id));
  } else if (std::string found = ChannelIdForBaseUrl(document, ConfigText(config, "baseUrl"));
             !found.empty()) {
    // On the address path a decoding error leaves `stored` empty, so the call reports false where
    // the id path above returns the error.
    auto read = LocalChannelConfig(document, found);
    if (read) stored = std::move(*read);
    // The protocol lookup below works by id, so the id found by address has to be kept.
    channel_id = std::move(found);
  }
  // Nothing in `config` has been changed up to here, so a false result leaves it as it came.
  if (!stored) return false;
  // A model the channel keeps a protocol for is spoken to in that protocol,
  // whatever the request or the channel as a whole says: the page sends
  // the channel's own interface, and a MiniMax model on a channel of
  // OpenAI-style video would otherwise go to the OpenAI videos API.
  if (std::string protocol =
          ChannelModelProtocol(document, channel_id, ConfigText(config, "model"));
      !protocol.empty()) {
    // Setting it before the merge makes it win, since the merge does not overwrite a member that
    // is present.
    config["interfaceType"] = protocol;
  }
  // These go even when the channel has no replacement: after a stored channel without a key, the
  // request's own key must not remain and be sent to that channel's address.
  for (std::string_view key : {"baseUrl", "apiKey", "secretKey", "headers", "referenceAssetOrigin",
                               "credentialRef", "channelId"}) {
    config.erase(key);
  }
  // A blank or non-string value is removed so that it does not block the channel's value in the
  // merge.
  for (std::string_view key : {"apiFormat", "interfaceType"}) {
    if (ConfigText(config, key).empty()) config.erase(key);
  }
  for (auto& member : *stored) {
    if (member.key() == "channelId") continue;
    // Empty stored strings are left out, so a channel without a key yields no "apiKey" member
    // instead of an empty one.
    if (member.value().is_string() && member.value().get_string().empty()) continue;
    if (config.contains(member.key())) continue;
    config[member.key()] = std::move(member.value());
  }
  return true;
}

}  // namespace zolvex::modelcatalog
