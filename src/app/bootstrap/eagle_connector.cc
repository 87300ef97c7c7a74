#include "app/bootstrap/eagle_connector.h"

#include <boost/json.hpp>
#include <utility>

#include "app/bootstrap/save_names.h"
#include "library/eagle/page_json.h"
#include "system/http/serve_content.h"
#include "base/kernel/app_error.h"

namespace zolvex::bootstrap {

namespace {

namespace bj = boost::json;

constexpr std::string_view kEagleConnectorPluginID = "zolvex-plugin-eagle-asset-connector";
constexpr std::string_view kEagleConnectorLegacyPluginID = "eagle-asset-connector";

handler::EagleFile ToRouteFile(eagle::File file) {
  handler::EagleFile out;
  out.name = std::move(file.name);
  out.size = file.size;
  out.mime_type = std::move(file.mime_type);
  out.body = std::make_unique<http::FileReader>(file.body.Release());
  return out;
}

class EagleConnectorBridge final : public handler::EagleConnector {
 public:
  explicit EagleConnectorBridge(eagle::Client client) : client_(std::move(client)) {}

  Result<bj::value> Library(const Context& ctx, std::string_view base_url) override {
    auto library = client_.Library(ctx, base_url);
    if (!library) return Fail(library.error());
    return bj::value(eagle::LibraryToJson(*library));
  }

  Result<bj::array> Items(const Context& ctx, std::string_view base_url, std::string_view folder_id,
                          std::string_view keyword, int64_t limit, int64_t offset) override {
    eagle::ItemQuery query{.folder_id = std::string(folder_id),
                           .keyword = std::string(keyword),
                           .limit = limit,
                           .offset = offset};
    auto items = client_.Items(ctx, base_url, query);
    if (!items) return Fail(items.error());
    bj::array out;
    for (const eagle::Item& item : *items) out.emplace_back(eagle::ItemToJson(item));
    return out;
  }

  Result<handler::EagleFile> OpenFile(const Context& ctx, std::string_view base_url,
                                      std::string_view item_id) override {
    auto file = client_.OpenFile(ctx, base_url, item_id);
    if (!file) return Fail(file.error());
    return ToRouteFile(std::move(*file));
  }

  Result<handler::EagleFile> OpenThumbnail(const Context& ctx, std::string_view base_url,
                                           std::string_view item_id) override {
    auto file = client_.OpenThumbnail(ctx, base_url, item_id);
    if (!file) return Fail(file.error());
    return ToRouteFile(std::move(*file));
  }

  Result<bj::value> AddItem(const Context& ctx, std::string_view base_url,
                            const bj::object& item) override {
    auto request = eagle::AddItemRequestFromJson(item);
    if (!request) return Fail(request.error());
    auto created = client_.AddItem(ctx, base_url, *request);
    if (!created) return Fail(created.error());
    return bj::value(eagle::CreatedItemToJson(*created));
  }

  Status CreateFolder(const Context& ctx, std::string_view base_url, std::string_view name,
                      std::string_view parent_id) override {
    return client_.CreateFolder(ctx, base_url, name, parent_id);
  }

 private:
  eagle::Client client_;
};

}  // namespace

std::unique_ptr<handler::EagleConnector> NewEagleConnector(eagle::Client client) {
  return std::make_unique<EagleConnectorBridge>(std::move(client));
}

Status CopyEagleItemTo(OwnedResources* resources, const PluginAccessCheck& require_plugin,
                       const eagle::Client& client, std::string_view base_url,
                       std::string_view item_id, std::string_view destination) {
  if (!resources || !require_plugin) return Fail(NewAppError(503, "本地后端尚未就绪"));
  auto dest = SanitizeSaveDestination(destination);
  if (!dest) return Fail(dest.error());
  const Context ctx = Context::Background();
  auto owner = resources->LocalOwner(ctx);
  if (!owner) return Fail(owner.error());
  Status allowed = require_plugin(*owner, kEagleConnectorPluginID);
  if (!allowed && !require_plugin(*owner, kEagleConnectorLegacyPluginID)) return allowed;
  auto file = client.OpenFile(ctx, base_url, item_id);
  if (!file) return Fail(file.error());
  return CopyOpenFileTo(file->body.get(), *dest);
}

}  // namespace zolvex::bootstrap
