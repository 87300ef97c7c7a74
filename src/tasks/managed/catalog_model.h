// One model of the managed service's catalogue, as the account service
// fetches it and the local API lists it. A plain value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "providers/generation/managed/managed_client.h"

namespace zolvex::managed {

// One model of the managed catalogue. Raw JSON members are kept as their
// text ("" when the service sent none).
struct CatalogModel {
  std::string id;
  std::string display_name;
  std::string model_type;
  std::vector<std::string> supported_endpoint_types;
  std::string image_capabilities;
  std::string image_capabilities_version;
  std::string video_capabilities;
  std::string video_capabilities_version;
  std::string video_pricing;
  std::string pricing;
  std::map<std::string, generation::MediaCapability> media_capabilities;
  std::string media_capabilities_version;
};
// {"models":[…]} as the local API lists the catalogue; every key but "id"
// left out when empty.
std::string CatalogModelsJson(const std::vector<CatalogModel>& models);
}  // namespace zolvex::managed
