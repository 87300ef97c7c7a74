// Provider discovery plug-ins: providers that leave models out of the list
// their API returns are recognised from a channel's base address, and their
// plug-in supplies the missing models, which the channel model list appends
// to what the provider reported. Plug-ins are compiled in; nothing is loaded
// from disk.
//
// The registry is an ordered list under one reader-writer lock: lookups run
// in parallel and a registration waits for them. A plug-in's Match and
// GetProviderID run under that lock and must not call back into the
// registry. Plug-ins are immutable, so the one a lookup returns may be used
// after the lock is released.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::provider {

using HeaderMap = std::map<std::string, std::string, std::less<>>;

// What a plug-in is told about the channel.
struct DiscoveryConfig {
  std::string base_url;
  std::string api_format;
  HeaderMap headers;
  // The provider region derived from the base address.
  std::string region;
};

struct ProviderMetadata {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> supported_regions;
};

// One discovered model.
struct Model {
  std::string id;
  std::string display_name;
  std::string provider;
  std::vector<std::string> capability;
  std::vector<std::string> supported_endpoint_types;
  // The request path at the provider.
  std::string api_path;
  boost::json::object metadata;
  bool deprecated = false;
  // The model needs a paid plan at the provider.
  bool requires_plan = false;
};

class ModelCatalogPlugin {
 public:
  virtual ~ModelCatalogPlugin() = default;
  virtual std::vector<Model> AdditionalModels(const DiscoveryConfig& config) const = 0;
  virtual ProviderMetadata GetMetadata() const = 0;
  // Unique within a registry.
  virtual std::string GetProviderID() const = 0;
  virtual bool Match(std::string_view base_url, const HeaderMap& headers) const = 0;
};

using PluginPtr = std::shared_ptr<const ModelCatalogPlugin>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends the plug-in, or puts it in the place of the one registered
  // under the same provider id.
  void Register(PluginPtr plugin);
  // The first plug-in, in registration order, whose Match accepts the
  // channel; nullptr when none does.
  PluginPtr MatchProvider(std::string_view base_url, const HeaderMap& headers) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<PluginPtr> plugins_;
};

// The host of a channel's base address (trimmed first), lower-cased,
// without port or brackets; nullopt when the address does not parse.
std::optional<std::string> BaseAddressHost(std::string_view base_url);

// The registry of the process; it starts empty and only grows.
Registry& ProcessRegistry();
void Register(PluginPtr plugin);
PluginPtr MatchProvider(std::string_view base_url, const HeaderMap& headers);

}  // namespace zolvex::provider
