/*
 * Settles who is asking and where the copy may go before the Eagle client is asked for anything,
 * then hands the opened file to CopyOpenFileTo.
 */
#include "app/bootstrap/eagle_connector.h"

#include "app/bootstrap/save_names.h"
#include "base/kernel/app_error.h"

namespace zolvex::bootstrap {

namespace {

constexpr std::string_view kEagleConnectorPluginID = "zolvex-plugin-eagle-asset-connector";
constexpr std::string_view kEagleConnectorLegacyPluginID = "eagle-asset-connector";

}  // namespace

Status CopyEagleItemTo(OwnedResources* resources, const PluginAccessCheck& require_plugin,
                       const eagle::Client& client, std::string_view base_url,
                       std::string_view item_id, std::string_view destination) {
  // An empty std::function throws when called, so a missing check is refused together with a
  // missing backend.
  if (!resources || !require_plugin) return Fail(NewAppError(503, "本地后端尚未就绪"));
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  const Context ctx = Context::Background();
  auto owner = resources->LocalOwner(ctx);
  if (!owner) return Fail(owner.error());
  Status allowed = require_plugin(*owner, kEagleConnectorPluginID);
  // The legacy id is asked about after the first is refused, and its own refusal is dropped.
  if (!allowed && !require_plugin(*owner, kEagleConnectorLegacyPluginID)) return allowed;
  auto file = client.OpenFile(ctx, base_url, item_id);
  if (!file) return Fail(file.error());
  return CopyOpenFileTo(file->body.get(), *dest);
}

}  // namespace zolvex::bootstrap
