// The model list of a channel being set up: the provider's own "models"
// endpoint (OpenAI or Gemini form) or a plug-in module provider's list, with
// every failure turned into an AppError with a stable reason word the
// settings page shows.
//
// The request travels through the provider transport, passed in as a
// sender; the request resolver (managed credentials) and the module
// provider lister are ports of their own. Safe from any thread when the
// ports are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/protocols/channel_models_request.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/http.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {

// Sends a provider request and returns its body; a reply outside 2xx is an
// error carrying failure::HTTPError.
using CatalogRequestSender =
    std::function<zolvex::Result<std::string>(const Context& ctx, outbound::HttpRequest request)>;
// Fills the request's credentials (the managed account's key and address
// for the managed channel).
using ChannelModelsRequestResolver =
    std::function<Status(const Context& ctx, ChannelModelsRequest& request)>;
// The model list of a plug-in module provider, when `protocol` names one;
// nullopt when it does not.
using ModuleProviderModelLister =
    std::function<std::optional<zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>>>(
        const Context& ctx, std::string_view protocol, std::string_view base_url,
        std::string_view api_key)>;

struct ChannelCatalogPorts {
  ChannelModelsRequestResolver resolve;
  modelcatalog::CatalogFetcher fetch;
  // Set only when provider plug-ins are enabled.
  modelcatalog::CatalogExtrasProvider extras;
  ModuleProviderModelLister module_models;
};

zolvex::Result<std::vector<modelcatalog::ChannelModelCatalogItem>> FetchChannelModelCatalog(
    const Context& ctx, std::string_view user_id, const ChannelCatalogPorts& ports,
    ChannelModelsRequest request);

// The fetcher over a sender: the catalogue address checked by the policy,
// the key as the format wants it, 25 s at most.
modelcatalog::CatalogFetcher ChannelCatalogBytesFetcher(CatalogRequestSender send,
                                                        const outbound::TargetPolicy* policy);

Error MapChannelModelCatalogError(const Error& error);
Error ChannelModelsUpstreamError(const Error& error);
AppError CatalogError(int status, std::string reason, std::string message,
                      std::optional<Error> cause = std::nullopt);

}  // namespace zolvex::generation
