// The preview cache of stored images and videos: what a preview or poster
// read answers, the colour modes and size ladder, the decode-memory budget
// shared by every decode and media-tool run for previews, and the
// PreviewManager that one resource store keeps.
//
// Cache layout: <data>/cache/previews/<user>/<resource>/ holds
// "preview-<size>-<mode>-v1.<jpg|png>" and "poster-v1.jpg". The "v1" is
// the generator's version: a changed generator writes other names and
// never reads these. Files are published by rename (0640, folders 0750),
// so a reader finds either no file or a whole one. Ids that are not plain
// ASCII segments (letters, digits, "-", "_") get no folder at all.
//
// Threading: DecodeMemoryBudget and PreviewManager may be used from any
// thread; the manager's single-flight group and budget are internally
// locked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"

namespace zolvex::asset {

struct PreviewResult {
  std::string path;
  std::string mime_type;
  int64_t size = 0;
  bool is_original = false;
  // The bytes at this address never change: cacheable for a year.
  bool immutable = false;
};

// Opens the file a preview or poster read answered, for reading. A result
// without a path, or whose file has gone since, fails with ENOENT along
// the chain (HasErrno), which the caller tells apart from other failures.
Result<std::unique_ptr<FileBody>> OpenPreviewFile(const PreviewResult& preview);

using PreviewColorMode = std::string;
inline constexpr std::string_view kPreviewColorSRGB = "srgb";
inline constexpr std::string_view kPreviewColorPreserve = "preserve";

// "srgb" for "srgb" in any case (trimmed), else "preserve".
PreviewColorMode NormalizePreviewColorMode(std::string_view mode);
// The ladder 256, 512, 1024, 2048: 0 or less is 512, others round up.
int NormalizePreviewSize(int requested);

// The range header cut to at most max_bytes bytes, normalised; a value
// that is not one usable range (or cannot be resolved) comes back
// normalised and uncut.
std::string ClampByteRange(std::string_view range, int64_t file_size, int64_t max_bytes);

inline constexpr int64_t kDecodeBudgetBytes = 256ll * 1024 * 1024;
inline constexpr int64_t kDecodeBudgetMinimum = 64ll * 1024 * 1024;
// What one poster extraction or out-of-process scale holds at least.
inline constexpr int64_t kMediaToolBudgetBytes = 90177536;

// A weighted semaphore served strictly in arrival order: a large waiter at
// the head holds back the smaller ones behind it.
class DecodeMemoryBudget {
 public:
  explicit DecodeMemoryBudget(int64_t limit = kDecodeBudgetBytes);
  DecodeMemoryBudget(const DecodeMemoryBudget&) = delete;
  DecodeMemoryBudget& operator=(const DecodeMemoryBudget&) = delete;

  // Gives the weight back; calling it again does nothing.
  using Release = std::function<void()>;
  // Waits for the weight (bytes raised to 64 MiB and cut to the limit).
  // When ctx ends first, nothing is held and its error comes back.
  Result<Release> Acquire(const Context& ctx, int64_t bytes);

  int64_t limit() const { return limit_; }
  int64_t Available() const;
  size_t Waiters() const;

 private:
  const int64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;
  std::deque<uint64_t> queue_;  // tickets of waiters, oldest first
  uint64_t next_ticket_ = 0;
};

// The out-of-process scaler: (ctx, source, target, max side, orientation,
// png). The default runs ffmpeg through the media tools.
using ImageScaler =
    std::function<Status(const Context&, const std::string&, const std::string&, int, int, bool)>;

class PreviewManager {
 public:
  PreviewManager(std::string data_dir, ImageScaler scaler);

  const std::string& data_dir() const { return data_dir_; }
  DecodeMemoryBudget& budget() { return budget_; }
  const ImageScaler& scaler() const { return scaler_; }

  // The cache folder of one resource; "" when there is no data folder or
  // an id is not a safe segment.
  std::string CacheFolder(std::string_view user_id, std::string_view resource_id) const;
  std::string PreviewFilePath(std::string_view user_id, std::string_view resource_id, int size,
                              std::string_view mode, std::string_view extension) const;
  std::string PosterFilePath(std::string_view user_id, std::string_view resource_id) const;

  // Runs fn once for concurrent callers of one key; every caller gets its
  // result. A caller whose ctx ends stops waiting with ctx's error.
  Result<PreviewResult> Flight(const Context& ctx, const std::string& key,
                               const std::function<Result<PreviewResult>()>& fn);
  // Callers sharing the key's run right now (for tests).
  int FlightCallers(const std::string& key) const;

 private:
  struct Call;
  std::string data_dir_;
  ImageScaler scaler_;
  DecodeMemoryBudget budget_;
  mutable std::mutex flight_mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // guarded by flight_mu_
};

// True for a plain ASCII name: letters, digits, "-" and "_", not "." or
// "..", after trimming.
bool SafePathSegment(std::string_view value);

}  // namespace zolvex::asset
