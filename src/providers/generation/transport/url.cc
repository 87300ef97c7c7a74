/*
 * Builds the addresses used with a channel and compares their origins. The API, text and most
 * catalogue addresses go through channelurl::Join with a default version segment, while download
 * links and origins are parsed with Boost.URL after trimming or cleaning. A download link is
 * rewritten in just two cases and otherwise falls through to the caller's original text. The
 * functions share no state and can be called in any order.
 */
#include "providers/generation/transport/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/kernel/text.h"
#include "providers/providerpreset/managed_service.h"
#include "system/channelurl/join.h"

namespace zolvex::generation {
namespace {

bool IsZolvexHost(std::string_view host) {
  return ToLowerAscii(Trim(host)) == providerpreset::kManagedHost;
}

}  // namespace

std::string APIURL(std::string_view base_url, std::string_view path) {
  return channelurl::Join(base_url, path, "/v1");
}

std::string TextRequestURL(std::string_view base_url, std::string_view interface_id) {
  std::string_view path;
  if (interface_id == "claude-api") {
    path = "/messages";
  } else if (interface_id == "chat-completion") {
    path = "/chat/completions";
  } else if (interface_id == "openai-response") {
    path = "/responses";
  } else {
    return "";
  }
  // Tested on the cleaned base, so a base of blanks alone also gives "" and never reaches Join.
  if (channelurl::CleanBase(base_url).empty()) return "";
  return channelurl::Join(base_url, path, "/v1");
}

std::string ChannelCatalogURL(std::string_view base_url, std::string_view api_format) {
  if (api_format != "gemini") return channelurl::Join(base_url, "/models", "/v1");
  if (channelurl::IsRawBase(base_url)) return channelurl::Join(base_url, "/models", "/v1beta");
  std::string out(base_url);
  if (!ToLowerAscii(out).ends_with("/v1beta")) out += "/v1beta";
  return out + "/models";
}

std::string ProviderDownloadURL(std::string_view base_url, std::string_view link) {
  std::string base_text = channelurl::CleanBase(base_url);
  std::string link_text = Trim(link);
  auto base = boost::urls::parse_uri(base_text);
  auto ref = boost::urls::parse_uri_reference(link_text);
  // Returns the untrimmed argument, so a link that does not parse keeps even its surrounding
  // spaces.
  if (!base || !ref) return std::string(link);
  std::string base_scheme = ToLowerAscii(base->scheme());
  std::string_view path = ref->encoded_path();
  // Resolving copies the base's whole authority, so a base with user info is excluded to keep its
  // credentials out of the link.
  if (base->has_authority() && !base->host().empty() && !base->has_userinfo() &&
      (base_scheme == "http" || base_scheme == "https") && !ref->has_scheme() &&
      !ref->has_authority() && path.starts_with("/") && !path.starts_with("//") &&
      !ref->has_fragment() && path.find('\\') == std::string_view::npos &&
      std::string_view(ref->buffer()).find('\\') == std::string_view::npos) {
    boost::urls::url resolved;
    if (boost::urls::resolve(*base, *ref, resolved)) return std::string(resolved.buffer());
  }
  if (ref->has_scheme() && base_scheme == "https" && ToLowerAscii(ref->scheme()) == "https" &&
      IsZolvexHost(base->host_address()) && IsZolvexHost(ref->host_address())) {
    // Starting from a copy of the link keeps its path and query; a port in the link is dropped
    // when the base has none.
    boost::urls::url moved(*ref);
    moved.set_encoded_host(base->encoded_host());
    if (base->has_port()) {
      moved.set_port(base->port());
    } else {
      moved.remove_port();
    }
    moved.set_scheme(base->scheme());
    return std::string(moved.buffer());
  }
  return std::string(link);
}

bool SameProviderOrigin(std::string_view base_url, std::string_view other) {
  std::string base_text = channelurl::CleanBase(base_url);
  std::string other_text = Trim(other);
  // parse_uri requires a scheme, so a relative address such as "/relative" fails here and counts
  // as a different origin.
  auto a = boost::urls::parse_uri(base_text);
  auto b = boost::urls::parse_uri(other_text);
  if (!a || !b) return false;
  if (a->scheme().empty() || b->scheme().empty()) return false;
  if (!a->has_authority() || !b->has_authority()) return false;
  if (a->host().empty() || b->host().empty()) return false;
  // Ports are compared as text, so "api.example:443" and "api.example" differ even under https.
  auto host_port = [](const boost::urls::url_view& u) {
    std::string out = ToLowerAscii(u.encoded_host());
    if (u.has_port()) out += ":" + std::string(u.port());
    return out;
  };
  return ToLowerAscii(a->scheme()) == ToLowerAscii(b->scheme()) && host_port(*a) == host_port(*b);
}

}  // namespace zolvex::generation
