// Deleting the data folder a move left behind.
//
// The pointer records the previous folder and the digest of every file
// copied from it. The cleanup holds that folder's workspace lock, checks
// that no file is new or changed (deleted ones may be missing), checks
// every recorded path, and only then deletes cache/tmp, the recorded
// files and the folders that became empty, and drops the record.
//
// Deletion walks from descriptors: each step opens the next folder with
// O_NOFOLLOW | O_DIRECTORY below the one before and removes names with
// unlinkat, so a folder swapped for a link after the check removes
// nothing outside the previous folder.
//
// The caller serialises cleanups and moves (the shell's storage mutex).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopstorage {

inline constexpr char kNothingToClean[] = "没有可自动清理的原目录";
inline constexpr char kCleanupOverlap[] = "原目录与当前目录重叠，无法清理";
inline constexpr char kInvalidRecord[] = "迁移记录无效，无法清理";
inline constexpr char kTempCleanupFailed[] =
    "临时文件未能清理，当前存储目录不受影响。请检查原目录的访问权限和磁盘状态";
inline constexpr char kCleanupIncomplete[] =
    "原目录清理未完成，当前存储目录不受影响。请保留当前目录并检查错误详情";

using LockOpener = std::function<Result<LockedFile>(const std::string& folder)>;

// A relative, lexically clean path without "..", that is not the pointer
// file and names no reserved device.
bool ValidRecordedPath(std::string_view rel);

Status CleanupPrevious(std::string_view root, std::string_view current, const LockOpener& lock);

// The deletion steps alone, for a checked record: cache/tmp, the recorded
// files (missing ones ignored), then every folder that became empty, the
// previous folder included.
Status DeleteRecordedFiles(const std::string& previous, const FileHashes& files);

}  // namespace zolvex::desktopstorage
