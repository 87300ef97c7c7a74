// The hot-update store of built-in plug-ins: every newer official version
// of a built-in (the three shipped plug-ins and the curated built-ins) is
// kept as a read-only, content-addressed folder
// <data>/plugins/.builtin-blobs/<id>/<revision>, where the revision is the
// package folder's content digest. Revision folders hold no symbolic links
// and are never changed in place: a reader sees a whole revision or none.
//
// Staging moves a checked package in; verification decides whether a stored
// folder may be trusted (at start, before files are served); pruning and
// removal clear old revisions. The runtime's rollback and quarantine (see
// runtime.h) use these.
//
// Free functions without state or locks of their own. Callers that change
// the store hold the runtime's mutation lock, or open the runtime before it
// is shared; readers call without a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/plugins/shipped.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {

struct Record;

// The three shipped ids and every curated built-in id.
bool IsHotUpdatableBuiltinID(std::string_view id);
// 64 hexadecimal digits after trimming and lowering.
bool ValidRevisionDigest(std::string_view digest);

// <data>/plugins/.builtin-blobs/<id>, absolute; nullopt for a blank data
// folder or an id without a store.
std::optional<std::filesystem::path> BuiltinBlobParentDir(std::string_view data_dir,
                                                          std::string_view id);
// Both non-blank and the same folder once made absolute and, where they
// resolve, with links followed.
bool SameCleanDir(std::string_view a, std::string_view b);
// True for a link or an unreadable entry anywhere in the tree (or the path
// itself); false for a blank path.
bool TreeContainsSymlink(const std::filesystem::path& path);
// Files 0444, or 0555 when any execute bit was set; links passed over.
void MakeTreeReadOnly(const std::filesystem::path& dir);
// Opens the tree (folders 0700, files 0600) and removes it; a link is
// removed itself. Failures are ignored.
void RemoveReadOnlyTree(const std::filesystem::path& path);

struct StagedBuiltin {
  protocol::PluginPackage package;
  // Removes what this staging put in place (and puts back a folder it
  // replaced); empty when an identical revision was kept.
  std::function<void()> cleanup;
};
// Moves the staged package folder into the store as the revision `digest`,
// checks that it is plug-in `id` with that digest and makes it read-only.
Result<StagedBuiltin> StageHotUpdatedBuiltinBlob(std::string_view data_dir, std::string_view id,
                                                 const std::filesystem::path& staged,
                                                 std::string_view package_root,
                                                 std::string_view digest);
// Removes the other entries of the plug-in's store but the `count` most
// recently modified.
void PruneOtherBuiltinBlobs(std::string_view data_dir, std::string_view id,
                            std::string_view keep_digest, size_t count);
// The parsed package when `folder` is a sound revision `digest` of `id`.
std::optional<protocol::PluginPackage> VerifyHotUpdatedBuiltinDir(std::string_view data_dir,
                                                                  std::string_view id,
                                                                  std::string_view folder,
                                                                  std::string_view digest);
// The package root of revision `digest`: the shipped copy when it has that
// digest, else a verified folder of the store.
std::optional<std::filesystem::path> ResolveBuiltinDirByRevision(std::string_view data_dir,
                                                                 const ShippedPlaces& places,
                                                                 std::string_view id,
                                                                 std::string_view digest);
// Whether the live plug-in is a built-in running from the store.
bool IsHotUpdatedBuiltinRecord(std::string_view data_dir, const ShippedPlaces& places,
                               std::string_view id, const Record& plugin);

}  // namespace zolvex::plugins
