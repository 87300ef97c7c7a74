// Work folders that name the process run owning them, so that a later
// start can tell the folders of a run that is gone (a program killed under
// its renders and media jobs never removes them) from those of a program
// that still runs beside it in the same temporary folder, whatever its
// workspace.
//
// A folder is "<prefix><pid>-<start>-XXXXXX": the owner's process id and its
// start time in clock ticks since boot (field 22 of /proc/<pid>/stat), then
// the random part mkdtemp fills in. The pair names one process: a recycled
// id has another start time.
//
// Every function is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex {

// Fields 3 (state) and 22 (start time in clock ticks since boot) of
// /proc/<pid>/stat; nothing when the record cannot be read.
struct ProcessStat {
  char state = '?';
  uint64_t start_ticks = 0;
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// The start time of a process that runs (a zombie does not); nothing when
// no such process runs or its record cannot be read.
std::optional<uint64_t> RunningProcessStart(pid_t pid);

// Makes a fresh folder (0700) directly in `parent`, named for this process;
// the error carries mkdtemp's errno.
Result<std::string> MakeRunFolder(const std::filesystem::path& parent, std::string_view prefix);
// MakeRunFolder in the process's temporary folder (ProcessTempDir), made
// absolute so that a later change of working folder cannot move it.
Result<std::string> MakeProcessRunFolder(std::string_view prefix);

struct RunFolderOwner {
  pid_t pid = 0;
  uint64_t start = 0;
};
// The owner a folder name records; nothing for a name made otherwise.
std::optional<RunFolderOwner> RunFolderOwnerOf(std::string_view name);

// Removes the folders directly in `dir` whose name begins "zolvex-" and
// records an owner that no longer runs, and returns their names. Only this
// user's directories are touched and links are never followed; a folder
// without an owner in its name is left alone. Errors skip the folder.
std::vector<std::string> RemoveGoneRunFolders(const std::filesystem::path& dir);

}  // namespace zolvex
