#include "providers/modelcatalog/admission/assistant_model.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/json_decode.h"
#include "providers/protocol/registry.h"

namespace zolvex::modelcatalog {
namespace {

namespace json = boost::json;

// The configuration can hold tens of thousands of fields, and the
// assistant reads it on every skill read: the readers below allocate
// nothing for a well-formed field and spell out a field's path only when
// it is wrong.
struct FieldPath {
  const FieldPath* parent = nullptr;
  std::string_view key;
  int64_t index = -1;  // an array item when not negative

  std::string Text() const {
    std::string up = parent != nullptr ? parent->Text() : std::string();
    if (index >= 0) return up + "[" + std::to_string(index) + "]";
    return decode::Path(up, key);
  }
};

// Calls fn with each non-null member's lower-cased key; keys longer than
// any this file reads are passed as they are, matching nothing.
template <class Fn>
Status EachMember(const json::value& v, const FieldPath& at, Fn&& fn) {
  if (v.is_null()) return Ok();
  // The shared reader words the error of a value that is no object.
  if (!v.is_object()) return decode::Members(v, at.Text(), {});
  char lowered[32];
  for (const auto& member : v.get_object()) {
    if (member.value().is_null()) continue;
    std::string_view key = member.key();
    if (key.size() <= sizeof(lowered)) {
      for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      key = std::string_view(lowered, key.size());
    }
    ZX_RETURN_IF_ERROR(fn(key, member.value(), FieldPath{&at, key}));
  }
  return Ok();
}

Status ReadString(const json::value& m, const FieldPath& at, std::string& out) {
  if (m.is_string()) {
    out.assign(m.get_string());
    return Ok();
  }
  return decode::String(m, at.Text(), out);
}

Status ReadBool(const json::value& m, const FieldPath& at, bool& out) {
  if (m.is_bool()) {
    out = m.get_bool();
    return Ok();
  }
  return decode::Bool(m, at.Text(), out);
}

Status ReadInt(const json::value& m, const FieldPath& at, int64_t& out) {
  if (m.is_int64()) {
    out = m.get_int64();
    return Ok();
  }
  return decode::Int(m, at.Text(), out);
}

Status ReadStrings(const json::value& m, const FieldPath& at, std::vector<std::string>& out) {
  if (m.is_array()) {
    const json::array& list = m.get_array();
    bool plain = true;
    for (const json::value& item : list) plain = plain && item.is_string();
    if (plain) {
      out.clear();
      out.reserve(list.size());
      for (const json::value& item : list) out.emplace_back(item.get_string());
      return Ok();
    }
  }
  return decode::Strings(m, at.Text(), out);
}

Status DecodeAssistantProfile(const json::value& v, const FieldPath& path,
                              AssistantModelProfile& out) {
  return EachMember(v, path,
                    [&](std::string_view key, const json::value& m, FieldPath at) -> Status {
                      if (key == "model") return ReadString(m, at, out.model);
                      if (key == "capability") return ReadString(m, at, out.capability);
                      if (key == "protocol") return ReadString(m, at, out.protocol);
                      if (key == "contextwindow") return ReadInt(m, at, out.context_window);
                      if (key == "maxtokens") return ReadInt(m, at, out.max_tokens);
                      return Ok();
                    });
}

Status DecodeAssistantChannel(const json::value& v, const FieldPath& path, AssistantChannel& out) {
  return EachMember(
      v, path, [&](std::string_view key, const json::value& m, FieldPath at) -> Status {
        if (key == "id") return ReadString(m, at, out.id);
        if (key == "name") return ReadString(m, at, out.name);
        if (key == "baseurl") return ReadString(m, at, out.base_url);
        if (key == "apikey") return ReadString(m, at, out.api_key);
        if (key == "credentialref") return ReadString(m, at, out.credential_ref);
        if (key == "enabled") return ReadBool(m, at, out.enabled);
        if (key == "pinned") return ReadBool(m, at, out.pinned);
        if (key == "scope") return ReadString(m, at, out.scope);
        if (key == "apiformat") return ReadString(m, at, out.api_format);
        if (key == "interfacetype") return ReadString(m, at, out.interface_type);
        if (key == "models") return ReadStrings(m, at, out.models);
        if (key == "legacyids") return ReadStrings(m, at, out.legacy_ids);
        if (key == "modelaliases") {
          if (!m.is_object()) return Fail(at.Text() + ": expected an object");
          for (const auto& entry : m.get_object()) {
            std::string alias;
            if (auto s = ReadString(entry.value(), FieldPath{&at, entry.key()}, alias); !s)
              return s;
            out.model_aliases[std::string(entry.key())] = std::move(alias);
          }
          return Ok();
        }
        if (key == "modelprofiles") {
          if (!m.is_array()) return Fail(at.Text() + ": expected an array");
          out.model_profiles.clear();
          const json::array& list = m.get_array();
          out.model_profiles.reserve(list.size());
          for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].is_null()) continue;
            AssistantModelProfile profile;
            FieldPath item{&at, {}, static_cast<int64_t>(i)};
            if (auto s = DecodeAssistantProfile(list[i], item, profile); !s) return s;
            out.model_profiles.push_back(std::move(profile));
          }
          return Ok();
        }
        return Ok();
      });
}

std::string AssistantModelAlias(std::string_view model, const AssistantChannel& channel) {
  if (auto it = channel.model_aliases.find(model); it != channel.model_aliases.end()) {
    std::string alias = Trim(it->second);
    if (!alias.empty()) return alias;
  }
  return Trim(model);
}

bool AssistantChannelHasModel(std::string_view name, const AssistantChannel& channel) {
  if (name.empty()) return false;
  bool listed = false;
  for (const std::string& entry : channel.models) {
    const std::string trimmed = Trim(entry);
    if (trimmed.empty()) continue;
    listed = true;
    if (trimmed == name) return true;
  }
  if (listed) return false;
  for (const AssistantModelProfile& profile : channel.model_profiles) {
    if (Trim(profile.model) == name) return true;
  }
  return false;
}

const AssistantChannel* FindEnabledAssistantChannel(const std::vector<AssistantChannel>& channels,
                                                    std::string_view id) {
  for (const AssistantChannel& channel : channels) {
    if (channel.enabled && channel.id == id) return &channel;
  }
  for (const AssistantChannel& channel : channels) {
    if (!channel.enabled) continue;
    for (const std::string& legacy : channel.legacy_ids) {
      if (legacy == id) return &channel;
    }
  }
  return nullptr;
}

const AssistantChannel* FindEnabledAssistantChannelForModel(
    std::string_view model, const AssistantConfigSnapshot& snapshot) {
  for (const AssistantChannel& channel : snapshot.channels) {
    if (channel.enabled && AssistantChannelHasModel(AssistantModelAlias(model, channel), channel)) {
      return &channel;
    }
  }
  for (const AssistantChannel& channel : snapshot.channels) {
    if (channel.enabled && AssistantChannelHasModel(model, channel)) return &channel;
  }
  return nullptr;
}

// The session protocol of a channel as a whole; "" when it speaks none.
std::string ChannelDefaultTextProtocol(const AssistantChannel& channel) {
  const std::string interface_type = Trim(channel.interface_type);
  if (!interface_type.empty()) return AssistantProtocolFor(interface_type);
  const std::string format = Trim(channel.api_format);
  if (format.empty() || format == "openai") return "chat-completion";
  if (format == "claude") return "claude-api";
  if (format == "gemini") return "gemini-generate-content";
  return {};
}

// Only the configured text model of a plain user channel gets the channel's
// protocol without a profile: a system, pinned or managed channel declares
// its models, and any other model might not speak text at all.
std::optional<std::string> DefaultTextModelProtocol(std::string_view model,
                                                    const AssistantConfigSnapshot& snapshot,
                                                    const AssistantChannel& channel) {
  if (channel.scope == "system" || channel.pinned || !channel.credential_ref.empty()) {
    return std::nullopt;
  }
  for (const AssistantModelProfile& profile : channel.model_profiles) {
    if (Trim(profile.model) == model) return std::nullopt;
  }
  const auto [text_channel_id, text_model] = SplitModelKey(snapshot.text_model);
  const AssistantChannel* text_channel =
      FindAssistantChannel(snapshot.channels, text_channel_id, text_model);
  if (text_channel == nullptr || text_channel->id != channel.id) return std::nullopt;
  if (AssistantModelAlias(text_model, channel) != model) return std::nullopt;
  return ChannelDefaultTextProtocol(channel);
}

std::pair<int64_t, int64_t> ChannelModelLimits(std::string_view model,
                                               const AssistantChannel& channel) {
  for (const AssistantModelProfile& profile : channel.model_profiles) {
    if (Trim(profile.model) != model) continue;
    return {profile.context_window < 1 ? 0 : profile.context_window,
            profile.max_tokens < 1 ? 0 : profile.max_tokens};
  }
  return {0, 0};
}

std::pair<Provider, std::string> Refused(std::string_view reason) {
  return {Provider{}, std::string(reason)};
}

std::string EncodeAssistantModelKey(std::string_view channel_id, std::string_view model) {
  const std::string id = Trim(channel_id);
  const std::string name = Trim(model);
  return id.empty() ? name : id + "::" + name;
}

std::string NormalizeAssistantGenerationModel(std::string_view requested,
                                              const AssistantConfigSnapshot& snapshot) {
  const auto [channel_id, model] = SplitModelKey(requested);
  if (model.empty()) return {};
  const AssistantChannel* channel =
      channel_id.empty() ? FindEnabledAssistantChannelForModel(model, snapshot)
                         : FindEnabledAssistantChannel(snapshot.channels, channel_id);
  if (channel == nullptr) return {};
  const std::string name = AssistantModelAlias(model, *channel);
  if (!AssistantChannelHasModel(name, *channel)) return {};
  return EncodeAssistantModelKey(channel->id, name);
}

// The first declared category of a protocol the registry resolves.
std::string LookupFromRegistry(const protocol::Registry* protocols, std::string_view id) {
  if (protocols == nullptr) return {};
  protocol::AdapterPtr adapter = protocols->Resolve(id);
  if (!adapter) return {};
  const protocol::Metadata metadata = adapter->Metadata();
  return metadata.categories.empty() ? std::string() : metadata.categories.front();
}

std::string AssistantProfileCapability(const AssistantModelProfile& profile,
                                       const protocol::Registry* protocols) {
  std::string capability = NormalizeCapability(profile.capability);
  if (!capability.empty()) return capability;
  const std::string protocol_id = Trim(profile.protocol);
  if (protocol_id.empty()) return {};
  capability = NormalizeCapability(LookupFromRegistry(protocols, protocol_id));
  if (!capability.empty()) return capability;
  return NormalizeCapability(CapabilityFromTaskType(protocol_id));
}

std::optional<std::string> AssistantGenerationModelCapability(
    std::string_view key, const AssistantConfigSnapshot& snapshot,
    const protocol::Registry* protocols) {
  const auto [channel_id, model] = SplitModelKey(key);
  if (model.empty()) return std::nullopt;
  for (const AssistantChannel& channel : snapshot.channels) {
    if (!channel.enabled) continue;
    if (!channel_id.empty() && channel.id != channel_id) continue;
    for (const AssistantModelProfile& profile : channel.model_profiles) {
      if (Trim(profile.model) != model) continue;
      std::string capability = AssistantProfileCapability(profile, protocols);
      if (capability.empty()) return std::nullopt;
      return capability;
    }
  }
  return std::nullopt;
}

bool IsGenerationKind(std::string_view kind) {
  return kind == kCapabilityImage || kind == kCapabilityVideo || kind == kCapabilityAudio;
}

bool AssistantGenerationModelMatchesKind(std::string_view key, std::string_view kind,
                                         const AssistantConfigSnapshot& snapshot,
                                         const protocol::Registry* protocols) {
  const std::string trimmed = Trim(key);
  if (!IsGenerationKind(kind) || trimmed.empty()) return false;
  if (trimmed == AssistantGenerationModelKey(kind, snapshot).key) return true;
  return AssistantGenerationModelCapability(trimmed, snapshot, protocols) == kind;
}

bool AssistantGenerationModelConflictsKind(std::string_view key, std::string_view kind,
                                           const AssistantConfigSnapshot& snapshot,
                                           const protocol::Registry* protocols) {
  if (!IsGenerationKind(kind)) return true;
  const std::string trimmed = Trim(key);
  if (trimmed.empty()) return false;
  for (std::string_view other : {kCapabilityImage, kCapabilityVideo, kCapabilityAudio}) {
    if (other == kind) continue;
    const std::string configured = AssistantGenerationModelKey(other, snapshot).key;
    if (!configured.empty() && trimmed == configured) return true;
  }
  const std::optional<std::string> capability =
      AssistantGenerationModelCapability(trimmed, snapshot, protocols);
  return capability && !capability->empty() && *capability != kind;
}

}  // namespace

zolvex::Result<AssistantConfigSnapshot> DecodeAssistantConfigSnapshot(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeAssistantConfigDocument(*parsed);
}

zolvex::Result<AssistantConfigSnapshot> DecodeAssistantConfigDocument(const json::value& document) {
  AssistantConfigSnapshot out;
  const FieldPath root;
  Status s = EachMember(document, root,
                        [&](std::string_view key, const json::value& m, FieldPath at) -> Status {
                          if (key == "assistantmodel")
                            return ReadString(m, at, out.assistant_model);
                          if (key == "mediareviewmodel")
                            return ReadString(m, at, out.media_review_model);
                          if (key == "textmodel") return ReadString(m, at, out.text_model);
                          if (key == "imagemodel") return ReadString(m, at, out.image_model);
                          if (key == "videomodel") return ReadString(m, at, out.video_model);
                          if (key == "audiomodel") return ReadString(m, at, out.audio_model);
                          if (key == "baseurl") return ReadString(m, at, out.base_url);
                          if (key == "channels") {
                            if (!m.is_array()) return Fail(at.Text() + ": expected an array");
                            const json::array& list = m.get_array();
                            out.channels.reserve(list.size());
                            for (size_t i = 0; i < list.size(); ++i) {
                              if (list[i].is_null()) continue;
                              AssistantChannel channel;
                              FieldPath item{&at, {}, static_cast<int64_t>(i)};
                              if (auto c = DecodeAssistantChannel(list[i], item, channel); !c)
                                return c;
                              out.channels.push_back(std::move(channel));
                            }
                          }
                          return Ok();
                        });
  if (!s) return Fail(s.error());
  return out;
}

Error UnavailableError::ToError() const { return Error::WithDetail(*this, Text()); }

std::string AssistantReasonMessage(std::string_view reason) {
  if (reason == kAssistantProtocolUnsupported) return "该模型的协议不支持内置助手会话";
  if (reason == kAssistantCredentialMissing) return "该渠道还没有可用的密钥";
  return "尚未选择可用的助手文本模型";
}

UnavailableError AssistantUnavailable(std::string_view reason) {
  return UnavailableError{std::string(reason), AssistantReasonMessage(reason)};
}

std::pair<std::string, std::string> SplitModelKey(std::string_view key) {
  const std::string trimmed = Trim(key);
  const size_t at = trimmed.find("::");
  if (at == std::string::npos) return {std::string(), trimmed};
  return {Trim(std::string_view(trimmed).substr(0, at)),
          Trim(std::string_view(trimmed).substr(at + 2))};
}

const AssistantChannel* FindAssistantChannel(const std::vector<AssistantChannel>& channels,
                                             std::string_view channel_id, std::string_view model) {
  if (!channel_id.empty()) return FindEnabledAssistantChannel(channels, channel_id);
  for (const AssistantChannel& channel : channels) {
    if (channel.enabled && AssistantChannelHasModel(AssistantModelAlias(model, channel), channel)) {
      return &channel;
    }
  }
  return nullptr;
}

std::optional<std::string> ChannelModelProtocol(std::string_view model,
                                                const AssistantChannel& channel) {
  for (const AssistantModelProfile& profile : channel.model_profiles) {
    if (profile.model != model) continue;
    if (Trim(profile.capability) != kCapabilityText) return std::nullopt;
    const std::string declared = Trim(profile.protocol);
    if (!declared.empty()) return AssistantProtocolFor(declared);
    return ChannelDefaultTextProtocol(channel);
  }
  return std::nullopt;
}

std::string AssistantChannelName(const AssistantChannel& channel) {
  std::string name = Trim(channel.name);
  return name.empty() ? channel.id : name;
}

std::pair<Provider, std::string> ResolveAssistantChannelModel(
    std::string_view key, const AssistantCredentialLookup& lookup,
    const AssistantConfigSnapshot& snapshot) {
  if (key.empty()) return Refused(kAssistantModelNotConfigured);
  const auto [channel_id, requested] = SplitModelKey(key);
  if (requested.empty()) return Refused(kAssistantModelNotConfigured);
  const AssistantChannel* channel = FindAssistantChannel(snapshot.channels, channel_id, requested);
  if (channel == nullptr) return Refused(kAssistantModelNotConfigured);
  const std::string model = AssistantModelAlias(requested, *channel);
  if (!AssistantChannelHasModel(model, *channel)) return Refused(kAssistantModelNotConfigured);

  std::optional<std::string> protocol = ChannelModelProtocol(model, *channel);
  if (!protocol) protocol = DefaultTextModelProtocol(model, snapshot, *channel);
  if (!protocol) return Refused(kAssistantModelNotConfigured);
  if (protocol->empty()) return Refused(kAssistantProtocolUnsupported);

  const auto [context_window, max_tokens] = ChannelModelLimits(model, *channel);
  Provider provider;
  provider.channel_id = channel->id;
  provider.channel_name = AssistantChannelName(*channel);
  provider.model = model;
  provider.model_key = std::string(key);
  provider.protocol = *protocol;
  provider.base_url = Trim(channel->base_url);
  if (provider.base_url.empty()) provider.base_url = Trim(snapshot.base_url);
  provider.api_key = Trim(channel->api_key);
  provider.context_window = context_window;
  provider.max_tokens = max_tokens;

  if (lookup) {
    if (std::optional<AssistantCredential> found =
            lookup(channel->id, channel->credential_ref, provider.base_url)) {
      if (!Trim(found->api_key).empty()) provider.api_key = found->api_key;
      if (std::string base = Trim(found->base_url); !base.empty()) provider.base_url = base;
    }
  }
  if (Trim(provider.api_key).empty()) return Refused(kAssistantCredentialMissing);
  if (provider.base_url.empty()) return Refused(kAssistantModelNotConfigured);
  return {std::move(provider), std::string()};
}

zolvex::Result<Provider> ResolveAssistantProvider(const AssistantCredentialLookup& lookup,
                                                  const AssistantConfigSnapshot& snapshot) {
  std::string key = Trim(snapshot.assistant_model);
  if (key.empty()) key = Trim(snapshot.text_model);
  auto [provider, reason] = ResolveAssistantChannelModel(key, lookup, snapshot);
  if (!reason.empty()) return Fail(AssistantUnavailable(reason).ToError());
  return std::move(provider);
}

std::pair<Provider, std::string> ResolveMediaReviewProvider(
    const AssistantCredentialLookup& lookup, const AssistantConfigSnapshot& snapshot) {
  const std::string key = Trim(snapshot.media_review_model);
  if (key.empty()) return Refused(kAssistantModelNotConfigured);
  const auto [channel_id, requested] = SplitModelKey(key);
  const AssistantChannel* channel = FindAssistantChannel(snapshot.channels, channel_id, requested);
  if (channel == nullptr) return Refused(kAssistantModelNotConfigured);
  const std::string model = AssistantModelAlias(requested, *channel);
  if (model != AssistantModelAlias(kMediaReviewModel, *channel)) {
    return Refused(kAssistantProtocolUnsupported);
  }
  const std::optional<std::string> protocol = ChannelModelProtocol(model, *channel);
  if (!protocol || *protocol != "chat-completion") return Refused(kAssistantProtocolUnsupported);
  return ResolveAssistantChannelModel(key, lookup, snapshot);
}

AssistantModelChoice AssistantGenerationModelKey(std::string_view kind,
                                                 const AssistantConfigSnapshot& snapshot) {
  std::string key;
  if (kind == kCapabilityImage) {
    key = Trim(snapshot.image_model);
  } else if (kind == kCapabilityVideo) {
    key = Trim(snapshot.video_model);
  } else if (kind == kCapabilityAudio) {
    key = Trim(snapshot.audio_model);
  } else {
    return {};
  }
  return {SplitModelKey(key).second, key};
}

AssistantGenerationModel ResolveAssistantGenerationModel(std::string_view capability,
                                                         std::string_view requested,
                                                         const AssistantConfigSnapshot& snapshot,
                                                         const protocol::Registry* protocols) {
  const std::string kind = NormalizeCapability(capability);
  const std::string request = Trim(requested);
  if (request.empty()) {
    AssistantModelChoice configured = AssistantGenerationModelKey(kind, snapshot);
    return {std::move(configured.model), std::move(configured.key), false, false};
  }
  const std::string key = NormalizeAssistantGenerationModel(request, snapshot);
  if (key.empty()) return {};
  if (AssistantGenerationModelConflictsKind(key, kind, snapshot, protocols)) {
    return {std::string(), std::string(), false, true};
  }
  if (AssistantGenerationModelMatchesKind(key, kind, snapshot, protocols)) {
    return {SplitModelKey(key).second, key, true, false};
  }
  return {};
}

}  // namespace zolvex::modelcatalog
