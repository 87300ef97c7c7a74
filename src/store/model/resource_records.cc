#include "store/model/resource_records.h"

#include "base/kernel/text.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::OnDelete;
using sqldb::TableDef;

const TableDef& Resource::Table() {
  using R = Resource;
  static const TableDef t =
      Define<R>("resources",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::status>("status").Index(),
                    Col<&R::provider>("provider"),
                    Col<&R::endpoint>("endpoint"),
                    Col<&R::bucket>("bucket"),
                    Col<&R::storage_setting_id>("storage_setting_id", kNoJson).Index(),
                    Col<&R::object_key>("object_key").Index(),
                    Col<&R::public_url>("public_url"),
                    Col<&R::mime_type>("mime_type"),
                    Col<&R::size>("size"),
                    Col<&R::width>("width"),
                    Col<&R::height>("height"),
                    Col<&R::duration_ms>("duration_ms"),
                    Col<&R::e_tag>("e_tag", "etag"),
                    Col<&R::playback_status>("playback_status").Index(),
                    Col<&R::playback_object_key>("playback_object_key"),
                    Col<&R::playback_error>("playback_error"),
                    Col<&R::upload_key>("upload_key", kNoJson),
                    Col<&R::error>("error"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_resources_user_created", {"user_id", "created_at"}),
                    Index("idx_resources_user_upload_key", {"user_id", "upload_key"}).Unique(),
                });
  return t;
}

const TableDef& ResourceDeletionJob::Table() {
  using R = ResourceDeletionJob;
  static const TableDef t =
      Define<R>("resource_deletion_jobs",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::resource_id>("resource_id").Index(),
                    Col<&R::provider>("provider"),
                    Col<&R::endpoint>("endpoint"),
                    Col<&R::bucket>("bucket"),
                    Col<&R::storage_setting_id>("storage_setting_id", kNoJson).Index(),
                    Col<&R::object_key>("object_key").Index(),
                    Col<&R::status>("status"),
                    Col<&R::attempts>("attempts"),
                    Col<&R::last_error>("last_error"),
                    Col<&R::next_attempt_at>("next_attempt_at"),
                    Col<&R::lease_owner>("lease_owner", kNoJson).Index(),
                    Col<&R::lease_expires_at>("lease_expires_at", kNoJson).Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_resource_deletion_jobs_due", {"status", "next_attempt_at"}),
                });
  return t;
}

const TableDef& UserDailyUploadUsage::Table() {
  using R = UserDailyUploadUsage;
  static const TableDef t =
      Define<R>("user_daily_upload_usages",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::day>("day").Index(),
                    Col<&R::bytes>("bytes"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_daily_upload_day", {"user_id", "day"}).Unique(),
                });
  return t;
}

bool UserUploadReservation::Unattributed() const {
  return day == kUploadDayUnattributed || size <= 0;
}

const TableDef& UserUploadReservation::Table() {
  using R = UserUploadReservation;
  static const TableDef t =
      Define<R>("user_upload_reservations",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id"),
                    Col<&R::identity>("identity"),
                    Col<&R::day>("day"),
                    Col<&R::size>("size"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_user_upload_reservation_identity", {"user_id", "identity"}).Unique(),
                });
  return t;
}

std::string NormalizeAssetCategory(std::string_view category, std::string_view kind) {
  const std::string c = ToLowerAscii(Trim(category));
  if (c == "prop" || c == "weapon" || c == "wardrobe" || c == "accessory") {
    return std::string(kAssetCategoryProp);
  }
  if (c == "material" || c == "style") return std::string(kAssetCategoryMaterial);
  if (c == kAssetCategoryCharacter || c == kAssetCategoryEnvironment || c == kAssetCategoryOther) {
    return c;
  }
  const std::string k = ToLowerAscii(Trim(kind));
  if (k == "image" || k == "video" || k == "audio" || k == "model") {
    return std::string(kAssetCategoryMaterial);
  }
  if (k == kAssetKindEntity) return std::string(kAssetCategoryCharacter);
  return std::string(kAssetCategoryOther);
}

const TableDef& Asset::Table() {
  using R = Asset;
  static const TableDef t =
      Define<R>("assets",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::folder_id>("folder_id").Index().OmitEmpty(),
                    Col<&R::kind>("kind").Index(),
                    Col<&R::category>("category").Index(),
                    Col<&R::status>("status").Index(),
                    Col<&R::primary_version_id>("primary_version_id").Index().OmitEmpty(),
                    Col<&R::title>("title"),
                    Col<&R::payload_json>("payload_json"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_assets_user_updated", {"user_id", "updated_at"}),
                });
  return t;
}

const TableDef& AssetFolder::Table() {
  using R = AssetFolder;
  static const TableDef t =
      Define<R>("asset_folders",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::name>("name"),
                    Col<&R::name_key>("name_key", kNoJson),
                    Col<&R::position>("position").Index(),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_asset_folders_user_name", {"user_id", "name_key"}).Unique(),
                });
  return t;
}

const TableDef& AssetVersion::Table() {
  using R = AssetVersion;
  static const TableDef t =
      Define<R>("asset_versions",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::asset_id>("asset_id").Index(),
                    Col<&R::version>("version"),
                    Col<&R::status>("status").Index(),
                    Col<&R::definition_json>("definition_json"),
                    Col<&R::prompt>("prompt"),
                    Col<&R::note>("note"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_asset_versions_number", {"asset_id", "version"}).Unique(),
                });
  return t;
}

const TableDef& AssetRepresentation::Table() {
  using R = AssetRepresentation;
  static const TableDef t = Define<R>(
      "asset_representations",
      {
          Col<&R::id>("id").PrimaryKey(),
          Col<&R::task_id>("task_id").Index().OmitEmpty(),
          Col<&R::asset_version_id>("asset_version_id").Index(),
          Col<&R::resource_id>("resource_id").Index().OmitEmpty(),
          Col<&R::media_type>("media_type").Index(),
          Col<&R::role>("role").Index(),
          Col<&R::metadata_json>("metadata_json"),
          Col<&R::created_at>("created_at"),
      },
      {
          Index("idx_asset_representations_task_role", {"task_id", "role"}).Unique(),
          Index("idx_asset_representations_version_role", {"asset_version_id", "role"}).Unique(),
      });
  return t;
}

const TableDef& ZadavuProject::Table() {
  using R = ZadavuProject;
  static const TableDef t =
      Define<R>("zadavu_projects",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id").Index(),
                    Col<&R::project_id>("project_id").Index().OmitEmpty(),
                    Col<&R::library_folder_id>("library_folder_id").OmitEmpty(),
                    Col<&R::title>("title"),
                    Col<&R::payload_json>("payload_json"),
                    Col<&R::revision>("revision").NotNull().Default("1"),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_zadavu_projects_user_updated", {"user_id", "updated_at"}),
                    Index("idx_zadavu_projects_user_project_updated",
                          {"user_id", "project_id", "updated_at"}),
                    Index("idx_zadavu_projects_library_folder", {"user_id", "library_folder_id"}),
                });
  return t;
}

const TableDef& ZadavuSnapshot::Table() {
  using R = ZadavuSnapshot;
  static const TableDef t =
      Define<R>("zadavu_snapshots",
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::zadavu_id>("zadavu_id").NotNull(),
                    Col<&R::user_id>("user_id", kNoJson).NotNull().Index(),
                    Col<&R::revision>("revision").NotNull(),
                    Col<&R::title>("title"),
                    Col<&R::node_count>("node_count"),
                    Col<&R::connection_count>("connection_count"),
                    Col<&R::payload_bytes>("payload_bytes"),
                    Col<&R::payload_json>("payload_json", kNoJson).NotNull(),
                    Col<&R::reason>("reason"),
                    Col<&R::content_updated_at>("content_updated_at"),
                    Col<&R::created_at>("created_at").NotNull(),
                },
                {
                    Index("idx_zadavu_snapshot_revision", {"zadavu_id", "revision"}).Unique(),
                    Index("idx_zadavu_snapshot_created", {"zadavu_id", "created_at"}),
                });
  return t;
}

const TableDef& ZadavuSnapshotResource::Table() {
  using R = ZadavuSnapshotResource;
  static const TableDef t = Define<R>(
      "zadavu_snapshot_resources", {
                                       Col<&R::snapshot_id>("snapshot_id", kNoJson).PrimaryKey(1),
                                       Col<&R::resource_id>("resource_id", kNoJson)
                                           .PrimaryKey(2)
                                           .Index()
                                           .References("resources", "id", OnDelete::kRestrict),
                                   });
  return t;
}

const TableDef& ZadavuLibraryFolder::Table() {
  using R = ZadavuLibraryFolder;
  static const TableDef t =
      Define<R>(std::string(kTableName),
                {
                    Col<&R::id>("id").PrimaryKey(),
                    Col<&R::user_id>("user_id"),
                    Col<&R::name>("name"),
                    Col<&R::cover_resource_id>("cover_resource_id").OmitEmpty(),
                    Col<&R::tombstoned_at>("deleted_at", kNoJson),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_zadavu_library_folders_user", {"user_id"}),
                });
  return t;
}

const TableDef& ZadavuDrawing::Table() {
  using R = ZadavuDrawing;
  static const TableDef t =
      Define<R>(std::string(kTableName),
                {
                    Col<&R::user_id>("user_id").PrimaryKey(1),
                    Col<&R::zadavu_id>("zadavu_id").PrimaryKey(2),
                    Col<&R::drawing_id>("drawing_id").PrimaryKey(3),
                    Col<&R::engine>("engine").NotNull(),
                    Col<&R::revision>("revision").NotNull().Default("1"),
                    Col<&R::snapshot_json>("snapshot_json"),
                    Col<&R::shape_count>("shape_count"),
                    Col<&R::page_count>("page_count"),
                    Col<&R::preview_resource_id>("preview_resource_id").OmitEmpty(),
                    Col<&R::render_resource_id>("render_resource_id").OmitEmpty(),
                    Col<&R::render_page_id>("render_page_id").OmitEmpty(),
                    Col<&R::render_width>("render_width"),
                    Col<&R::render_height>("render_height"),
                    Col<&R::render_mime_type>("render_mime_type").OmitEmpty(),
                    Col<&R::render_background>("render_background").OmitEmpty(),
                    Col<&R::render_storage_key>("render_storage_key").OmitEmpty(),
                    Col<&R::tombstoned_at>("deleted_at", kNoJson),
                    Col<&R::created_at>("created_at"),
                    Col<&R::updated_at>("updated_at"),
                },
                {
                    Index("idx_zadavu_drawings_zadavu", {"zadavu_id"}),
                });
  return t;
}

void AppendResourceTables(std::vector<const TableDef*>& out) {
  out.insert(out.end(), {
                            &Resource::Table(),
                            &ResourceDeletionJob::Table(),
                            &UserDailyUploadUsage::Table(),
                            &UserUploadReservation::Table(),
                            &Asset::Table(),
                            &AssetFolder::Table(),
                            &AssetVersion::Table(),
                            &AssetRepresentation::Table(),
                            &ZadavuProject::Table(),
                            &ZadavuSnapshot::Table(),
                            &ZadavuSnapshotResource::Table(),
                            &ZadavuLibraryFolder::Table(),
                            &ZadavuDrawing::Table(),
                        });
}

}  // namespace zolvex::model
