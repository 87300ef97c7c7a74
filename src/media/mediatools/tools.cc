/*
 * Locates the media programs, asks ffmpeg what it supports, runs it and sorts its failures into
 * error kinds with redacted detail. A lookup tries a configured path, then the bundled folders,
 * then PATH. Encoder and filter questions go through Listing, whose two process-wide caches are
 * the state that calls share. RunFFmpeg reports an ended context or a missing program itself and
 * leaves other failures to ClassifyFFmpegFailure.
 */
#include "media/mediatools/tools.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <shared_mutex>

#include "base/kernel/environment_names.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/redact.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link in a bundled folder is not accepted as the tool.
bool IsRegularEntry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where /proc/self/exe cannot be read the result is empty, and ResolveTool then skips the bundled
// folders.
std::string SelfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// One listing cache per flag; readers never see a partial entry because a
// value is stored whole under the lock.
class ListingCache {
 public:
  // Copies the value out under the shared lock, so the caller's string is unaffected by a later
  // Put.
  bool Get(const std::string& key, std::string& out) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }
  void Put(const std::string& key, std::string value) {
    std::unique_lock lock(mu_);
    entries_[key] = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Every flag but "-encoders" lands in the filter cache, and the key holds no flag. A third kind of
// listing therefore needs a cache of its own.
ListingCache& Cache(std::string_view flag) {
  static ListingCache encoders, filters;
  return flag == "-encoders" ? encoders : filters;
}

// Size and modification time are part of the key, so a replaced binary is asked again instead of
// being answered from the old listing. A NUL cannot occur in a path, so it separates the parts
// without ambiguity. If stat fails, the path alone is the key.
std::string IdentityKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string key = path;
  key.push_back('\0');
  key += std::to_string(st.st_size);
  key.push_back('\0');
  key += std::to_string(ns);
  return key;
}

std::string Listing(std::string_view ffmpeg_raw, std::string_view flag) {
  std::string ffmpeg = Trim(ffmpeg_raw);
  if (ffmpeg.empty()) return {};
  std::string key = IdentityKey(ffmpeg);
  std::string cached;
  if (Cache(flag).Get(key, cached)) return cached;

  auto made = MakeProcessRunFolder("zolvex-ffmpeg-caps-");
  if (!made) return {};
  const std::string tmpl = *made;
  // Removes the run folder on every return below. Errors are ignored, since failed cleanup should
  // not change the answer.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove{tmpl};

  procrun::Options o;
  o.program = ffmpeg;
  o.args = {"-hide_banner", std::string(flag)};
  o.working_dir = tmpl;
  o.timeout = std::chrono::seconds(5);
  o.stdout_cap = size_t{8} << 20;
  o.stderr_cap = 0;
  auto r = procrun::Run(Context::Background(), o);
  // A failed or truncated listing is not stored, so the next call tries again. Until one succeeds,
  // the Supports functions answer false.
  if (!r || !r->Succeeded() || r->out_truncated) return {};
  Cache(flag).Put(key, r->out);
  return r->out;
}

bool Lists(const std::string& listing, std::string_view name) {
  if (listing.empty() || name.empty()) return false;
  // The spaces make it a whole-word match: "x264" is not found inside "libx264".
  std::string needle = " " + std::string(name) + " ";
  return listing.find(needle) != std::string::npos;
}

}  // namespace

Result<std::string> ResolveTool(std::string_view name, std::string_view variable,
                                const ToolEnvironment& where) {
  // A configured path is returned without checking that it exists, so a wrong setting shows up
  // when the tool is run and does not silently select another copy.
  std::string configured = variable.empty() ? std::string() : Trim(where.env(variable));
  if (!configured.empty()) return configured;

  std::string exe = where.executable.empty() ? SelfExecutable() : where.executable;
  if (!exe.empty()) {
    std::error_code ec;
    // Resolving links gives the real install folder, not the folder holding the link. If that
    // fails, the path is used as given.
    fs::path resolved = fs::canonical(exe, ec);
    fs::path dir = (ec ? fs::path(exe) : resolved).parent_path();
    // An executable at /opt/app/cli/tool searches from /opt/app, starting with
    // /opt/app/agent-host/media-runtime.
    if (dir.filename() == "cli") dir = dir.parent_path();
    for (const fs::path& folder : {dir / "agent-host" / "media-runtime", dir / "media-runtime"}) {
      fs::path candidate = folder / std::string(name);
      if (IsRegularEntry(candidate)) return candidate.string();
    }
  }
  std::string found = procrun::LookPath(name, where.env(kEnvPath));
  if (!found.empty()) return found;
  return Fail(KindError(ErrMediaToolUnavailable, kToolUnavailableSentence));
}

Result<std::string> ResolveFFmpeg(const ToolEnvironment& where) {
  return ResolveTool("ffmpeg", kEnvRadidoDozuraZaro, where);
}

Result<std::string> ResolveFFprobe(const ToolEnvironment& where) {
  return ResolveTool("ffprobe", kEnvZevaraZuvivedOduv, where);
}

// The empty variable name means there is no override, so the search begins at the bundled folders.
Result<std::string> ResolveVips(const ToolEnvironment& where) {
  return ResolveTool("vips", "", where);
}

bool SupportsFFmpegEncoder(std::string_view ffmpeg, std::string_view name) {
  return Lists(Listing(ffmpeg, "-encoders"), name);
}

bool SupportsFFmpegFilter(std::string_view ffmpeg, std::string_view name) {
  return Lists(Listing(ffmpeg, "-filters"), name);
}

std::string FFmpegFilterListing(std::string_view ffmpeg) { return Listing(ffmpeg, "-filters"); }

bool SupportsH264Encode(std::string_view ffmpeg) {
  // h264_videotoolbox exists only on macOS builds; the rule stays so a
  // listing that names it is read the same everywhere.
  return SupportsFFmpegEncoder(ffmpeg, "libx264") ||
         SupportsFFmpegEncoder(ffmpeg, "h264_videotoolbox");
}

// Picks one of two rate controls: the VideoToolbox arguments use bitrate and max_rate and ignore
// preset and crf, while the libx264 arguments do the reverse.
std::vector<std::string> PreferredH264VideoArgs(std::string_view ffmpeg, std::string_view preset,
                                                std::string_view crf, std::string_view bitrate,
                                                std::string_view max_rate) {
  // libx264 is also chosen when neither encoder is listed, including when the listing could not be
  // read; the ffmpeg run then reports what is lacking.
  if (!SupportsFFmpegEncoder(ffmpeg, "libx264") &&
      SupportsFFmpegEncoder(ffmpeg, "h264_videotoolbox")) {
    return {"-c:v",     "h264_videotoolbox",   "-allow_sw", "1",
            "-b:v",     std::string(bitrate),  "-maxrate",  std::string(max_rate),
            "-bufsize", std::string(max_rate), "-pix_fmt",  "yuv420p"};
  }
  std::vector<std::string> args = {"-c:v", "libx264"};
  // Empty values are left out together with their flag, which leaves the encoder's own defaults in
  // force.
  if (!preset.empty()) args.insert(args.end(), {"-preset", std::string(preset)});
  if (!crf.empty()) args.insert(args.end(), {"-crf", std::string(crf)});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return args;
}

Status RunFFmpeg(const Context& ctx, std::string_view ffmpeg,
                 const std::vector<std::string>& args) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  procrun::Options o;
  o.program = std::string(ffmpeg);
  // The child must never wait for an answer: -nostdin turns off interactive input and -y
  // overwrites an existing output without asking. The error log level keeps stderr to the lines
  // the classifier reads.
  o.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdout_cap = 64 << 10;
  o.stderr_cap = 1 << 20;
  auto r = procrun::Run(ctx, o);
  // Cancellation is tested before the result, so a stopped run is not classified as a media
  // failure.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!r) {
    if (r.error().Is(procrun::kErrProgramNotFound))
      return Fail(KindError(ErrMediaToolUnavailable, kToolUnavailableSentence));
    return Fail(ClassifyFFmpegFailure(r.error().Text(), {}));
  }
  if (r->Succeeded()) return Ok();
  // All arguments are passed as possible paths; the redactor itself leaves out options and bare
  // words.
  std::vector<std::string> paths = {std::string(ffmpeg)};
  paths.insert(paths.end(), args.begin(), args.end());
  return Fail(ClassifyFFmpegFailure(r->err, paths));
}

Error ClassifyFFmpegFailure(std::string_view diagnostic, const std::vector<std::string>& paths) {
  // Matching uses the lower-cased copy, so the phrases below must be written in lower case. The
  // detail is made from the original text to keep its spelling.
  std::string lower = ToLowerAscii(diagnostic);
  std::string detail = RedactDiagnosticText(diagnostic, paths);
  static constexpr const char* kInvalid[] = {"invalid data found when processing input",
                                             "moov atom not found",
                                             "error while decoding",
                                             "corrupt",
                                             "damaged",
                                             "does not contain any stream",
                                             "could not find codec parameters",
                                             "unsupported codec",
                                             "decoder "};
  // Media phrases are tested before the disk ones, so a message containing both is reported as
  // invalid media.
  for (const char* phrase : kInvalid) {
    if (lower.find(phrase) != std::string::npos)
      return DiagnosticError(ErrInvalidOrUnsupportedMedia, "视频文件损坏或编码格式不受支持",
                             detail);
  }
  // A full disk or quota keeps the general processing kind, and only the sentence sets it apart.
  if (lower.find("no space left on device") != std::string::npos ||
      lower.find("disk quota exceeded") != std::string::npos)
    return DiagnosticError(ErrMediaProcessingFailed, "no space left on device", detail);
  return DiagnosticError(ErrMediaProcessingFailed, "本地视频处理未完成", detail);
}

Status EnsureRegularFile(std::string_view path) {
  // stat follows links, so a link to a regular file passes, while an empty path, a folder or a
  // pipe fails.
  struct stat st {};
  if (path.empty() || ::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(KindError(ErrInvalidOrUnsupportedMedia, "媒体文件无法读取"));
  return Ok();
}

std::string ToolPathArg(std::string_view path) {
  // A relative name such as "-x.mp4" would be read as an option; "./-x.mp4" names the same file.
  if (!path.empty() && path.front() == '-') return "./" + std::string(path);
  return std::string(path);
}

}  // namespace zolvex::mediatools
