// The workspace's logical-model routes: the one router of logical models
// with its invalidation (the shared catalogue version raised and the route
// version read cache emptied), and the public model catalogue the page and
// the agents read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/platform/read_cache.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"
#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "store/repository/core/repository.h"

namespace zolvex::modelcatalog {

// The route catalogue version read cache: one entry for a quarter second.
inline constexpr platform::ReadCacheLimits kRouteVersionCacheLimits{1, 1024, 1,
                                                                    std::chrono::milliseconds(250)};

class LogicalModelRoutes {
 public:
  struct Deps {
    // Where the route catalogue is loaded from; without it the router
    // serves no catalogue and the system channels are not read.
    std::optional<repository::Repository> repo;
    const Clock* clock = nullptr;  // the real clock when null; must outlive this
    // How long a loaded route catalogue stays fresh, and how old one may be
    // served while reloads fail; zero or less takes 30 s and 300 s.
    Duration ttl{};
    Duration max_stale{};
    // Tells the other processes that the route catalogue changed; bounded
    // by 2 s on a context of its own. Unset, nothing is told.
    std::function<Status(const Context& ctx)> bump_version;
    // Whether the page's catalogue offers logical models
    // ("frontendModels").
    std::function<Result<bool>()> frontend_models;
    // The local provider configuration document: set only in a local
    // workspace, whose agents read their catalogue from it.
    std::function<Result<std::string>()> local_model_config;
    // The plug-in workflows the local catalogue names.
    WorkflowLookup workflow;
    Logger log;
  };
  explicit LogicalModelRoutes(Deps deps);
  LogicalModelRoutes(const LogicalModelRoutes&) = delete;
  LogicalModelRoutes& operator=(const LogicalModelRoutes&) = delete;

  // The one router, made with this object and never replaced.
  Router& router() const { return *router_; }
  // The router's invalidation hook: the version is raised through
  // `bump_version` (a failure is logged) and the read cache emptied, even
  // when the caller's own context is over.
  void CatalogChanged(const Context& ctx);
  platform::BoundedReadCache<std::string, int64_t>& VersionReadCache() { return version_cache_; }
  // The public model catalogue for the intent (null: any): the logical
  // models when the page offers them, else the system channels.
  Result<CatalogResponse> ModelCatalog(const ModelRequestIntent* intent) const;
  // The catalogue agents read: in a local workspace the one of the local
  // provider configuration (a read error passes through), otherwise
  // ModelCatalog for no intent.
  Result<CatalogResponse> AgentModelCatalog() const;

 private:
  Deps deps_;
  const Clock* clock_;
  platform::BoundedReadCache<std::string, int64_t> version_cache_;
  std::unique_ptr<Router> router_;
};

}  // namespace zolvex::modelcatalog
