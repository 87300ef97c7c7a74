// The model list of a channel being set up on the settings page: the body
// the page sends read into a model-list request, the credentials the
// request lacks filled (the managed key for the managed channel, the key
// stored for a configured channel while the address keeps its origin), and
// the provider's list fetched through the provider transport.
//
// ChannelModelLists holds only its ports; it is safe from any thread when
// they are.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/protocols/channel_catalog_fetch.h"
#include "providers/generation/protocols/channel_models_request.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"

namespace zolvex::generation {

// The request a body gives: "baseUrl", "apiKey", "apiFormat", "channelId",
// "credentialRef", "protocol" (texts; another kind reads as empty) and
// "headers" (the outbound header list, whose refusal is the error).
Result<ChannelModelsRequest> ChannelModelsRequestFromJson(const boost::json::object& body);

class ChannelModelLists {
 public:
  struct Deps {
    // The local model configuration document, read afresh for each list.
    std::function<Result<std::string>()> read_config;
    // How the catalogue request is sent; the provider transport when empty.
    CatalogRequestSender send;
  };
  explicit ChannelModelLists(Deps deps);

  // The channel's models as the provider gives them; the catalogue fetch's
  // errors unchanged. Discovery plug-ins and module providers add nothing
  // yet.
  Result<std::vector<modelcatalog::ChannelModelCatalogItem>> Fetch(
      const Context& ctx, std::string_view user_id, ChannelModelsRequest request) const;

 private:
  Deps deps_;
};

}  // namespace zolvex::generation
