// The workspace's resource store as the composition root builds it, in
// this order: the file quota (limits from the runtime policy on every
// reservation, the runtime's storage mutex as its lock, unlimited in local
// mode), the asset service over the jailed file store under the data
// folder, the chunked uploads (building them gives back what upload
// sessions of an earlier run left) and the deletion outbox, whose loop
// takes the runtime's last slot. The store calls back through its
// lifecycle: background work is a worker job, the storage lock is the
// runtime's, the recycle bin keeps the policy's days and the appearance
// settings' files are spared. The canvas store is built over them, so
// canvases and assets share one lock and one set of quotas.
//
// Threading contract: built once by its owner thread; every member may then
// be called from any thread. The runtime, the repository and the
// appearance service must outlive it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app/runtime.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "library/asset/file_quota.h"
#include "library/asset/service.h"
#include "library/resource/chunked_upload.h"
#include "library/resource/deletion_service.h"
#include "media/mediatools/tools.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/service.h"

namespace zolvex::appearance {
class Service;
}

namespace zolvex::app {

// The given ids the appearance settings use; all of them when the settings
// cannot be read (or, without the appearance service, a stored document
// cannot be interpreted in this build), so nothing they might name is
// cleaned up. A workspace without settings references none.
std::set<std::string> AppearanceReferencedResourceIDs(
    appearance::Service* appearance, const std::optional<repository::Repository>& repo,
    const std::vector<std::string>& ids);

class WorkspaceResources {
 public:
  struct Deps {
    WorkspaceRuntime* runtime = nullptr;
    // Absent in a workspace without a database: the stores answer nothing.
    std::optional<repository::Repository> repo;
    std::filesystem::path data_dir;
    bool local_mode = false;
    const Clock* clock = nullptr;  // the real clock when null
    // The media tools the asset service runs (ffmpeg, ffprobe).
    mediatools::ToolEnvironment tools;
    // Absent, the appearance references are read as the function above says.
    appearance::Service* appearance = nullptr;
    Logger log;
  };

  explicit WorkspaceResources(Deps deps);
  WorkspaceResources(const WorkspaceResources&) = delete;
  WorkspaceResources& operator=(const WorkspaceResources&) = delete;

  asset::Service& Assets() { return *assets_; }
  resource::ChunkedUploads& Uploads() { return *uploads_; }
  resource::DeletionService& Deletions() { return *deletions_; }
  // Deletes the asset with the resources only it used, under the storage
  // lock; the files go through the deletion outbox.
  Status DeleteUserAssetWithResources(std::string_view user_id, std::string_view asset_id,
                                      const std::vector<std::string>& expected_statuses);
  // The workspace's canvas document service over these resources: the
  // storage mutex, the runtime resource policy read through the repository
  // it is given (a transaction's, when bound), the structured quotas and the
  // asset library's checks; assets go with their files through the deletion
  // outbox. Without a repository one with no asset library. Activity is not
  // recorded.
  canvas::Service NewCanvasStore();

 private:
  class Lifecycle;

  Deps deps_;
  std::shared_ptr<asset::FileQuota> file_quota_;
  std::shared_ptr<asset::Lifecycle> lifecycle_;
  std::unique_ptr<asset::Service> assets_;
  std::unique_ptr<resource::ChunkedUploads> uploads_;
  std::unique_ptr<resource::DeletionService> deletions_;
};

}  // namespace zolvex::app
