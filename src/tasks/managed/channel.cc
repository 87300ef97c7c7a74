/*
 * Turns a list of catalogue models into the managed channel's entry in a provider config, and
 * guards that entry when the config is shown or written back. Each model is first classified into
 * a capability and protocol, then rendered as a profile, and profiles are merged with the stored
 * ones unless the account changed. The pure functions edit JSON passed to them, while
 * ApplyCatalogWithOptions and ClearZolvexModels run those edits inside
 * ProviderConfig::UpdateCatalog. RedactConfig blanks credentials on the way out, and
 * PreserveManagedChannel restores stored values on the way in, so the two must agree on which
 * fields are hidden.
 */
#include "tasks/managed/channel.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <unordered_map>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/pricing/table.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/preset.h"
#include "providers/providerpreset/video_contract.h"
#include "providers/workspace/provider_config.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Entries here and in the endpoint lists below must be lower case, because CatalogEndpoints
// lower-cases and trims what it compares against them.
constexpr std::string_view kTranscriptionEndpoints[] = {"audio.transcriptions",
                                                        "audio-transcriptions", "transcriptions"};
constexpr std::string_view kChatEndpoints[] = {"openai", "chat.completions"};
// Operations that edit an existing clip. A video entry offering nothing but these is not treated
// as a generation model; one further operation outside the list is enough to make it count again.
constexpr std::string_view kToolVideoOperations[] = {"subtitle_erase", "privacy_protect",
                                                     "watermark_erase"};
constexpr std::string_view kAssistantProtocols[] = {"chat-completion", "claude-api", "responses",
                                                    "openai-response"};

// One mapping from endpoint names to a capability and its protocol. A matching row supplies the
// capability only if none is set yet, and its protocol only if its capability is the one in force.
struct EndpointRow {
  std::string_view capability;
  std::string_view protocol;
  std::initializer_list<std::string_view> types;
};
// Row order is precedence. With no model type, endpoints "gemini" and "images" give image, since
// that row comes first; for a text model with "anthropic" and "responses", the openai-response row
// wins over claude-api.
const EndpointRow kEndpointRows[] = {
    {"image", "openai-image", {"image-generation", "images", "images.generations"}},
    {"video", "openai-videos", {"openai-video", "videos", "videos.generations"}},
    {"audio", "openai-audio", {"audio.speech", "audio-speech"}},
    {"text", "openai-response", {"openai-response", "openai-response-compact", "responses"}},
    {"text", "claude-api", {"anthropic", "messages"}},
    {"text", "gemini-generate-content", {"gemini"}},
};

template <class List>
bool Contains(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool HasAny(const std::vector<std::string>& have, std::initializer_list<std::string_view> wanted) {
  for (std::string_view w : wanted) {
    if (Contains(have, w)) return true;
  }
  return false;
}

// The id must match exactly, without trimming. Callers rely on a true result to call get_object()
// without checking the type again.
bool IsManagedID(const json::value& channel) {
  if (!channel.is_object()) return false;
  const json::value* id = channel.get_object().if_contains("id");
  return id != nullptr && id->is_string() && id->get_string() == kManagedChannelID;
}

bool NonBlankText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() && !Trim(std::string_view(v->get_string())).empty();
}

// A missing key and a value of another type both come back as an empty string, so callers need
// only one emptiness test.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

void DropDeviceSecrets(json::object& channel) {
  channel.erase("deviceCode");
  channel.erase("device_code");
  channel.erase("encryptedApiKey");
}

// The catalogue keeps some fields as raw JSON text. Both blank text and a literal null mean the
// field was not supplied, so " null " is absent while "{}" is not.
bool AbsentRaw(std::string_view raw) {
  std::string t = Trim(raw);
  return t.empty() || t == "null";
}

// Returns nothing both when the field is absent and when normalisation rejects it, so a value here
// means the model has a usable video capability.
std::optional<json::object> VideoCapability(const CatalogModel& m) {
  if (AbsentRaw(m.video_capabilities)) return std::nullopt;
  return modelcatalog::NormalizeVersionedVideoCapability(m.video_capabilities,
                                                         m.video_capabilities_version);
}

// Models whose stored profile already holds a usable versioned video
// configuration.
std::set<std::string> LocalVideoModels(const json::array& channels) {
  std::set<std::string> out;
  for (const json::value& c : channels) {
    if (!IsManagedID(c)) continue;
    const json::value* profiles = c.get_object().if_contains("modelProfiles");
    if (profiles == nullptr || !profiles->is_array()) continue;
    for (const json::value& p : profiles->get_array()) {
      if (!p.is_object()) continue;
      const json::object& po = p.get_object();
      const std::string version = TextOf(po, "videoCapabilitiesVersion");
      const json::value* config = po.if_contains("capabilityConfig");
      const json::value* video = config != nullptr && config->is_object()
                                     ? config->get_object().if_contains("video")
                                     : nullptr;
      if (video == nullptr) continue;
      // The stored value is turned back into text because the normaliser takes raw JSON. Only its
      // success matters here; the normalised result is dropped.
      if (modelcatalog::NormalizeVersionedVideoCapability(WriteJson(*video), version)) {
        const std::string model = TextOf(po, "model");
        if (!model.empty()) out.insert(model);
      }
    }
  }
  return out;
}

// Builds the profile that MergeProfiles later lays over the stored one member by member. That
// makes a missing key different from a null or empty one: a missing key leaves the stored value
// alone, while null or "" overwrites it.
json::object ProfileOf(const CatalogModel& m, const std::set<std::string>& local_video,
                       bool keep_stored_price) {
  json::object p;
  p["model"] = m.id;
  if (auto vp = AbsentRaw(m.video_pricing)
                    ? std::nullopt
                    : modelcatalog::NormalizeCatalogVideoPricing(m.video_pricing)) {
    p["videoPricing"] = std::move(*vp);
  } else {
    // Null is written on purpose so that a merge removes video pricing the catalogue no longer
    // supplies.
    p["videoPricing"] = nullptr;
  }
  std::optional<pricing::Table> table;
  if (!AbsentRaw(m.pricing)) table = pricing::Normalize(m.pricing);
  if (table) {
    p["pricing"] = pricing::TableToJson(*table);
  } else if (!keep_stored_price) {
    // When stored prices are to be kept, the key is left out entirely, so the merge does not touch
    // the old price. A price that fails to normalise is handled like an absent one.
    p["pricing"] = nullptr;
  }
  if (!m.display_name.empty()) p["displayName"] = m.display_name;
  auto [capability, protocol] = CatalogCapabilityAndProtocol(m);
  const std::string type = Trim(m.model_type);
  // A stored, usable video configuration keeps a model in the video capability even if the
  // catalogue has stopped describing it, provided the catalogue gives no other type.
  if (local_video.contains(m.id) && (type.empty() || type == "video")) {
    capability = "video";
    protocol = "openai-videos";
  }
  // Checked again here because CatalogCapabilityAndProtocol can return a capability before it
  // reaches this test, and the stored video override above can set one too. Clearing wins over
  // both, and the empty strings erase the values of an earlier profile.
  if (CatalogClearsGeneration(m)) {
    p["capability"] = "";
    p["protocol"] = "";
  } else {
    if (!capability.empty()) p["capability"] = capability;
    if (!protocol.empty()) p["protocol"] = protocol;
    if (capability == "video") {
      // If the catalogue has no usable video capability, neither key is written, so a stored
      // configuration survives the merge together with its version.
      if (auto video = VideoCapability(m)) {
        p["capabilityConfig"] = json::object{{"version", 1}, {"video", std::move(*video)}};
        p["videoCapabilitiesVersion"] = Trim(m.video_capabilities_version);
      }
    } else if (capability == "image" && !m.image_capabilities_version.empty() &&
               !AbsentRaw(m.image_capabilities)) {
      if (auto image = modelcatalog::NormalizeCatalogImageCapability(m.image_capabilities)) {
        p["capabilityConfig"] = json::object{{"version", 1}, {"image", std::move(*image)}};
        p["imageCapabilitiesVersion"] = m.image_capabilities_version;
      }
    }
  }
  if (!m.media_capabilities.empty() && !m.media_capabilities_version.empty()) {
    json::object media;
    for (const auto& [type_name, capability_of] : m.media_capabilities) {
      media[type_name] = MediaCapabilityJson(capability_of);
    }
    p["mediaCapabilities"] = std::move(media);
    p["mediaCapabilitiesVersion"] = m.media_capabilities_version;
  }
  return p;
}

// Picks the assistant model to suggest, as "zolvex::" plus a model id, or "" if there is none. The
// name starts as the default and is replaced by a non-blank alias from a managed channel; the last
// such alias wins. It is proposed only if the catalogue lists it as text with a protocol in
// kAssistantProtocols, so a text model using gemini-generate-content yields "".
std::string ProposedAssistant(const json::array& channels,
                              const std::vector<CatalogModel>& models) {
  std::string name = kDefaultAssistantTextModel;
  for (const json::value& c : channels) {
    if (!IsManagedID(c)) continue;
    const json::value* aliases = c.get_object().if_contains("modelAliases");
    if (aliases == nullptr || !aliases->is_object()) continue;
    const json::value* alias = aliases->get_object().if_contains(kDefaultAssistantTextModel);
    if (alias != nullptr && alias->is_string()) {
      std::string t = Trim(std::string_view(alias->get_string()));
      if (!t.empty()) name = std::move(t);
    }
  }
  for (const CatalogModel& m : models) {
    if (m.id != name) continue;
    auto [capability, protocol] = CatalogCapabilityAndProtocol(m);
    if (capability == "text" && Contains(kAssistantProtocols, protocol)) return "zolvex::" + name;
  }
  return "";
}

Result<int64_t> Outcome(const workspace::SaveOutcome& saved) {
  if (!saved.ok()) return Fail(*saved.error);
  return saved.revision;
}

}  // namespace

// Limits of zero and empty control fields are left out, so a reader must take a missing limit as
// unset. The three lists and max_outputs are written even when empty or zero.
json::object MediaCapabilityJson(const generation::MediaCapability& c) {
  json::object o;
  auto texts = [](const std::vector<std::string>& list) {
    json::array a;
    for (const std::string& s : list) a.emplace_back(s);
    return a;
  };
  o["operations"] = texts(c.operations);
  o["options"] = texts(c.options);
  o["reference_kinds"] = texts(c.reference_kinds);
  o["max_outputs"] = c.max_outputs;
  if (c.prompt_max_chars != 0) o["prompt_max_chars"] = c.prompt_max_chars;
  if (!c.controls.empty()) {
    json::object controls;
    for (const auto& [name, control] : c.controls) {
      json::object co;
      if (!control.type.empty()) co["type"] = control.type;
      if (control.required) co["required"] = true;
      if (control.max_chars != 0) co["max_chars"] = control.max_chars;
      controls[name] = std::move(co);
    }
    o["controls"] = std::move(controls);
  }
  return o;
}

std::string CatalogModelsJson(const std::vector<CatalogModel>& models) {
  JsonWriter w;
  w.BeginObject();
  w.BeginArray("models");
  for (const CatalogModel& m : models) {
    w.BeginObject();
    w.Text("id", m.id);
    w.TextUnlessEmpty("displayName", m.display_name);
    w.TextUnlessEmpty("modelType", m.model_type);
    if (!m.supported_endpoint_types.empty()) {
      w.BeginArray("supportedEndpointTypes");
      for (const std::string& t : m.supported_endpoint_types) w.Text(t);
      w.EndArray();
    }
    // The text goes into the output unquoted as JSON, so a field that is not valid JSON would
    // spoil the whole document. Only empty text is skipped; a literal null is written as null.
    auto raw = [&](std::string_view key, const std::string& text) {
      if (!text.empty()) w.Key(key).Raw(text);
    };
    raw("imageCapabilities", m.image_capabilities);
    w.TextUnlessEmpty("imageCapabilitiesVersion", m.image_capabilities_version);
    raw("videoCapabilities", m.video_capabilities);
    w.TextUnlessEmpty("videoCapabilitiesVersion", m.video_capabilities_version);
    raw("videoPricing", m.video_pricing);
    raw("pricing", m.pricing);
    if (!m.media_capabilities.empty()) {
      json::object media;
      for (const auto& [type, c] : m.media_capabilities) media[type] = MediaCapabilityJson(c);
      w.Key("mediaCapabilities").Raw(WriteJson(media));
    }
    w.TextUnlessEmpty("mediaCapabilitiesVersion", m.media_capabilities_version);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Done();
}

// Splits the name at characters that are neither letters nor numbers and compares whole
// lower-cased tokens. "Whisper-1" gives "whisper" and "1", so it matches "whisper", whereas
// "mywhisper" is one token and does not. The wanted tokens must be given in lower case.
bool CatalogHasNameToken(std::string_view name, std::initializer_list<std::string_view> tokens) {
  const std::string trimmed = Trim(name);
  std::string token;
  // Ends the current token and reports whether it matched. The token is cleared either way, so the
  // next one starts empty, and runs of separators give no match.
  auto flush = [&]() {
    bool hit = !token.empty() && Contains(tokens, token);
    token.clear();
    return hit;
  };
  const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
  const int32_t length = static_cast<int32_t>(trimmed.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8. Testing for that first makes bad bytes
    // act as separators and keeps them away from the character property lookup.
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
      const UChar32 lower = u_tolower(c);
      char buf[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, lower);
      token.append(buf, static_cast<size_t>(n));
    } else if (flush()) {
      return true;
    }
  }
  // The loop tests a token only on meeting a separator, so one that runs to the end of the name,
  // such as "tts" in "my-tts", is tested here.
  return flush();
}

bool CatalogIsTranscriptionName(std::string_view name) {
  return CatalogHasNameToken(
      name, {"asr", "stt", "whisper", "transcription", "transcriptions", "transcribe"});
}

// Transcription is ruled out first because a name can carry both kinds of token:
// "speech-transcribe" counts as transcription, not as speech output.
bool CatalogIsSpeechOrMusic(std::string_view name) {
  if (CatalogIsTranscriptionName(name)) return false;
  return CatalogHasNameToken(name, {"speech", "tts", "music"});
}

std::vector<std::string> CatalogEndpoints(const CatalogModel& m) {
  std::vector<std::string> out;
  for (const std::string& t : m.supported_endpoint_types) {
    std::string e = ToLowerAscii(Trim(t));
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Decides whether a model must carry no generation capability. Three grounds are tried: versioned
// media capabilities that include upscale or only tool-style video operations, a transcription
// endpoint, and finally a transcription name. The name counts only when the type is blank or
// audio, so a text model named "whisper-chat" is not cleared by its name.
bool CatalogClearsGeneration(const CatalogModel& m) {
  if (!m.media_capabilities_version.empty() && !m.media_capabilities.empty()) {
    if (m.media_capabilities.contains("upscale")) return true;
    if (auto it = m.media_capabilities.find("video"); it != m.media_capabilities.end()) {
      const auto& ops = it->second.operations;
      // The emptiness test is needed because all_of is true for an empty list; without it a video
      // entry with no operations would be cleared.
      if (!ops.empty() && std::all_of(ops.begin(), ops.end(), [](const std::string& op) {
            return Contains(kToolVideoOperations, Trim(op));
          })) {
        return true;
      }
    }
  }
  for (const std::string& e : CatalogEndpoints(m)) {
    if (Contains(kTranscriptionEndpoints, e)) return true;
  }
  const std::string type = ToLowerAscii(Trim(m.model_type));
  return (type.empty() || type == "audio") && CatalogIsTranscriptionName(m.id);
}

// Works from the strongest evidence to the weakest and returns at the first firm answer: declared
// audio operations, a usable video capability, the image and video contracts for the id, then the
// clearing rules. After that it combines model type, endpoints and name. Both strings are empty
// for a cleared model, and also when nothing gives a clue.
std::pair<std::string, std::string> CatalogCapabilityAndProtocol(const CatalogModel& m) {
  if (!m.media_capabilities_version.empty()) {
    if (auto it = m.media_capabilities.find("audio");
        it != m.media_capabilities.end() && !it->second.operations.empty()) {
      return {"audio", "openai-audio"};
    }
  }
  if (VideoCapability(m)) return {"video", "openai-videos"};
  if (auto image = providerpreset::ZolvexImageContract(m.id)) return {"image", image->protocol};
  if (auto video = providerpreset::ZolvexVideoContract(m.id)) return {"video", video->protocol};
  if (CatalogClearsGeneration(m)) return {"", ""};
  const std::string type = ToLowerAscii(Trim(m.model_type));
  const std::string name = ToLowerAscii(Trim(m.id));
  const std::vector<std::string> endpoints = CatalogEndpoints(m);
  std::string capability;
  std::string protocol;
  // Only these four types are accepted as capabilities. Another type leaves the capability blank,
  // so endpoints or the name can still decide it.
  if (type == "text" || type == "audio" || type == "image" || type == "video") capability = type;
  for (const EndpointRow& row : kEndpointRows) {
    if (!HasAny(endpoints, row.types)) continue;
    if (capability.empty()) capability = row.capability;
    // The protocol must fit the capability already chosen. For type "text" with endpoints "images"
    // and "messages", the image row is passed over and the later row supplies claude-api.
    if (protocol.empty() && capability == row.capability) protocol = row.protocol;
  }
  // The name is consulted only when type and endpoint rows gave nothing. It has to come before the
  // chat test: a model named "tts-1" with just the "openai" endpoint would otherwise become text.
  if (capability.empty() && protocol.empty() && CatalogIsSpeechOrMusic(name)) {
    return {"audio", "openai-audio"};
  }
  // Chat endpoints are the weakest endpoint evidence and never change a capability that is already
  // set. An image model listing only "openai" keeps image and gets its protocol from the defaults
  // below.
  if (HasAny(endpoints, {kChatEndpoints[0], kChatEndpoints[1]})) {
    if (capability.empty()) capability = "text";
    if (protocol.empty() && capability == "text") protocol = "chat-completion";
  }
  if (protocol.empty()) {
    if (capability == "text") protocol = "chat-completion";
    if (capability == "audio") protocol = "openai-audio";
    if (capability == "image") protocol = "openai-image";
    if (capability == "video") protocol = "openai-videos";
  }
  return {capability, protocol};
}

// Combines profiles by model name, stored ones first, with catalogue members overwriting stored
// members of the same name. Stored {"model":"a","note":"x","pricing":5} with catalogue
// {"model":"a","pricing":null} gives note "x" and pricing null. Entries that are not objects or
// have a blank model are dropped, and duplicates within one list fold together the same way.
json::array MergeProfiles(const json::value& existing, const json::array& catalogue) {
  std::vector<std::string> order;
  std::unordered_map<std::string, json::object> merged;
  auto merge = [&](const json::value& entry) {
    if (!entry.is_object()) return;
    const json::object& o = entry.get_object();
    const json::value* model = o.if_contains("model");
    if (model == nullptr || !model->is_string() ||
        Trim(std::string_view(model->get_string())).empty()) {
      return;
    }
    std::string key(model->get_string());
    auto [it, fresh] = merged.try_emplace(key);
    // The hash map has no useful order, so first appearance is recorded separately. Each key is
    // listed once, which is what lets the final loop move each merged object out.
    if (fresh) order.push_back(key);
    for (const auto& member : o) it->second[member.key()] = member.value();
  };
  if (existing.is_array()) {
    for (const json::value& e : existing.get_array()) merge(e);
  }
  for (const json::value& e : catalogue) merge(e);
  json::array out;
  out.reserve(order.size());
  for (const std::string& key : order) out.emplace_back(std::move(merged[key]));
  return out;
}

// Returns a copy without the channels whose id is a legacy id of the managed preset. A value that
// is not an array gives an empty array, so callers can pass null for a missing list; entries that
// are not objects are kept.
json::array WithoutLegacyOfficialChannel(const json::value& channels) {
  std::set<std::string> legacy;
  for (const providerpreset::ChannelPreset& preset : providerpreset::BuiltinChannels()) {
    if (preset.id != kManagedChannelID) continue;
    for (const std::string& id : preset.Clone().legacy_ids) legacy.insert(id);
  }
  json::array out;
  if (!channels.is_array()) return out;
  for (const json::value& c : channels.get_array()) {
    if (c.is_object()) {
      const json::value* id = c.get_object().if_contains("id");
      if (id != nullptr && id->is_string() && legacy.contains(std::string(id->get_string()))) {
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Writes the catalogue into the managed channel and returns the assistant proposal, or "" if none
// was asked for or found. After an account switch the old profiles are replaced outright;
// otherwise they are merged, so extra members stored with a model survive.
std::string ApplyCatalogToConfig(json::object& config, const std::vector<CatalogModel>& models,
                                 bool switched, bool keep_prices, bool propose) {
  const json::value* current = config.if_contains("channels");
  json::array channels = WithoutLegacyOfficialChannel(current != nullptr ? *current : nullptr);
  std::set<std::string> local_video;
  // After a switch the stored profiles belong to the previous account, so they must not influence
  // how the new models are classified.
  if (!switched) local_video = LocalVideoModels(channels);
  json::array ids;
  json::array profiles;
  std::set<std::string> keep;
  for (const CatalogModel& m : models) {
    ids.emplace_back(m.id);
    keep.insert(m.id);
    profiles.emplace_back(ProfileOf(m, local_video, keep_prices && !switched));
  }
  // Only the first managed channel is updated. The pointer refers into the array, so nothing may
  // be inserted into channels while it is in use.
  json::value* managed = nullptr;
  for (json::value& c : channels) {
    if (IsManagedID(c)) {
      managed = &c;
      break;
    }
  }
  if (managed != nullptr) {
    json::object& channel = managed->get_object();
    channel["models"] = ids;
    if (switched) {
      channel["modelProfiles"] = std::move(profiles);
    } else {
      const json::value* stored = channel.if_contains("modelProfiles");
      json::array merged = MergeProfiles(stored != nullptr ? *stored : nullptr, profiles);
      json::array kept;
      for (json::value& p : merged) {
        // Merging keeps models that have left the catalogue, so they are filtered out afterwards.
        // With "a" and "b" stored and "b" and "c" in the catalogue, the result is "b" and "c".
        if (keep.contains(TextOf(p.get_object(), "model"))) kept.push_back(std::move(p));
      }
      channel["modelProfiles"] = std::move(kept);
    }
    // The key itself is not kept in the config; the channel only names the credential to use.
    channel["apiKey"] = "";
    channel["credentialRef"] = kManagedChannelID;
  } else {
    json::object fresh;
    fresh["id"] = kManagedChannelID;
    fresh["models"] = std::move(ids);
    fresh["modelProfiles"] = std::move(profiles);
    fresh["apiKey"] = "";
    fresh["credentialRef"] = kManagedChannelID;
    fresh["enabled"] = true;
    channels.insert(channels.begin(), json::value(std::move(fresh)));
  }
  // Must run before the next line, which moves the channels away and would leave no aliases to
  // read.
  std::string proposal = propose ? ProposedAssistant(channels, models) : std::string();
  config["channels"] = std::move(channels);
  return proposal;
}

// Empties each managed channel and removes its credential reference, but leaves the channel in
// place, so members such as its base URL and aliases stay.
void ClearManagedChannels(json::object& config) {
  json::value* channels = config.if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return;
  for (json::value& c : channels->get_array()) {
    if (!IsManagedID(c)) continue;
    json::object& o = c.get_object();
    o["models"] = json::array();
    o["modelProfiles"] = json::array();
    o["apiKey"] = "";
    o.erase("credentialRef");
  }
}

// A null config is a no-op that reports revision 0. A non-empty owner is what asks for an
// assistant proposal.
Result<int64_t> ApplyCatalogWithOptions(const workspace::ProviderConfig* config,
                                        const std::vector<CatalogModel>& models,
                                        std::string_view previous_account_id,
                                        std::string_view current_account_id, bool keep_prices,
                                        std::string_view owner) {
  if (config == nullptr) return int64_t{0};
  // Both ids must be known before this counts as a switch. Going from "" to "a" merges with the
  // stored profiles, while going from "a" to "b" replaces them.
  const bool switched = !previous_account_id.empty() && !current_account_id.empty() &&
                        previous_account_id != current_account_id;
  return Outcome(config->UpdateCatalog(owner, [&](json::object& c) -> Result<std::string> {
    return ApplyCatalogToConfig(c, models, switched, keep_prices, !owner.empty());
  }));
}

Result<int64_t> ClearZolvexModels(const workspace::ProviderConfig* config) {
  if (config == nullptr) return int64_t{0};
  return Outcome(config->UpdateCatalog("", [](json::object& c) -> Result<std::string> {
    ClearManagedChannels(c);
    return std::string();
  }));
}

// Works on a copy, so the caller's config keeps its keys. Only managed channels are altered; null
// and values of an unexpected shape come back as they are.
json::value RedactConfig(const json::value& config, bool has_credential) {
  if (config.is_null()) return nullptr;
  json::value copy = config;
  if (!copy.is_object()) return copy;
  json::value* channels = copy.get_object().if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return copy;
  for (json::value& c : channels->get_array()) {
    if (!IsManagedID(c)) continue;
    json::object& channel = c.get_object();
    // Has to be read before the keys are blanked just below, or hasApiKey could no longer tell
    // that a key was stored.
    const bool had_key =
        has_credential || NonBlankText(channel, "apiKey") || NonBlankText(channel, "secretKey");
    channel["apiKey"] = "";
    channel["secretKey"] = "";
    if (has_credential) {
      channel["credentialRef"] = kManagedChannelID;
      channel["hasApiKey"] = true;
    } else if (had_key) {
      channel["hasApiKey"] = true;
    }
    DropDeviceSecrets(channel);
  }
  return copy;
}

namespace {

// Restores the stored value when the incoming one is missing, not a string, empty or the redaction
// marker. This lets a redacted config be saved again without losing the key, and also means that
// sending "" does not delete a stored one.
void KeepStoredKey(json::object& channel, const json::object& stored, std::string_view key) {
  const json::value* incoming = channel.if_contains(key);
  const bool replace = incoming == nullptr || !incoming->is_string() ||
                       incoming->get_string().empty() || incoming->get_string() == kRedactionMarker;
  if (replace && stored.contains(key)) channel[key] = stored.at(key);
}

void Blank(json::object& channel) {
  channel["apiKey"] = "";
  channel["secretKey"] = "";
  channel["credentialRef"] = kManagedChannelID;
}

}  // namespace

// Reconciles an incoming config with the stored one before it is saved. Models and profiles of the
// managed channel come from the stored config whenever it has that channel, so edits to them in
// the incoming config are discarded. With a managed credential, keys are blanked and replaced by a
// reference; without one, hidden keys are restored.
void PreserveManagedChannel(json::value& incoming, const json::value& stored, bool has_credential) {
  if (!incoming.is_object()) return;
  json::object& in = incoming.get_object();
  json::array channels;
  if (const json::value* v = in.if_contains("channels"); v != nullptr && v->is_array()) {
    channels = v->get_array();
  }
  // Points into the stored config rather than copying it, so that config must stay unchanged until
  // the loop and the reinsertion below are done.
  const json::object* stored_channel = nullptr;
  if (stored.is_object()) {
    if (const json::value* v = stored.get_object().if_contains("channels");
        v != nullptr && v->is_array()) {
      for (const json::value& c : v->get_array()) {
        if (IsManagedID(c)) {
          stored_channel = &c.get_object();
          break;
        }
      }
    }
  }
  if (has_credential) channels = WithoutLegacyOfficialChannel(json::value(std::move(channels)));
  bool found = false;
  for (json::value& c : channels) {
    if (!c.is_object()) continue;
    if (!IsManagedID(c)) {
      // Only the managed channel may name the managed credential.
      json::object& other = c.get_object();
      const json::value* ref = other.if_contains("credentialRef");
      if (ref != nullptr && ref->is_string() &&
          Trim(std::string_view(ref->get_string())) == kManagedChannelID) {
        other.erase("credentialRef");
      }
      continue;
    }
    found = true;
    json::object& channel = c.get_object();
    DropDeviceSecrets(channel);
    if (stored_channel != nullptr) {
      const json::value* models = stored_channel->if_contains("models");
      const json::value* profiles = stored_channel->if_contains("modelProfiles");
      // A list missing from the stored channel becomes null here, instead of letting the incoming
      // list through.
      channel["models"] = models != nullptr ? *models : json::value(nullptr);
      channel["modelProfiles"] = profiles != nullptr ? *profiles : json::value(nullptr);
      // The incoming base URL stands only when the stored one is missing or blank.
      if (NonBlankText(*stored_channel, "baseUrl")) {
        channel["baseUrl"] = stored_channel->at("baseUrl");
      }
    }
    if (has_credential) {
      Blank(channel);
    } else if (stored_channel != nullptr) {
      KeepStoredKey(channel, *stored_channel, "apiKey");
      KeepStoredKey(channel, *stored_channel, "secretKey");
    }
  }
  // Leaving the managed channel out of the incoming config does not delete it: the stored copy
  // goes back in at the front. Without a managed credential that copy keeps its stored keys.
  if (!found && stored_channel != nullptr) {
    json::object copy = *stored_channel;
    DropDeviceSecrets(copy);
    if (has_credential) Blank(copy);
    channels.insert(channels.begin(), json::value(std::move(copy)));
  }
  // The edits above were made on a separate array. Writing it back also gives the config a
  // channels array if it had none, or had a value of another type.
  in["channels"] = std::move(channels);
}

json::value Service::RedactConfig(const json::value& config) const {
  // Read once, so that the redaction and the base URL step below act on the same answer.
  const bool held = HasManagedCredential();
  // The namespace is needed because inside this method the plain name finds the member, which
  // takes one argument and hides the free function.
  json::value shown = managed::RedactConfig(config, held);
  if (!held || !shown.is_object()) return shown;
  const std::string origin = Origin();
  json::value* channels = shown.get_object().if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return shown;
  for (json::value& c : channels->get_array()) {
    // While the credential is held, the channel shows the service's own origin in place of
    // whatever base URL was stored.
    if (IsManagedID(c)) c.get_object()["baseUrl"] = origin;
  }
  return shown;
}

// A config shown by RedactConfig can be passed back through here: the origin shown as its base URL
// gives way to the stored one if that is not blank, and blanked keys are handled according to
// whether the credential is held at this moment.
void Service::PreserveWrite(json::value& incoming, const json::value& stored) const {
  PreserveManagedChannel(incoming, stored, HasManagedCredential());
}

}  // namespace zolvex::managed
