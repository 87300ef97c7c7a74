// The canvas service's checks as the resource store and the asset library
// give them: the structured-data quotas of the resource package and the
// payload check and canvas reference guard of the asset library. The
// composition root hands these to Service::New and HostConfig.
#pragma once

#include <memory>

#include "workbench/canvas/host.h"

namespace zolvex::canvas {

std::shared_ptr<const QuotaChecker> ResourceQuotaChecker();
std::shared_ptr<const AssetChecks> AssetLibraryChecks();

}  // namespace zolvex::canvas
