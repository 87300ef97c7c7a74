// The workspace's appearance: brand name and slug, sign-in copy, four asset
// slots (light and dark logo, sign-in video and its poster), the skin
// themes, search-engine texts, footer and filing number. The settings
// document is the system setting "appearance"; it is read afresh on every
// call (nothing is cached, so concurrent callers need no lock), normalised
// and projected into the public form the front end renders. No operation
// writes the document: without the row the built-in appearance applies.
//
// The application (brand identity, the resources the settings keep) and the
// public routes (the document, the asset files) hold the one `Service` of a
// workspace directly.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "library/appearance/skins.h"
#include "library/asset/service.h"
#include "store/model/resource_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::appearance {

inline constexpr int kSchemaVersion = 7;
inline constexpr std::string_view kDefaultLogoURL = "/logo.svg";
// The built-in sample sign-in video and its poster, small files the front
// end ships.
inline constexpr std::string_view kSampleAuthVideoURL = "/auth/sample-video.mp4";
inline constexpr std::string_view kSampleAuthPosterURL = "/auth/sample-poster.jpg";

struct Setting {
  int schema_version = kSchemaVersion;
  std::string brand_name = "Zolvex";
  std::string brand_slug = "zolvex";
  std::string auth_hero_title = "让一个故事，\n从文字走向银幕。";
  std::string auth_hero_description;
  std::string logo_resource_id;
  std::string dark_logo_resource_id;
  bool logo_frame_enabled = true;
  std::string auth_video_resource_id;
  std::string auth_video_poster_resource_id;
  bool auth_video_autoplay = true;
  std::string skin_id = "classic";
  std::vector<AppearanceSkinTheme> skin_themes = DefaultSkinThemes();
  std::string seo_title;
  std::string seo_description;
  std::string seo_keywords;
  std::string footer_copyright;
  bool icp_filing_enabled = false;
  std::string icp_filing_number;
};

// Decodes a stored value onto the built-in document and normalises it;
// "外观配置格式无效" when the value is blank or does not decode.
Result<Setting> DecodeSetting(std::string_view value_json);

// ---- Ports

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The row, or repository::kErrNotFound when there is none.
  virtual Result<model::SystemSetting> SystemSetting(std::string_view key) = 0;
};

class Resources {
 public:
  virtual ~Resources() = default;
  // The row, or repository::kErrNotFound.
  virtual Result<model::Resource> Resource(std::string_view id) = 0;
};

class LocalFiles {
 public:
  virtual ~LocalFiles() = default;
  virtual bool Exists(std::string_view object_key) = 0;
};

class AdminGate {
 public:
  virtual ~AdminGate() = default;
  virtual Status RequireAdmin(const model::User* user) = 0;
};

// The resource files of the data folder: `Exists` is true for a regular
// file at "resources/<key>". Keys that could leave that folder (absolute,
// "..", empty segments) are never found.
class DataDirFiles final : public LocalFiles {
 public:
  explicit DataDirFiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  bool Exists(std::string_view object_key) override;

 private:
  std::filesystem::path data_dir_;
};

// An admin gate over one function; without one every user is refused with
// 401 "请先登录".
class FuncAdminGate final : public AdminGate {
 public:
  explicit FuncAdminGate(std::function<Status(const model::User*)> fn) : fn_(std::move(fn)) {}
  Status RequireAdmin(const model::User* user) override;

 private:
  std::function<Status(const model::User*)> fn_;
};

struct Ports {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<Resources> resources;
  std::shared_ptr<LocalFiles> files;
  std::shared_ptr<AdminGate> admin;
  // The local clock gives the footer's year; the real clock when unset.
  const Clock* clock = nullptr;
};

// (owner user id, file, kind, width, height, duration in ms, upload keys).
using Uploader = std::function<Result<model::Resource>(
    std::string_view user_id, const asset::UploadPart* part, std::string_view kind, int width,
    int height, int64_t duration_ms, const std::vector<std::string>& upload_keys)>;

// The upload limit of a slot (trimmed first); 400 "外观资源类型无效" for an
// unknown slot.
Result<int64_t> AssetMaxBytes(std::string_view slot);
// The detected MIME type of an upload for the slot, or a 400 naming the
// slot's label.
Result<std::string> ValidateUpload(std::string_view slot, const asset::UploadPart* file);

class Service final {
 public:
  explicit Service(Ports ports) : ports_(std::move(ports)) {}

  // The public setting, the front end's view of the document.
  Result<boost::json::value> Public();
  // The configured brand name and slug, or the product's own.
  std::pair<std::string, std::string> Identity();
  // The given ids the settings use; every id when they cannot be read.
  std::set<std::string> ReferencedIDs(const std::vector<std::string>& ids);
  Result<model::Resource> ConfiguredResource(std::string_view slot);
  // The configured file of a slot, its range read through `read`.
  Result<asset::ResourceStream> OpenAsset(std::string_view slot, std::string_view range,
                                          const asset::OwnedRangeReader& read);
  // Stores a new file for a slot; the document is not changed.
  Result<model::Resource> UploadAsset(const model::User* user, std::string_view slot,
                                      const asset::UploadPart* file, const Uploader& logo_uploader,
                                      const Uploader& other_uploader);

 private:
  struct Read {
    Setting setting;
    std::optional<model::SystemSetting> row;
  };
  Result<Read> ReadDocument();
  bool Available(std::string_view slot, const std::string& id);

  Ports ports_;
};

// The service over the workspace repository, the data folder's resource
// files and the application's admin rule.
std::shared_ptr<Service> NewRepositoryService(repository::Repository repo,
                                              std::filesystem::path data_dir,
                                              const Clock* clock = nullptr);

}  // namespace zolvex::appearance
