// Plug-in packages: a zip archive held in memory with "manifest.json" at its
// root, or an npm package folder whose package.json carries the manifest
// under "zolvex" and the assistant's skill folders and extension paths under
// "pi". Both parse into one PluginPackage whose manifest has passed
// ValidateManifest.
//
// Archives are read through libarchive's seekable zip reader over the bytes
// (checksums verified as entries are read) within fixed limits: 48 MiB of
// archive, 256 entries, 16 MiB a file, 128 MiB of files in all. Archive
// paths are kept to a few allowed roots; folder paths must stay inside the
// package after following links. Nothing here writes or runs anything.
//
// Pure functions over their arguments and the file system as it is at the
// moment; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"
#include "providers/protocol/manifest.h"

namespace zolvex::protocol {

inline constexpr size_t kPluginPackageMaxBytes = 50331648;
inline constexpr size_t kPluginPackageMaxEntries = 256;
inline constexpr size_t kPluginPackageMaxFileBytes = 16777216;
inline constexpr size_t kPluginPackageMaxTotalBytes = 134217728;
inline constexpr size_t kPluginManifestMaxBytes = 524288;

struct PluginPackage {
  protocol::Manifest manifest;
  std::string manifest_raw;
  std::map<std::string, std::string> files;
  std::string root_dir;
  std::string package_name;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> extension_paths;
  std::string sha256;
};

// What ParsePluginPackage refuses carries, beside its own text, the
// refusal in the user's words.
struct PackageUserText {
  std::string text;
};

zolvex::Result<PluginPackage> ParsePluginPackage(std::string_view archive);
// The user's words for a refusal of ParsePluginPackage (the words for a
// manifest that does not validate when the error carries none).
std::string PackageRefusalText(const Error& error);
zolvex::Result<PluginPackage> ParsePluginPackageDir(std::string_view dir);

// The trimmed archive path when it is clean, relative and outside any
// "node_modules" or ".git" folder.
zolvex::Result<std::string> ValidatePluginPackagePath(std::string_view name);
// The absolute path under `root` and the relative path in "/" form; checked
// lexically (no "..", "node_modules" or ".git").
zolvex::Result<std::pair<std::string, std::string>> ResolvePackageSubpath(std::string_view root,
                                                                          std::string_view rel);
// SHA-256 over the regular files of the folder (paths sorted, each path and
// content followed by a zero byte), skipping "node_modules" and ".git".
zolvex::Result<std::string> HashPluginPackageDir(std::string_view root);
// "@scope/name" gives "scope-name"; other names stay (trimmed).
std::string PackageIDFromName(std::string_view name);
// A text, or the "name" text of an object, trimmed; else "".
std::string ExtractPackageAuthor(const json::value& author);
// Sets the member at a dotted path, creating (or replacing non-object)
// objects on the way.
void SetMapPath(json::object& target, std::string_view path, json::value value);

// Lists, in Chinese, every member of package.json's "zolvex" object that is
// written in the wrong place or is unknown; no error when nothing needs
// changing.
zolvex::Status CheckPackageManifestWriting(std::string_view dir);

}  // namespace zolvex::protocol
