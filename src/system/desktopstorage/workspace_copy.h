// Measuring, recording and copying a closed data folder.
//
// The scratch folders are exactly cache/tmp and cache/previews below the
// folder's root: they are never copied, recorded or counted for a move
// (`Inspect` counts them). Walks visit the root first, then each folder's
// entries in byte order, depth first, never following links. A regular
// file is one that lstat calls S_ISREG; anything else but a folder is
// special.
//
// A snapshot maps each file's path relative to the root ("/" separated)
// to the lower-case SHA-256 of its content. Left out at the top: the pointer
// file (copied, but never compared) and a move's own bookkeeping, which is
// neither compared nor copied: its record (in the default layout the data
// folder is the storage root, so the record lies in the source), its
// marker, and the temporaries their atomic writes may leave. `CopyClosedWorkspace`
// copies file by file into a hidden sibling of the target, flushes and reads back every copy and
// compares its digest with the source's before renaming the sibling into place.
//
// Free functions without state; they run on the caller's thread and call
// the progress callback there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopstorage {

inline constexpr char kLinkOrSpecial[] = "数据目录含链接或特殊文件，无法清理或迁移";
inline constexpr char kChangedPrevious[] =
    "原目录有新增或修改的数据，已停止清理，请保留并检查原目录";
inline constexpr char kCountMismatch[] = "迁移文件数量不一致，原数据已保留";
inline constexpr char kOverlap[] = "新目录不能与当前数据目录重叠";
inline constexpr char kNotEmpty[] = "请选择空文件夹，避免覆盖已有文件";
inline constexpr char kNoSpace[] = "目标磁盘空间不足，请选择其他磁盘";
inline constexpr char kVerifyFailed[] = "迁移文件校验失败，原数据已保留";
inline constexpr char kTargetChanged[] = "目标目录已有文件，迁移已停止";
// A move whose source or copy no longer matches the snapshot; the file's
// relative path follows.
inline constexpr char kSourceChangedDuringMove[] =
    "迁移过程中原目录的文件发生了变化，迁移已停止，原数据已保留。发生变化的文件：";
inline constexpr char kCopyDiffers[] =
    "新目录中的副本与原目录不一致，迁移已停止，原数据已保留。不一致的文件：";
// Room kept free beyond the data itself.
inline constexpr uint64_t kSpareBytes = 16u * 1024 * 1024;

struct Usage {
  std::string data_dir;
  int64_t used_bytes = 0;
  uint64_t free_bytes = 0;
  std::string previous_dir;    // left out of the JSON when empty
  int64_t previous_bytes = 0;  // left out of the JSON when 0
};
std::string UsageJson(const Usage& u);

struct Progress {
  std::string phase;  // "preparing", "processing", "transferring", "done"
  std::string detail;
  int64_t loaded_bytes = 0;
  int64_t total_bytes = 0;
  int completed_files = 0;
  int total_files = 0;
};
// All six keys, always.
std::string ProgressJson(const Progress& p);

using ProgressFn = std::function<void(Progress)>;
using FreeBytesFn = std::function<Result<uint64_t>(const std::string& folder)>;

// Every regular file, scratch folders included; free bytes of the folder
// itself (it must exist).
Result<Usage> Inspect(std::string_view folder);
Result<Usage> InspectFolder(std::string_view folder, bool skip_scratch);

// Checks a move of `current` into `target`: canonical forms that do not
// overlap, a target that is missing or empty, created (0700) and
// writable, and free room for the used bytes plus kSpareBytes. The
// canonical target. `free_bytes` replaces the volume query (tests).
Result<std::string> Validate(std::string_view current, std::string_view target,
                             const FreeBytesFn& free_bytes = {});

Result<FileHashes> Snapshot(std::string_view folder);
// New or changed files fail; with `allow_missing` recorded files may be
// gone, without it the counts must match as well.
Status VerifySnapshot(std::string_view folder, const FileHashes& recorded, bool allow_missing);
// The first file (relative path) of `folder` that is new or changed
// against `recorded`, then, without `allow_missing`, the first recorded
// file that is gone; nullopt when the folder matches.
Result<std::optional<std::string>> SnapshotDifference(std::string_view folder,
                                                      const FileHashes& recorded,
                                                      bool allow_missing);

// Copies the closed workspace `source` into `target`, verified file by
// file. Cancellation returns the context's error; the hidden sibling is
// removed on every way out and the validated target stays as an empty
// folder. With `record_root`, the copy is recorded there before its
// folder is made and carries the move's marker (interrupted_move.h).
Status CopyClosedWorkspace(const Context& ctx, std::string_view source, std::string_view target,
                           const ProgressFn& progress = {}, const FreeBytesFn& free_bytes = {},
                           std::string_view record_root = {});

}  // namespace zolvex::desktopstorage
