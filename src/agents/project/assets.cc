// The project's asset library: linking library assets and uploaded media,
// unlinking what the project no longer uses, category and folder changes,
// new versions, and the one summary view every asset listing shows.
#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/repository/catalogue/project_store.h"
#include "store/repository/projects/canvas_links.h"
#include "store/repository/projects/characters.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::project {

namespace {

constexpr std::array<std::string_view, 5> kAssetCategories = {"character", "prop", "environment",
                                                              "material", "other"};
// Counted in runes rather than bytes, so the cut cannot fall inside a UTF-8 character.
constexpr size_t kPreviewRunes = 240;
constexpr char kAssetNotLinked[] = "素材尚未加入当前项目";
constexpr char kUnsupportedCategory[] = "不支持的资产业务分类";

// Matches exactly, so callers trim first; an empty word is no category.
bool IsAssetCategory(std::string_view word) {
  return std::find(kAssetCategories.begin(), kAssetCategories.end(), word) !=
         kAssetCategories.end();
}

// The strings are owned copies, because the parsed document they come from is gone when
// ProjectAssetPreview returns.
struct AssetPreview {
  std::string storage_key;
  std::string preview_text;
  std::string source;
  std::string shot_id;
  int64_t duration_ms = 0;
};

// What a listing shows of the asset's document; an unreadable document
// shows nothing.
AssetPreview ProjectAssetPreview(std::string_view payload) {
  AssetPreview out;
  // The document lives only while its few fields are copied out: its
  // containers and strings are taken from a buffer on the stack, and a
  // listing of a large project parses one per asset.
  unsigned char buffer[4096];
  // Takes memory from the stack buffer first and from the heap once a document outgrows its 4096
  // bytes. It is declared before the document so that it is destroyed after it.
  json::monotonic_resource scratch(buffer, sizeof buffer);
  JsonParseOptions options;
  options.storage = json::storage_ptr(&scratch);
  auto doc = ParseJsonObject(payload, options);
  if (!doc) return out;
  // Read before the check on "data", so an asset without a data object still shows its shot.
  if (const json::value* meta = JsonFind(*doc, "metadata"); meta != nullptr && meta->is_object()) {
    out.shot_id = TrimSpace(JsonString(meta->get_object(), "shotId").value_or(""));
  }
  const json::value* data = JsonFind(*doc, "data");
  if (data == nullptr || !data->is_object()) return out;
  const json::object& d = data->get_object();
  out.storage_key = TrimSpace(JsonString(d, "storageKey").value_or(""));
  out.source = TrimSpace(JsonString(d, "source").value_or(""));
  const std::string content(TrimSpace(JsonString(d, "content").value_or("")));
  // Text of exactly 240 runes is shown whole; 300 runes become the first 240 and an ellipsis, 241
  // in all.
  out.preview_text =
      RuneCount(content) > kPreviewRunes ? FirstRunes(content, kPreviewRunes) + "\u2026" : content;
  out.duration_ms = JsonInt(d, "durationMs").value_or(0);
  return out;
}

// An "image" resource of 800 by 600 becomes "未命名image 800x600". With either side unknown, that is
// zero, the size is left out.
std::string MediaTitleFallback(const model::Resource& resource) {
  std::string title = "未命名" + resource.kind;
  if (resource.width > 0 && resource.height > 0) {
    title += " " + std::to_string(resource.width) + "x" + std::to_string(resource.height);
  }
  return title;
}

}  // namespace

// False means the document was read and holds no card of this asset; an error means that could not
// be told. UnlinkProjectAsset relies on the difference and refuses in both the true and the error
// case.
Result<bool> ZadavuReferencesCharacterAsset(std::string_view document, std::string_view asset_id) {
  // A canvas never saved holds no card; the store keeps such documents
  // blank or null.
  const std::string_view trimmed = TrimSpace(document);
  if (trimmed.empty() || trimmed == "null") return false;
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(trimmed));
  // Valid JSON of another shape, such as an array, is an error and not a plain "no", whereas an
  // object without a "nodes" array counts as a canvas with no cards.
  if (!doc.is_object()) return Fail("canvas document is no object");
  const json::value* nodes = JsonFind(doc.get_object(), "nodes");
  if (nodes == nullptr || !nodes->is_array()) return false;
  for (const json::value& node : nodes->get_array()) {
    if (!node.is_object()) continue;
    const json::value* meta = JsonFind(node.get_object(), "metadata");
    if (meta == nullptr || !meta->is_object()) continue;
    // Both members must match on the same node. A missing member never equals the text compared
    // with, and the id is compared as stored, without trimming.
    if (JsonString(meta->get_object(), "workflowKind") == "character" &&
        JsonString(meta->get_object(), "characterAssetId") == asset_id) {
      return true;
    }
  }
  return false;
}

// Gathers what the summaries need in two grouped reads, then joins them in memory by asset id and
// primary version id. The result has one summary per asset in the order given, or the call fails
// as a whole. Title, status, category and preview come from the assets passed in, while folder,
// position, usages and version count come from the database. That is why the write methods can
// pass their changed copy straight after the write.
Result<std::vector<AssetSummary>> Service::AssetSummariesOf(
    std::string_view user_id, std::string_view project_id,
    std::span<const model::Asset> assets) const {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const model::Asset& a : assets) ids.push_back(a.id);
  ZX_ASSIGN_OR_RETURN(repository::ProjectAssetSummaryRows rows,
                      repository::ProjectAssetSummaryRowsOf(repo_, project_id, ids));
  // The characters' cards are read together, by their primary versions.
  std::vector<std::string> card_versions;
  for (const model::Asset& a : assets) {
    // The same condition decides below which assets must have a card, so the two have to change
    // together.
    if (a.category == "character" && !a.primary_version_id.empty()) {
      card_versions.push_back(a.primary_version_id);
    }
  }
  ZX_ASSIGN_OR_RETURN(auto cards, repository::CharacterCardRowsOf(repo_, user_id, card_versions));
  std::vector<AssetSummary> out;
  out.reserve(assets.size());
  for (const model::Asset& asset : assets) {
    // An asset the project does not link has no summary in it.
    auto link = rows.links.find(asset.id);
    // Fails the whole list rather than leaving the asset out, so callers must pass only assets
    // linked to this project.
    if (link == rows.links.end()) return Fail(repository::kErrNotFound);
    AssetSummary& s = out.emplace_back();
    // An asset with no counted versions has no entry here, and the summary keeps its default
    // count.
    if (auto n = rows.version_counts.find(asset.id); n != rows.version_counts.end()) {
      s.version_count = static_cast<int>(n->second);
    }
    if (auto roles = rows.usage_roles.find(asset.id); roles != rows.usage_roles.end()) {
      // Moved out of the shared rows to avoid a copy, so `assets` must not hold the same id twice:
      // the second summary would find its roles already taken.
      s.usages = std::move(roles->second);
    }
    s.folder_id = link->second.folder_id;
    s.position = link->second.position;
    AssetPreview preview = ProjectAssetPreview(asset.payload_json);
    s.storage_key = std::move(preview.storage_key);
    s.preview_text = std::move(preview.preview_text);
    s.source = std::move(preview.source);
    s.shot_id = std::move(preview.shot_id);
    s.duration_ms = preview.duration_ms;
    s.id = asset.id;
    s.title = asset.title;
    s.media_type = asset.kind;
    s.category = asset.category;
    s.status = asset.status;
    s.primary_version_id = asset.primary_version_id;
    s.updated_at = asset.updated_at;
    if (asset.category == "character" && !asset.primary_version_id.empty()) {
      auto card = cards.find(asset.primary_version_id);
      // A character that names a primary version must have its card row; a missing one fails the
      // list instead of showing a character without a card.
      if (card == cards.end()) return Fail(repository::kErrNotFound);
      ZX_ASSIGN_OR_RETURN(s.character, CharacterCard(card->second));
    }
  }
  return out;
}

// Runs the list version over a span of one, so a single summary and a listing cannot drift apart.
Result<AssetSummary> Service::AssetSummaryOf(std::string_view user_id, std::string_view project_id,
                                             const model::Asset& asset) const {
  ZX_ASSIGN_OR_RETURN(std::vector<AssetSummary> one,
                      AssetSummariesOf(user_id, project_id, std::span(&asset, 1)));
  // On success there is one summary for the one asset, so front() is there to take; the move
  // avoids copying it out of the vector.
  return std::move(one.front());
}

// The listings check the project with Owned, while the methods that change something call Active.
Result<std::vector<AssetSummary>> Service::ProjectAssets(std::string_view user_id,
                                                         std::string_view project_id) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(std::vector<model::Asset> assets,
                      repository::ProjectAssets(repo_, user_id, project_id));
  return AssetSummariesOf(user_id, project_id, assets);
}

// Loads and summarises the whole project before filtering in memory, so its cost follows the size
// of the project and not of the result. The ownership check happens in ProjectAssets.
Result<std::vector<AssetSummary>> Service::FilterProjectAssets(
    std::string_view user_id, std::string_view project_id, const ProjectAssetFilter& filter) const {
  ZX_ASSIGN_OR_RETURN(std::vector<AssetSummary> all, ProjectAssets(user_id, project_id));
  // Returning true drops the asset. An empty filter field matches everything and the set ones must
  // all hold: category "prop" with status "confirmed" keeps only confirmed props.
  std::erase_if(all, [&](const AssetSummary& s) {
    if (!filter.category.empty() && s.category != filter.category) return true;
    if (!filter.media_type.empty() && s.media_type != filter.media_type) return true;
    if (!filter.status.empty() && s.status != filter.status) return true;
    // One matching role is enough; an asset without usages is dropped as soon as a usage is asked
    // for.
    return !filter.usage.empty() &&
           std::find(s.usages.begin(), s.usages.end(), filter.usage) == s.usages.end();
  });
  return all;
}

// Unlike FilterProjectAssets, filtering and paging are left to the repository query, and summaries
// are built only for the rows of the page.
Result<AssetPage> Service::ProjectAssetsPage(std::string_view user_id, std::string_view project_id,
                                             int page, int page_size, std::string_view category,
                                             std::string_view media_type, std::string_view status,
                                             const std::optional<std::string>& folder_id,
                                             std::string_view search) const {
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  // Values out of range are corrected, not refused: page 0 becomes 1, size 0 becomes 40 and size
  // 200 becomes 80.
  if (page < 1) page = 1;
  if (page_size < 1) page_size = 40;
  if (page_size > 80) page_size = 80;
  repository::ProjectAssetsQuery query;
  query.page = page;
  query.page_size = page_size;
  query.category = category;
  query.kind = media_type;
  query.status = status;
  // Passed on as an optional, so no folder given and an empty folder id reach the query as
  // different requests.
  query.folder_id = folder_id;
  query.search = search;
  ZX_ASSIGN_OR_RETURN(repository::ProjectAssetsPageResult rows,
                      repository::ProjectAssetsPage(repo_, user_id, project_id, query));

  // The page's versions, links and roles are read for all of its assets at
  // once, and only a character's card reads on its own. The summaries are
  // built in turn: every read goes through the one database connection, so
  // builders at once only add threads waiting for it (measured: a page of
  // 80 took twice as long on 8).
  AssetPage out;
  ZX_ASSIGN_OR_RETURN(out.assets, AssetSummariesOf(user_id, project_id, rows.assets));
  for (auto& row : rows.facets.categories) out.category_counts.emplace_back(row.key, row.count);
  for (auto& row : rows.facets.folders) out.folder_counts.emplace_back(row.key, row.count);
  // The corrected values are answered, so the caller sees the page and size really used.
  out.page = page;
  out.page_size = page_size;
  out.total = rows.total;
  // With 40 a page and 81 assets, page 2 gives 80 < 81 and there is more; with 80 assets it is the
  // last. The product is taken in 64 bits because the page number has no upper limit here and
  // could overflow an int.
  out.has_more = static_cast<int64_t>(page) * page_size < rows.total;
  return out;
}

// Accepts the id of a library asset or of an uploaded resource, which is first shaped into an
// asset. The asset, its first version when it has none, and the link then go to the repository in
// one call. Linking again is not an error: it answers the summary of the link that is there.
Result<AssetSummary> Service::LinkProjectAsset(std::string_view user_id,
                                               std::string_view project_id,
                                               const LinkProjectAssetRequest& request) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  const std::string asset_id(TrimSpace(request.asset_id));
  // Anything but "zadavu" counts as "uploaded". The word is used only in the payload of an
  // imported resource; an existing asset keeps its own.
  const std::string source = TrimSpace(request.source) == "zadavu" ? "zadavu" : "uploaded";
  model::Asset asset;
  if (auto found = repository::AssetForUser(repo_, user_id, asset_id)) {
    // Only "not found" leads on to the import. Another read error must stop here, or a failed
    // lookup would be taken for an asset that does not exist.
    asset = std::move(*found);
  } else if (!found.error().Is(repository::kErrNotFound)) {
    return Fail(found.error());
  } else {
    // No library asset: the id names an uploaded resource to import.
    ZX_ASSIGN_OR_RETURN(model::Resource resource,
                        repository::ResourceForUser(repo_, user_id, asset_id));
    // The kind fills the asset's kind, its payload and the fallback title, and the default
    // category is derived from it, so an import cannot go on without one.
    if (resource.kind.empty()) return Fail(NewAppError(400, "资源缺少媒体类型，无法导入"));
    std::string payload;
    JsonWriter w(payload);
    // ProjectAssetPreview later reads durationMs, source and storageKey back from this "data"
    // object, so the names must stay in step. Resource "r1" gets the storage key "resource:r1".
    // With no "content" and no "metadata", the preview text and shot stay empty.
    w.BeginObject()
        .BeginObject("data")
        .Int("durationMs", resource.duration_ms)
        .Int("height", resource.height)
        .Text("kind", resource.kind)
        .Text("mediaType", resource.kind)
        .Text("mimeType", resource.mime_type)
        .Int("size", resource.size)
        .Text("source", source)
        .Text("status", resource.status)
        .Text("storageKey", "resource:" + resource.id)
        .Int("width", resource.width)
        .EndObject()
        .EndObject();
    std::string title(TrimSpace(request.title));
    if (title.empty()) title = MediaTitleFallback(resource);
    // The asset takes over the resource's id, so once it is stored, linking the same id again
    // finds it as a library asset and does not import it a second time.
    asset.id = resource.id;
    asset.user_id = std::string(user_id);
    asset.kind = resource.kind;
    asset.category = model::NormalizeAssetCategory("", resource.kind);
    asset.status = "confirmed";
    asset.title = std::move(title);
    asset.payload_json = std::move(payload);
    asset.created_at = resource.created_at;
    asset.updated_at = resource.updated_at;
  }
  std::string category(TrimSpace(request.category));
  // The asset's own category is the fallback and is checked like a requested one, so an asset with
  // a category outside the list can be linked only if the request names a valid one.
  if (category.empty()) category = asset.category;
  if (!IsAssetCategory(category)) return Fail(NewAppError(400, kUnsupportedCategory));
  ZX_ASSIGN_OR_RETURN(std::string folder, ResolveAssetFolderID(project_id, request.folder_id));
  ZX_ASSIGN_OR_RETURN(bool linked, repository::ProjectAssetLinked(repo_, project_id, asset.id));
  // Nothing is written for a linked asset: a category or folder in the request is checked but not
  // applied. UpdateProjectAsset is the way to change them.
  if (linked) return AssetSummaryOf(user_id, project_id, asset);

  const TimePoint now = repo_.Now();
  // The category is set on the asset itself; the link built below carries only folder and
  // position.
  asset.category = category;
  if (asset.status.empty()) asset.status = "confirmed";
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetVersion> versions,
                      repository::AssetVersions(repo_, asset.id));
  std::optional<model::AssetVersion> first;
  // An asset that already has versions keeps them and its primary version, and `first` stays
  // empty. Otherwise version 1 is made with the asset's status and an empty definition.
  if (versions.empty()) {
    first.emplace();
    first->id = NewID();
    first->asset_id = asset.id;
    first->version = 1;
    first->status = asset.status;
    first->definition_json = "{}";
    first->created_at = first->updated_at = now;
    // Must be set before the asset is handed to the repository, so that it is passed along already
    // pointing at the version created with it.
    asset.primary_version_id = first->id;
  }
  asset.updated_at = now;
  // The position belongs to the target folder, so the folder has to be resolved first.
  ZX_ASSIGN_OR_RETURN(int position,
                      repository::NextProjectAssetPosition(repo_, project_id, folder));
  model::ProjectAssetLink link;
  link.id = NewID();
  link.project_id = std::string(project_id);
  link.asset_id = asset.id;
  link.folder_id = folder;
  link.position = position;
  link.created_at = now;
  auto created = repository::LinkProjectAsset(repo_, asset, first, link);
  if (!created) return Fail(MapProjectWriteError(created.error()));
  // The result has three outcomes: an error, true when this call made the link, and false when the
  // link was already there. After true the local copy is what was written and needs no second
  // read.
  if (*created) return AssetSummaryOf(user_id, project_id, asset);
  // Another request linked it in between: show what it stored.
  ZX_ASSIGN_OR_RETURN(model::Asset stored, repository::AssetForUser(repo_, user_id, asset.id));
  return AssetSummaryOf(user_id, project_id, stored);
}

// A character is held back while a canvas of the project still shows its card, since the card
// refers to the asset by id. Other categories are unlinked without reading the canvases.
Status Service::UnlinkProjectAsset(std::string_view user_id, std::string_view project_id,
                                   std::string_view asset_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Asset asset, repository::AssetForUser(repo_, user_id, asset_id));
  if (asset.category == "character") {
    ZX_ASSIGN_OR_RETURN(std::vector<model::ZadavuProject> canvases,
                        repository::ProjectZadavuDocuments(repo_, user_id, project_id));
    // Stops at the first canvas that cannot be read or that holds the card. An unreadable canvas
    // blocks the unlink, because a reference in it cannot be ruled out.
    for (const model::ZadavuProject& z : canvases) {
      auto held = ZadavuReferencesCharacterAsset(z.payload_json, asset.id);
      if (!held) return Fail(NewAppError(400, "画布数据格式错误，无法确认角色引用"));
      if (*held) return Fail(NewAppError(400, "角色仍被项目画布引用，请先删除对应角色卡节点"));
    }
  }
  auto r = repository::UnlinkProjectAssetAndBump(repo_, user_id, project_id, asset.id);
  if (!r) return Fail(MapProjectWriteError(r.error()));
  return Ok();
}

// Makes one kind of change per call: a new category, or a move to another folder. A request with
// both or with neither is refused.
Result<AssetSummary> Service::UpdateProjectAsset(std::string_view user_id,
                                                 std::string_view project_id,
                                                 std::string_view asset_id,
                                                 const UpdateProjectAssetRequest& request) const {
  // The project is kept for its revision, which goes along with the category write below; the
  // folder move does not pass it.
  ZX_ASSIGN_OR_RETURN(model::Project project, Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Asset asset,
                      repository::AssetForUser(repo_, user_id, TrimSpace(asset_id)));
  ZX_ASSIGN_OR_RETURN(bool linked, repository::ProjectAssetLinked(repo_, project_id, asset.id));
  // Checked before the request's fields, so an asset outside the project gets this answer whatever
  // change was asked for.
  if (!linked) return Fail(NewAppError(400, kAssetNotLinked));
  if (request.category) {
    if (request.folder_id) return Fail(NewAppError(400, "一次只能修改素材分类或所在文件夹"));
    const std::string category(TrimSpace(*request.category));
    if (!IsAssetCategory(category)) return Fail(NewAppError(400, kUnsupportedCategory));
    // Changed on the local copy, which is both what the repository stores and what the summary is
    // built from.
    asset.category = category;
    asset.updated_at = repo_.Now();
    auto r = repository::UpdateProjectAssetCategoryAndBump(repo_, user_id, project_id,
                                                           project.revision, asset);
    if (!r) return Fail(MapProjectWriteError(r.error()));
    return AssetSummaryOf(user_id, project_id, asset);
  }
  if (!request.folder_id) return Fail(NewAppError(400, "没有可更新的素材字段"));
  ZX_ASSIGN_OR_RETURN(std::string folder, ResolveAssetFolderID(project_id, request.folder_id));
  // Asks for the next position even when the folder is the one the asset is already in; the two
  // are not compared.
  ZX_ASSIGN_OR_RETURN(int position,
                      repository::NextProjectAssetPosition(repo_, project_id, folder));
  auto r =
      repository::MoveProjectAssetActive(repo_, user_id, project_id, asset.id, folder, position);
  if (!r) return Fail(MapProjectWriteError(r.error()));
  // The asset itself did not change here; the new folder and position show up because the summary
  // reads the link again.
  return AssetSummaryOf(user_id, project_id, asset);
}

// Adds a draft version, with a reference picture if a resource is named. The asset's primary
// version is left as it is here, so the draft does not replace what the listings show.
Result<model::AssetVersion> Service::CreateProjectAssetVersion(
    std::string_view user_id, std::string_view project_id, std::string_view asset_id,
    const CreateAssetVersionRequest& request) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::Asset asset, repository::AssetForUser(repo_, user_id, asset_id));
  std::string definition(TrimSpace(request.definition_json));
  if (definition.empty()) definition = "{}";
  // Checks the syntax only: a blank definition has become "{}" by now, and an array or a number
  // passes as well as an object.
  if (!ParseJson(definition)) return Fail(NewAppError(400, "资产版本设定必须是有效 JSON"));
  const TimePoint now = repo_.Now();
  model::AssetVersion version;
  version.id = NewID();
  version.asset_id = asset.id;
  version.status = "draft";
  version.definition_json = std::move(definition);
  version.prompt = TrimSpace(request.prompt);
  version.note = TrimSpace(request.note);
  version.created_at = version.updated_at = now;
  std::vector<model::AssetRepresentation> pictures;
  // The picture is optional: a blank resource id skips the block and the version is created with
  // an empty picture list.
  if (const std::string_view picture = TrimSpace(request.resource_id); !picture.empty()) {
    // A character's version carries its views, definition and voice
    // forward; a bare version here would drop them.
    if (asset.category == "character") {
      return Fail(NewAppError(400, "角色的新形象请在角色形象中设置"));
    }
    auto resource = repository::ResourceForUser(repo_, user_id, picture);
    // A failed read is returned as it is. A missing resource goes on to the next check and gets
    // the same answer as one that is no image or not ready.
    if (!resource && !resource.error().Is(repository::kErrNotFound)) return Fail(resource.error());
    if (!resource || resource->kind != "image" || resource->status != "ready") {
      return Fail(NewAppError(400, "版本图片不可用"));
    }
    // Its own batch id keeps (task, role) unique, as a character's
    // pictures set by hand do.
    model::AssetRepresentation r;
    r.id = NewID();
    r.task_id = NewID();
    r.asset_version_id = version.id;
    r.resource_id = resource->id;
    r.media_type = "image";
    r.role = "reference";
    r.metadata_json = "null";
    r.created_at = now;
    pictures.push_back(std::move(r));
  }
  // A new version also counts as a change of the asset, so its time moves along with the
  // version's.
  asset.updated_at = now;
  auto r = repository::CreateProjectAssetVersionAndBump(repo_, user_id, project_id, asset, version,
                                                        pictures);
  if (!r) {
    // The asset itself was found above, so "not found" from this write is answered as an asset
    // that is not linked to the project.
    if (r.error().Is(repository::kErrNotFound)) return Fail(NewAppError(400, kAssetNotLinked));
    return Fail(MapProjectWriteError(r.error()));
  }
  return version;
}

}  // namespace zolvex::project
