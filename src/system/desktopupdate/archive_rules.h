// The rules an update archive and the tree it unpacks to must follow: member
// names that can only ever name a file below the destination (no absolute
// paths, drive letters, backslashes, "." or ".." segments, device names or
// characters Windows refuses), the link test on a member's recorded mode,
// the containment test on paths, and the exact layout of an installation per
// platform. Linux bundles are "Zolvex-linux/" trees; the Windows and macOS
// rules are kept for the archives of those builds.
//
// Pure functions over names and the file system; safe from any thread.
// Layout validation only reads, except that it adds execute permissions
// where the rules ask for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline constexpr char kDuplicatePathText[] = "更新包包含重复路径";
inline constexpr char kSymlinkText[] = "更新包不能包含符号链接";
inline constexpr char kExtraFilesText[] = "更新包包含额外文件";
inline constexpr char kMissingPluginsText[] = "更新包缺少官方插件";

struct ZipName {
  std::string clean;  // "/" separated, without a final "/"
  bool folder = false;
};
// kErrInvalidArchive for any name that is not acceptable.
Result<ZipName> SanitizeZipName(std::string_view name);

// A member's recorded mode: the creator version (its high byte names the
// system) and the external attributes (a Unix mode in the upper 16 bits).
bool IsZipSymlink(uint16_t creator_version, uint32_t external_attributes);

// `path` is the root or lies below it (compared lexically, as given).
bool WithinRoot(const std::filesystem::path& root, const std::filesystem::path& path);

Status RequireRegularFile(const std::filesystem::path& path, bool make_executable);
Status ValidateAgentHost(const std::filesystem::path& folder, std::string_view node_runtime,
                         bool make_executable);

Status ValidateExtractedLayout(const std::filesystem::path& root, std::string_view platform);
Status ValidateWindowsLayout(const std::filesystem::path& root);
Status ValidateDarwinLayout(const std::filesystem::path& root);
Status ValidateLinuxLayout(const std::filesystem::path& root);

}  // namespace zolvex::desktopupdate
