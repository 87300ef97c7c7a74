// The discovery plug-in of Alibaba Cloud's Bailian model service (the
// DashScope API), whose model list leaves out its video and newer image
// models. It recognises the vendor's hosts from a channel's base address
// and adds a fixed table of those models.
#pragma once

#include <string>

#include "providers/provider/catalog_plugin.h"

namespace zolvex::provider::bailian {

inline constexpr char kProviderID[] = "bailian";

// The vendor's host names; the defaults are build settings.
struct Hosts {
  // The DashScope API host; it and its sub-hosts match.
  std::string dashscope_host;
  // Regional DashScope hosts begin with this prefix and lie in the cloud
  // domain.
  std::string regional_prefix;
  std::string cloud_domain;
  // The model-as-a-service host; it and its sub-hosts match.
  std::string maas_host;
  // A host containing this marker is the vendor's US-region API host.
  std::string us_marker;
};

const Hosts& DefaultHosts();

class Discovery final : public ModelCatalogPlugin {
 public:
  // Host names are compared lower-cased.
  explicit Discovery(Hosts hosts = DefaultHosts());

  // The extended model table without repeated ids, built afresh on every
  // call; the configuration is not used.
  std::vector<Model> AdditionalModels(const DiscoveryConfig& config) const override;
  ProviderMetadata GetMetadata() const override;
  std::string GetProviderID() const override { return kProviderID; }
  // Looks at the host of the base address alone.
  bool Match(std::string_view base_url, const HeaderMap& headers) const override;

 private:
  Hosts hosts_;
};

}  // namespace zolvex::provider::bailian
