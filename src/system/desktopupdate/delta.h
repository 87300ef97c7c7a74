// Delta packages: a ZIP archive whose "delta-manifest.json" lists the whole
// tree of the new version, each file copied unchanged from the installed
// version ("copy"), rebuilt from the installed file with a binary patch
// under "patches/<path>.patch" ("patch"), or taken whole from
// "files/<path>" ("replace"); folders are listed as "dir".
//
// The package is validated as a whole before it is used; the installed
// files are only read, checked against the size and SHA-256 the manifest
// expects, and every file written is checked against its own.
//
// Plain functions on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/desktopupdate/extract.h"

namespace zolvex::ziparchive {
class Reader;
}

namespace zolvex::desktopupdate {

inline constexpr char kDeltaManifestName[] = "delta-manifest.json";
inline constexpr uint64_t kMaxDeltaManifestBytes = 16777216;

struct DeltaEntry {
  std::string path;
  uint32_t mode = 0;
  std::string op;  // "dir", "copy", "patch" or "replace"
  int64_t size = 0;
  std::string sha256;
  int64_t from_size = 0;
  std::string from_sha256;
  int64_t patch_size = 0;
  std::string patch_sha256;
};

struct DeltaManifest {
  int64_t schema = 0;
  std::string from_version;
  std::string to_version;
  std::string platform;
  std::string to_sha256;
  int64_t to_size = 0;
  std::vector<DeltaEntry> entries;
};

struct DeltaPackage {
  std::map<std::string, size_t> members;  // sanitised name to entry index
  DeltaManifest manifest;
};

// Every failure is kErrInvalidArchive (the cause kept for the log). Empty
// versions skip their comparison.
Result<DeltaPackage> ParseAndValidateDelta(const ziparchive::Reader& zip, std::string_view platform,
                                           std::string_view from_version,
                                           std::string_view to_version,
                                           const ArchiveLimits& limits);

struct FileDigest {
  std::string sha256;  // lower-case hexadecimal
  int64_t bytes = 0;
};
// A regular file (never through a final link) of exactly expected_size
// bytes, read through SHA-256.
Result<FileDigest> HashRegularFile(const std::filesystem::path& path, int64_t expected_size);

// Writes the new tree into `output` (made 0700); every file is checked by
// size and SHA-256. Files already written stay for the caller to remove.
Status ApplyDeltaZipWithProgress(const Context& ctx, const std::filesystem::path& delta,
                                 const std::filesystem::path& target_path,
                                 std::string_view platform, const ExtractProgress& progress,
                                 const std::filesystem::path& output, const ArchiveLimits& limits);

}  // namespace zolvex::desktopupdate
