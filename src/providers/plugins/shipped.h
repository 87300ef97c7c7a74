// Where the plug-ins that ship with the program lie, and the shape of the
// package folders the program keeps: the three shipped plug-in folders
// (looked up beside the agent host and in the official package folder),
// the promotion of a staged package to the root of its own folder with the
// dependencies npm hoisted beside it, and the crash-safe migration of
// package plug-ins installed in the legacy nested layout
// (plugins/<id>/node_modules/<name>) to the flat one (plugins/<id>).
//
// The places beside the program are found by the composition root (the
// official folder lookup and the agent host of the running program) and
// handed in as ShippedPlaces, so tests lay them out in a temporary folder.
//
// Free functions without locks. The migration runs while the runtime opens,
// before anything is served; each promotion works in its own staging root.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::plugins {

inline constexpr std::array<std::string_view, 3> kBundledPluginIDs = {
    "zolvex-plugin-market", "zolvex-plugin-jq8v", "zolvex-plugin-pelvu"};

bool IsBundledPluginID(std::string_view id);

struct ShippedPlaces {
  // The official package folder, or the error of its look-up (which stops
  // the runtime's opening); an empty path means the program ships none.
  // Unset counts as a look-up that found nothing.
  std::function<Result<std::filesystem::path>()> official_dir;
  // The agent host's script beside the program, empty without one.
  std::filesystem::path agent_host_script;
};

// The official folder, or "未找到官方插件目录 …" when `official_dir` is unset.
Result<std::filesystem::path> OfficialDir(const ShippedPlaces& places);
// "bundled-plugins" beside the agent host's script, then the official
// folder; roots that cannot be found are left out.
std::vector<std::filesystem::path> BundledPluginSearchRoots(const ShippedPlaces& places);
// The shipped copy of one of kBundledPluginIDs: the first root whose
// <root>/<id>/package.json is a regular file (links followed).
std::optional<std::filesystem::path> BundledSampleDir(const ShippedPlaces& places,
                                                      std::string_view id);

// Moves the package folder `package` found inside `staging` to
// <staging>/.promoted-root together with the dependencies hoisted into
// <staging>/node_modules, clearing scope folders it leaves empty. Answers
// the package root (`staging` itself when the package already is it).
Result<std::filesystem::path> PromoteStagedPackageRoot(const std::filesystem::path& staging,
                                                       const std::filesystem::path& package);
// Moves every entry of `source` missing from `target` into it; the
// package's own copies win, scope folders merge entry by entry.
Status MergeHoistedNodeModules(const std::filesystem::path& source,
                               const std::filesystem::path& target);

struct MigrationResult {
  std::string package_dir;
  bool migrated = false;
};
// Moves a package recorded in the legacy nested layout to plugins/<id>.
// Resumes from whatever an interrupted earlier run left on disk. On an
// error the answer's folder is the recorded one, not migrated.
struct MigrationOutcome {
  MigrationResult result;
  std::optional<Error> error;
};
MigrationOutcome MigrateNestedPackageDir(std::string_view data_dir, std::string_view plugin_id,
                                         std::string_view package_dir);

// Removes `path` whatever it holds; a missing path is no error.
void RemoveTree(const std::filesystem::path& path);

}  // namespace zolvex::plugins
