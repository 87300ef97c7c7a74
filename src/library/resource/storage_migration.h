// MigrateLegacyStorage brings a workspace database written in the older
// storage layout (inline "data:" media inside task, asset and canvas project
// JSON, unsealed task secrets, full inputs of succeeded tasks, oversized task
// log payloads) to the current layout, once: the marker file
// ".storage-v2-migrated" in the data folder stops every later run.
//
// Nothing stored may be lost on the way. A complete copy of the database is
// written to "backups" and read back before any row changes; the rewrites,
// the media function's own writes through the repository it is handed and
// the task log clean-up then run in one transaction, so a failure anywhere
// leaves the workspace as it was (the backup stays, no marker is written).
// The caller runs it while nothing else writes to the workspace.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::resource {

inline constexpr std::string_view kStorageMigrationMarker = ".storage-v2-migrated";
inline constexpr std::string_view kStorageBackupPrefix = "vexilane-before-storage-v2-";

// A migration asked to run without one of its three functions; nothing is
// touched.
inline const Error kErrStorageMigrationFunctions =
    Error::New("存储迁移缺少媒体、密钥保护或公开输入函数");

struct StorageMigrationSummary {
  int tasks = 0;       // task rows rewritten
  int assets = 0;      // asset rows rewritten
  int projects = 0;    // canvas project rows rewritten
  std::string backup;  // the backup file this run made
};

struct StorageMigrationFunctions {
  // Stores the inline media of the object as resources of the user and
  // returns the object with stored references in their place. Its writes go
  // through the repository it is given (the migration's transaction).
  std::function<Result<boost::json::object>(const repository::Repository& repo,
                                            std::string_view user_id, boost::json::object object)>
      media;
  // Seals the secrets of a decoded task input in place.
  std::function<Status(boost::json::value& input)> protect;
  // The public form of a task input text.
  std::function<std::string(std::string_view input)> public_input;
};

// The backup's file name for a moment: the prefix, the local date and time
// as "YYYYMMDD-HHMMSS", and ".db".
std::string StorageBackupFileName(TimePoint at);

// Runs the migration unless the marker's status can be read (then nothing
// is touched and the summary stays empty). `summary` carries the backup path
// once it exists; the counts are those committed, so they stay zero after a
// failure.
Status MigrateLegacyStorage(const repository::Repository& repo,
                            const std::filesystem::path& data_dir,
                            const StorageMigrationFunctions& functions,
                            StorageMigrationSummary& summary);

}  // namespace zolvex::resource
