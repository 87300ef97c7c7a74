// Storage of the plug-in layer: the registry document (a settings row), the
// workspace-wide availability of each plug-in and each user's enabled
// switch. CommitPluginRegistry writes a new registry document together with
// the state changes that belong to it in one transaction, so the registry
// and the states never disagree after a failure.
//
// A missing state row is not an error: reads answer std::nullopt and the
// plug-in layer applies its own default.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository. No locking of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrPluginRegistryKeyEmpty = Error::New("plugin registry setting key is empty");

// The settings row of key, or nullopt when there is none.
Result<std::optional<model::SystemSetting>> LookupSystemSetting(const Repository& repo,
                                                                std::string_view key);
// In one transaction: writes the registry document under key, removes every
// state of delete_plugin_id (when not empty), then upserts platform_state
// (when given). A blank key fails before anything is written.
Status CommitPluginRegistry(const Repository& repo, std::string_view key,
                            std::string_view registry_json,
                            const model::PluginPlatformState* platform_state,
                            std::string_view delete_plugin_id);

Result<std::optional<model::PluginPlatformState>> PluginPlatformState(const Repository& repo,
                                                                      std::string_view plugin_id);
// Ordered by plug-in id.
Result<std::vector<model::PluginPlatformState>> PluginPlatformStates(const Repository& repo);
// Inserts, or on an existing plug-in sets only available, updated_by and
// updated_at (created_at stays).
Status SavePluginPlatformState(const Repository& repo, model::PluginPlatformState& state);
Status DeletePluginPlatformState(const Repository& repo, std::string_view plugin_id);
// One transaction: every user's state of the plug-in, then its platform
// state.
Status DeletePluginStates(const Repository& repo, std::string_view plugin_id);

Result<std::optional<model::UserPluginState>> UserPluginState(const Repository& repo,
                                                              std::string_view user_id,
                                                              std::string_view plugin_id);
// Ordered by plug-in id.
Result<std::vector<model::UserPluginState>> UserPluginStates(const Repository& repo,
                                                             std::string_view user_id);
// Inserts, or on an existing (user, plug-in) pair sets only enabled and
// updated_at (id and created_at stay).
Status SaveUserPluginState(const Repository& repo, model::UserPluginState& state);
Status DeleteUserPluginStates(const Repository& repo, std::string_view plugin_id);
// Plug-in id to the number of users who enabled it; plug-ins nobody enabled
// are absent.
Result<std::map<std::string, int64_t>> EnabledPluginUserCounts(const Repository& repo);

}  // namespace zolvex::repository
