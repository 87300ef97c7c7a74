// The channel model routes of the page's channel editor: the model list a
// channel offers (fetched through the backend with the channel's key) and
// the addresses the system would call for a channel, without any call.
#pragma once

#include "app/handler/ports.h"
#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// The model lists come from the services' channel model lists, the text
// addresses from the request's runtime dependencies.
void RegisterChannelModelRoutes(http::Group& api, const Services* services);

// The model-list address of a channel: "/models" under "/v1", or under
// "/v1beta" for "gemini". The format must already be normalised.
std::string ChannelCatalogURL(std::string_view base, std::string_view format);
// "openai" or "gemini" (trimmed, lower-cased, empty meaning "openai"), or
// nullopt for any other format.
std::optional<std::string> NormalizeCatalogAPIFormat(std::string_view format);

inline constexpr char kChannelParamsMessage[] = "模型渠道参数格式错误";

}  // namespace zolvex::handler
