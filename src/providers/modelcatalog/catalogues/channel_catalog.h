// Channel model lists: the models a provider endpoint offers, fetched
// through a fetcher the caller supplies, parsed from an OpenAI-style "data"
// or a Gemini-style "models" list, normalised into one item shape, with only
// versioned video capabilities kept and the extra models of a discovery
// plug-in merged in. The managed service's own model list goes through the
// same parser and video overlay.
//
// Pure functions apart from the one-time registration of the compiled-in
// discovery plug-ins; the fetcher runs on the caller's thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "providers/provider/catalog_plugin.h"
#include "system/outbound/header_rules.h"

namespace zolvex::modelcatalog {

struct ChannelModelCatalogOption {
  std::string value;
  std::string label;
};

struct ChannelModelCatalogDefaults {
  std::string aspect_ratio;
  std::string duration_seconds;
  std::string resolution;
};

struct ChannelModelCatalogOptions {
  std::vector<ChannelModelCatalogOption> aspect_ratio;
  std::vector<ChannelModelCatalogOption> duration_seconds;
  std::vector<ChannelModelCatalogOption> resolution;
};

struct ChannelModelCatalogItem {
  std::string id;
  std::string display_name;
  // "text", "image", "video", "audio" or empty.
  std::string model_type;
  std::vector<std::string> supported_endpoint_types;
  ChannelModelCatalogDefaults default_parameters;
  ChannelModelCatalogOptions options;
  std::optional<bool> supports_images;
  std::optional<int64_t> min_images;
  std::optional<int64_t> max_images;
  // Raw values as the provider sent them; a JSON null counts as present.
  std::optional<boost::json::value> image_capabilities;
  std::optional<boost::json::value> video_capabilities;
  std::optional<boost::json::value> media_capabilities;
  std::optional<boost::json::value> video_pricing;
  std::optional<boost::json::value> pricing;
  std::optional<std::string> image_capabilities_version;
  std::optional<std::string> video_capabilities_version;
  std::optional<std::string> media_capabilities_version;
};

// The item as the front end reads it (camelCase keys, empty members left
// out, "defaultParameters" and "options" always written).
boost::json::value ChannelModelCatalogItemToJson(const ChannelModelCatalogItem& item);

// The body was not JSON, or lacked the model list.
struct CatalogJSONError {
  Error cause;
  Error ToError() const;
};
// The provider answered with an error of its own.
struct CatalogUpstreamRejectedError {
  Error ToError() const;
};
// The fetch failed; status_code is the provider's HTTP status when it
// answered, else 0.
struct CatalogFetchError {
  int status_code = 0;
  std::optional<Error> cause;
  Error ToError() const;
};

inline constexpr char kCatalogJSONMessage[] = "模型服务返回的不是有效 JSON";
inline constexpr char kCatalogUpstreamRejectedMessage[] = "模型服务返回失败，请检查渠道配置";

// "openai" (also for an empty text) or "gemini", from a trimmed text in any
// case; anything else is refused.
zolvex::Result<std::string> NormalizeCatalogAPIFormat(std::string_view format);

struct CatalogRequest {
  std::string base_url;
  std::string api_key;
  std::string format;
};
zolvex::Result<CatalogRequest> ValidateCatalogRequest(std::string_view base_url,
                                                      std::string_view api_key,
                                                      std::string_view format);

// Gets the raw list body of (normalised base URL, format, trimmed key,
// headers); honours the context.
using CatalogFetcher = std::function<zolvex::Result<std::string>(
    const Context& ctx, std::string_view base_url, std::string_view format,
    std::string_view api_key, const std::vector<outbound::OutboundHeader>& headers)>;
// Extra items for (normalised base URL, format, headers).
using CatalogExtrasProvider = std::function<std::vector<ChannelModelCatalogItem>(
    std::string_view base_url, std::string_view format,
    const std::vector<outbound::OutboundHeader>& headers)>;

zolvex::Result<std::vector<ChannelModelCatalogItem>> LoadChannelModelCatalog(
    const Context& ctx, const CatalogFetcher& fetcher, std::string_view base_url,
    std::string_view format, std::string_view api_key,
    const std::vector<outbound::OutboundHeader>& headers, const CatalogExtrasProvider& extras);

// The items of a list body, without empty or repeated ids, sorted by id.
zolvex::Result<std::vector<ChannelModelCatalogItem>> ParseChannelModelCatalog(
    std::string_view body, std::string_view format);

// The trimmed non-empty ids, without repeats, sorted.
std::vector<std::string> CatalogModelIDs(const std::vector<ChannelModelCatalogItem>& items);

// Keeps a video capability only when it normalises and carries a version.
std::vector<ChannelModelCatalogItem> OverlayCatalogVideoCapabilities(
    std::vector<ChannelModelCatalogItem> items);

// Extras fill the empty names, types and endpoint types of items with
// their id and are appended otherwise; the result is sorted by id.
std::vector<ChannelModelCatalogItem> MergeCatalogExtras(
    std::vector<ChannelModelCatalogItem> items, std::vector<ChannelModelCatalogItem> extras);

std::string NormalizeCatalogModelType(std::string_view text);
std::vector<ChannelModelCatalogOption> NormalizeCatalogOptions(
    std::vector<ChannelModelCatalogOption> options);
std::vector<std::string> NormalizeCatalogEndpointTypes(const std::vector<std::string>& types);

// Registers the compiled-in discovery plug-ins with the process registry,
// once per process.
void InitModelCatalogPlugins();
// ENABLE_PROVIDER_PLUGINS, trimmed and lower-cased, is "true" or "1".
bool IsPluginEnabled(const EnvLookup& env);
// The extra models of the discovery plug-in that serves the channel, from
// the process registry; none when no plug-in matches.
std::vector<ChannelModelCatalogItem> ExtraChannelModelCatalogItems(
    std::string_view base_url, std::string_view format,
    const std::vector<outbound::OutboundHeader>& headers);
ChannelModelCatalogItem ProviderCatalogItem(const provider::Model& model);
// "us-east-1" on the vendor's US host, "ap-southeast-1" on a host naming
// it, else "cn-beijing"; "" when the base address does not parse.
std::string ModelCatalogRegion(std::string_view base_url);

}  // namespace zolvex::modelcatalog
