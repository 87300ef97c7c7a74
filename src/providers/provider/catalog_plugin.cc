/*
 * Keeps the ordered plug-in list behind provider discovery and extracts the host that an address
 * is recognised by. Registration takes the lock exclusively and lookups take it shared; a lookup
 * returns a shared pointer, so a plug-in replaced later stays alive for those still using it. The
 * free functions forward to one registry for the whole process.
 */
#include "providers/provider/catalog_plugin.h"

#include <boost/url/parse.hpp>
#include <mutex>

#include "base/kernel/text.h"

namespace zolvex::provider {

// A null plug-in is ignored. Replacing an entry in place keeps its priority, because lookups go
// through the list in order.
void Registry::Register(PluginPtr plugin) {
  if (!plugin) return;
  std::unique_lock lock(mu_);
  const std::string id = plugin->GetProviderID();
  for (PluginPtr& entry : plugins_) {
    if (entry->GetProviderID() == id) {
      entry = std::move(plugin);
      return;
    }
  }
  plugins_.push_back(std::move(plugin));
}

PluginPtr Registry::MatchProvider(std::string_view base_url, const HeaderMap& headers) const {
  std::shared_lock lock(mu_);
  for (const PluginPtr& entry : plugins_) {
    if (entry->Match(base_url, headers)) return entry;
  }
  return nullptr;
}

std::optional<std::string> BaseAddressHost(std::string_view base_url) {
  const std::string trimmed = Trim(base_url);
  // The parsed result is a view into trimmed, which must therefore outlive it. A relative
  // reference parses as well, so "no-scheme/path" gives an empty host rather than nullopt.
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ToLowerAscii(host);
}

Registry& ProcessRegistry() {
  // Created on first use and deliberately never deleted, so it remains usable while other static
  // objects are being destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

void Register(PluginPtr plugin) { ProcessRegistry().Register(std::move(plugin)); }

PluginPtr MatchProvider(std::string_view base_url, const HeaderMap& headers) {
  return ProcessRegistry().MatchProvider(base_url, headers);
}

}  // namespace zolvex::provider
