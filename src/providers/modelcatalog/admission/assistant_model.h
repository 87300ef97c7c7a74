// The assistant's choice of models, resolved against the channels of the
// effective provider configuration: the text model its sessions talk to,
// the models it generates images, video and audio with, and the one
// multimodal model media review runs on. A choice is a model key ("channel
// id::model name", or a bare model name whose channel is searched for); the
// resolution applies the channel's aliases, decides the text protocol, fills
// the limits, base address and credential, and names a precise reason when
// the choice cannot be used.
//
// Pure functions over the snapshot, run on the caller's thread; the
// credential lookup and the protocol registry are read on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"

namespace boost::json {
class value;
}

namespace zolvex::protocol {
class Registry;
}

namespace zolvex::modelcatalog {

struct AssistantModelProfile {
  std::string model;
  std::string capability;
  std::string protocol;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
};

struct AssistantChannel {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string credential_ref;
  bool enabled = false;
  bool pinned = false;
  std::string scope;
  std::string api_format;
  std::string interface_type;
  std::vector<std::string> models;
  // Requested model name to the channel's own name for it.
  std::map<std::string, std::string, std::less<>> model_aliases;
  std::vector<AssistantModelProfile> model_profiles;
  // Former ids of the channel, so keys written before a rename still find it.
  std::vector<std::string> legacy_ids;
};

struct AssistantConfigSnapshot {
  // Revision of the provider configuration the snapshot was read from; not
  // part of the JSON form.
  int64_t revision = 0;
  std::string assistant_model;
  std::string media_review_model;
  std::string text_model;
  std::string image_model;
  std::string video_model;
  std::string audio_model;
  // For channels without a base address of their own.
  std::string base_url;
  std::vector<AssistantChannel> channels;
};

// The snapshot from the configuration's JSON text (keys "assistantModel",
// "channels", ...; matched without regard to case). A value of the wrong
// type fails with an error naming its path.
zolvex::Result<AssistantConfigSnapshot> DecodeAssistantConfigSnapshot(std::string_view text);
// The same, of a document already parsed.
zolvex::Result<AssistantConfigSnapshot> DecodeAssistantConfigDocument(
    const boost::json::value& document);

// The resolved text provider of the assistant runtime.
struct Provider {
  std::string channel_id;
  std::string channel_name;
  std::string model;
  std::string model_key;
  std::string protocol;
  std::string base_url;
  std::string api_key;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
};

inline constexpr char kAssistantModelNotConfigured[] = "model_not_configured";
inline constexpr char kAssistantProtocolUnsupported[] = "model_protocol_unsupported";
inline constexpr char kAssistantCredentialMissing[] = "credential_missing";

// The model every media review runs on, looked up through a channel's
// aliases like any other name.
inline constexpr char kMediaReviewModel[] = "tirk-zelo-vl-1.0-flash";

// Why the assistant cannot run; its text is the message when there is one,
// else the reason.
struct UnavailableError {
  std::string reason;
  std::string message;

  std::string Text() const { return message.empty() ? reason : message; }
  Error ToError() const;
};

// The fixed message of a reason word; any unknown word gets the message of
// "model_not_configured".
std::string AssistantReasonMessage(std::string_view reason);
UnavailableError AssistantUnavailable(std::string_view reason);

// A managed credential of a channel. The caller's lookup answers nullopt
// when it knows none.
struct AssistantCredential {
  std::string api_key;
  std::string base_url;
};
using AssistantCredentialLookup = std::function<std::optional<AssistantCredential>(
    std::string_view channel_id, std::string_view credential_ref, std::string_view base_url)>;

// The channel id and model name of a key, both trimmed; the channel id is
// empty for a bare model name.
std::pair<std::string, std::string> SplitModelKey(std::string_view key);

// With a channel id the enabled channel of that (or a former) id; without
// one the first enabled channel offering the model after its aliases.
const AssistantChannel* FindAssistantChannel(const std::vector<AssistantChannel>& channels,
                                             std::string_view channel_id, std::string_view model);

// The session protocol a model's text profile speaks; nullopt when the
// profile leaves it undecided, "" when it names no text protocol.
std::optional<std::string> ChannelModelProtocol(std::string_view model,
                                                const AssistantChannel& channel);

std::string AssistantChannelName(const AssistantChannel& channel);

// The provider of a key, or the reason it cannot be used (the provider is
// then empty). `lookup` may be empty.
std::pair<Provider, std::string> ResolveAssistantChannelModel(
    std::string_view key, const AssistantCredentialLookup& lookup,
    const AssistantConfigSnapshot& snapshot);

// The assistant's text provider: "assistantModel", else "textModel".
zolvex::Result<Provider> ResolveAssistantProvider(const AssistantCredentialLookup& lookup,
                                                  const AssistantConfigSnapshot& snapshot);

// The provider of media review, which must be the fixed review model
// speaking chat completions; or the reason it cannot be used.
std::pair<Provider, std::string> ResolveMediaReviewProvider(
    const AssistantCredentialLookup& lookup, const AssistantConfigSnapshot& snapshot);

struct AssistantModelChoice {
  std::string model;
  std::string key;
};
// The configured key of "image", "video" or "audio" and its model half;
// both empty for any other word.
AssistantModelChoice AssistantGenerationModelKey(std::string_view kind,
                                                 const AssistantConfigSnapshot& snapshot);

struct AssistantGenerationModel {
  std::string model;
  std::string key;
  // The model was requested, not taken from the configuration.
  bool explicit_choice = false;
  // The request names a model of another kind.
  bool conflict = false;
};
// The model the assistant generates `capability` with: the configured one,
// or the requested one when it resolves to a model of that kind. A profile
// that declares only a protocol is given its kind by `protocols` (the
// built-in registry; may be null, then nothing resolves there).
AssistantGenerationModel ResolveAssistantGenerationModel(std::string_view capability,
                                                         std::string_view requested,
                                                         const AssistantConfigSnapshot& snapshot,
                                                         const protocol::Registry* protocols);

}  // namespace zolvex::modelcatalog
