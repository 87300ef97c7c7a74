// The workspace's platform service as the composition root builds it: the
// settings reader and channel host over the workspace repository (the
// defaults and no channel limits without one), a coordinator of its own on
// the workspace clock, so rates and slots run on the injected time, and
// the mode's flag.
//
// Pure functions; the service made is safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "platform/runtime_policy.h"
#include "platform/service.h"
#include "repository/core/repository.h"

namespace zolvex::app {

std::unique_ptr<platform::Service> NewWorkspacePlatform(
    const std::optional<repository::Repository>& repo, bool local_mode, const Clock& clock);

// The runtime policy read afresh through `repo` (a transaction's, say) in
// the mode given.
Result<platform::RuntimePolicySetting> WorkspaceRuntimePolicy(const repository::Repository& repo,
                                                              bool local_mode);

}  // namespace zolvex::app
