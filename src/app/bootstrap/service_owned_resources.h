// The stored resources the saved-file writers (owned_export.h) read, over
// the workspace's resource service: the workspace owner from the workspace
// rows, its resource records through the service and the objects through
// the data folder's file store. The
// runtime hands one to the writers for each save while it is open.
//
// Threading: one is made for each save and used by that call alone; the
// service it reads takes calls from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "app/bootstrap/owned_export.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::workspace {
class Owners;
}

namespace zolvex::bootstrap {

// The resources port over the resource service, the workspace's owners
// and its data folder; null when either is null.
std::unique_ptr<OwnedResources> NewServiceOwnedResources(asset::Service* assets,
                                                         const workspace::Owners* owners,
                                                         std::string_view data_dir);

}  // namespace zolvex::bootstrap
