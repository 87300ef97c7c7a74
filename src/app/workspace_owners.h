// The workspace owners as the workspace package answers them, over the
// workspace database; each call runs under its caller's context.
#pragma once

#include <memory>

#include "app/service.h"

namespace zolvex::app {

// The repository must outlive the port.
std::shared_ptr<WorkspaceOwners> NewWorkspaceOwners(const repository::Repository& repo);

}  // namespace zolvex::app
