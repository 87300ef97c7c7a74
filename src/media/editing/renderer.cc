/*
 * Turns a plan into a checked MP4 by way of one temporary folder. Render works on a copy of the
 * plan: Materialize stages the sources under numbered names, ProbeAll collects their facts,
 * ApplySourceFacts writes the audio flags into the copy, and the ffmpeg command is built and run
 * after that. The id-to-path map from staging ties these steps together, since the facts use the
 * same ids and the command the same paths. FolderGuard owns the folder until VerifyOutput accepts
 * the result; from then on the returned cleanup does.
 */
#include "media/editing/renderer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/kernel/json.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "media/editing/command.h"
#include "media/editing/movie_facts.h"
#include "media/editing/subtitles.h"
#include "media/mediatools/tools.h"

namespace zolvex::editing {
namespace {

namespace fs = std::filesystem;

// Enough output to find the cause of a failure; Render trims it and quotes at most the last 400
// bytes.
constexpr int64_t kLogTailBytes = 65536;

// Owns the descriptor from construction on. WholeFile offers it until the first Read, because
// linking gives the file from its start and would bring back bytes a reader has already taken.
class FileStream : public SourceStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t size) override {
    // Set before the read itself, so even a failed or empty read ends the offer made by WholeFile.
    read_ = true;
    while (true) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt the call before a byte arrives; that is retried and not reported as
      // an unreadable source.
      if (errno != EINTR) return Fail(Error::Errno("read"));
    }
  }
  Status Close() override {
    // The member becomes -1 before the descriptor is closed, so neither the destructor nor a
    // second Close can close a number the process has meanwhile given to another file. A second
    // Close returns Ok.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(Error::Errno("close"));
    return Ok();
  }
  int WholeFile() const override { return read_ ? -1 : fd_; }

 private:
  int fd_;
  bool read_ = false;
};

void RemoveTree(const std::string& dir) {
  // With an error code remove_all reports trouble in ec instead of throwing; a throw out of the
  // guard's destructor would end the process.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Removes the render folder unless released.
struct FolderGuard {
  std::string dir;
  bool keep = false;
  ~FolderGuard() {
    // An empty dir means no folder was made, as after a failed MakeProcessRunFolder.
    if (!keep && !dir.empty()) RemoveTree(dir);
  }
};

// write may accept fewer bytes than asked, so the loop moves on by what was taken: if 40000 of
// 65536 bytes go through, the next call offers the other 25536. A size of 0 returns Ok without a
// call.
Status WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write"));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

Status CopyInto(const Context& ctx, SourceStream& in, const std::string& path) {
  // O_NOFOLLOW fails the open if the last part of the path is a symbolic link, and 0600 leaves a
  // newly created copy to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Wrap("写入临时媒体失败", Error::Errno()));
  std::vector<char> buf(1 << 16);
  Status copied = Ok();
  while (true) {
    // Checked before each 64 KiB round, so a cancelled render does not wait for a large source to
    // finish copying.
    if (ctx.Done()) {
      copied = Fail(ctx.Err().error());
      break;
    }
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      copied = Fail(Error::Wrap("读取时间线媒体失败", n.error()));
      break;
    }
    if (*n == 0) break;
    if (Status w = WriteAll(fd, buf.data(), *n); !w) {
      copied = Fail(Error::Wrap("写入临时媒体失败", w.error()));
      break;
    }
  }
  // close can report a write error held back until now, so it counts as a failed copy, but an
  // earlier error stays the one reported. A partly written file is left for FolderGuard.
  if (::close(fd) != 0 && copied) copied = Fail(Error::Wrap("写入临时媒体失败", Error::Errno()));
  return copied;
}

// Gives the stream's own file a second name at `path`, so a source of any
// size is staged without copying it. False, with nothing made, for a
// stream over anything but a whole regular file and where the kernel
// refuses: another file system, a file no longer in any folder, a file
// of another owner, a link limit.
bool LinkInto(const SourceStream& in, const std::string& path) {
  const int fd = in.WholeFile();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return false;
  // The entry under /proc is itself a symbolic link. AT_SYMLINK_FOLLOW makes linkat go on to the
  // file the descriptor has open, so the source's path need not be known.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The render folder and, by source id, the path of the staged file in it.
struct Staged {
  std::string dir;
  std::map<std::string, std::string> paths;
};

// Stages the sources one after another on the calling thread and stops at the first empty id, null
// opener, or failed or null stream.
Result<Staged> Materialize(const Context& ctx, SourceOpener* sources, const Plan& plan,
                           FolderGuard& guard) {
  // Named for this process, so the next start removes it if a kill ends
  // the render before the guard does.
  auto made = MakeProcessRunFolder("zolvex-render-");
  if (!made) return Fail(Error::Wrap("创建临时目录失败", made.error()));
  const std::string tmpl = *made;
  // Handed to the guard before anything is staged, so the failure returns below need no clean-up
  // of their own.
  guard.dir = tmpl;
  Staged staged{tmpl, {}};
  for (const std::string& id : plan.SourceIDs()) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (id.empty()) return Fail(ErrMissingMediaReference.Message());
    if (!sources) return Fail(kUnreadableSourceMessage);
    auto stream = sources->Open(ctx, id);
    if (!stream || !*stream) return Fail(kUnreadableSourceMessage);
    // The number is the count staged so far: src-0.mp4, then src-1.mp4. Ids stay out of the names,
    // so their characters cannot affect the path; stills and sound get the same ending.
    std::string path = (fs::path(tmpl) / fmt::format("src-{}.mp4", staged.paths.size())).string();
    Status copied = LinkInto(**stream, path) ? Ok() : CopyInto(ctx, **stream, path);
    // Closed before the copy's status is looked at, so a failed copy closes its stream too. The
    // copy's error is reported ahead of the close's.
    Status closed = (*stream)->Close();
    ZX_RETURN_IF_ERROR(copied);
    if (!closed) return Fail(Error::Wrap("读取时间线媒体失败", closed.error()));
    staged.paths.emplace(id, path);
  }
  return staged;
}

// The last `n` bytes of s, starting on a character boundary.
std::string LastBytes(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // The cut may land inside a UTF-8 character, whose later bytes have the form 10xxxxxx. For the
  // six bytes of 你好 and n = 4 the start is 2, a later byte, so it moves to 3 and 好 is returned:
  // the result can be shorter than n.
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Fills the size, length and track fields of result, and those only once the checks have passed;
// Render sets the others.
Status VerifyOutput(const Context& ctx, const std::string& path, const Plan& plan,
                    RenderResult& result) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail("读取渲染产物失败");
  if (st.st_size == 0) return Fail("渲染产物为空");
  // The movie box our command writes answers without an ffprobe start;
  // another shape, or an ended context, goes through the probe.
  std::optional<SourceFacts> read;
  if (!ctx.Done()) read = ReadMovieFacts(path);
  Result<SourceFacts> facts = read ? Result<SourceFacts>(*read) : Probe(ctx, path);
  if (!facts) return Fail("渲染产物不是有效媒体");
  if (!facts->has_video) return Fail("渲染产物缺少视频轨");
  if (!facts->has_audio) return Fail("渲染产物缺少音频轨");
  // A difference equal to the tolerance is accepted: at 30 fps a plan of 2500 ms takes 2250 to
  // 2750 ms.
  if (facts->duration_ms <= 0 || plan.duration_ms <= 0 ||
      std::llabs(facts->duration_ms - plan.duration_ms) > DurationTolerance(plan.out.fps))
    return Fail("渲染产物时长无效");
  result.has_audio = facts->has_audio;
  result.has_video = facts->has_video;
  result.duration_ms = facts->duration_ms;
  result.size = st.st_size;
  return Ok();
}

// Reads what the staged copies' own headers settle, then probes the rest
// side by side: each probe is mostly the start-up of ffprobe (about a
// tenth of a second of loading its libraries here), and a plan may use
// many sources. Eight at once cover a typical plan in one round, in about
// the time of one while cores are free.
Result<std::map<std::string, SourceFacts>> ProbeAll(
    const Context& ctx, const std::map<std::string, std::string>& paths) {
  constexpr size_t kParallel = 8;
  std::vector<std::pair<std::string, std::string>> todo(paths.begin(), paths.end());
  // One slot per source, sized in advance, so the threads write to different elements and need no
  // lock.
  std::vector<std::optional<Result<SourceFacts>>> results(todo.size());
  std::vector<size_t> probe;
  for (size_t i = 0; i < todo.size(); ++i) {
    std::optional<SourceFacts> read;
    if (!ctx.Done()) read = ReadHeaderFacts(todo[i].second);
    if (read)
      results[i] = Result<SourceFacts>(*read);
    else
      probe.push_back(i);
  }
  // Hands out positions in probe. With 10 sources left, 8 threads start on positions 0 to 7, and 8
  // and 9 go to whichever threads are free first.
  std::atomic<size_t> next{0};
  {
    // jthread joins in its destructor, so the end of this block waits for the probes. The threads
    // use results, next and probe by reference, and the loop below may read results only after
    // that wait.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < std::min(kParallel, probe.size()); ++t) {
      threads.emplace_back([&] {
        for (size_t k = next++; k < probe.size(); k = next++)
          results[probe[k]] = Probe(ctx, todo[probe[k]].second);
      });
    }
  }
  std::map<std::string, SourceFacts> facts;
  for (size_t i = 0; i < todo.size(); ++i) {
    // With several failures the one with the lowest id is returned, so the message does not depend
    // on which thread ended first.
    if (!*results[i]) return Fail(results[i]->error());
    facts[todo[i].first] = **results[i];
  }
  return facts;
}

}  // namespace

Result<std::unique_ptr<SourceStream>> OpenFileStream(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  return std::unique_ptr<SourceStream>(new FileStream(fd));
}

// A chunk may end anywhere, so the last 256 bytes seen are searched again together with the new
// ones. That finds a marker split between writes, as the markers in SubtitleFontFailure are far
// shorter.
void FFmpegLogTail::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  std::string combined = scan_tail_;
  combined.append(chunk);
  if (!font_failure_ && SubtitleFontFailure(combined)) font_failure_ = true;
  scan_tail_ = combined.size() > 256 ? combined.substr(combined.size() - 256) : combined;
  // Comes after the search, so a collector with no room for text still notes a font failure.
  if (max_ <= 0) return;
  size_t max = static_cast<size_t>(max_);
  if (chunk.size() >= max) {
    kept_.assign(chunk.substr(chunk.size() - max));
    return;
  }
  // Drops just enough from the front: with a limit of 10, 7 bytes kept and 5 arriving, 2 go. The
  // chunk is shorter than max here, so the count stays within what is kept.
  if (kept_.size() + chunk.size() > max) kept_.erase(0, kept_.size() + chunk.size() - max);
  kept_.append(chunk);
}

std::string FFmpegLogTail::Text() const {
  std::lock_guard lock(mu_);
  return kept_;
}

bool FFmpegLogTail::FontFailure() const {
  std::lock_guard lock(mu_);
  return font_failure_;
}

// The text is lowered before the search, so a new marker has to be written in lower case to match.
bool SubtitleFontFailure(std::string_view text) {
  std::string lower = ToLowerAscii(text);
  static constexpr const char* kMarkers[] = {"failed to find any fallback",
                                             "no usable fontconfig",
                                             "fontselect: failed",
                                             "can't find selected font provider",
                                             "couldn't find font family",
                                             "failed to find font",
                                             "no fonts found",
                                             "missing glyph"};
  for (const char* m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

int64_t DurationTolerance(int fps) {
  if (fps <= 0) fps = 30;
  // One frame in milliseconds, rounded up, plus 100, with a floor of 250. At 6 fps that is 167 +
  // 100 = 267; at 7 fps 143 + 100 = 243 is already below the floor.
  return std::max<int64_t>(250, (1000 + fps - 1) / fps + 100);
}

Result<std::string> ResolveFFmpegBinary() { return mediatools::ResolveFFmpeg(); }

// Missing stream information is no error here: the flags stay false and the caller decides whether
// that matters.
Result<SourceFacts> Probe(const Context& ctx, const std::string& path) {
  auto ffprobe = mediatools::ResolveFFprobe();
  if (!ffprobe) return Fail("媒体探测依赖未安装（需要 ffprobe）");
  procrun::Options o;
  o.program = *ffprobe;
  // The whitelist holds ffprobe to local files and pipes, so a source that refers to other places,
  // as a playlist can, starts no network request.
  o.args = {"-v",        "error",         "-protocol_whitelist",
            "file,pipe", "-show_entries", "stream=codec_type:format=duration",
            "-of",       "json",          mediatools::ToolPathArg(path)};
  o.stdout_cap = size_t{4} << 20;
  o.stderr_cap = 64 << 10;
  auto r = procrun::Run(ctx, o);
  if (!r) return Fail(Error::Wrap("媒体音轨探测失败", r.error()));
  if (!r->Succeeded()) return Fail(Error::Wrap("媒体音轨探测失败", Error::New(r->ExitText())));
  auto parsed = ParseJson(r->out);
  if (!parsed || !parsed->is_object())
    return Fail("无法解析素材：" + (parsed ? std::string("not an object") : parsed.error().Text()));
  const json::object& root = parsed->as_object();
  SourceFacts facts;
  if (const json::value* streams = JsonFind(root, "streams"); streams && streams->is_array()) {
    for (const auto& s : streams->as_array()) {
      if (!s.is_object()) continue;
      auto type = JsonString(s.as_object(), "codec_type");
      if (type == "audio") facts.has_audio = true;
      if (type == "video") facts.has_video = true;
    }
  }
  if (const json::value* f = JsonFind(root, "format"); f && f->is_object())
    facts.duration_ms =
        DurationMsFromProbeText(JsonString(f->as_object(), "duration").value_or(""));
  return facts;
}

// Sets has_audio segment by segment and stops at the first mismatch, so a failed call can leave
// the plan partly updated.
Status ApplySourceFacts(Plan* plan, const std::map<std::string, SourceFacts>& facts) {
  if (!plan) return Fail(ErrNoRenderableMedia);
  for (auto& s : plan->segments) {
    if (s.kind == "gap") {
      s.has_audio = false;
      continue;
    }
    auto it = facts.find(s.source_id);
    if (it == facts.end()) return Fail(WithDetail(ErrSourceNotFound, s.clip_id));
    const SourceFacts& f = it->second;
    // Stills leave before the track and length checks, since a picture may have a length of 0.
    if (s.kind == "image") {
      s.has_audio = false;
      continue;
    }
    if (!f.has_video) return Fail(WithDetail(ErrSourceMissingTrack, s.clip_id));
    if (f.duration_ms <= 0) return Fail(WithDetail(ErrUnresolvableSource, s.clip_id));
    // The skipped start and the used part must both fit, with 100 ms of grace: 1500 ms from
    // position 200 needs 1700, so a source of 1600 ms passes and one of 1599 does not.
    if (f.duration_ms + 100 < s.duration_ms + s.source_start_ms)
      return Fail(WithDetail(ErrSourceTooShort, s.clip_id));
    s.has_audio = f.has_audio && !s.muted;
  }
  for (const auto& a : plan->audio) {
    auto it = facts.find(a.source_id);
    if (it == facts.end()) return Fail(WithDetail(ErrSourceNotFound, a.clip_id));
    const SourceFacts& f = it->second;
    if (!f.has_audio) return Fail(ErrAudioSourceWithoutAudio);
    if (f.duration_ms <= 0) return Fail(WithDetail(ErrUnresolvableSource, a.clip_id));
    if (f.duration_ms + 100 < a.duration_ms + a.source_start_ms)
      return Fail(WithDetail(ErrSourceTooShort, a.clip_id));
  }
  return Ok();
}

Result<RenderResult> Renderer::Render(const Context& ctx, const Plan* input,
                                      const ProgressFunc& progress) const {
  if (!input || !input->HasMedia()) return Fail(ErrNoRenderableMedia);
  Plan plan = *input;
  std::string tool = Trim(ffmpeg);
  if (tool.empty()) {
    ZX_ASSIGN_OR_RETURN(tool, ResolveFFmpegBinary());
  }
  if (progress) ZX_RETURN_IF_ERROR(progress("准备媒体…", 10));

  // The program's filter and encoder lists (read once per program, then
  // kept) are read side by side while the sources are staged and probed,
  // rather than one after the other once they are.
  std::jthread filters([tool] { (void)mediatools::SupportsFFmpegFilter(tool, "null"); });
  // Both threads hold their own copy of tool. On an early return their destructors wait for them,
  // after the guard, declared later, has removed the folder.
  std::jthread encoders([tool] { (void)mediatools::SupportsH264Encode(tool); });
  FolderGuard guard;
  ZX_ASSIGN_OR_RETURN(Staged staged, Materialize(ctx, sources, plan, guard));

  ZX_ASSIGN_OR_RETURN(auto facts, ProbeAll(ctx, staged.paths));
  ZX_RETURN_IF_ERROR(ApplySourceFacts(&plan, facts));

  if (!plan.subtitle_srt.empty()) {
    std::string srt = (fs::path(staged.dir) / kRenderSubtitleFile).string();
    int fd = ::open(srt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && WriteAll(fd, plan.subtitle_srt.data(), plan.subtitle_srt.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) return Fail("写入字幕文件失败");
  }

  filters.join();
  encoders.join();
  // The null filter tells whether the list could be read. If it is not found, both the H.264
  // refusal and the overlays are skipped, and the ffmpeg run itself shows what is missing.
  bool listing_readable = mediatools::SupportsFFmpegFilter(tool, "null");
  if (listing_readable && !mediatools::SupportsH264Encode(tool))
    return Fail("本机媒体编码器缺少 H.264 视频编码支持");
  FFmpegArgsOptions options;
  options.video_args = mediatools::PreferredH264VideoArgs(tool, "veryfast", "23", "6M", "10M");
  options.protocol_whitelist = "file,pipe";
  if (plan.out.burn_subtitles && !plan.subtitle_srt.empty() && listing_readable &&
      !mediatools::SupportsFFmpegFilter(tool, "subtitles")) {
    ZX_ASSIGN_OR_RETURN(options.subtitle_overlays, RasterizeSubtitleOverlays(staged.dir, plan));
  }
  std::string output = (fs::path(staged.dir) / "render-output.mp4").string();
  std::vector<std::string> args = BuildFFmpegArgs(plan, staged.paths, output, options);
  if (args.empty()) return Fail("无法生成渲染命令");
  if (progress) ZX_RETURN_IF_ERROR(progress("正在渲染…", 30));

  FFmpegLogTail tail(kLogTailBytes);
  procrun::Options run;
  run.program = tool;
  run.args = std::move(args);
  // A bare file name in the command, such as that of the subtitle file, resolves in the render
  // folder.
  run.working_dir = staged.dir;
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  run.on_output = [&tail](procrun::Stream, std::string_view chunk) { tail.Write(chunk); };
  auto outcome = procrun::Run(ctx, run);
  // Asked before the outcome, so a cancelled run is reported as cancelled and not as an ffmpeg
  // failure.
  if (ctx.Done()) return Fail(ctx.Err().error());
  // ffmpeg can exit with success although no font was found, which leaves text out of the picture;
  // with subtitle text the log therefore decides too.
  bool failed =
      !outcome || !outcome->Succeeded() || (!plan.subtitle_srt.empty() && tail.FontFailure());
  if (failed) {
    // The message uses the first of these that has text: the end of the log, the error from
    // starting the tool or its exit text, then a fixed phrase.
    std::string detail = Trim(tail.Text());
    if (!detail.empty()) {
      detail = LastBytes(detail, 400);
    } else if (!outcome) {
      detail = outcome.error().Text();
    } else {
      detail = outcome->ExitText();
    }
    if (detail.empty()) detail = "unknown encoder error";
    return Fail("ffmpeg 渲染失败：" + detail);
  }

  RenderResult result;
  result.path = output;
  result.width = plan.out.width < 1 ? 1920 : plan.out.width;
  result.height = plan.out.height < 1 ? 1080 : plan.out.height;
  result.subtitle_srt = plan.subtitle_srt;
  ZX_RETURN_IF_ERROR(VerifyOutput(ctx, output, plan, result));
  // No failure can be returned after this, so the folder passes straight from the guard to
  // cleanup, which holds the path by value because staged is gone when it runs.
  guard.keep = true;
  std::string dir = staged.dir;
  result.cleanup = [dir] { RemoveTree(dir); };
  return result;
}

}  // namespace zolvex::editing
