#include "library/asset/library.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "library/asset/asset_document.h"
#include "store/locator/locators.h"
#include "store/repository/resources/asset_deletion.h"
#include "store/repository/resources/asset_folder_store.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::asset {
namespace {

constexpr std::string_view kActivityKind = "asset";

Error LibraryRefusal(std::string message) { return NewAppError(400, std::move(message)).ToError(); }
Error LibraryUnavailable() { return NewAppError(500, "素材库暂不可用，请稍后重试").ToError(); }

Summary SummaryOf(const model::Asset& a) {
  return {a.id, a.folder_id, a.kind, a.category, a.status, a.title, a.created_at, a.updated_at};
}

// Counts by key; null when the page was read without them.
void WriteCounts(JsonWriter& w, JsonKey key,
                 const std::optional<std::map<std::string, int64_t>>& counts) {
  if (!counts) {
    w.Null(key);
    return;
  }
  w.BeginObject(key);
  for (const auto& [k, n] : *counts) w.Key(k).Int(n);
  w.EndObject();
}

std::map<std::string, int64_t> CountMap(const std::vector<repository::UserAssetFacetRow>& rows) {
  std::map<std::string, int64_t> out;
  for (const auto& r : rows) out[r.key] += r.count;
  return out;
}

// The resource ids a document owns; nullopt when it cannot be read.
std::optional<locator::IDSet> OwnedIDs(std::string_view document) {
  locator::IDSet ids;
  if (!locator::CollectOwnedDocumentReferences(document, ids)) return std::nullopt;
  return ids;
}

bool AssetRemovesAnyResource(std::string_view old_doc, std::string_view new_doc) {
  auto old_ids = OwnedIDs(old_doc);
  if (!old_ids) return true;
  if (old_ids->empty()) return false;
  auto new_ids = OwnedIDs(new_doc);
  if (!new_ids) return true;
  return std::ranges::any_of(*old_ids,
                             [&](const std::string& id) { return !new_ids->contains(id); });
}

Status UniquePreparedAssets(const std::vector<model::Asset>& rows) {
  std::set<std::string, std::less<>> seen;
  for (const model::Asset& r : rows) {
    std::string id = Trim(r.id);
    if (id.empty()) return Fail(LibraryRefusal("素材 ID 无效"));
    if (!seen.insert(id).second) return Fail(LibraryRefusal("素材列表包含重复 ID"));
  }
  return Ok();
}

// The existing row of the user, nullopt when there is none.
Result<std::optional<model::Asset>> ExistingAsset(const repository::Repository& repo,
                                                  std::string_view user_id, std::string_view id) {
  auto row = repository::AssetForUser(repo, user_id, id);
  if (row) return std::optional<model::Asset>(std::move(*row));
  if (row.error().Is(repository::kErrNotFound)) return std::optional<model::Asset>();
  return Fail(row.error());
}

// Lower case per code point, so "Props" and "PROPS" share one key.
std::string LowerKey(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    int32_t rune = DecodeRune(text, i, len);
    AppendRune(key, rune < 0 ? 0xFFFD : u_tolower(rune));
  }
  return key;
}

struct FolderName {
  std::string name;
  std::string key;
};

Result<FolderName> NormalizeAssetFolderName(std::string_view name) {
  std::string trimmed = Trim(name);
  if (trimmed.empty()) return Fail(LibraryRefusal("请输入素材分类名称"));
  if (RuneCount(trimmed) > 40) return Fail(LibraryRefusal("素材分类名称不能超过 40 个字符"));
  return FolderName{trimmed, LowerKey(trimmed)};
}

bool IsAssetFolderNameConflict(const Error& e) {
  std::string text = ToLowerAscii(e.Text());
  return text.find("idx_asset_folders_user_name") != std::string::npos ||
         text.find("unique constraint") != std::string::npos ||
         text.find("duplicate key") != std::string::npos;
}

Error FolderNameTaken() { return LibraryRefusal("已存在同名素材分类"); }

}  // namespace

std::string SummaryJson(const Summary& s) {
  return JsonWriter()
      .BeginObject()
      .Text("id", s.id)
      .TextUnlessEmpty("folderId", s.folder_id)
      .TextUnlessEmpty("kind", s.kind)
      .TextUnlessEmpty("category", s.category)
      .TextUnlessEmpty("status", s.status)
      .Text("title", s.title)
      .Time("createdAt", s.created_at)
      .Time("updatedAt", s.updated_at)
      .EndObject()
      .Done();
}

std::string UserAssetPageJson(const UserAssetPage& p) {
  JsonWriter w;
  w.BeginObject().BeginArray("assets");
  for (const std::string& asset : p.assets) w.Raw(asset);
  w.EndArray();
  WriteCounts(w, "kindCounts", p.kind_counts);
  WriteCounts(w, "categoryCounts", p.category_counts);
  WriteCounts(w, "folderCounts", p.folder_counts);
  w.Int("favoriteTotal", p.favorite_total).Int("recentTotal", p.recent_total);
  WriteCounts(w, "projectCounts", p.project_counts);
  w.Int("generatedTotal", p.generated_total);
  WriteCounts(w, "generatedKindCounts", p.generated_kind_counts);
  return w.Int("page", p.page)
      .Int("pageSize", p.page_size)
      .Int("total", p.total)
      .Bool("hasMore", p.has_more)
      .EndObject()
      .Done();
}

Library::Library(repository::Repository repo, std::shared_ptr<Host> host)
    : repo_(std::move(repo)), host_(std::move(host)) {}

Library Library::WithRepository(repository::Repository repo) const {
  return Library(std::move(repo), host_);
}
Library Library::WithHost(std::shared_ptr<Host> host) const {
  return Library(repo_, std::move(host));
}

Status Library::Available() const {
  if (host_ == nullptr || !repo_.valid()) return Fail(LibraryUnavailable());
  return Ok();
}

std::vector<std::string> Library::ClientList(const std::vector<model::Asset>& rows) const {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const model::Asset& r : rows) {
    std::string doc = ClientAssetPayload(r, repo_.clock());
    if (!doc.empty()) out.push_back(std::move(doc));
  }
  return out;
}

Result<std::vector<Summary>> Library::UserAssetSummaries(std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(auto rows, repository::AssetSummaries(repo_, user_id));
  std::vector<Summary> out;
  for (const auto& r : rows) out.push_back(SummaryOf(r));
  return out;
}

Result<std::string> Library::UserAsset(std::string_view user_id, std::string_view asset_id) const {
  ZX_ASSIGN_OR_RETURN(auto row, repository::AssetForUser(repo_, user_id, asset_id));
  return ClientAssetPayload(row, repo_.clock());
}

Result<std::vector<std::string>> Library::UserAssets(std::string_view user_id) const {
  ZX_ASSIGN_OR_RETURN(auto rows, repository::Assets(repo_, user_id));
  return ClientList(rows);
}

Result<std::vector<std::string>> Library::UserAssetsByIDs(
    std::string_view user_id, const std::vector<std::string>& ids) const {
  if (ids.size() > 100) return Fail(LibraryRefusal("每次最多读取 100 个素材"));
  std::vector<std::string> clean;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : ids) {
    std::string id = Trim(raw);
    if (id.empty() || id.size() > 80) return Fail(LibraryRefusal("素材 ID 无效"));
    if (seen.insert(id).second) clean.push_back(std::move(id));
  }
  ZX_ASSIGN_OR_RETURN(auto rows, repository::AssetsForUserIDs(repo_, user_id, clean));
  return ClientList(rows);
}

Result<UserAssetPage> Library::UserAssetsPage(std::string_view user_id, int page, int page_size,
                                              const UserAssetPageFilter& filter) const {
  if (page <= 0) page = 1;
  if (page_size <= 0) page_size = 40;
  if (page_size > 120) page_size = 120;
  // A filter of only status and personal matches what the side counts'
  // kinds count, so its total is their sum rather than a count of its own.
  const bool side_counts = filter.project_id.empty();
  const bool total_from_kinds = side_counts && repository::UserAssetTotalIsKindCountSum(filter);
  ZX_ASSIGN_OR_RETURN(auto rows, repository::UserAssetsPage(repo_, user_id, page, page_size, filter,
                                                            !total_from_kinds));
  UserAssetPage out;
  out.assets = ClientList(rows.assets);
  out.page = page;
  out.page_size = page_size;
  out.total = rows.total;
  out.has_more = static_cast<int64_t>(page) * page_size < rows.total;
  if (!side_counts) return out;

  std::optional<bool> personal;
  if (filter.personal) personal = true;
  ZX_ASSIGN_OR_RETURN(auto side,
                      repository::UserAssetSideCounts(repo_, user_id, filter.status, personal));
  if (total_from_kinds) {
    out.total = 0;
    for (const auto& row : side.facets.kinds) out.total += row.count;
    out.has_more = static_cast<int64_t>(page) * page_size < out.total;
  }
  out.kind_counts = CountMap(side.facets.kinds);
  out.category_counts = CountMap(side.facets.categories);
  out.folder_counts = CountMap(side.facets.folders);
  out.favorite_total = side.quick.favorites;
  out.recent_total = side.quick.recent;
  out.project_counts = CountMap(side.projects);
  out.generated_total = side.generated.total;
  out.generated_kind_counts = CountMap(side.generated.kinds);
  return out;
}

Status Library::RequireOwnedFolder(std::string_view user_id, std::string_view folder_id) const {
  if (folder_id.empty()) return Ok();
  auto folder = repository::AssetFolderForUser(repo_, user_id, folder_id);
  if (folder) return Ok();
  if (folder.error().Is(repository::kErrNotFound)) return Fail(LibraryRefusal("素材分类不存在"));
  return Fail(folder.error());
}

Status Library::ValidateOwnedResources(std::string_view user_id, std::string_view document) const {
  auto owned = OwnedIDs(document);
  if (!owned) return Fail(LibraryRefusal("素材数据无法解析"));
  if (owned->empty()) return Ok();
  std::vector<std::string> ids(owned->begin(), owned->end());  // a set: sorted by bytes
  ZX_ASSIGN_OR_RETURN(auto resources, repository::ResourcesForUserIDs(repo_, user_id, ids));
  std::map<std::string, const model::Resource*, std::less<>> by_id;
  for (const auto& r : resources) by_id[r.id] = &r;
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return Fail(LibraryRefusal("素材引用的资源不存在或不属于当前用户"));
    if (it->second->status != "ready") return Fail(LibraryRefusal("素材引用的资源尚未就绪"));
  }
  return Ok();
}

Status Library::PersistPreparedAsset(std::string_view user_id, const model::Asset& row) const {
  ZX_RETURN_IF_ERROR(RequireOwnedFolder(user_id, row.folder_id));
  ZX_RETURN_IF_ERROR(ValidateOwnedResources(user_id, row.payload_json));
  ZX_ASSIGN_OR_RETURN(auto existing, ExistingAsset(repo_, user_id, row.id));
  if (existing && existing->payload_json != row.payload_json &&
      AssetRemovesAnyResource(existing->payload_json, row.payload_json)) {
    ZX_RETURN_IF_ERROR(GuardZadavuReferences(user_id, row));
  }
  model::Asset copy = row;
  copy.user_id = std::string(user_id);
  return repository::UpsertAsset(repo_, copy);
}

Result<int> Library::PrepareAssetWrites(std::string_view user_id,
                                        const std::vector<model::Asset>& rows) const {
  ZX_RETURN_IF_ERROR(Available());
  ZX_RETURN_IF_ERROR(UniquePreparedAssets(rows));
  int created = 0;
  int64_t growth = 0;
  for (const model::Asset& row : rows) {
    ZX_RETURN_IF_ERROR(RequireOwnedFolder(user_id, row.folder_id));
    ZX_ASSIGN_OR_RETURN(auto existing, ExistingAsset(repo_, user_id, row.id));
    ZX_RETURN_IF_ERROR(ValidateOwnedResources(user_id, row.payload_json));
    growth += static_cast<int64_t>(row.payload_json.size());
    if (existing) {
      growth -= static_cast<int64_t>(existing->payload_json.size());
    } else {
      ++created;
    }
  }
  ZX_RETURN_IF_ERROR(host_->StructuredBatchQuota(user_id, kActivityKind, created, growth));
  return created;
}

Result<int> Library::PersistPreparedAssets(std::string_view user_id,
                                           const std::vector<model::Asset>& rows) const {
  ZX_RETURN_IF_ERROR(Available());
  ZX_RETURN_IF_ERROR(UniquePreparedAssets(rows));
  int created = 0;
  for (const model::Asset& row : rows) {
    ZX_ASSIGN_OR_RETURN(auto existing, ExistingAsset(repo_, user_id, row.id));
    ZX_RETURN_IF_ERROR(PersistPreparedAsset(user_id, row));
    if (!existing) ++created;
  }
  return created;
}

Result<Summary> Library::UpsertUserAsset(std::string_view user_id,
                                         std::string_view document) const {
  ZX_RETURN_IF_ERROR(Available());
  ZX_ASSIGN_OR_RETURN(auto row, AssetFromJSON(user_id, document, repo_.clock()));
  int created = 0;
  ZX_RETURN_IF_ERROR(host_->WithStorageLock([&]() -> Status {
    ZX_ASSIGN_OR_RETURN(created, PrepareAssetWrites(user_id, {row}));
    ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
      return WithRepository(tx).PersistPreparedAsset(user_id, row);
    }));
    if (created > 0) host_->RecordActivity(user_id, kActivityKind, created);
    return Ok();
  }));
  return SummaryOf(row);
}

Status Library::DeleteUserAsset(std::string_view user_id, std::string_view asset_id,
                                const std::vector<std::string>& expected_statuses) const {
  ZX_RETURN_IF_ERROR(Available());
  return host_->WithStorageLock([&]() -> Status {
    return host_->DeleteUserAssetWithResources(user_id, asset_id, expected_statuses);
  });
}

Result<std::vector<std::string>> Library::ReplaceUserAssets(
    std::string_view user_id, const AssetsSyncRequest& request) const {
  ZX_RETURN_IF_ERROR(Available());
  std::vector<model::Asset> rows;
  int64_t bytes = 0;
  for (const std::string& doc : request.assets) {
    ZX_ASSIGN_OR_RETURN(auto row, AssetFromJSON(user_id, doc, repo_.clock()));
    rows.push_back(std::move(row));
    bytes += static_cast<int64_t>(doc.size());
  }
  ZX_RETURN_IF_ERROR(UniquePreparedAssets(rows));
  ZX_RETURN_IF_ERROR(host_->WithStorageLock([&]() -> Status {
    ZX_RETURN_IF_ERROR(host_->StructuredReplacementQuota(user_id, kActivityKind,
                                                         static_cast<int>(rows.size()), bytes));
    ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
      Library bound = WithRepository(tx);
      ZX_RETURN_IF_ERROR(bound.GuardReplacementZadavuReferences(user_id, rows));
      for (const model::Asset& row : rows) {
        ZX_RETURN_IF_ERROR(bound.ValidateOwnedResources(user_id, row.payload_json));
        ZX_RETURN_IF_ERROR(bound.RequireOwnedFolder(user_id, row.folder_id));
      }
      return repository::ReplaceAssets(tx, user_id, rows);
    }));
    if (!rows.empty()) host_->RecordActivity(user_id, kActivityKind, static_cast<int>(rows.size()));
    return Ok();
  }));
  return UserAssets(user_id);
}

Status Library::GuardZadavuReferences(std::string_view user_id, const model::Asset& row) const {
  return asset::GuardZadavuReferences(repo_.valid() ? &repo_ : nullptr, user_id, row);
}

Status Library::GuardReplacementZadavuReferences(std::string_view user_id,
                                                 const std::vector<model::Asset>& rows) const {
  return asset::GuardReplacementZadavuReferences(repo_.valid() ? &repo_ : nullptr, user_id, rows);
}

Result<std::vector<model::AssetFolder>> Library::AssetFolders(std::string_view user_id) const {
  return repository::AssetFolders(repo_, user_id);
}

Result<model::AssetFolder> Library::CreateAssetFolder(std::string_view user_id,
                                                      std::string_view name) const {
  ZX_RETURN_IF_ERROR(Available());
  ZX_ASSIGN_OR_RETURN(auto normalized, NormalizeAssetFolderName(name));
  model::AssetFolder folder;
  ZX_RETURN_IF_ERROR(host_->WithStorageLock([&]() -> Status {
    return repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_ASSIGN_OR_RETURN(bool taken,
                          repository::AssetFolderNameExists(tx, user_id, normalized.key, ""));
      if (taken) return Fail(FolderNameTaken());
      ZX_ASSIGN_OR_RETURN(int position, repository::NextAssetFolderPosition(tx, user_id));
      folder = {};
      folder.id = NewID();
      folder.user_id = std::string(user_id);
      folder.name = normalized.name;
      folder.name_key = normalized.key;
      folder.position = position;
      folder.created_at = folder.updated_at = tx.Now();
      auto s = repository::CreateAssetFolder(tx, folder);
      if (!s && IsAssetFolderNameConflict(s.error())) return Fail(FolderNameTaken());
      return s;
    });
  }));
  return folder;
}

Result<model::AssetFolder> Library::UpdateAssetFolder(std::string_view user_id,
                                                      std::string_view folder_id,
                                                      std::string_view name) const {
  ZX_RETURN_IF_ERROR(Available());
  ZX_ASSIGN_OR_RETURN(auto normalized, NormalizeAssetFolderName(name));
  std::string id = Trim(folder_id);
  model::AssetFolder folder;
  ZX_RETURN_IF_ERROR(host_->WithStorageLock([&]() -> Status {
    return repo_.Transaction([&](const repository::Repository& tx) -> Status {
      auto found = repository::AssetFolderForUser(tx, user_id, id);
      if (!found) {
        if (found.error().Is(repository::kErrNotFound)) {
          return Fail(LibraryRefusal("素材分类不存在"));
        }
        return Fail(found.error());
      }
      ZX_ASSIGN_OR_RETURN(bool taken,
                          repository::AssetFolderNameExists(tx, user_id, normalized.key, id));
      if (taken) return Fail(FolderNameTaken());
      folder = std::move(*found);
      folder.name = normalized.name;
      folder.name_key = normalized.key;
      folder.updated_at = tx.Now();
      auto s = repository::UpdateAssetFolder(tx, folder);
      if (!s && s.error().Is(repository::kErrNotFound)) {
        return Fail(LibraryRefusal("素材分类不存在"));
      }
      if (!s && IsAssetFolderNameConflict(s.error())) return Fail(FolderNameTaken());
      return s;
    });
  }));
  return folder;
}

Status Library::DeleteAssetFolder(std::string_view user_id, std::string_view folder_id) const {
  ZX_RETURN_IF_ERROR(Available());
  std::string id = Trim(folder_id);
  auto s = host_->WithStorageLock(
      [&]() -> Status { return repository::DeleteAssetFolder(repo_, user_id, id); });
  if (s) return s;
  if (s.error().Is(repository::kErrNotFound)) return Fail(LibraryRefusal("素材分类不存在"));
  if (s.error().Is(repository::kErrAssetFolderAssignmentConflict)) {
    return Fail(NewAppError(409, "素材已被其他操作更新，请重试"));
  }
  return s;
}

Status Library::MoveUserAssetsToFolder(std::string_view user_id,
                                       const std::vector<std::string>& asset_ids,
                                       std::string_view folder_id) const {
  ZX_RETURN_IF_ERROR(Available());
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : asset_ids) {
    std::string id = Trim(raw);
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) return Fail(LibraryRefusal("请选择要移动的素材"));
  if (ids.size() > 200) return Fail(LibraryRefusal("一次最多移动 200 个素材"));
  std::string target = Trim(folder_id);
  return host_->WithStorageLock([&]() -> Status {
    return repo_.Transaction([&](const repository::Repository& tx) -> Status {
      if (!target.empty()) {
        auto folder = repository::AssetFolderForUser(tx, user_id, target);
        if (!folder && folder.error().Is(repository::kErrNotFound)) {
          return Fail(LibraryRefusal("目标素材分类不存在"));
        }
        if (!folder) return Fail(folder.error());
      }
      ZX_ASSIGN_OR_RETURN(auto rows, repository::AssetsForUserIDs(tx, user_id, ids));
      if (rows.size() < ids.size()) return Fail(LibraryRefusal("部分素材不存在或不属于当前用户"));
      for (const model::Asset& row : rows) {
        auto s = repository::AssignAssetFolder(tx, user_id, target, row);
        if (s) continue;
        if (s.error().Is(repository::kErrNotFound)) {
          return Fail(LibraryRefusal("部分素材不存在或不属于当前用户"));
        }
        if (s.error().Is(repository::kErrAssetFolderAssignmentConflict)) {
          return Fail(NewAppError(409, "素材已被其他操作更新，请重试"));
        }
        return s;
      }
      return Ok();
    });
  });
}

}  // namespace zolvex::asset
