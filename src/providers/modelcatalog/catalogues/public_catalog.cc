/*
 * Builds the model catalogue that clients read, from a local configuration document or from
 * loaders the caller passes in, and turns it into JSON. For a local document,
 * PublicCatalogFromLocalSnapshot turns each usable record into a stored channel model, gives it a
 * capability text, projects it with SanitizeChannelModel and groups the results by channel. A
 * model whose capability cannot be read or projected is logged and skipped, while a document whose
 * channel names cannot be read fails the whole call. BuildModelCatalogResponse instead runs one of
 * two loaders, and the response then carries only that loader's list.
 */
#include "providers/modelcatalog/catalogues/public_catalog.h"

#include <fmt/format.h>

#include <map>

#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/modelcatalog/catalogues/local_video_contract.h"
#include "providers/modelcatalog/json_decode.h"
#include "providers/modelcatalog/workflow_capability.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// The trimmed name of each channel id; a later channel with the same id
// wins.
Result<std::map<std::string, std::string, std::less<>>> SnapshotChannelNames(
    std::string_view document) {
  std::map<std::string, std::string, std::less<>> names;
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(document));
  ZX_ASSIGN_OR_RETURN(const json::array* channels, LocalConfigChannels(doc));
  // A document without a channel list is no error; the catalogue then shows channel ids as names.
  if (channels == nullptr) return names;
  for (const json::value& item : *channels) {
    std::string id;
    std::string name;
    ZX_RETURN_IF_ERROR(
        decode::Members(item, "channels", [&](std::string_view key, const json::value& m) {
          // Other keys are accepted and ignored. A failed decode of either field ends the whole
          // function with that error.
          if (key == "id") return decode::String(m, key, id);
          if (key == "name") return decode::String(m, key, name);
          return Status(Ok());
        }));
    // Only the name is trimmed; the id is used as written. A name of spaces becomes empty, which
    // the catalogue later treats as missing.
    names[id] = Trim(name);
  }
  return names;
}

// An absent object is written as null, which stays distinct from an empty {}.
json::value ObjectOrNull(const std::optional<json::object>& o) {
  return o ? json::value(*o) : json::value(nullptr);
}

// The capability document text of a snapshot model's stored record.
Result<std::optional<std::string>> SnapshotCapabilityText(const LocalChannelModel& record,
                                                          const LocalChannelModel& route,
                                                          const WorkflowLookup& workflow) {
  // The sources in order of strength are a matching workflow, the record's own document, and the
  // defaults. The result has two layers: an error stops the snapshot, while an empty optional
  // means that only this model is to be left out.
  std::optional<json::value> chosen = record.capability_config;
  const bool video = record.capability == kCapabilityVideo;
  // A workflow may replace the stored document only if the user did not set it and it has no
  // versioned video capability. The last test guards against calling an empty function object.
  if (video && record.capability_source != "user" &&
      !record.HasVersionedCapability(kCapabilityVideo) && workflow) {
    // The lookup uses the route's protocol, which may be the hosted one and not the one in the
    // record.
    if (auto found = workflow(route.protocol, kCapabilityVideo, record.model)) {
      ModelCapabilityConfig defaults =
          DefaultModelCapabilityConfigForModel(route.protocol, record.model);
      // If the defaults have no video section, the workflow has nothing to act on and the earlier
      // choice stands.
      if (defaults.video) {
        ApplyProtocolWorkflowVideoCapability(&*defaults.video, *found);
        chosen = ModelCapabilityConfigToJson(defaults);
      }
    }
  }
  if (!chosen)
    chosen = ModelCapabilityConfigToJson(
        DefaultModelCapabilityConfigForModel(route.protocol, record.model));
  std::string text = WriteJson(*chosen);
  // Other capabilities go on as text without being decoded here; SanitizeChannelModel normalizes
  // them later.
  if (!video) return std::optional<std::string>(std::move(text));
  auto decoded = DecodeModelCapabilityConfig(text);
  if (!decoded) return std::optional<std::string>();  // left out of the catalogue
  // Text that decodes to no document becomes an empty config, so the steps below have one to work
  // on.
  std::optional<ModelCapabilityConfig> config =
      decoded->has_value() ? *decoded
                           : std::optional<ModelCapabilityConfig>(ModelCapabilityConfig{});
  // The overlay gets the route and not the record, because the protocol takes part in deciding
  // whether the Seedance 2 repair runs.
  config = ApplyLocalVideoContract(config, route);
  ZX_ASSIGN_OR_RETURN(std::optional<json::object> object, ModelCapabilityConfigToMap(config));
  return std::optional<std::string>(WriteJson(ObjectOrNull(object)));
}

}  // namespace

json::value PublicChannelModelToJson(const PublicChannelModel& m) {
  json::object o;
  o["id"] = m.id;
  o["modelKey"] = m.model_key;
  o["displayName"] = m.display_name;
  o["sortOrder"] = m.sort_order;
  o["icon"] = m.icon;
  o["capability"] = m.capability;
  o["protocol"] = m.protocol;
  // The optional parts are left out when absent instead of being written as null, so a reader has
  // to test whether the key is there.
  if (m.capability_config) o["capabilityConfig"] = *m.capability_config;
  if (m.video_pricing) o["videoPricing"] = *m.video_pricing;
  if (m.pricing) o["pricing"] = pricing::TableToJson(*m.pricing);
  if (m.audio_options) o["audioOptions"] = AudioGenerationOptionsToJson(*m.audio_options);
  o["available"] = m.available;
  return o;
}

json::value PublicChannelCatalogToJson(const PublicChannelCatalog& c) {
  json::array models;
  for (const PublicChannelModel& m : c.models) models.push_back(PublicChannelModelToJson(m));
  return json::object{{"id", c.id},
                      {"name", c.name},
                      {"displayName", c.display_name},
                      {"sortOrder", c.sort_order},
                      {"models", std::move(models)}};
}

// Unlike a channel model, a logical model has a fixed set of keys; without legacy ids or profiles
// the arrays are written empty.
json::value PublicLogicalModelToJson(const PublicLogicalModel& m) {
  json::array legacy;
  for (const std::string& id : m.legacy_model_ids) legacy.push_back(json::value(id));
  json::array profiles;
  for (const CapabilitySpec& p : m.capability_profiles) profiles.push_back(CapabilitySpecToJson(p));
  return json::object{{"id", m.id},
                      {"code", m.code},
                      {"name", m.name},
                      {"icon", m.icon},
                      {"description", m.description},
                      {"capability", m.capability},
                      {"sortOrder", m.sort_order},
                      {"legacyModelIds", std::move(legacy)},
                      {"capabilitySpec", CapabilitySpecToJson(m.capability_spec)},
                      {"capabilityProfiles", std::move(profiles)},
                      {"defaultOptions", m.default_options},
                      {"available", m.available}};
}

// Both lists are written even when one is empty; "source" tells the reader which one to use.
json::value CatalogResponseToJson(const CatalogResponse& r) {
  json::array models;
  for (const PublicLogicalModel& m : r.models) models.push_back(PublicLogicalModelToJson(m));
  json::array channels;
  for (const PublicChannelCatalog& c : r.channels)
    channels.push_back(PublicChannelCatalogToJson(c));
  return json::object{
      {"source", r.source}, {"models", std::move(models)}, {"channels", std::move(channels)}};
}

// The two prices are chosen independently. The video price depends on the capability and the price
// table on the channel, so a video model on the managed channel can carry both, and an image model
// on another channel carries neither.
PublicPriceSet PublicPrices(const LocalChannelModel& model) {
  PublicPriceSet prices;
  if (model.capability == kCapabilityVideo)
    prices.video_pricing = NormalizeCatalogVideoPricing(model.video_pricing);
  if (model.channel_id == providerpreset::kManagedChannelID)
    prices.pricing = pricing::Normalize(model.pricing);
  return prices;
}

Result<std::optional<json::object>> ModelCapabilityConfigToMap(
    const std::optional<ModelCapabilityConfig>& config) {
  // No config is a valid result and not a failure; the key is then missing from the written model.
  if (!config) return std::optional<json::object>();
  // Through text, as the document would travel; the writer keeps a present
  // empty "operationReferences" as {}.
  ZX_ASSIGN_OR_RETURN(json::object object, ParseJsonObject(EncodeModelCapabilityConfig(*config)));
  return std::optional<json::object>(std::move(object));
}

// Prices, the declared flag and the managed flag are not set here, since the stored record is not
// asked for them. A caller that needs them must fill them in afterwards, as the snapshot does.
Result<PublicChannelModel> SanitizeChannelModel(const model::ChannelModel* channel_model) {
  if (channel_model == nullptr) return Fail("渠道模型为空");
  ZX_ASSIGN_OR_RETURN(std::optional<ModelCapabilityConfig> config,
                      NormalizedChannelModelCapability(channel_model));
  auto object = ModelCapabilityConfigToMap(config);
  if (!object) {
    // The new error puts a prefix before the cause's text and is given the cause as well, so that
    // callers can still recognise the original error.
    const Error& cause = object.error();
    return Fail(
        Error::WithIdentity(Error::New("投影渠道模型能力配置失败：" + cause.Text()), cause));
  }
  const model::ChannelModel& m = *channel_model;
  PublicChannelModel out;
  out.id = m.id;
  out.model_key = m.model_key;
  out.display_name = m.display_name;
  out.sort_order = m.sort_order;
  out.icon = m.icon;
  out.capability = m.capability;
  out.protocol = m.protocol;
  out.capability_config = std::move(*object);
  out.audio_options = AudioGenerationOptionsFor(m);
  out.available = m.enabled;
  return out;
}

Result<CatalogResponse> PublicCatalogFromLocalSnapshot(std::string_view document,
                                                       const WorkflowLookup& workflow) {
  std::map<std::string, std::string, std::less<>> names;
  // Empty text is not valid JSON, so parsing it would turn an empty configuration into an error.
  if (!document.empty()) {
    ZX_ASSIGN_OR_RETURN(names, SnapshotChannelNames(document));
  }
  CatalogResponse response{kCatalogSourceSystem, {}, {}};
  // Holds positions in response.channels, not pointers, because adding a channel can move the
  // entries in memory.
  std::map<std::string, size_t, std::less<>> entry_of;
  for (const LocalChannelModel& record : ParseLocalChannelModels(document)) {
    // Disabled records and those with a blank model name are dropped without a log line; the
    // warnings below are for models that were meant to appear.
    if (!record.enabled || Trim(record.model).empty()) continue;
    model::ChannelModel stored;
    // A local record has no separate database id here, so the model name serves as both id and
    // key.
    stored.id = record.model;
    stored.model_key = record.model;
    stored.display_name = record.display_name;
    stored.capability = record.capability;
    stored.protocol = record.protocol;
    // Disabled records are already gone, and this value becomes "available" in the projection.
    stored.enabled = true;
    if (record.capability == kCapabilityVideo) {
      // For a video model with a hosted profile, that profile's protocol replaces the stored one,
      // both in the published model and in the choice of defaults.
      if (auto hosted = providerpreset::HostedZolvexVideoProfile(record.base_url, record.model))
        stored.protocol = hosted->protocol;
    }
    // The route as the stored record will be served: the hosted protocol
    // decides the family rules of the overlay.
    LocalChannelModel route = record;
    // Only this copy takes the new protocol; the record stays as parsed for the flags and prices
    // below.
    route.protocol = stored.protocol;
    // An error from this call ends the whole snapshot, whereas an empty text skips just the one
    // model.
    ZX_ASSIGN_OR_RETURN(std::optional<std::string> text,
                        SnapshotCapabilityText(record, route, workflow));
    // A model left out is said in the log: a configuration written by hand
    // can hold a document the configuration route would have refused.
    if (!text) {
      ProcessLogger("catalogue")
          .Warn(fmt::format(
              "local channel model omitted from catalog channel={} model={}: unreadable video "
              "capability",
              record.channel_id, record.model));
      continue;
    }
    // The text goes through the stored model so that SanitizeChannelModel applies the same
    // normalization as for any other channel model.
    stored.capability_config_json = std::move(*text);
    auto projected = SanitizeChannelModel(&stored);
    // One bad capability costs only its own model; the loop goes on with the rest.
    if (!projected) {
      ProcessLogger("catalogue")
          .Warn(fmt::format("local channel model omitted from catalog channel={} model={}: {}",
                            record.channel_id, record.model, projected.error().Text()));
      continue;
    }
    // These values come from the local record, because the stored model passed to the projection
    // does not carry them.
    projected->capability_declared = record.HasDeclaredCapability();
    projected->managed_zolvex = IsLocalZolvexRoute(record);
    PublicPriceSet prices = PublicPrices(record);
    projected->video_pricing = std::move(prices.video_pricing);
    projected->pricing = std::move(prices.pricing);

    // The current size is the position the new entry will get, and it is ignored if the id is
    // already known. For channels a, b, a the positions are 0, 1 and again 0. As this comes after
    // the skips above, a channel whose models were all left out does not appear, and channels
    // stand in the order of their first kept model.
    auto [it, fresh] = entry_of.try_emplace(record.channel_id, response.channels.size());
    if (fresh) {
      PublicChannelCatalog entry;
      entry.id = record.channel_id;
      auto name = names.find(record.channel_id);
      // A channel with a missing or blank name is shown under its id.
      entry.name = name != names.end() && !name->second.empty() ? name->second : record.channel_id;
      entry.display_name = entry.name;
      response.channels.push_back(std::move(entry));
    }
    response.channels[it->second].models.push_back(std::move(*projected));
  }
  return response;
}

// The source decides which list survives: the other is dropped even if the caller filled it, and
// an unknown source leaves both empty.
CatalogResponse NewCatalogResponse(std::string_view source, std::vector<PublicLogicalModel> models,
                                   std::vector<PublicChannelCatalog> channels) {
  CatalogResponse r;
  r.source = std::string(source);
  if (source == kCatalogSourceSystem) r.channels = std::move(channels);
  if (source == kCatalogSourceFrontend) r.models = std::move(models);
  return r;
}

Result<CatalogResponse> BuildModelCatalogResponse(bool frontend_models,
                                                  const LogicalModelLoader& logical_models,
                                                  const SystemChannelLoader& system_channels,
                                                  const std::optional<ModelRequestIntent>& intent) {
  // Only the loader for the chosen source is called, so a failure in the other cannot affect the
  // answer. An error from the chosen loader goes back to the caller.
  if (frontend_models) {
    ZX_ASSIGN_OR_RETURN(auto models, logical_models(intent));
    return NewCatalogResponse(kCatalogSourceFrontend, std::move(models), {});
  }
  ZX_ASSIGN_OR_RETURN(auto channels, system_channels(intent));
  return NewCatalogResponse(kCatalogSourceSystem, {}, std::move(channels));
}

}  // namespace zolvex::modelcatalog
