// The system channels kept in the workspace database (scope "system") as
// the public channel catalogue and as the administrative channel view, the
// addressing of a system channel by base address, and the provider-side
// key of a channel model. Stored secrets never leave the channel record:
// the views say only whether a key is stored, and the full view shows the
// names of its custom headers with their values hidden.
//
// Functions run on the caller's thread and share no state; the repository
// reads are the repository's own statements.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_spec.h"
#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "store/repository/core/repository.h"
#include "system/outbound/header_rules.h"

namespace zolvex::model {
struct ModelChannel;
struct ChannelModel;
}  // namespace zolvex::model

namespace zolvex::modelcatalog {

// The base address prefix of a system channel.
inline constexpr char kSystemChannelBasePrefix[] = "/api/ai/system/";

// What a stored channel whose sealed keys this workspace cannot open says,
// wherever it is met: in a creation's checks and when its task runs.
inline constexpr char kChannelKeyUnopened[] =
    "该渠道的密钥无法在当前工作区解密，请检查工作区密钥或在设置中重新填写渠道密钥";

// The channel id a base address names ("/api/ai/system/<id>", or
// "/api/<id>" for a relative address), "" when it names none.
std::string SystemChannelIDFromBaseURL(std::string_view base_url);
// The first non-blank of the two, trimmed, without a leading "models/".
std::string ProviderChannelModelKey(std::string_view channel_model_key, std::string_view model);

struct PublicChannelModelProfile {
  std::string model;         // "model"
  std::string display_name;  // "displayName"
  std::string icon;          // "icon"
  std::string capability;    // "capability"
  std::string protocol;      // "protocol"
  std::optional<ModelCapabilityConfig>
      capability_config;  // "capabilityConfig", left out when absent
};

struct PublicModelChannel {
  std::string id;                                         // "id"
  std::string user_id;                                    // "userId"
  std::string scope;                                      // "scope"
  bool enabled = false;                                   // "enabled"
  std::string name;                                       // "name"
  std::string public_alias;                               // "publicAlias", left out when empty
  int64_t sort_order = 0;                                 // "sortOrder"
  std::string base_url;                                   // "baseUrl"
  std::string api_key;                                    // "apiKey"
  std::string api_format;                                 // "apiFormat"
  int64_t concurrency_limit = 0;                          // "concurrencyLimit"
  std::vector<std::string> models;                        // "models"
  std::vector<PublicChannelModelProfile> model_profiles;  // "modelProfiles"
  std::vector<outbound::OutboundHeader> headers;          // "headers", left out when empty
  bool has_api_key = false;                               // "hasApiKey"
  bool has_secret_key = false;                            // "hasSecretKey"
  TimePoint created_at{};                                 // "createdAt"
  TimePoint updated_at{};                                 // "updatedAt"
};
boost::json::value PublicModelChannelToJson(const PublicModelChannel& channel);

// Opens a sealed column of a stored channel (the custom headers).
using SealedTextOpener = std::function<Result<std::string>(std::string_view sealed)>;

// The administrative view of a channel with the given models (enabled ones
// contribute). The full view shows the stored name, alias and address and,
// for a system channel whose headers the opener can read, their names with
// the values replaced by the redaction marker; the public view shows the
// system address and the word "system" as key.
PublicModelChannel PublicChannel(const model::ModelChannel& channel,
                                 const std::vector<model::ChannelModel>& models, bool full_view,
                                 const SealedTextOpener& open_sealed = nullptr);
// The stored model list, trimmed, without blanks and repeats.
std::vector<std::string> ChannelModelNames(const model::ModelChannel& channel);
// The stored headers; a refusal of the header rules becomes a 400
// "invalid_argument" AppError with its message.
Result<std::vector<outbound::OutboundHeader>> ParseChannelHeadersJSON(std::string_view text);

// A model without capability section for the intent, or whose routing spec
// does not accept it, does not match; the error of an unreadable document.
Result<bool> ChannelModelMatchesIntent(const model::ChannelModel* channel_model,
                                       const std::optional<ModelRequestIntent>& intent);

using ChannelModelsLoader =
    std::function<Result<std::vector<model::ChannelModel>>(std::string_view channel_id)>;
// Enabled channels with their enabled models that match the intent, in the
// given order; a loader error ends the call. Models that cannot be
// evaluated are left out with a log line.
Result<std::vector<PublicChannelCatalog>> PublicSystemChannelCatalog(
    const std::vector<model::ModelChannel>& channels, const ChannelModelsLoader& load_models,
    const std::optional<ModelRequestIntent>& intent = {});
Result<std::vector<PublicChannelCatalog>> PublicSystemChannelCatalogFromRepo(
    const repository::Repository& repo, const std::optional<ModelRequestIntent>& intent = {});

}  // namespace zolvex::modelcatalog
