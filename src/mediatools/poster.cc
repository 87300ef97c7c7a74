/*
 * Makes one still picture from a video or an image by running ffmpeg into a temporary file beside
 * the target, then renaming that file into place. Both entry points check the input, resolve
 * ffmpeg, create the directory and bound the time before the first run. The video path may run
 * ffmpeg a second time with a short seek, when the first run fails or its frame samples as black.
 * TempFile objects own the unpublished files, so an early return removes them.
 */
#include "mediatools/poster.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <filesystem>

#include "kernel/files.h"
#include "mediatools/errors.h"
#include "mediatools/image_library.h"
#include "mediatools/redact.h"
#include "procrun/runner.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;

int EdgeOrDefault(int n) { return n > 0 ? n : 1024; }

// A closed temporary file in dir from a ".name-XXXXXX.ext" pattern, removed
// when the holder goes away (after a rename it finds nothing).
class TempFile {
 public:
  // The template sits in the target's own directory because rename cannot cross filesystems.
  // mkstemps fills in the six X characters in place and needs the length of ext to find them.
  static Result<TempFile> Create(const fs::path& dir, std::string_view prefix,
                                 std::string_view ext) {
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX" + std::string(ext))).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
    if (fd < 0) return Fail(Error::Errno("create temporary file"));
    ::close(fd);
    TempFile t;
    t.path_ = tmpl;
    return t;
  }
  TempFile() = default;
  // The source path must end up empty, or the destructors of both objects would unlink the same
  // file.
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  // The swap hands the old path to the source object, whose destructor then removes that file.
  TempFile& operator=(TempFile&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Existence alone proves nothing here, since mkstemps has already created the file with zero
// length.
bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A caller's own deadline is kept, however long. The 15 seconds apply only without one, and cover
// all the ffmpeg runs of a job together.
Context Bounded(const Context& ctx) {
  return ctx.Deadline() ? ctx : ctx.WithTimeout(std::chrono::seconds(15));
}

// One single-frame ffmpeg run; failures in the manner of the poster and
// preview jobs.
Status RunStill(const Context& ctx, const std::string& ffmpeg, std::vector<std::string> args) {
  procrun::Options o;
  o.program = ffmpeg;
  o.args = std::move(args);
  o.stdout_cap = 64 << 10;
  o.stderr_cap = 1 << 20;
  auto r = procrun::Run(ctx, o);
  // Checked before the run result, so that a timeout or cancellation is reported as such and not
  // as a media failure.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!r) {
    if (r.error().Is(procrun::kErrNotOnSearchPath)) return Fail(ErrMediaToolUnavailable);
    return Fail(KindError(ErrMediaProcessingFailed, ""));
  }
  if (!r->Succeeded())
    return Fail(KindError(ErrMediaProcessingFailed, RedactDiagnosticText(r->err, {})));
  return Ok();
}

Status RunPosterFFmpeg(const Context& ctx, const std::string& ffmpeg, std::string_view input,
                       const std::string& output, bool seek, const std::string& filter) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  // Placed before -i, -ss seeks in the input, so the single frame taken is the one about 0.2
  // seconds in.
  if (seek) args.insert(args.end(), {"-ss", "0.2"});
  args.insert(args.end(), {"-protocol_whitelist",
                           "file,pipe",
                           "-i",
                           ToolPathArg(input),
                           "-an",
                           "-sn",
                           "-dn",
                           "-frames:v",
                           "1",
                           "-vf",
                           filter,
                           "-c:v",
                           "mjpeg",
                           "-q:v",
                           "4",
                           "-f",
                           "image2",
                           "-update",
                           "1",
                           output});
  ZX_RETURN_IF_ERROR(RunStill(ctx, ffmpeg, std::move(args)));
  // ffmpeg can exit with success and write no frame, for instance when the seek passes the end of
  // a very short clip.
  if (!NonEmptyFile(output)) return Fail(KindError(ErrMediaProcessingFailed, "未输出封面帧"));
  return Ok();
}

// The mode changes before the rename because mkstemps creates files as 0600, and the target should
// appear with its final permissions at once.
Status Publish(const std::string& tmp, std::string_view target, std::string_view failure) {
  if (::chmod(tmp.c_str(), 0640) != 0 || ::rename(tmp.c_str(), std::string(target).c_str()) != 0)
    return Fail(KindError(ErrMediaProcessingFailed, failure));
  return Ok();
}

}  // namespace

// Bounds the longer side without enlarging; -2 derives the other side and keeps it even. With
// max_edge 1024, 1920x1080 becomes 1024x576 and 1080x1920 becomes 576x1024. A square takes the
// height branch.
std::string PosterScaleFilter(int max_edge) {
  int n = EdgeOrDefault(max_edge);
  return fmt::format(
      "scale=w='if(gt(iw,ih),min({0},iw),-2)':h='if(gt(iw,ih),-2,min({0},ih))':force_original_"
      "aspect_ratio=decrease",
      n);
}

// Scaling comes first and the turn second. The bound still holds, since a quarter turn only swaps
// the sides: 4000x3000 with edge 1024 and orientation 6 becomes 1024x768, then 768x1024.
std::string PreviewFilter(int max_edge, int orientation) {
  int n = EdgeOrDefault(max_edge);
  std::string f = fmt::format(
      "scale=w='if(gt(iw,ih),min({0},iw),-1)':h='if(gt(iw,ih),-1,min({0},ih))':force_original_"
      "aspect_ratio=decrease",
      n);
  // Indexed by EXIF orientation. Slots 0 and 1 are null, so the range check below must keep them
  // from being appended.
  static constexpr const char* kTransforms[] = {nullptr,       nullptr,       "hflip",
                                                "hflip,vflip", "vflip",       "transpose=0",
                                                "transpose=1", "transpose=3", "transpose=2"};
  if (orientation >= 2 && orientation <= 8) f += std::string(",") + kTransforms[orientation];
  return f;
}

bool IsMostlyBlackJPEG(std::string_view path) {
  StartImageLibrary();
  VipsImage* raw =
      vips_image_new_from_file(std::string(path).c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!raw) {
    vips_error_clear();
    return false;
  }
  VipsImage* rgb = nullptr;
  bool black = false;
  // Conversion to sRGB gives greyscale JPEGs three bands too, and puts the samples on the 0 to 255
  // scale that the thresholds assume.
  if (vips_colourspace(raw, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    int w = vips_image_get_width(rgb), h = vips_image_get_height(rgb);
    if (w > 0 && h > 0) {
      int rows = std::min(h, 8), cols = std::min(w, 8);
      double sum = 0, max = 0;
      int samples = 0;
      bool failed = false;
      for (int i = 0; i < rows && !failed; ++i) {
        // Samples the middle of each grid cell. With h 1080 and 8 rows, the first row is 67 and
        // the last 1012.
        int y = std::min(static_cast<int>(h * (i + 0.5) / rows), h - 1);
        for (int k = 0; k < cols; ++k) {
          int x = std::min(static_cast<int>(w * (k + 0.5) / cols), w - 1);
          double* px = nullptr;
          int n = 0;
          // Fewer than three bands would make the px[1] and px[2] reads below run past the array.
          // One failed point makes the whole answer false.
          if (vips_getpoint(rgb, &px, &n, x, y, nullptr) != 0 || n < 3) {
            g_free(px);
            failed = true;
            break;
          }
          double lum = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
          g_free(px);
          sum += lum;
          max = std::max(max, lum);
          ++samples;
        }
      }
      // Both limits are needed: 63 points at 5 and one at 20 average about 5.2, yet the bright
      // point keeps the frame from counting as black.
      black = !failed && samples > 0 && sum / samples < 6 && max < 16;
    }
    g_object_unref(rgb);
  }
  g_object_unref(raw);
  vips_error_clear();
  return black;
}

Status ExtractVideoPoster(const Context& parent, std::string_view video, std::string_view target,
                          int max_edge, const ToolEnvironment& where) {
  ZX_RETURN_IF_ERROR(EnsureRegularFile(video));
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, ResolveFFmpeg(where));
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  if (!MakeDirs(dir, 0750)) return Fail(KindError(ErrMediaProcessingFailed, "创建封面目录失败"));
  Context ctx = Bounded(parent);
  auto first = TempFile::Create(dir, ".poster-", ".jpg");
  if (!first) return Fail(KindError(ErrMediaProcessingFailed, "创建临时封面文件失败"));
  std::string filter = PosterScaleFilter(max_edge);

  std::string chosen = first->path();
  // Declared out here so that the alternative file outlives the inner block; otherwise it would be
  // deleted before Publish could rename it.
  TempFile second;
  Status run = RunPosterFFmpeg(ctx, ffmpeg, video, first->path(), false, filter);
  if (!run) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    // The retry writes over the same temporary file, which -y allows, and its error is the one
    // returned.
    ZX_RETURN_IF_ERROR(RunPosterFFmpeg(ctx, ffmpeg, video, first->path(), true, filter));
  } else if (IsMostlyBlackJPEG(first->path())) {
    if (auto alt = TempFile::Create(dir, ".poster-alt-", ".jpg")) {
      second = std::move(*alt);
      // A failed second run is ignored and the dark first frame stays chosen. A successful one
      // wins without a brightness test of its own.
      if (!ctx.Done() && RunPosterFFmpeg(ctx, ffmpeg, video, second.path(), true, filter))
        chosen = second.path();
    }
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!NonEmptyFile(chosen)) return Fail(KindError(ErrInvalidOrUnsupportedMedia, "视频封面为空"));
  return Publish(chosen, target, "发布视频封面失败");
}

Status ScaleImagePreview(const Context& parent, std::string_view source, std::string_view target,
                         int max_edge, int orientation, bool png, const ToolEnvironment& where) {
  ZX_RETURN_IF_ERROR(EnsureRegularFile(source));
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, ResolveFFmpeg(where));
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  if (!MakeDirs(dir, 0750)) return Fail(KindError(ErrMediaProcessingFailed, "创建预览目录失败"));
  Context ctx = Bounded(parent);
  auto tmp = TempFile::Create(dir, ".imgprev-", png ? ".png" : ".jpg");
  if (!tmp) return Fail(KindError(ErrMediaProcessingFailed, "创建临时预览文件失败"));
  // -noautorotate stops ffmpeg from applying the recorded orientation itself, which would turn the
  // picture twice once PreviewFilter has added its transform.
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-max_pixels",
                                   "268435456",
                                   "-threads",
                                   "2",
                                   "-noautorotate",
                                   "-protocol_whitelist",
                                   "file,pipe",
                                   "-i",
                                   ToolPathArg(source),
                                   "-an",
                                   "-sn",
                                   "-dn",
                                   "-frames:v",
                                   "1",
                                   "-vf",
                                   PreviewFilter(max_edge, orientation),
                                   "-c:v"};
  if (png)
    args.insert(args.end(), {"png", "-compression_level", "2"});
  else
    args.insert(args.end(), {"mjpeg", "-q:v", "4"});
  args.insert(args.end(), {"-f", "image2", "-update", "1", tmp->path()});
  ZX_RETURN_IF_ERROR(RunStill(ctx, ffmpeg, std::move(args)));
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!NonEmptyFile(tmp->path()))
    return Fail(KindError(ErrInvalidOrUnsupportedMedia, "图片预览生成结果为空"));
  return Publish(tmp->path(), target, "发布图片预览失败");
}

}  // namespace zolvex::mediatools
