// The local copy of one stored medium for a read: a private work folder
// ("zolvex-media-" from MakeRunFolder in the process temporary folder,
// 0700, named for its process) removed with everything in it when its owner goes, the copy
// "source" in it (created 0600 with O_EXCL and O_NOFOLLOW) hashed while it
// is written and bounded in size, the recognition of the containers a read
// accepts from the first 12 bytes, and the probe facts.
//
// Runs on the caller's thread; nothing is shared between copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/editing/renderer.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediaread {

// A medium of at most 256 MiB is read.
inline constexpr int64_t kMaxSourceBytes = int64_t{256} << 20;
inline constexpr char kWorkFolderPrefix[] = "zolvex-media-";

// The work folder of one read; removed with its contents on destruction.
class WorkFolder {
 public:
  // `media_storage_unavailable` when the folder cannot be made.
  static Result<WorkFolder> Create();
  WorkFolder() = default;
  ~WorkFolder() { Remove(); }
  WorkFolder(WorkFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkFolder& operator=(WorkFolder&& o) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  void Remove();

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct CopiedSource {
  std::string path;
  std::string version;  // lower-case hex SHA-256 of the bytes
  int64_t size = 0;
};

// Copies the stream into folder/"source", hashing it, reading at most
// kMaxSourceBytes + 1 bytes and checking the context before every read.
// Refusals: `media_storage_unavailable` (the file cannot be made),
// `media_read_failed` (a read, write or close failed, the context's end
// included), `media_too_large` (more than 256 MiB).
Result<CopiedSource> CopySource(const Context& ctx, editing::SourceStream& stream,
                                const WorkFolder& folder);

// Whether the file starts like one of the accepted containers or pictures.
bool SelfContainedMedia(const std::string& path);

// Probe facts: a picture's header gives {video, no audio, 0 ms}; a
// picture-size refusal is returned; anything else is probed by ffprobe
// through the accepted demuxers.
Result<editing::SourceFacts> ProbeMediaFacts(const Context& ctx, const std::string& path,
                                             bool image, const mediatools::ToolEnvironment& tools);

}  // namespace zolvex::mediaread
