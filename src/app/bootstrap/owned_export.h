// Writers of files the user chose to save outside the workspace: a stored
// media resource, a block of bytes the page prepared (an "artifact": an
// exported document, a diagnostic archive) or a ZIP archive of several
// such entries. Nothing the user did not choose is ever overwritten.
//
// Two modes. Atomic replace writes a temporary file beside the destination
// and renames it over the destination: used after a save dialog, whose
// user agreed to replace the file. Exclusive publish links the finished
// temporary file under the destination name only when no file of that name
// exists, and otherwise returns the system's EEXIST error unchanged so a
// batch save can try the next name. Temporary files are ".zolvex-save-*"
// in the destination's folder, mode 0600, and never outlive the call.
//
// The stored resources come through OwnedResources (the workspace owner's
// records and the data folder's file store; DesktopRuntime has the real one).
// Every function here keeps no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::bootstrap {

inline constexpr int64_t kMaxOwnedArtifactBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxOwnedArchiveEntries = 50000;

// One entry of an archive as the page sends it: exactly one of
// resource_id and data is meant to be set.
struct OwnedArchiveEntry {
  std::string name{};  // "/"-separated path inside the archive
  std::string resource_id{};
  std::string data{};
};

// What the writers read of a stored resource record.
struct OwnedResourceRecord {
  std::string provider{};
  std::string status{};
  std::string object_key{};
  int64_t size = 0;
};

// The port over the workspace's resources.
class OwnedResources {
 public:
  virtual ~OwnedResources() = default;
  // The local workspace owner's user id.
  virtual Result<std::string> LocalOwner(const Context& ctx) = 0;
  virtual Result<OwnedResourceRecord> Resource(std::string_view user_id,
                                               std::string_view resource_id) = 0;
  // A descriptor for reading the stored object, owned by the caller.
  virtual Result<int> OpenObject(std::string_view object_key) = 0;
};

// Links the finished temporary file under its destination name; 0 or an
// errno value. Tests fail it to reach the create-new fallback that volumes
// without hard links take.
using OwnedPublishLink = std::function<int(const char* from, const char* to)>;

// The id trimmed and checked: 1 to 128 printable ASCII bytes, no "/", "\",
// ":" or "..".
Result<std::string> SanitizeOwnedResourceId(std::string_view id);

// A "/"-separated relative path of 1 to 1024 bytes with no empty, "." or
// ".." element and no NUL, "\" or ":".
bool SafeOwnedArchiveName(std::string_view name);

// `resources` may be null: "本地后端尚未就绪".
Status CopyOwnedResourceTo(OwnedResources* resources, std::string_view resource_id,
                           std::string_view destination);
Status CopyOwnedResourceExclusive(OwnedResources* resources, std::string_view resource_id,
                                  std::string_view destination, const OwnedPublishLink& link = {});
// The context stops the write between entries.
Status WriteOwnedArchiveTo(OwnedResources* resources, const Context& ctx,
                           const std::vector<OwnedArchiveEntry>& entries,
                           std::string_view destination);

// Atomic replace of the destination with the content of an open file
// (read from its first byte), which is refused as its own destination.
Status CopyOpenFileTo(int source_fd, std::string_view destination);

Status WriteOwnedArtifact(std::string_view destination, std::string_view bytes);
Status WriteOwnedArtifactExclusive(std::string_view destination, std::string_view bytes,
                                   const OwnedPublishLink& link = {});

}  // namespace zolvex::bootstrap
