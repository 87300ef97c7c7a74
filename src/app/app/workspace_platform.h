// The workspace's platform service as the composition root builds it: the
// settings reader and channel host over the workspace repository (the
// defaults and no channel limits without one), a coordinator of its own on
// the workspace clock, so rates and slots run on the injected time, and
// the mode's flag.
//
// Beside it the managed account's credential for generation and the key a
// custom relay borrows.
//
// Pure functions; the service made is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/platform/runtime_policy.h"
#include "base/platform/service.h"
#include "store/repository/core/repository.h"

namespace zolvex::managed {
class Service;
}

namespace zolvex::app {

struct ManagedCredential;  // app/app/service_options.h

std::unique_ptr<platform::Service> NewWorkspacePlatform(
    const std::optional<repository::Repository>& repo, bool local_mode, const Clock& clock);

// The runtime policy read afresh through `repo` (a transaction's, say) in
// the mode given.
Result<platform::RuntimePolicySetting> WorkspaceRuntimePolicy(const repository::Repository& repo,
                                                              bool local_mode);

// The workspace key bytes of the data folder.
Result<std::string> WorkspaceKeyBytes(const std::filesystem::path& data_dir, const Clock& clock);

// The managed account's credential for generation: none while the account
// holds none, an error when it holds one that cannot be opened, NotBuilt
// without the account.
Result<std::optional<ManagedCredential>> LookupManagedCredential(const managed::Service* managed);

// The caller's key unless it is blank; then the managed credential's key
// when its address has the relay address's origin (scheme, host in any
// case, port); else the caller's key. Without the managed account the
// caller's key as it came.
Result<std::string> ResolveCustomRelayAPIKey(const managed::Service* managed,
                                             std::string_view relay_base_url,
                                             std::string_view caller_key);

}  // namespace zolvex::app
