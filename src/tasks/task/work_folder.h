// The private working folders of the local media jobs: a fresh folder
// "<prefix>" named for this process (MakeRunFolder) in the temporary folder (TMPDIR as the
// job's tool environment reads it, else /tmp; 0700), removed with
// everything in it when its value goes, and the copy of a stored medium
// into a new file of it (0600).
//
// Values of one job; a folder is used from the job's thread only.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"

namespace zolvex::task {

class WorkFolder {
 public:
  WorkFolder() = default;
  ~WorkFolder() { Remove(); }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // Empty until made.
  const std::string& path() const { return path_; }
  // The absolute path of a name inside the folder.
  std::string File(std::string_view name) const;
  void Remove();

 private:
  friend Result<WorkFolder> MakeWorkFolder(std::string_view prefix, const EnvLookup& env);
  std::string path_;
};

// "创建临时目录失败" with the cause when the folder cannot be made.
Result<WorkFolder> MakeWorkFolder(std::string_view prefix, const EnvLookup& env = ProcessEnv());

// Writes the body from its current position to its end into a new file
// (created 0600, never through a link, never over an existing name); the
// body is not closed here.
Status WriteBodyToNewFile(asset::Body& body, const std::string& path);

}  // namespace zolvex::task
