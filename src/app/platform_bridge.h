// The workspace's platform service as the composition root builds it: the
// settings reader and channel host over the workspace repository (the
// defaults and no channel limits without one), a coordinator of its own on
// the workspace clock, so rates and slots run on the injected time, and
// the mode's flag.
//
// Pure function; the service it makes is safe from any thread.
#pragma once

#include <memory>
#include <optional>

#include "kernel/clock.h"
#include "platform/service.h"
#include "repository/core/repository.h"

namespace zolvex::app {

std::unique_ptr<platform::Service> NewWorkspacePlatform(
    const std::optional<repository::Repository>& repo, bool local_mode, const Clock& clock);

}  // namespace zolvex::app
