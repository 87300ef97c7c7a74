// The files the plug-in runtime stores: package blobs in the data folder's
// "plugin-packages" folder, each named after its content digest
// ("<64 lower-case hex digits>.zolvex-plugin"), and the atomic write every
// plug-in file goes through.
//
// Blobs are only ever opened beneath their folder (openat2 with
// RESOLVE_BENEATH, no symbolic links followed), so a name taken from a
// record can never reach outside it.
//
// Free functions; safe from any thread. Concurrent writers of one path each
// leave a whole file and the last rename wins.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::plugins {

// One byte above the largest package, so a longer file is seen as such.
inline constexpr size_t kBlobReadCap = 50331649;

// Writes the file atomically: a new ".plugin-*.tmp" beside it (0600),
// flushed, renamed over `path`, then the folder flushed. The target keeps
// its old content when anything before the rename fails, and no temporary
// file is left behind.
Status WritePluginFile(const std::filesystem::path& path, std::string_view data);
// fsync of the folder; EINVAL (file systems that cannot) counts as success.
Status SyncDirectory(const std::filesystem::path& dir);

// Reads the file `name` (a bare name) beneath `dir`, at most `cap` bytes.
// A missing file fails with an error carrying ENOENT.
Result<std::string> ReadBeneath(const std::filesystem::path& dir, std::string_view name,
                                size_t cap = kBlobReadCap);

// Stores the package bytes at `path`, whose last element must be their
// digest followed by ".zolvex-plugin". True when this call wrote the file,
// false when an identical blob was there already; an existing blob with
// other content is refused and left as it is.
Result<bool> EnsurePluginBlob(const std::filesystem::path& path, std::string_view data);

// Renames a package folder or file: every move of the layout migration and
// of the hot-update store goes through here, and the parent folder is
// flushed after it. With `no_replace` an existing target fails EEXIST.
Status RenamePath(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool no_replace = false);
// Test seam: called before each RenamePath; an error fails that rename
// without moving anything. The hook may also end the process there, as a
// crash would. An empty hook clears it.
using RenameHook =
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
void SetRenameHookForTesting(RenameHook hook);

// "<64 lower-case hex>.zolvex-plugin" and nothing else.
bool IsContentAddressedBlob(std::string_view name);
// The last element of the trimmed package path; empty for an empty name,
// "." or a lone separator.
std::string BlobName(std::string_view package_path);

}  // namespace zolvex::plugins
