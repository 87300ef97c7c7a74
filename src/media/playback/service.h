// H.264 playback copies of stored local videos that the embedded view
// cannot play. A copy is made in the background by ffmpeg, one at a time,
// recorded in the resource's row (playback status, copy key, error text)
// and served in place of the original when the media routes ask for the
// playback variant. Copies live under dataDir/"playback", sources under
// dataDir/"resources"; both are opened beneath their root with
// openat2(RESOLVE_BENEATH), so a stored key or a planted link cannot lead
// outside.
//
// The ports are implemented by the application service over the
// repository and the background worker.
//
// Threading: every method may be called from any thread. One mutex orders
// MaybeStart, Prepare, OpenRange and ClearCache against each other; the
// transcode jobs run on the runner's threads, at most one at a time, and
// rely on the store's guarded updates instead of that mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/model/resource_records.h"

namespace zolvex::playback {

inline const Error ErrPlaybackNotReady = Error::New("播放副本尚未就绪");
inline const Error kErrPlaybackKeyInvalid = Error::New("playback object key is invalid");
inline const Error kErrPlaybackEscapes = Error::New("playback path escapes its root");

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<bool> ClaimPlaybackTranscode(std::string_view id) = 0;
  virtual Result<bool> FinishPlaybackTranscode(std::string_view id, std::string_view status,
                                               std::string_view key, std::string_view error) = 0;
  virtual Result<bool> MarkPlaybackNone(std::string_view id) = 0;
  virtual Status ReleasePlaybackTranscodeClaim(std::string_view id) = 0;
  virtual Status ResetStuckPlaybackTranscodes() = 0;
  virtual Result<model::Resource> ResourceForUser(std::string_view user_id,
                                                  std::string_view id) = 0;
};

// Offered by the same object as Store where copies may be reset.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  virtual Result<std::vector<model::Resource>> PlaybackCopiesForUser(std::string_view user_id) = 0;
  virtual Status ResetPlaybackCopy(std::string_view user_id, std::string_view id,
                                   std::string_view key) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs fn in the background with a context of the runner's choosing;
  // false when refused (fn then never runs).
  virtual bool Go(std::function<void(const Context&)> fn) = 0;
};

// An open copy file; closed when destroyed.
class CopyFile {
 public:
  explicit CopyFile(int fd) : fd_(fd) {}
  ~CopyFile();
  CopyFile(const CopyFile&) = delete;
  CopyFile& operator=(const CopyFile&) = delete;
  int fd() const { return fd_; }
  // Bytes read at offset; 0 at the end.
  Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) const;

 private:
  int fd_;
};

struct ResourceStream {
  model::Resource resource;
  std::unique_ptr<CopyFile> body;
  int status_code = 200;
  int64_t content_length = 0;
  std::string accept_ranges;
};

using TranscodeFunc =
    std::function<Status(const Context&, const std::string& source, const std::string& target)>;
using FFmpegFinder = std::function<Result<std::string>()>;
using RunContextFunc = std::function<std::optional<Context>()>;

struct ServiceOptions {
  std::string data_dir;
  Store* store = nullptr;
  Runner* runner = nullptr;
  std::optional<Context> ctx;  // background when absent
  RunContextFunc run_context;  // optional
  FFmpegFinder look_path;      // default: the media tools' resolution
  TranscodeFunc transcode;     // default: RunH264Transcode
  Logger log;
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  void MaybeStart(const model::Resource* resource);
  Status Prepare(model::Resource* resource);
  Result<ResourceStream> OpenRange(std::string_view user_id, std::string_view resource_id);
  // What a read asking for the playback variant serves: the copy, or
  // nullopt when the original is to be served instead (no ready copy yet,
  // or its file gone). Any other failure is an error.
  Result<std::optional<ResourceStream>> OpenCopyOrOriginal(std::string_view user_id,
                                                           std::string_view resource_id);
  // How many rows were reset, and the error that stopped the walk.
  std::pair<int, Status> ClearCache(std::string_view user_id);
  // Resets claims left unfinished by an earlier run. A success is
  // remembered; a failure is tried again by the next call or start step.
  Status Recover();

 private:
  struct Slot;
  Context RunContext() const;
  void StartStep(model::Resource& r, bool force);
  void MarkNone(model::Resource& r);
  void Release(const std::string& id);
  void Launch(const std::string& id, const std::string& source);
  void Job(const Context& ctx, const std::string& id, const std::string& source);
  void RunJob(const Context& ctx, const std::string& id, const std::string& source);
  void PersistFailed(const Context& ctx, const std::string& id, const std::string& path,
                     const std::string& message);
  void PersistReady(const Context& ctx, const std::string& id, const std::string& path,
                    const std::string& key);
  Result<bool> Finish(const std::string& id, std::string_view status, std::string_view key,
                      std::string_view error, std::string_view log_context);

  ServiceOptions o_;
  CacheStore* cache_ = nullptr;
  std::mutex cache_mu_;
  std::mutex recovery_mu_;
  bool recovered_ = false;
  std::shared_ptr<Slot> slot_;
};

// The media type of every copy.
inline constexpr char kCopyMediaType[] = "video/mp4";

// Whether the row names a copy that may be served in its place: a ready
// local resource whose copy is ready and has a key. OpenRange asks the same
// of the stored row; a caller holding a row asks first to spare the look-up.
bool HasReadyCopy(const model::Resource& resource);

// The copy's key: the trimmed resource id and ".mp4".
Result<std::string> CopyKey(std::string_view resource_id);
// A key in local form: trimmed, relative, no "..", NUL or "\".
Result<std::string> LocalKey(std::string_view key);
// Opens root/key for reading beneath root; ENOENT when missing,
// kErrPlaybackEscapes when the key or a link leads outside.
Result<int> OpenBeneath(const std::string& root, const std::string& key);

Status RunH264Transcode(const Context& ctx, const std::string& source, const std::string& target);

}  // namespace zolvex::playback
