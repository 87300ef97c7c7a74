// The plug-in centre of the local API: the provider catalogue of installed
// plug-ins, the per-user and workspace-wide switches, installs, updates,
// uploads, package downloads and removal, the market, the partner
// plug-ins, the static files and icons the page loads from packages, and
// the Eagle connector under its three prefixes.
//
// The routes keep no state. They resolve the calling user through the
// services' request scope (which also answers the "pluginCenter" feature
// switch) and call the PluginCenter port, the plug-in service it hands out
// or the Eagle client. The partner, market and update methods of the
// port answer NotBuilt by default, so a port given by a test need only
// implement what it uses.
//
// Called from request threads concurrently; the ports guard their own
// state.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/handler/services.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/plugins/service.h"
#include "store/model/workspace_records.h"
#include "system/http/router.h"

namespace zolvex::eagle {
class Client;
}

namespace zolvex::handler {

// The two ids of the Eagle connector plug-in; either lets a user in.
inline constexpr const char* kEagleConnectorPluginIDs[] = {"zolvex-plugin-eagle-asset-connector",
                                                           "eagle-asset-connector"};

// What the plug-in routes ask of the application.
class PluginCenter {
 public:
  virtual ~PluginCenter() = default;
  // The plug-in service over the workspace's runtime and store.
  virtual plugins::Service PluginDomain() = 0;
  virtual Result<std::vector<plugins::View>> PluginsForUser(const model::User& user) = 0;
  // Why the plug-ins are off in this start, shown on the plug-ins page;
  // empty when they opened.
  virtual std::string PluginRegistryNotice() { return ""; }
  // Whether the page offers "恢复插件": copies of a damaged registry
  // setting keep the plug-ins off.
  virtual bool PluginRecoveryOffered() { return false; }
  // The administrator's recovery from a damaged registry setting; the text
  // for the page.
  virtual Result<std::string> RecoverPluginRegistry(const model::User& user);
  virtual Status RequireAdmin(const model::User& user) = 0;
  // 403 "forbidden" with the plug-in's refusal when the user may not use it.
  virtual Status RequirePluginForUser(std::string_view user_id, std::string_view plugin_id) = 0;
  virtual Result<plugins::AdminStateView> SetPluginPlatformAvailability(const model::User& user,
                                                                        std::string_view plugin_id,
                                                                        bool available) = 0;
  virtual Result<plugins::StateView> SetUserPluginEnabled(const model::User& user,
                                                          std::string_view plugin_id,
                                                          bool enabled) = 0;
  virtual Result<plugins::View> InstallPluginForAdmin(const model::User& user,
                                                      std::string_view package,
                                                      std::string_view file_name) = 0;
  virtual Status UninstallPluginForAdmin(const model::User& user, std::string_view plugin_id) = 0;

  // Each answers NotBuilt unless the port implements it.
  // {"partners": [...], "complete": bool}
  virtual Result<boost::json::object> PartnerCatalogSnapshot(const Context& ctx,
                                                             std::string_view registry);
  // Plug-in id -> error text of each partner plug-in whose install failed.
  virtual Result<boost::json::object> InstallMissingLiveBuiltins(const Context& ctx,
                                                                 std::string_view registry);
  // (cached icon path, MIME type).
  virtual Result<std::pair<std::string, std::string>> ResolvePartnerIconFile(
      std::string_view plugin_id, std::string_view hash);
  virtual Result<boost::json::array> SearchMarket(const Context& ctx, std::string_view query,
                                                  const std::vector<std::string>& registries);
  // {"updates": [...], "upToDate": bool}
  virtual Result<boost::json::value> CheckUpdates(const Context& ctx, std::string_view registry);
  virtual Result<std::string> FetchMarketReadme(const Context& ctx, std::string_view plugin_id,
                                                const std::vector<std::string>& registries);
};

// Registers the open, status and centre groups on "/plugins" of the API
// group, then the connector routes under their three prefixes. Without
// services or without `center` every path below "/plugins" answers 503
// "unavailable". The connector routes ask `eagle` for the Eagle address
// the caller's "baseUrl" names; without it they answer NotBuilt.
void RegisterPluginRoutes(http::Group& api, const Services* services, PluginCenter* center,
                          const eagle::Client* eagle = nullptr);

}  // namespace zolvex::handler
