// The provider configuration as the routes see it, with the configuration's
// logical models kept in line with route selection: a save whose
// "logicalModels" selection could not serve is refused at the field before
// anything is written; an accepted save writes the file and the database
// rows selection reads in one database transaction (a refused file save,
// such as a stale revision, leaves the rows as they were), then drops the
// router's cached catalogue so the next generation is routed by it.
//
// Threading contract: as the store it wraps; the hooks must be safe from
// request threads.
#pragma once

#include <functional>
#include <memory>

#include "app/handler/ports.h"
#include "base/kernel/logger.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/core/repository.h"

namespace zolvex::bootstrap {

std::shared_ptr<handler::VersionedProviderConfig> RoutedProviderConfig(
    std::shared_ptr<handler::VersionedProviderConfig> store, repository::Repository repo,
    std::function<void()> routes_changed);

// Brings the database in line with the stored configuration's logical
// models, as a workspace opens; a configuration that does not validate (a
// file edited by hand) is only logged and changes nothing.
void SyncConfiguredLogicalModels(const workspace::ProviderConfig& store,
                                 const repository::Repository& repo, const Logger& log);

}  // namespace zolvex::bootstrap
