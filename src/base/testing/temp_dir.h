// TempDir is a private temporary folder (0700) removed with everything in it
// when the object goes away. Tests use it for workspaces and database files.
#pragma once

#include <filesystem>
#include <string>

namespace zolvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zolvex::testing
