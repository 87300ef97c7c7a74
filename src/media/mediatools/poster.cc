#include "media/mediatools/poster.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/kernel/env.h"
#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "media/mediatools/errors.h"
#include "media/mediatools/image_library.h"
#include "media/mediatools/redact.h"

namespace zolvex::mediatools {
namespace {

namespace fs = std::filesystem;

int EdgeOrDefault(int n) { return n > 0 ? n : 1024; }

constexpr int64_t kMaxDecodedPixels = int64_t{1} << 28;

// A preview's scaler should stay near 200 MiB resident at most. The vips
// command line itself takes about 35 MiB before it holds any pixels, so a
// picture that its loader decodes whole may take 128 MiB of it.
constexpr int64_t kWholeDecodeBudget = int64_t{128} << 20;
// A streamed picture is held as a band of rows whose height does not
// depend on the picture; rows of 32768 16-bit RGBA pixels (the widest the
// asset library sends) peak near 150 MiB, and wider rows are refused.
constexpr int64_t kMaxStreamedRowBytes = int64_t{32768} * 8;

// A closed temporary file in dir from a ".name-XXXXXX.ext" pattern, removed
// when the holder goes away (after a rename it finds nothing).
class TempFile {
 public:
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
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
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

bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Context Bounded(const Context& ctx) {
  return ctx.Deadline() ? ctx : ctx.WithTimeout(std::chrono::seconds(15));
}

// One run of a still job's tool (env empty: the cleaned environment);
// failures in the manner of the poster and preview jobs.
Status RunStill(const Context& ctx, const std::string& program, std::vector<std::string> args,
                std::vector<std::string> env = {}) {
  procrun::Options o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdout_cap = 64 << 10;
  o.stderr_cap = 1 << 20;
  auto r = procrun::Run(ctx, o);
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
  if (!NonEmptyFile(output)) return Fail(KindError(ErrMediaProcessingFailed, "未输出封面帧"));
  return Ok();
}

Status Publish(const std::string& tmp, std::string_view target, std::string_view failure) {
  if (::chmod(tmp.c_str(), 0640) != 0 || ::rename(tmp.c_str(), std::string(target).c_str()) != 0)
    return Fail(KindError(ErrMediaProcessingFailed, failure));
  return Ok();
}

// The still scaler is the vips command line. Its thumbnail operation
// shrinks JPEG and WebP while decoding them and reads every other format
// row by row, so it holds a band of rows where a whole decode of a
// 16000 x 16000 picture would take most of a gigabyte. Two worker threads
// keep that band small and leave the other cores alone. The band's height
// follows the library's tile and strip heights, not the picture: with its
// defaults a transparent picture, which the thumbnail scales in floats,
// held 350 MiB at 16000 x 16000 and 740 MiB at 32000 x 8000 in 16 bits;
// 8-line tiles and 4-line strips bring both under 155 MiB and give the
// same pixels. The untrusted loaders stay blocked in the child as they are
// in this process.
Status RunVips(const Context& ctx, const std::string& vips, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"--vips-concurrency=2", "--vips-tile-height=8", "--vips-fatstrip-height=4"});
  std::vector<std::string> env = procrun::CleanEnvironment(ProcessEnv());
  env.push_back("VIPS_BLOCK_UNTRUSTED=1");
  return RunStill(ctx, vips, std::move(args), std::move(env));
}

// The turns and mirrors of an EXIF orientation as vips operations on the
// scaled picture: (operation, argument) in order. Orientation 1 and values
// outside 2 to 8 need none.
std::vector<std::vector<std::string>> OrientationSteps(int orientation) {
  switch (orientation) {
    case 2:
      return {{"flip", "horizontal"}};
    case 3:
      return {{"rot", "d180"}};
    case 4:
      return {{"flip", "vertical"}};
    case 5:  // transpose: a quarter turn, then a mirror
      return {{"rot", "d90"}, {"flip", "horizontal"}};
    case 6:
      return {{"rot", "d90"}};
    case 7:  // transverse
      return {{"rot", "d90"}, {"flip", "vertical"}};
    case 8:
      return {{"rot", "d270"}};
    default:
      return {};
  }
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The bytes per pixel a WebP decode holds whole: libwebp decodes a
// lossless or animated picture into one ARGB canvas (4 bytes a pixel
// measured) and keeps the whole alpha plane of a lossy one (1.14); a plain
// lossy picture is scaled row by row. What cannot be read counts as the
// dearest.
double WebPWholeBytesPerPixel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WEBP", 4) != 0)
    return 4;
  bool alpha = false;
  uint64_t at = sizeof head;
  // VP8X, ICCP, ANIM and ALPH come before the picture's own chunk.
  for (int i = 0; i < 16; ++i) {
    unsigned char chunk[9] = {};
    if (!in.seekg(static_cast<std::streamoff>(at)) || !in.read(reinterpret_cast<char*>(chunk), 8))
      return 4;
    std::string_view tag(reinterpret_cast<const char*>(chunk), 4);
    uint64_t size = Le32(chunk + 4);
    if (tag == "VP8 ") return alpha ? 1.25 : 0;
    if (tag == "VP8L" || tag == "ANIM" || tag == "ANMF") return 4;
    if (tag == "ALPH") alpha = true;
    if (tag == "VP8X" && (!in.read(reinterpret_cast<char*>(chunk + 8), 1) || (chunk[8] & 0x02)))
      return 4;  // the animation flag
    at += 8 + size + (size & 1);
  }
  return 4;
}

// The decoded bytes of one strip or tile of a TIFF's first picture, from
// its own tags (a strip without a RowsPerStrip tag is the whole picture);
// -1 when they cannot be read.
int64_t TIFFChunkBytes(const std::string& path, int64_t width, int64_t height,
                       int64_t pixel_bytes) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return -1;
  const bool big_endian = head[0] == 'M';
  auto number = [&](const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{p[big_endian ? bytes - 1 - i : i]} << (8 * i);
    return v;
  };
  unsigned char count[2];
  if (!in.seekg(number(head + 4, 4)) || !in.read(reinterpret_cast<char*>(count), 2)) return -1;
  int64_t rows = height, tile_w = 0, tile_h = 0;
  for (uint32_t i = 0, n = number(count, 2); i < n; ++i) {
    unsigned char e[12];
    if (!in.read(reinterpret_cast<char*>(e), sizeof e)) return -1;
    uint32_t tag = number(e, 2), type = number(e + 2, 2);
    // SHORT or LONG values of a single count sit in the entry itself.
    if (number(e + 4, 4) != 1 || (type != 3 && type != 4)) continue;
    int64_t v = number(e + 8, type == 3 ? 2 : 4);
    if (tag == 278) rows = std::min(v, height);
    if (tag == 322) tile_w = v;
    if (tag == 323) tile_h = v;
  }
  if (tile_w > 0 && tile_h > 0) return tile_w * tile_h * pixel_bytes;
  return width * rows * pixel_bytes;
}

// The bytes the loader of a picture holds at once when it cannot stream it,
// from measured runs (bytes a pixel): GIF is decoded into one RGBA frame
// (4.1 to 4.4 with its alpha handling); an interlaced PNG whole (1.03 for
// 8-bit grey, 3.06 for RGB, 8.26 for 16-bit RGBA); a progressive JPEG keeps
// every DCT coefficient, two bytes a sample (2, 3 for 4:2:0 chroma, 6 for
// 4:4:4). GIF and WebP loaders also map the whole file. A TIFF is read a
// strip or tile at a time, and a JPEG-coded one held twice the strip's
// pixels (1.5 GiB for a 16000 x 16000 picture in one strip). Zero for a
// picture that is streamed.
int64_t WholeDecodeBytes(VipsImage* image, const std::string& path, int64_t pixels) {
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) != 0) {
    vips_error_clear();
    loader = "";
  }
  std::string_view name(loader);
  int bands = vips_image_get_bands(image);
  auto flag = [&](const char* field) {
    int v = 0;
    return vips_image_get_typeof(image, field) && vips_image_get_int(image, field, &v) == 0 &&
           v != 0;
  };
  auto file_size = [&] {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(n);
  };
  double per_pixel = 0;
  int64_t file = 0;
  if (name.starts_with("gifload")) {
    per_pixel = 5;
    file = file_size();
  } else if (name.starts_with("webpload")) {
    per_pixel = WebPWholeBytesPerPixel(path);
    file = file_size();
  } else if (name.starts_with("pngload") && flag("interlaced")) {
    per_pixel = bands * static_cast<double>(vips_format_sizeof(vips_image_get_format(image))) + 1;
  } else if (name.starts_with("tiffload")) {
    int64_t pixel_bytes =
        bands * static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(image)));
    int64_t chunk = TIFFChunkBytes(path, vips_image_get_width(image), vips_image_get_height(image),
                                   pixel_bytes);
    return chunk < 0 ? std::numeric_limits<int64_t>::max() : 2 * chunk;
  } else if (name.starts_with("jpegload") && flag("interlaced")) {
    const char* chroma = nullptr;
    bool subsampled = bands == 3 && vips_image_get_typeof(image, "jpeg-chroma-subsample") &&
                      vips_image_get_string(image, "jpeg-chroma-subsample", &chroma) == 0 &&
                      std::string_view(chroma) != "4:4:4";
    // Subsampled chroma leaves at most two samples a pixel (4:2:2).
    per_pixel = 2.0 * (subsampled ? 2 : bands);
  }
  return file + static_cast<int64_t>(per_pixel * static_cast<double>(pixels));
}

// Refuses, from the header alone, a picture whose scaling would hold more
// than a preview may: above 2^28 pixels (16384 x 16384), a whole decode
// above the budget, or rows wider than the streamed limit. Only the header
// is read here, by the same library with the same loaders blocked.
Status CheckDecodeCost(const std::string& path) {
  StartImageLibrary();
  VipsSource* source = vips_source_new_from_file(path.c_str());
  VipsImage* image =
      source ? vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)
             : nullptr;
  if (source) g_object_unref(source);
  if (!image) {
    std::string why = vips_error_buffer();
    vips_error_clear();
    return Fail(KindError(ErrMediaProcessingFailed, RedactDiagnosticText(why, {path})));
  }
  int64_t width = vips_image_get_width(image);
  int64_t pixels = width * vips_image_get_height(image);
  int64_t row = width * vips_image_get_bands(image) *
                static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(image)));
  int64_t whole = pixels > kMaxDecodedPixels ? 0 : WholeDecodeBytes(image, path, pixels);
  g_object_unref(image);
  if (pixels > kMaxDecodedPixels)
    return Fail(KindError(ErrMediaProcessingFailed, "图片像素超过解码上限"));
  if (whole > kWholeDecodeBudget || row > kMaxStreamedRowBytes)
    return Fail(KindError(ErrMediaProcessingFailed, "图片缩放所需内存超过预览上限"));
  return Ok();
}

}  // namespace

std::string PosterScaleFilter(int max_edge) {
  int n = EdgeOrDefault(max_edge);
  return fmt::format(
      "scale=w='if(gt(iw,ih),min({0},iw),-2)':h='if(gt(iw,ih),-2,min({0},ih))':force_original_"
      "aspect_ratio=decrease",
      n);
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
  if (vips_colourspace(raw, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    int w = vips_image_get_width(rgb), h = vips_image_get_height(rgb);
    if (w > 0 && h > 0) {
      int rows = std::min(h, 8), cols = std::min(w, 8);
      double sum = 0, max = 0;
      int samples = 0;
      bool failed = false;
      for (int i = 0; i < rows && !failed; ++i) {
        int y = std::min(static_cast<int>(h * (i + 0.5) / rows), h - 1);
        for (int k = 0; k < cols; ++k) {
          int x = std::min(static_cast<int>(w * (k + 0.5) / cols), w - 1);
          double* px = nullptr;
          int n = 0;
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
  TempFile second;
  Status run = RunPosterFFmpeg(ctx, ffmpeg, video, first->path(), false, filter);
  if (!run) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    ZX_RETURN_IF_ERROR(RunPosterFFmpeg(ctx, ffmpeg, video, first->path(), true, filter));
  } else if (IsMostlyBlackJPEG(first->path())) {
    if (auto alt = TempFile::Create(dir, ".poster-alt-", ".jpg")) {
      second = std::move(*alt);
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
  ZX_ASSIGN_OR_RETURN(std::string vips, ResolveVips(where));
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  if (!MakeDirs(dir, 0750)) return Fail(KindError(ErrMediaProcessingFailed, "创建预览目录失败"));
  Context ctx = Bounded(parent);
  ZX_RETURN_IF_ERROR(CheckDecodeCost(std::string(source)));
  auto tmp = TempFile::Create(dir, ".imgprev-", png ? ".png" : ".jpg");
  if (!tmp) return Fail(KindError(ErrMediaProcessingFailed, "创建临时预览文件失败"));

  // Each step reads the previous one's output; only the last writes the
  // preview's format, the others an uncompressed PNG (the library's own
  // format has an untrusted loader, blocked in the child).
  std::vector<std::vector<std::string>> turns = OrientationSteps(orientation);
  std::vector<TempFile> between;
  // The path a step writes, with the saver's options vips reads after it.
  auto output_of = [&](size_t step) -> Result<std::pair<std::string, std::string>> {
    if (step == turns.size())
      return std::pair(tmp->path(), std::string(png ? "[compression=2,strip]" : "[Q=84,strip]"));
    auto made = TempFile::Create(dir, ".imgprev-", ".png");
    if (!made) return Fail(KindError(ErrMediaProcessingFailed, "创建临时预览文件失败"));
    between.push_back(std::move(*made));
    return std::pair(between.back().path(), std::string("[compression=0]"));
  };
  std::string edge = std::to_string(EdgeOrDefault(max_edge));
  ZX_ASSIGN_OR_RETURN(auto out, output_of(0));
  ZX_RETURN_IF_ERROR(RunVips(ctx, vips,
                             {"thumbnail", ToolPathArg(source), ToolPathArg(out.first + out.second),
                              edge, "--height", edge, "--size", "down", "--no-rotate"}));
  for (size_t i = 0; i < turns.size(); ++i) {
    std::string in = out.first;
    ZX_ASSIGN_OR_RETURN(out, output_of(i + 1));
    ZX_RETURN_IF_ERROR(
        RunVips(ctx, vips,
                {turns[i][0], ToolPathArg(in), ToolPathArg(out.first + out.second), turns[i][1]}));
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!NonEmptyFile(tmp->path()))
    return Fail(KindError(ErrInvalidOrUnsupportedMedia, "图片预览生成结果为空"));
  return Publish(tmp->path(), target, "发布图片预览失败");
}

}  // namespace zolvex::mediatools
