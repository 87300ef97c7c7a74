// The copy of an Eagle item into a file the user chose. Stateless; any
// thread.
#pragma once

#include <functional>
#include <string_view>

#include "app/bootstrap/owned_export.h"
#include "library/eagle/client.h"

namespace zolvex::bootstrap {

// The plug-in access check of the workspace (WorkspacePlugins::RequireForUser).
using PluginAccessCheck =
    std::function<Status(std::string_view user_id, std::string_view plugin_id)>;

// Atomic replace of `destination` with the item's original file, in this
// order: the backend (`resources` null: "本地后端尚未就绪"), the destination,
// the local owner, the owner's use of the Eagle connector plug-in under
// either of its ids (the first refusal is returned), then the file.
Status CopyEagleItemTo(OwnedResources* resources, const PluginAccessCheck& require_plugin,
                       const eagle::Client& client, std::string_view base_url,
                       std::string_view item_id, std::string_view destination);

}  // namespace zolvex::bootstrap
