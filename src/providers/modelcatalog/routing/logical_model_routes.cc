/*
 * Builds the router over the repository's catalogue and answers catalogue reads through it, from
 * the system channels or from the local configuration document. The router calls back into this
 * object when its catalogue is invalidated, which raises the shared version and then empties the
 * version cache.
 */
#include "providers/modelcatalog/routing/logical_model_routes.h"

#include <chrono>

#include "base/kernel/app_error.h"
#include "providers/modelcatalog/catalogues/system_catalog.h"

namespace zolvex::modelcatalog {
namespace {

constexpr Duration kDefaultRouteCatalogTTL = std::chrono::seconds(30);
constexpr Duration kDefaultRouteCatalogMaxStale = std::chrono::seconds(300);
// An invalidation must not hold its caller long when the shared
// coordinator is slow; the local cache is cleared either way.
constexpr std::chrono::seconds kRouteCatalogBumpTimeout(2);

Error WorkspaceNotInitialized() {
  AppError e = Unauthorized("本地工作区尚未初始化");
  e.reason = "unauthorized";
  return e.ToError();
}

Duration OrDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

}  // namespace

// Members initialise in the order the class declares them, and this list relies on it: `clock_`
// reads `deps_`, and `version_cache_` reads `clock_`.
LogicalModelRoutes::LogicalModelRoutes(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &RealClock()),
      version_cache_(kRouteVersionCacheLimits, *clock_) {
  std::shared_ptr<const CatalogLoader> loader;
  if (deps_.repo) loader = std::make_shared<RepoCatalogLoader>(*deps_.repo);
  RouterOptions options;
  options.ttl = OrDefault(deps_.ttl, kDefaultRouteCatalogTTL);
  options.max_stale = OrDefault(deps_.max_stale, kDefaultRouteCatalogMaxStale);
  // The hook holds `this`, which stays valid because the class cannot be copied and owns the
  // router.
  router_ = NewRouter(
      std::move(loader), *clock_, [this](const Context& ctx) { CatalogChanged(ctx); },
      std::move(options));
}

void LogicalModelRoutes::CatalogChanged(const Context&) {
  // A fresh context: the caller's cancellation must not keep the other
  // processes from learning that the catalogue changed.
  if (deps_.bump_version) {
    Context bump_ctx = Context::Background().WithTimeout(kRouteCatalogBumpTimeout);
    if (Status bumped = deps_.bump_version(bump_ctx); !bumped) {
      deps_.log.Warn("logical model route catalog distributed invalidation failed: " +
                     bumped.error().Text());
    }
  }
  // Emptied after the bump, not before, so a version read while the bump was running does not stay
  // cached.
  version_cache_.ClearAndCount();
}

Result<CatalogResponse> LogicalModelRoutes::ModelCatalog(const ModelRequestIntent* intent) const {
  bool frontend_models = false;
  if (deps_.frontend_models) {
    // An error here ends the call before either loader runs; an unset function counts as false.
    ZX_ASSIGN_OR_RETURN(frontend_models, deps_.frontend_models());
  }
  std::optional<ModelRequestIntent> wanted;
  if (intent != nullptr) wanted = *intent;
  LogicalModelLoader logical = [this](const std::optional<ModelRequestIntent>& i) {
    return router_->PublicLogicalModels(i ? &*i : nullptr);
  };
  SystemChannelLoader system =
      [this](
          const std::optional<ModelRequestIntent>& i) -> Result<std::vector<PublicChannelCatalog>> {
    // Checked inside the loader, so a missing repository is refused only when system channels are
    // asked for.
    if (!deps_.repo) return Fail(WorkspaceNotInitialized());
    return PublicSystemChannelCatalogFromRepo(*deps_.repo, i);
  };
  return BuildModelCatalogResponse(frontend_models, logical, system, wanted);
}

Result<CatalogResponse> LogicalModelRoutes::AgentModelCatalog() const {
  if (!deps_.local_model_config) return ModelCatalog(nullptr);
  ZX_ASSIGN_OR_RETURN(std::string document, deps_.local_model_config());
  // Built from the document on each call, without the router, so no invalidation is needed here.
  return PublicCatalogFromLocalSnapshot(document, deps_.workflow);
}

}  // namespace zolvex::modelcatalog
