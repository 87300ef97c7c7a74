// Downloads of one manifest artifact into a verified local file, resumable
// across attempts, addresses, pauses and restarts: every byte already on
// disk is kept, a source that stalls or lacks the file gives way to the next
// address, split artifacts come part by part and are joined, and nothing
// gets its final name before its size and SHA-256 are checked.
//
// Files beside a destination D: D.download (the partial file), D.corrupt (a
// full-size file with a wrong digest), D.part-001 to D.part-016 (verified
// parts) and D.assemble (the joined parts before their check).
//
// Threads: Download runs on the caller's thread and calls the progress
// callback there; each transfer adds an idle timer and a low-speed watcher
// on the Net's clock, both stopped before the transfer returns. Two
// downloads to one destination at once are not supported.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tasks/depthruntime/manifest.h"

namespace zolvex::depthruntime {

extern const Error kErrDownloadStalled;  // "下载源长时间没有响应或传输过慢，请检查网络后继续下载"
extern const Error kErrSourceNotFound;  // "下载源未找到对应组件文件"

using ProgressFn = std::function<void(const Progress&)>;

struct TransferLimits {
  Duration idle = std::chrono::seconds(30);
  Duration slow_window = std::chrono::seconds(20);
  int64_t min_rate = 32768;  // bytes per second within a window
};

Status Download(const Context& ctx, const Net& net, const std::filesystem::path& destination,
                const ProgressFn& progress, const Artifact& artifact,
                const TransferLimits& limits = {});

// Cancels `transfer` when, at a tick every `window`, the bytes gained since
// the previous tick are fewer than `rate` times the seconds passed. Nothing
// is watched when the window or rate is not positive or the count already
// reached `expected`. Stop (also run by the destructor) may be called more
// than once.
class LowSpeedWatcher {
 public:
  LowSpeedWatcher(const Clock& clock, const Context& transfer, const std::atomic<int64_t>& counter,
                  int64_t start, int64_t expected, Duration window, int64_t rate);
  ~LowSpeedWatcher();
  LowSpeedWatcher(const LowSpeedWatcher&) = delete;
  LowSpeedWatcher& operator=(const LowSpeedWatcher&) = delete;
  void Stop();
  bool Fired() const { return fired_; }

 private:
  Context stop_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// One transfer from one address into `temp`, resuming from its size.
Status DownloadSourceWithIdleTimeout(const Context& ctx, const Net& net, std::string_view url,
                                     const std::filesystem::path& temp, int64_t expected,
                                     const ProgressFn& progress, const TransferLimits& limits);

// Publication of a verified file: a rename, or a replacement through a
// backup folder when the destination exists.
Status PublishVerifiedDownload(const std::filesystem::path& source,
                               const std::filesystem::path& destination);
// Replaces an existing file or folder through ".depth-runtime-backup-*",
// putting the old one back when the new one cannot take its place.
Status PublishWindowsRuntime(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

}  // namespace zolvex::depthruntime
