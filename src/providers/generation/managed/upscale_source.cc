/*
 * Takes an upscale request's source from a stored reference to checked facts written back into the
 * request. PrepareOwnedUpscaleSource and PrepareUpscaleMetadata both start in
 * HydrateOwnedUpscaleInput, open the resource and branch on whether its body has a file
 * descriptor. An open file goes to ValidateLocalUpscaleFile, which both share; a stream is read
 * and measured for a run, while an estimate relies mainly on its record. PrepareUpscale adds the
 * upload step once the source has passed. The facts travel in the Media entry inside Input, so the
 * pointer from hydration holds only while those lists are left in place.
 */
#include "providers/generation/managed/upscale_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/managed/library_video_preflight.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/managed/upscale_input_check.h"
#include "providers/generation/media.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

// The reason is the text the tests compare word for word, so rewording one here means changing the
// expected strings there as well.
Error SourceRefusal(std::string category, std::string reason, std::string action) {
  return failure::NewPreparationUserError(
      {std::move(category), std::move(reason), std::move(action)});
}

// Shared by the declared type, container and duration checks, so a wrong format and a clip that is
// too long give the user the same message.
Error BadVideo() {
  return SourceRefusal("invalid_params", "超分视频须为不超过 5 分钟的 MP4 或 MOV",
                       "请裁剪时长或转码为 MP4/MOV 后重试");
}

Error VideoFactsUnknown() {
  return SourceRefusal("invalid_params", "无法读取超分视频的尺寸或时长",
                       "请确认视频完整后重新导入重试");
}

Error ImageFactsUnknown() {
  return SourceRefusal("invalid_params", "无法读取超分图片的尺寸或格式",
                       "请确认图片完整后重新导入重试");
}

// Accepts both a prefixed key and a bare id: "resource:abc" gives "abc", and "abc" stays as it is.
// The result is a view into the caller's string, which must outlive it.
std::string_view ResourceID(std::string_view storage_key) {
  if (storage_key.starts_with("resource:")) storage_key.remove_prefix(9);
  return storage_key;
}

// Reads up to `limit` bytes into memory; the end of data is no error.
Result<std::string> ReadHead(platform::PayloadReader& reader, int64_t limit) {
  std::string out;
  out.resize(static_cast<size_t>(limit));
  size_t have = 0;
  // One Read may return less than asked, so the loop goes on until the buffer is full or a read
  // gives 0. The resize after it cuts off the unused tail, which would otherwise count as image
  // bytes.
  while (have < out.size()) {
    ZX_ASSIGN_OR_RETURN(size_t got, reader.Read(out.data() + have, out.size() - have));
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

// Reads and drops up to `limit` bytes; the count read.
Result<int64_t> CountRest(platform::PayloadReader& reader, int64_t limit) {
  std::vector<char> buf(size_t{1} << 20);
  int64_t total = 0;
  while (total < limit) {
    // Asking for no more than what is left keeps the total from passing `limit`, which lets the
    // caller set the exact byte at which counting stops.
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, buf.size()));
    ZX_ASSIGN_OR_RETURN(size_t got, reader.Read(buf.data(), want));
    if (got == 0) break;
    total += static_cast<int64_t>(got);
  }
  return total;
}

// The checks on a source that is a plain local file; the body is closed
// before the probe runs and on every way out.
Result<UpscaleSourceMetadata> ValidateLocalUpscaleFile(
    const Context& ctx, std::string_view mode, Media& source,
    std::unique_ptr<platform::PayloadReader> body, int fd, int64_t factor, int64_t video_limit,
    int64_t generated_limit, const mediatools::ToolEnvironment& where) {
  struct stat st {};
  // The size and kind come from the descriptor already open, not from the path or the record, so
  // they describe the very file that is read below.
  if (::fstat(fd, &st) != 0) {
    return Fail(failure::LocalMediaOpenError(Error::Errno("读取本地素材文件状态失败")));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        SourceRefusal("input_inaccessible", "本地素材文件无法读取", "请重新导入素材后重试"));
  }
  ZX_RETURN_IF_ERROR(ValidateZolvexMediaToolSize(mode, st.st_size, video_limit));
  source.bytes = st.st_size;
  UpscaleSourceMetadata out;
  // An image needs its header alone: type and pixel size are taken from the content and replace
  // whatever the record said. The body is released on return.
  if (mode == "image") {
    auto header = ProbeImageHeader(*body);
    if (!header || header->width <= 0 || header->height <= 0) {
      return Fail(SourceRefusal("invalid_params", "图片无法读取或格式不受支持",
                                "请使用 PNG、JPEG 或 WebP 图片后重试"));
    }
    source.width = header->width;
    source.height = header->height;
    source.mime_type = header->mime_type;
    ZX_RETURN_IF_ERROR(ValidateUpscaleImagePreflight(header->mime_type, header->width,
                                                     header->height, factor, generated_limit));
    out.bytes = source.bytes;
    out.mime_type = header->mime_type;
    out.width = header->width;
    out.height = header->height;
    return out;
  }
  // A video is held to the generated-file limit by its own size, while an image is held to it by
  // the estimated size of its enlarged result.
  if (st.st_size > generated_limit) return Fail(VideoDeliveryLimitError(generated_limit));
  // The path has to be looked up before the body is released, because it is found through the
  // descriptor that the body owns.
  const std::string path = OpenBodyPath(body.get());
  if (path.empty()) return Fail(failure::LocalMediaOpenError(Error::New("读取本地素材路径失败")));
  body.reset();
  ZX_ASSIGN_OR_RETURN(mediatools::MediaMetadata probed, mediatools::ProbeLocal(ctx, path, where));
  ZX_RETURN_IF_ERROR(ValidateUpscaleVideoFacts(probed, where));
  // The file's own measure wins over the record: a record made before the
  // import counted the rotation holds the coded size of a turned clip.
  ApplyUpscaleDisplaySize(source, probed);
  // Duration follows the opposite rule to the pixel size: a positive recorded value stays, and the
  // probe only fills a gap.
  if (source.duration_ms <= 0 && probed.duration_ms > 0) source.duration_ms = probed.duration_ms;
  // ApplyUpscaleDisplaySize writes nothing when the probe lacks a side, so the sides may still be
  // those of the record, or zero. This check stops a zero from reaching the estimate.
  if (source.width <= 0 || source.height <= 0 || source.duration_ms <= 0) {
    return Fail(VideoFactsUnknown());
  }
  out.bytes = source.bytes;
  out.mime_type = NormalizedLowerMime(source.mime_type);
  out.width = source.width;
  out.height = source.height;
  out.duration_ms = source.duration_ms;
  // This is the one place that sets the frame rate; an estimate made from a record leaves it 0.
  out.frame_rate = probed.fps;
  return out;
}

// Gives -1 for a null body or one that is not an open file, which callers take as "this is a
// stream". The descriptor stays owned by the body and must not be closed here or used after the
// body is gone.
int OpenFileDescriptor(const platform::PayloadReader* body) {
  const auto* file = dynamic_cast<const OpenFileBody*>(body);
  return file ? file->FileDescriptor() : -1;
}

}  // namespace

std::string OpenBodyPath(const platform::PayloadReader* body) {
  const int fd = OpenFileDescriptor(body);
  if (fd < 0) return {};
  // Linux shows each open descriptor of the process as a link under /proc/self/fd, and reading
  // that link gives the path of the file.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0) return {};
  // readlink adds no terminating zero and reports the length instead, so the string is cut to that
  // count; otherwise the path would carry the padding zeros.
  out.resize(static_cast<size_t>(n));
  return out;
}

int64_t EffectiveUpscaleVideoLimit(const UpscaleOptions& options) {
  return ClampZolvexMediaToolVideoBytes(options.max_video_bytes);
}

Result<std::string> ReadFileHeaderBytes(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("打开文件失败：" + path));
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::read(fd, out.data() + have, n - have);
    if (got < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // The error is built before the close, since close may change errno and the message would
      // then name the wrong cause.
      Error err = Error::Errno("读取文件失败：" + path);
      ::close(fd);
      return Fail(err);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// Drops the parameters before comparing, so " Video/MP4; codecs=avc1" becomes "video/mp4". An
// empty type stays empty, which callers treat as unknown.
std::string NormalizedLowerMime(std::string_view type) {
  if (const size_t semi = type.find(';'); semi != std::string_view::npos) {
    type = type.substr(0, semi);
  }
  return ToLowerAscii(Trim(type));
}

Status ValidateUpscaleVideoContainerMime(std::string_view type) {
  const std::string t = NormalizedLowerMime(type);
  // Unknown types pass because a declared type is only a first filter; when the content is probed,
  // ValidateUpscaleVideoFacts judges the container itself.
  if (t.empty() || t == "application/octet-stream" || t == "video/mp4" || t == "video/quicktime") {
    return Ok();
  }
  return Fail(BadVideo());
}

Status ValidateUpscaleImagePreflight(std::string_view type, int64_t width, int64_t height,
                                     int64_t factor, int64_t generated_limit) {
  const std::string t = NormalizedLowerMime(type);
  if (t != "image/png" && t != "image/jpeg" && t != "image/webp") {
    return Fail(
        SourceRefusal("invalid_params", "图片仅支持 PNG、JPEG 或 WebP", "请转换图片格式后重试"));
  }
  // With a side missing, only the type is checked and the call succeeds, so callers make sure of
  // both sides first if they rely on the limits.
  if (width > 0 && height > 0) {
    const int64_t pixels = width * height;
    if (pixels > kMaxUpscaleImagePixels) {
      return Fail(SourceRefusal("invalid_params", "图片无法读取或超过 3200 万像素",
                                "请压缩图片分辨率后重试"));
    }
    // Example: 4000x3000 at factor 4 is 12,000,000 * 16 * 4 + 1,048,576 = 769,048,576 bytes, while
    // factor 1 needs 49,048,576. The pixel check comes first and so bounds this product as well.
    const int64_t needed = pixels * factor * factor * 4 + (int64_t{1} << 20);
    if (generated_limit < needed) {
      return Fail(SourceRefusal(
          "input_too_large",
          "预计超分结果可能超过本机单个生成资源上限 " + FormatStorageLimit(generated_limit),
          "请降低放大倍数或调高资源上限后重试"));
    }
  }
  return Ok();
}

Result<std::pair<int64_t, int64_t>> UpscaleImageConfig(std::string_view head) {
  platform::StringPayloadReader reader(head);
  auto header = ProbeImageHeader(reader);
  if (!header || header->width <= 0 || header->height <= 0 ||
      header->width * header->height > kMaxUpscaleImagePixels) {
    return Fail(SourceRefusal("invalid_params", "图片无法读取或超过 3200 万像素",
                              "请压缩或重新导出图片后重试"));
  }
  return std::pair{header->width, header->height};
}

Status ValidateUpscaleVideoFacts(const mediatools::MediaMetadata& metadata,
                                 const mediatools::ToolEnvironment& where) {
  // The probe gives a comma-separated list such as "mov,mp4,m4a". Commas added at both ends let a
  // search for ",mp4," match whole names at any position and not a part of a longer name.
  const std::string formats = "," + metadata.format_name + ",";
  const bool container =
      formats.find(",mov,") != std::string::npos || formats.find(",mp4,") != std::string::npos;
  if (!metadata.has_video || metadata.duration_ms < 1 ||
      metadata.duration_ms > kMaxUpscaleVideoDurationMs || !container) {
    return Fail(BadVideo());
  }
  // A silent clip passes without ffmpeg. With sound, a missing tool is reported now, and its own
  // error is handed on instead of the general video refusal.
  if (metadata.has_audio) {
    auto ffmpeg = mediatools::ResolveTool("ffmpeg", kEnvRadidoDozuraZaro, where);
    if (!ffmpeg) return Fail(ffmpeg.error());
  }
  return Ok();
}

// The aspect ratio stretches the coded width before any swap, since it belongs to the unturned
// picture. Example: 64x48 with ratio 1.5 and rotation -90 becomes 96x48, the turn is read as 270,
// and 48x96 is stored. A ratio that is zero or negative counts as 1, and a fraction of a pixel is
// rounded up.
void ApplyUpscaleDisplaySize(Media& source, const mediatools::MediaMetadata& metadata) {
  const double ratio = metadata.pixel_aspect_ratio > 0 ? metadata.pixel_aspect_ratio : 1.0;
  const auto display_width = static_cast<int64_t>(std::ceil(metadata.width * ratio));
  int rotation = metadata.rotation % 360;
  // In C++ the remainder of a negative number is negative, so -90 has to be moved to 270 for the
  // quarter-turn test to see it.
  if (rotation < 0) rotation += 360;
  int64_t width = display_width;
  int64_t height = metadata.height;
  if (rotation == 90 || rotation == 270) std::swap(width, height);
  if (width > 0 && height > 0) {
    source.width = width;
    source.height = height;
  }
}

Result<HydratedUpscaleSource> HydrateOwnedUpscaleInput(const Context& ctx, Input& input) {
  input.reference_images = std::vector<Media>(input.reference_images);
  input.reference_videos = std::vector<Media>(input.reference_videos);
  // This must come before front() is called below, which needs a list that is not empty.
  ZX_RETURN_IF_ERROR(ValidateUpscaleInput(input));
  if (input.config.credential_ref != "zolvex" && !IsZolvexVideoConfig(ctx, input.config)) {
    return Fail(
        SourceRefusal("auth", "AI 超分需要连接官方算力账号", "请先在设置中连接官方算力账号后重试"));
  }
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  MediaHydrationPolicy policy;
  // The key is still needed after hydration: it is checked just below and later names the resource
  // to open.
  policy.keep_storage_key = true;
  ZX_RETURN_IF_ERROR(HydrateMedia(ctx, ProviderClock(ctx), runtime.call.user_id, &input, policy));
  Media& source =
      input.mode == "video" ? input.reference_videos.front() : input.reference_images.front();
  if (source.storage_key.empty()) {
    return Fail(SourceRefusal("input_inaccessible", "请先将素材导入素材库，再开始超分", ""));
  }
  ZX_ASSIGN_OR_RETURN(int64_t limit, GeneratedFileLimit(ctx));
  // The pointer leads into the caller's `input`; replacing or growing its reference lists
  // afterwards would leave it dangling.
  return HydratedUpscaleSource{&source, limit};
}

Status PrepareOwnedUpscaleSource(const Context& ctx, Input& input,
                                 const mediatools::ToolEnvironment& where) {
  ZX_ASSIGN_OR_RETURN(HydratedUpscaleSource hydrated, HydrateOwnedUpscaleInput(ctx, input));
  Media& source = *hydrated.source;
  const int64_t factor = input.upscale->factor;
  const int64_t video_limit = EffectiveUpscaleVideoLimit(*input.upscale);
  const bool video = input.mode == "video";
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  if (!runtime.resources) {
    return Fail(Error::New("读取任务参考资源失败：资源端口未接入"));
  }
  // Outside local mode a recorded size is enough to refuse an oversized source before it is
  // opened. A size of 0 means unknown and goes on, to be settled by the bytes counted later.
  if (!runtime.resources->LocalMode() && source.bytes > 0) {
    ZX_RETURN_IF_ERROR(ValidateZolvexMediaToolSize(input.mode, source.bytes, video_limit));
    if (video && source.bytes > hydrated.generated_limit) {
      return Fail(VideoDeliveryLimitError(hydrated.generated_limit));
    }
  }
  auto opened = runtime.resources->Open(runtime.call.user_id, ResourceID(source.storage_key));
  if (!opened) return Fail(failure::LocalMediaOpenError(opened.error()));
  // The descriptor is taken before the body is moved into the call; the move hands over ownership
  // and leaves the descriptor open.
  if (const int fd = OpenFileDescriptor(opened->body.get()); fd >= 0) {
    auto checked = ValidateLocalUpscaleFile(ctx, input.mode, source, std::move(opened->body), fd,
                                            factor, video_limit, hydrated.generated_limit, where);
    if (!checked) return Fail(checked.error());
    return Ok();
  }
  const std::string declared = FirstNonEmpty({source.mime_type, opened->info.mime_type});
  if (!video) {
    const int64_t cap = ZolvexSeedanceKindMaxBytes("image");
    auto head = ReadHead(*opened->body, kUpscaleImageHeadBytes);
    if (!head) return Fail(failure::LocalMediaOpenError(head.error()));
    const auto head_size = static_cast<int64_t>(head->size());
    // Counts up to one byte past the cap, which proves an image too large without reading it to
    // the end. If the head alone is already over the cap, the difference is negative and nothing
    // more is read.
    auto rest = CountRest(*opened->body, std::max<int64_t>(cap - head_size + 1, 0));
    if (!rest) return Fail(failure::LocalMediaOpenError(rest.error()));
    const int64_t total = head_size + *rest;
    ZX_RETURN_IF_ERROR(ValidateZolvexSeedanceMediaSize("image", total));
    ZX_ASSIGN_OR_RETURN(auto size, UpscaleImageConfig(*head));
    const std::string type = NormalizedMediaMIMEType(declared, *head);
    ZX_RETURN_IF_ERROR(ValidateUpscaleImagePreflight(type, size.first, size.second, factor,
                                                     hydrated.generated_limit));
    source.bytes = total;
    source.width = size.first;
    source.height = size.second;
    source.mime_type = type;
    return Ok();
  }
  // Checked before the stream is probed, so a type that is plainly wrong is refused without
  // copying the video.
  ZX_RETURN_IF_ERROR(ValidateUpscaleVideoContainerMime(declared));
  OwnedVideoProbe probe = StreamProbeOwnedVideo(ctx, std::move(opened->body), video_limit, where);
  ZX_RETURN_IF_ERROR(probe.status);
  // The true length is known only after the probe has consumed the stream, so the limit is applied
  // here even if the recorded size passed earlier.
  if (probe.bytes > hydrated.generated_limit) {
    return Fail(VideoDeliveryLimitError(hydrated.generated_limit));
  }
  ZX_RETURN_IF_ERROR(ValidateUpscaleVideoFacts(probe.metadata, where));
  source.bytes = probe.bytes;
  ApplyUpscaleDisplaySize(source, probe.metadata);
  if (source.duration_ms <= 0 && probe.metadata.duration_ms >= 1) {
    source.duration_ms = probe.metadata.duration_ms;
  }
  return Ok();
}

Status PrepareUpscale(const Context& ctx, Input& input, const mediatools::ToolEnvironment& where) {
  ZX_RETURN_IF_ERROR(PrepareOwnedUpscaleSource(ctx, input, where));
  const int64_t limit = EffectiveUpscaleVideoLimit(*input.upscale);
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  // A separate copy is passed because the call also receives `input` itself for writing.
  const Config config = input.config;
  const OwnedReferenceReader reader(ctx, runtime.call.user_id, limit);
  return PrepareZolvexVideoReferences(ctx, &input, &reader, config);
}

Result<UpscaleSourceMetadata> PrepareUpscaleMetadata(const Context& ctx, Input& input,
                                                     const mediatools::ToolEnvironment& where) {
  ZX_ASSIGN_OR_RETURN(HydratedUpscaleSource hydrated, HydrateOwnedUpscaleInput(ctx, input));
  Media& source = *hydrated.source;
  const int64_t factor = input.upscale->factor;
  const int64_t video_limit = EffectiveUpscaleVideoLimit(*input.upscale);
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  std::unique_ptr<platform::PayloadReader> stream;
  // Unlike PrepareOwnedUpscaleSource, an estimate can go on without a resource port, using the
  // recorded facts alone.
  if (runtime.resources) {
    auto opened = runtime.resources->Open(runtime.call.user_id, ResourceID(source.storage_key));
    if (!opened) {
      // A failed open ends the estimate in local mode only. Otherwise `stream` stays null and the
      // record has to supply everything.
      if (runtime.resources->LocalMode()) {
        return Fail(failure::LocalMediaOpenError(opened.error()));
      }
    } else if (const int fd = OpenFileDescriptor(opened->body.get()); fd >= 0) {
      return ValidateLocalUpscaleFile(ctx, input.mode, source, std::move(opened->body), fd, factor,
                                      video_limit, hydrated.generated_limit, where);
    } else {
      stream = std::move(opened->body);
    }
  }
  ZX_RETURN_IF_ERROR(ValidateZolvexMediaToolSize(input.mode, source.bytes, video_limit));
  UpscaleSourceMetadata out;
  if (input.mode == "image") {
    std::string type = NormalizedLowerMime(source.mime_type);
    const bool unknown_type = type.empty() || type == "application/octet-stream";
    // The content is read only if the record lacks the type or a side. Recorded values are kept
    // and just the gaps are filled; an unreadable header is not refused here but by the
    // completeness check that follows.
    if ((unknown_type || source.width <= 0 || source.height < 1) && stream) {
      auto header = ProbeImageHeader(*stream);
      if (header && header->width > 0 && header->height > 0) {
        if (source.width <= 0) source.width = header->width;
        if (source.height < 1) source.height = header->height;
        if (unknown_type && !header->mime_type.empty()) type = header->mime_type;
      }
    }
    if (type.empty() || type == "application/octet-stream" || source.width <= 0 ||
        source.height <= 0) {
      return Fail(ImageFactsUnknown());
    }
    ZX_RETURN_IF_ERROR(ValidateUpscaleImagePreflight(type, source.width, source.height, factor,
                                                     hydrated.generated_limit));
    out.bytes = source.bytes;
    out.mime_type = type;
    out.width = source.width;
    out.height = source.height;
    return out;
  }
  if (source.bytes > hydrated.generated_limit) {
    return Fail(VideoDeliveryLimitError(hydrated.generated_limit));
  }
  ZX_RETURN_IF_ERROR(ValidateUpscaleVideoContainerMime(source.mime_type));
  // Nothing is probed on this path, so a record without a size or duration cannot be priced and is
  // refused instead of being estimated with zeros.
  if (source.width <= 0 || source.height <= 0 || source.duration_ms <= 0) {
    return Fail(VideoFactsUnknown());
  }
  if (source.duration_ms > kMaxUpscaleVideoDurationMs) return Fail(BadVideo());
  out.bytes = source.bytes;
  out.mime_type = NormalizedLowerMime(source.mime_type);
  out.width = source.width;
  out.height = source.height;
  out.duration_ms = source.duration_ms;
  return out;
}

}  // namespace zolvex::generation
