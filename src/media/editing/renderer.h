// Renders a compiled plan on this machine: stages every source the plan
// uses in a fresh private folder (MakeRunFolder "zolvex-render-" under
// the process temporary folder, 0700), probes the staged files, checks
// them against the plan, builds the command, runs ffmpeg once in that
// folder and verifies the MP4 before handing it over. A source whose
// stream reads a whole file is staged as a second name of that file (a
// hard link, where the folder is on the same file system), so no byte of
// it is copied and a later change in the library, which always writes a
// new file, cannot reach the render; any other source is copied (0600),
// as is the subtitle file written. The caller stores the file (it may
// move it away) and then runs the returned cleanup, which removes the
// folder; every failure removes it before returning.
//
// A Renderer is a value; Render runs on the caller's thread (the probes of
// the staged copies on up to four helper threads of its own) and several
// renders may run at once, each with its own folder. The sources come
// through the SourceOpener port, which the application service implements
// over the resource store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/editing/timeline.h"

namespace zolvex::editing {

inline constexpr char kUnreadableSourceMessage[] = "无法读取时间线引用的媒体，可能已被删除";

// A readable, closable byte stream of one source file.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  // Bytes read into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  virtual Status Close() = 0;
  // The descriptor of the whole regular file an unread stream reads, or -1
  // when it reads anything else. The stream keeps owning it.
  virtual int WholeFile() const { return -1; }
};

// Opens the stream of a plan's source id (a resource id when the plan was
// compiled without a source list). Called from the rendering thread.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  virtual Result<std::unique_ptr<SourceStream>> Open(const Context& ctx, std::string_view id) = 0;
};

// A stream over a local file (for adapters whose sources are files).
Result<std::unique_ptr<SourceStream>> OpenFileStream(const std::string& path);

struct SourceFacts {
  bool has_audio = false;
  bool has_video = false;
  int64_t duration_ms = 0;
};

struct RenderResult {
  std::string path;
  int64_t size = 0;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  bool has_audio = false;
  bool has_video = false;
  std::string subtitle_srt;
  std::function<void()> cleanup;
};

using ProgressFunc = std::function<Status(std::string_view stage, int percent)>;

struct Renderer {
  SourceOpener* sources = nullptr;
  std::string ffmpeg;  // blank: resolved

  Result<RenderResult> Render(const Context& ctx, const Plan* plan,
                              const ProgressFunc& progress = nullptr) const;
};

Result<std::string> ResolveFFmpegBinary();
Result<SourceFacts> Probe(const Context& ctx, const std::string& path);
Status ApplySourceFacts(Plan* plan, const std::map<std::string, SourceFacts>& facts);
bool SubtitleFontFailure(std::string_view text);
// The largest difference between the probed and the planned duration.
int64_t DurationTolerance(int fps);

// The bounded collector of ffmpeg's output with its sticky font-failure
// flag. All methods take its lock.
class FFmpegLogTail {
 public:
  explicit FFmpegLogTail(int64_t max) : max_(max) {}
  void Write(std::string_view chunk);
  std::string Text() const;
  bool FontFailure() const;

 private:
  mutable std::mutex mu_;
  int64_t max_;
  std::string kept_;
  std::string scan_tail_;
  bool font_failure_ = false;
};

}  // namespace zolvex::editing
