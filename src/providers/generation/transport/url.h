// Addresses derived from a channel's base URL: API paths under the default
// version prefix, the text endpoints of the built-in text protocols, the
// model catalogue, download links a provider returns, and the same-origin
// test that decides whether the channel's credentials may go along.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::generation {

// The base joined with `path` under "/v1".
std::string APIURL(std::string_view base_url, std::string_view path);
// "claude-api", "chat-completion" and "openai-response" have a text
// endpoint; any other id, or an empty base, gives "".
std::string TextRequestURL(std::string_view base_url, std::string_view interface_id);
std::string ChannelCatalogURL(std::string_view base_url, std::string_view api_format);
// A root-relative link resolved against the base; a link on the managed
// service's host moved to the base's scheme and authority when the base is
// on that host too; any other link exactly as given.
std::string ProviderDownloadURL(std::string_view base_url, std::string_view link);
// Scheme and host (port included, no default port assumed) equal ignoring
// case.
bool SameProviderOrigin(std::string_view base_url, std::string_view other);

}  // namespace zolvex::generation
