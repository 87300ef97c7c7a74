/*
 * Turns stored system channels into two views: an administrative record for one channel and a
 * public catalogue over many. The catalogue path loads channels and their models from the
 * repository, filters models by the request's intent, then projects each survivor with
 * SanitizeChannelModel; a model that fails is logged and skipped, while a failed load ends the
 * call. The administrative path is more forgiving and falls back to stored data where a document
 * or header text cannot be processed. Address helpers build on one prefix, so the address shown
 * for a system channel can be read back into its id.
 */
#include "providers/modelcatalog/catalogues/system_catalog.h"

#include <fmt/format.h>

#include <array>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/routing_spec.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/workspace/secrets.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/channel_models.h"
#include "store/repository/catalogue/settings_store.h"
#include "system/outbound/errors.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// Path segments that may follow "/api/" without naming a channel. "/api/v1" would otherwise yield
// a channel "v1"; the comparison is made on the trimmed, lower-cased segment, so "/api/V1" is
// refused too.
constexpr std::array<std::string_view, 6> kNotSystemChannelIDs = {"v1", "v2",   "v3",
                                                                  "ai", "plan", "v1beta"};

// What follows the last marker, if it is one path segment naming a channel.
std::optional<std::string> SystemChannelCandidate(std::string_view url, std::string_view lowered,
                                                  std::string_view marker) {
  // The search runs on the lower-cased copy but the cut is made in the original, so the marker
  // matches in any case and the id keeps its own. This needs both texts to have the same length,
  // which ASCII lower-casing preserves.
  size_t at = lowered.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // A remaining slash means a deeper path, as in "/api/ai/system/c1/models", which is not taken as
  // the address of channel "c1".
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string id = Trim(rest);
  if (id.empty()) return std::nullopt;
  std::string lower = ToLowerAscii(id);
  for (std::string_view refused : kNotSystemChannelIDs)
    if (lower == refused) return std::nullopt;
  // The id keeps its blanks as cut from the address; only the test trims.
  return std::string(rest);
}

// A document that cannot be decoded counts as absent, but one that decodes and then fails
// normalisation is returned as stored. The administrative view thus still shows it, whereas the
// public catalogue leaves such a model out when its projection fails.
std::optional<ModelCapabilityConfig> ProfileCapability(const model::ChannelModel& m) {
  auto decoded = DecodeModelCapabilityConfig(m.capability_config_json);
  if (!decoded || !decoded->has_value()) return std::nullopt;
  auto normalised = NormalizeModelCapabilityConfigForModel(
      m.capability, m.protocol, FirstNonEmptyOf(m.provider_model_key, m.model_key), *decoded);
  if (normalised && normalised->has_value()) return **normalised;
  return *decoded;
}

// Unreadable text or a value that is not an array gives an empty list, and items that are not
// strings are skipped. Blanks and repeats are kept; ChannelModelNames removes them.
std::vector<std::string> StoredModelNames(std::string_view models_json) {
  auto parsed = ParseJson(models_json);
  std::vector<std::string> names;
  if (!parsed || !parsed->is_array()) return names;
  for (const json::value& item : parsed->get_array())
    if (item.is_string()) names.emplace_back(item.get_string());
  return names;
}

// The address decides first. The reserved id counts just when the address is blank, so a channel
// with that id pointing at another host is not managed.
bool ChannelIsManaged(const model::ModelChannel& c) {
  return providerpreset::IsZolvexEndpoint(c.base_url) ||
         (Trim(c.base_url).empty() &&
          ToLowerAscii(Trim(c.id)) == providerpreset::kManagedChannelID);
}

}  // namespace

std::string SystemChannelIDFromBaseURL(std::string_view base_url) {
  std::string url = Trim(base_url);
  std::string lowered = ToLowerAscii(url);
  std::vector<std::string_view> markers{kSystemChannelBasePrefix};
  // The shorter marker is tried for relative addresses alone, since on a foreign host
  // "/api/<name>" says nothing about channels here. "//host/api/x" starts with a slash but names a
  // host, so it is excluded as well.
  if (url.starts_with("/") && !url.starts_with("//")) markers.push_back("/api/");
  // The longer prefix goes first. If it gives no id, "/api/" is tried on the same text: "/api/c1"
  // fails the first marker and gives "c1" on the second.
  for (std::string_view marker : markers)
    if (auto id = SystemChannelCandidate(url, lowered, marker)) return *id;
  return "";
}

std::string ProviderChannelModelKey(std::string_view channel_model_key, std::string_view model) {
  std::string key = FirstNonEmptyOf(channel_model_key, model);
  // Removes one prefix of seven characters, matched case-sensitively: "models/abc" becomes "abc",
  // and "models/" alone becomes empty.
  if (key.starts_with("models/")) key.erase(0, 7);
  return key;
}

// Writes the values exactly as the struct holds them. Hiding keys and header values is the job of
// PublicChannel, so a struct filled some other way would be written unredacted.
json::value PublicModelChannelToJson(const PublicModelChannel& c) {
  json::array models;
  for (const std::string& m : c.models) models.push_back(json::value(m));
  json::array profiles;
  for (const PublicChannelModelProfile& p : c.model_profiles) {
    json::object o{{"model", p.model},
                   {"displayName", p.display_name},
                   {"icon", p.icon},
                   {"capability", p.capability},
                   {"protocol", p.protocol}};
    if (p.capability_config)
      o["capabilityConfig"] = ModelCapabilityConfigToJson(*p.capability_config);
    profiles.push_back(std::move(o));
  }
  json::object o;
  o["id"] = c.id;
  o["userId"] = c.user_id;
  o["scope"] = c.scope;
  o["enabled"] = c.enabled;
  o["name"] = c.name;
  if (!c.public_alias.empty()) o["publicAlias"] = c.public_alias;
  o["sortOrder"] = c.sort_order;
  o["baseUrl"] = c.base_url;
  o["apiKey"] = c.api_key;
  o["apiFormat"] = c.api_format;
  o["concurrencyLimit"] = c.concurrency_limit;
  o["models"] = std::move(models);
  o["modelProfiles"] = std::move(profiles);
  if (!c.headers.empty()) {
    json::array headers;
    for (const outbound::OutboundHeader& h : c.headers)
      headers.push_back(json::object{{"name", h.name}, {"value", h.value}});
    o["headers"] = std::move(headers);
  }
  o["hasApiKey"] = c.has_api_key;
  o["hasSecretKey"] = c.has_secret_key;
  o["createdAt"] = FormatRfc3339(c.created_at);
  o["updatedAt"] = FormatRfc3339(c.updated_at);
  return o;
}

// Reads the channel and models without changing them and reports no errors. Fields that depend on
// the view are set in the two branches, the rest afterwards for both.
PublicModelChannel PublicChannel(const model::ModelChannel& channel,
                                 const std::vector<model::ChannelModel>& models, bool full_view,
                                 const SealedTextOpener& open_sealed) {
  PublicModelChannel out;
  for (const model::ChannelModel& m : models) {
    if (!m.enabled) continue;
    out.models.push_back(m.model_key);
    out.model_profiles.push_back(
        {m.model_key, m.display_name, m.icon, m.capability, m.protocol, ProfileCapability(m)});
  }
  // With no enabled model among those given, the names come from the channel's own stored list and
  // there are no profiles to go with them.
  if (out.models.empty()) {
    out.models = StoredModelNames(channel.models_json);
    out.model_profiles.clear();
  }
  const bool system = channel.scope == "system";
  if (full_view) {
    out.name = channel.name;
    out.public_alias = channel.public_alias;
    out.base_url = channel.base_url;
    // Opening is attempted for system channels with stored headers and a supplied opener. A
    // failure to open or parse leaves the header list empty and the rest of the view intact.
    if (system && open_sealed && !channel.headers_json.empty()) {
      auto opened = open_sealed(channel.headers_json);
      // Both arms must have the same type, so an opening error is wrapped as a failed header
      // result and the check below handles both failures.
      auto headers = opened ? ParseChannelHeadersJSON(*opened)
                            : Result<std::vector<outbound::OutboundHeader>>(Fail(opened.error()));
      if (headers) {
        // The names tell the operator what is set; a header can carry a
        // credential, so no value leaves the record.
        for (outbound::OutboundHeader& h : *headers)
          h.value = std::string(workspace::kRedactedMarker);
        out.headers = std::move(*headers);
      }
    }
  } else {
    out.name = channel.PublicName();
    // For a system channel the stored address is replaced by the prefix and its id: "c1" gives
    // "/api/ai/system/c1", which SystemChannelIDFromBaseURL turns back into "c1". Other channels
    // keep their stored address and get an empty key.
    out.base_url = system ? kSystemChannelBasePrefix + channel.id : channel.base_url;
    out.api_key = system ? "system" : "";
  }
  out.id = channel.id;
  out.user_id = channel.user_id;
  out.scope = channel.scope;
  out.enabled = channel.enabled;
  out.sort_order = channel.sort_order;
  out.api_format = channel.api_format;
  out.concurrency_limit = channel.concurrency_limit;
  out.created_at = channel.created_at;
  out.updated_at = channel.updated_at;
  // Just the presence of a key is reported, in both views; one made up of blanks counts as none.
  out.has_api_key = !Trim(channel.api_key).empty();
  out.has_secret_key = !Trim(channel.secret_key).empty();
  return out;
}

std::vector<std::string> ChannelModelNames(const model::ModelChannel& channel) {
  return UniqueNonEmpty(StoredModelNames(channel.models_json));
}

Result<std::vector<outbound::OutboundHeader>> ParseChannelHeadersJSON(std::string_view text) {
  auto headers = outbound::ParseOutboundHeadersJSON(text);
  if (headers) return headers;
  // A refusal by the header rules is the caller's input error and is translated; any other error
  // passes through with its own type.
  if (const auto* refusal = headers.error().As<outbound::BadRequestError>())
    return Fail(BadAuthRequest(refusal->message));
  return headers;
}

// Cheap tests come first, so a model of another capability is rejected before its document is read
// and a broken document there causes no error. A null model or a missing intent matches.
Result<bool> ChannelModelMatchesIntent(const model::ChannelModel* channel_model,
                                       const std::optional<ModelRequestIntent>& intent) {
  if (channel_model == nullptr || !intent) return true;
  std::string capability = NormalizeCapability(channel_model->capability);
  std::string wanted = NormalizeCapability(intent->capability);
  // An intent without a capability skips this test and leaves the decision to the remaining
  // requirements.
  if (!wanted.empty() && wanted != capability) return false;
  // Audio models are accepted on the capability alone, before any capability document or routing
  // spec is built.
  if (capability == kCapabilityAudio) return true;
  ZX_ASSIGN_OR_RETURN(std::optional<ModelCapabilityConfig> config,
                      NormalizedChannelModelCapability(channel_model));
  ZX_ASSIGN_OR_RETURN(CapabilitySpec spec,
                      CapabilitySpecFromModelCapabilityConfig(config, capability));
  return MatchCapability(spec, *intent).accepted;
}

Result<std::vector<PublicChannelCatalog>> PublicSystemChannelCatalog(
    const std::vector<model::ModelChannel>& channels, const ChannelModelsLoader& load_models,
    const std::optional<ModelRequestIntent>& intent) {
  std::vector<PublicChannelCatalog> out;
  for (const model::ModelChannel& channel : channels) {
    if (!channel.enabled) continue;
    // One failed load ends the whole call, so callers get an error and not a catalogue that
    // silently lacks a channel.
    ZX_ASSIGN_OR_RETURN(std::vector<model::ChannelModel> models, load_models(channel.id));
    const bool managed = ChannelIsManaged(channel);
    PublicChannelCatalog entry;
    entry.id = channel.id;
    entry.name = channel.PublicName();
    entry.display_name = entry.name;
    entry.sort_order = channel.sort_order;
    for (const model::ChannelModel& m : models) {
      if (!m.enabled) continue;
      if (intent) {
        // An evaluation error is handled apart from a plain mismatch: the error is logged because
        // the stored data needs attention, while a mismatch is normal and passes silently.
        auto matches = ChannelModelMatchesIntent(&m, intent);
        if (!matches) {
          ProcessLogger("catalogue")
              .Warn(fmt::format(
                  "system channel model omitted from catalog id={}: invalid capability: {}", m.id,
                  matches.error().Text()));
          continue;
        }
        if (!*matches) continue;
      }
      auto projected = SanitizeChannelModel(&m);
      if (!projected) {
        ProcessLogger("catalogue")
            .Warn(fmt::format("system channel model omitted from catalog id={}: {}", m.id,
                              projected.error().Text()));
        continue;
      }
      // Set here because SanitizeChannelModel receives the model without its channel, and the
      // answer depends on the channel's address and id.
      projected->managed_zolvex = managed;
      entry.models.push_back(std::move(*projected));
    }
    // A channel left with no models is dropped, so a "video" intent hides a channel that offers
    // image models alone.
    if (!entry.models.empty()) out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<PublicChannelCatalog>> PublicSystemChannelCatalogFromRepo(
    const repository::Repository& repo, const std::optional<ModelRequestIntent>& intent) {
  // Disabled channels are read too, but the enabled check in PublicSystemChannelCatalog removes
  // them before their models are loaded.
  ZX_ASSIGN_OR_RETURN(std::vector<model::ModelChannel> channels,
                      repository::SystemChannels(repo, /*include_disabled=*/true));
  // The loader captures the repository by reference, which is sound because it is called during
  // this call and not kept.
  return PublicSystemChannelCatalog(
      channels,
      [&](std::string_view channel_id) -> Result<std::vector<model::ChannelModel>> {
        ZX_ASSIGN_OR_RETURN(repository::ChannelModelList list,
                            repository::ChannelModels(repo, channel_id, false));
        // Models without their variants would be priced and routed wrongly.
        if (list.variants_error) return Fail(*list.variants_error);
        return std::move(list.models);
      },
      intent);
}

}  // namespace zolvex::modelcatalog
