/*
 * Returns a soundless result video to its caller with the source's audio track muxed in. The two
 * Restore functions filter on options and mode, then share one helper that turns the library
 * resource into a local path, either the file behind the reader or a size-limited temporary copy.
 * PreserveUpscaleAudioFile then probes both files, runs ffmpeg into a private folder and checks
 * the output before handing it over. There is no shared state between calls: each work folder
 * belongs to one call until it is removed or passes to the caller through the clean-up routine.
 */
#include "providers/generation/managed/tool_video_audio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/temp_folder.h"
#include "base/procrun/runner.h"
#include "media/mediatools/probe.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/managed/upscale_source.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

namespace fs = std::filesystem;

const char kSourceUnreadable[] = "原视频无法读取，暂时不能保留音轨";

// Uses the non-throwing overload and drops the error, so it can run in a destructor or in the
// caller's clean-up. A folder that is already gone is not an error, so a second call does nothing.
void RemoveFolder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A private folder beside `beside` (".zolvex-remux-"), else in the
// temporary folder under `fallback_prefix`; empty when neither can be made.
std::string MakeWorkFolder(const std::string& beside, const std::string& fallback_prefix) {
  fs::path parent = fs::path(beside).parent_path();
  // A bare name such as "a.mp4" has no parent part; without this the template would become a path
  // relative to nothing explicit.
  if (parent.empty()) parent = ".";
  std::string local = (parent / ".zolvex-remux-XXXXXX").string();
  // mkdtemp overwrites the six X characters in the string's own buffer, so after success `local`
  // holds the real folder name. The folder is created with access for its owner alone.
  if (::mkdtemp(local.data()) != nullptr) return local;
  std::string temp = (fs::path(ProcessTempDir()) / (fallback_prefix + "XXXXXX")).string();
  if (::mkdtemp(temp.data()) != nullptr) return temp;
  return {};
}

// Copies at most limit + 1 bytes of `body` into `fd`; false on any error.
bool CopyBody(platform::PayloadReader& body, int fd, int64_t limit, int64_t& copied) {
  std::vector<char> buf(size_t{1} << 20);
  while (copied <= limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit + 1 - copied, buf.size()));
    auto got = body.Read(buf.data(), want);
    if (!got) return false;
    if (*got == 0) break;
    size_t written = 0;
    // write may accept fewer bytes than asked, so the rest of the block is offered again from
    // where it stopped. An interrupted call wrote nothing and is repeated.
    while (written < *got) {
      const ssize_t n = ::write(fd, buf.data() + written, *got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += static_cast<size_t>(n);
    }
    copied += static_cast<int64_t>(*got);
  }
  return true;
}

// Finds a local path for the source and passes it to PreserveUpscaleAudioFile. It requires exactly
// one reference video held as a library resource; the "resource:" prefix is nine characters long,
// hence substr(9) below.
Result<ToolVideoFile> RestoreMediaSourceAudioFile(const Context& ctx,
                                                  const std::string& result_path,
                                                  const Input& input,
                                                  const mediatools::ToolEnvironment& where) {
  if (input.reference_videos.size() != 1 ||
      !input.reference_videos.front().storage_key.starts_with("resource:")) {
    return Fail(Error::New("缺少原视频，无法检查音轨"));
  }
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.resources) return Fail(Error::New(kSourceUnreadable));
  const std::string id = input.reference_videos.front().storage_key.substr(9);
  auto opened = runtime.resources->Open(runtime.call.user_id, id);
  if (!opened) return Fail(Error::WithIdentity(Error::New(kSourceUnreadable), opened.error()));
  std::unique_ptr<platform::PayloadReader> body = std::move(opened->body);
  // When the reader is backed by a file, that file is used directly and neither the copy nor its
  // size limit applies. The path is already a separate string, so the reader can be released
  // first.
  if (std::string path = OpenBodyPath(body.get()); !path.empty()) {
    body.reset();
    return PreserveUpscaleAudioFile(ctx, path, result_path, where);
  }
  int64_t limit = 0;
  if (input.upscale) {
    limit = input.upscale->max_video_bytes;
  } else if (input.subtitle_erase) {
    limit = input.subtitle_erase->max_video_bytes;
  }
  limit = ClampZolvexMediaToolVideoBytes(limit);
  const std::string folder = MakeWorkFolder(result_path, "zolvex-source-audio-");
  if (folder.empty()) return Fail(Error::New(kSourceUnreadable));
  // Removes the source copy on each return below. The finished video lies in a different folder
  // made by PreserveUpscaleAudioFile, so it outlives this guard.
  struct Remove {
    std::string path;
    ~Remove() { RemoveFolder(path); }
  } remove{folder};
  std::string copy = folder + "/source-XXXXXX.mp4";
  // The 4 is the length of ".mp4", which mkstemps must leave alone while it fills in the X
  // characters before it.
  const int fd = ::mkstemps(copy.data(), 4);
  if (fd < 0) return Fail(Error::New(kSourceUnreadable));
  int64_t copied = 0;
  const bool ok = CopyBody(*body, fd, limit, copied);
  // A delayed write error can first show up in close, so its result counts as part of the copy.
  const bool closed = ::close(fd) == 0;
  body.reset();
  if (!ok || !closed || copied <= 0 || copied > limit) return Fail(Error::New(kSourceUnreadable));
  return PreserveUpscaleAudioFile(ctx, copy, result_path, where);
}

// Formats milliseconds as seconds for ffmpeg, padding the fraction to three digits: 61005 gives
// "61.005", not "61.5". Expects a positive value, which the duration check in
// PreserveUpscaleAudioFile ensures.
std::string DurationArgument(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace

Result<ToolVideoFile> RestoreUpscaleSourceAudioFile(const Context& ctx,
                                                    const std::string& result_path,
                                                    const Input& input,
                                                    const mediatools::ToolEnvironment& where) {
  if (!input.upscale || input.mode != "video") return ToolVideoFile{result_path};
  return RestoreMediaSourceAudioFile(ctx, result_path, input, where);
}

Result<ToolVideoFile> RestoreSubtitleEraseSourceAudioFile(
    const Context& ctx, const std::string& result_path, const Input& input,
    const mediatools::ToolEnvironment& where) {
  if (!input.subtitle_erase || input.mode != "video") return ToolVideoFile{result_path};
  return RestoreMediaSourceAudioFile(ctx, result_path, input, where);
}

Result<ToolVideoFile> PreserveUpscaleAudioFile(const Context& ctx, const std::string& source_path,
                                               const std::string& result_path,
                                               const mediatools::ToolEnvironment& where) {
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata source,
                      mediatools::ProbeLocal(ctx, source_path, where));
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata result,
                      mediatools::ProbeLocal(ctx, result_path, where));
  // The duration becomes the cut length passed to -t, so a result without a positive one cannot be
  // remuxed.
  if (!result.has_video || result.duration_ms <= 0) {
    return Fail(Error::New("超分结果没有有效的视频画面"));
  }
  // Returns before ffmpeg is looked up, so a machine without it can still handle results that need
  // no change.
  if (!source.has_audio || result.has_audio) return ToolVideoFile{result_path};
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg,
                      mediatools::ResolveTool("ffmpeg", kEnvRadidoDozuraZaro, where));
  ZX_ASSIGN_OR_RETURN(std::string head, ReadFileHeaderBytes(result_path, 512));
  // The container is judged from the first 512 bytes, not from the extension, and decides both the
  // output name and the muxer.
  const bool quicktime = NormalizedMediaMIMEType("", head) == "video/quicktime";
  const std::string folder = MakeWorkFolder(result_path, "zolvex-upscale-audio-");
  if (folder.empty()) return Fail(Error::Errno("创建音轨补回目录失败"));
  // From here the folder exists and nothing removes it automatically, so each error return must go
  // through this helper.
  auto fail = [&](Error e) -> Result<ToolVideoFile> {
    RemoveFolder(folder);
    return Fail(std::move(e));
  };
  const std::string output = folder + (quicktime ? "/result.mov" : "/result.mp4");
  procrun::Options run;
  run.program = ffmpeg;
  // ffmpeg applies input options to the next -i, so the protocol list is repeated for each file.
  // Input 0 is the result and supplies the picture; input 1 is the source and supplies the sound.
  run.args = {"-nostdin",
              "-v",
              "error",
              "-protocol_whitelist",
              "file,pipe",
              "-i",
              result_path,
              "-protocol_whitelist",
              "file,pipe",
              "-i",
              source_path,
              "-map",
              "0:v:0",
              "-map",
              "1:a:0",
              "-c:v",
              "copy",
              "-c:a",
              "aac",
              "-t",
              DurationArgument(result.duration_ms)};
  if (quicktime) run.args.insert(run.args.end(), {"-f", "mov"});
  run.args.insert(run.args.end(), {"-movflags", "+faststart", output});
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  auto ran = procrun::Run(ctx, run);
  // A cancelled or expired context reports its own error rather than the general remux failure
  // below.
  if (!ran && ctx.Done()) return fail(ran.error());
  if (!ran || !ran->Succeeded()) {
    return fail(Error::New("原视频音轨补回失败，请取回原任务结果重试"));
  }
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return fail(Error::Errno("读取补回音轨的视频失败"));
  auto limit = GeneratedFileLimit(ctx);
  if (!limit) return fail(limit.error());
  // Size is checked after the run because the added audio makes it unknown beforehand; a file of
  // exactly the limit passes.
  if (st.st_size > *limit) return fail(Error::New("补回音轨后的视频超过资源大小限制"));
  auto checked = mediatools::ProbeLocal(ctx, output, where);
  if (!checked || !checked->has_video || !checked->has_audio) {
    return fail(Error::New("补回音轨后的视频校验失败"));
  }
  // Captures the folder name by value, since the routine runs after this function has returned.
  // Ownership of the folder passes to the caller here.
  return ToolVideoFile{output, [folder] { RemoveFolder(folder); }};
}

}  // namespace zolvex::generation
