/*
 * Serves reduced images, video posters and size-limited byte ranges of locally stored resources. A
 * preview request checks the row, then the cache folder, then joins a flight, so that callers
 * wanting the same file share one generation. The generating caller reserves memory from a budget,
 * renders in process or through the external scaler, writes the file and checks that the resource
 * still exists. Images that need no preview, or cannot get one, are answered with the original
 * file. The cache is plain files whose names carry size, color mode and generator version; there
 * is no index beside them.
 */
#include "library/asset/preview.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "library/asset/image_codec.h"
#include "library/asset/image_metadata.h"
#include "library/asset/service.h"
#include "media/mediatools/poster.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::asset {
namespace {

// Part of every cache file name. Changing it makes earlier files miss, so previews are generated
// anew.
constexpr std::string_view kGeneratorVersion = "v1";
// An image above this size or above the pixel limit below is scaled by the external tool instead
// of in this process.
constexpr int64_t kInProcessFileLimit = 32ll * 1024 * 1024;
constexpr int64_t kInProcessPixelLimit = 24000000;
// Needed beside the side limit: 32768 x 32768 would pass that one with over a billion pixels,
// while 32768 x 7812 just fits both.
constexpr int64_t kMaxPreviewPixels = 256000000;
constexpr int kMaxPreviewSide = 32768;
constexpr int64_t kDefaultClampBytes = 4ll * 1024 * 1024;
constexpr int kPosterMaxSide = 1024;

AppError PreviewUnavailable() {
  AppError e = NewAppError(503, "图片尺寸过大或预览生成暂不可用，请稍后重试");
  e.retryable = true;
  return e;
}

AppError LocalFileMissing() { return NotFound("本地媒体文件不存在或已丢失"); }

// The opened object, with a missing file as the 404 of a lost file.
Result<std::unique_ptr<FileBody>> OpenStoredObject(const BlobStore& blobs,
                                                   const model::Resource& row) {
  auto file = blobs.Open(row.object_key);
  if (!file) {
    if (IsNotFound(file.error())) return Fail(LocalFileMissing());
    return Fail(file.error());
  }
  return std::move(*file);
}

// A regular cache file of more than 0 bytes.
std::optional<PreviewResult> CachedFile(const std::string& path, std::string_view mime) {
  // An empty file counts as a miss, so it is generated again rather than served.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  return PreviewResult{path, std::string(mime), st.st_size, false, true};
}

// Folder by folder, so each level the cache creates is 0750.
Status MakeCacheFolders(const std::string& data_dir, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path root(data_dir);
  // With data folder /data and folder /data/cache/previews/u/r this is cache/previews/u/r, and the
  // loop makes four folders. The data folder itself is not created by this loop.
  fs::path rel = fs::path(folder).lexically_relative(root);
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    ZX_RETURN_IF_ERROR(MakeDirs(at, 0750));
  }
  return Ok();
}

Status WriteAtomicPreviewFile(const std::string& data_dir, const std::string& path,
                              std::string_view bytes) {
  ZX_RETURN_IF_ERROR(
      MakeCacheFolders(data_dir, std::filesystem::path(path).parent_path().string()));
  return WriteFileAtomic(path, bytes, AtomicWriteOptions{.mode = 0640, .sync = true});
}

bool CanGenerateImagePreview(std::string_view mime) {
  return mime == "image/gif" || mime == "image/jpg" || mime == "image/png" ||
         mime == "image/jpeg" || mime == "image/webp";
}

std::string InsertProfile(std::string bytes, bool png, const std::optional<std::string>& profile) {
  if (!profile) return bytes;
  return png ? InjectPNGICC(bytes, *profile) : InjectJPEGICC(bytes, *profile);
}

Status ReadyLocalRow(const model::Resource& row) {
  if (row.status != model::kResourceStatusReady) return Fail(NewAppError(400, "资源尚未上传完成"));
  if (row.provider != "local") return Fail(NewAppError(400, "资源不在本地存储中"));
  return Ok();
}

}  // namespace

// ---- small rules ----

Result<std::unique_ptr<FileBody>> OpenPreviewFile(const PreviewResult& preview) {
  // A blank path gets the same kind of error as a file that is gone, so callers have one case to
  // handle.
  if (Trim(preview.path).empty()) return Fail(Error::FromErrno(ENOENT, "open preview"));
  int fd = ::open(preview.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open preview"));
  return std::make_unique<FileBody>(fd);
}

// The result is one of two fixed words whatever the client sent, which is why it can go into file
// names and flight keys.
PreviewColorMode NormalizePreviewColorMode(std::string_view mode) {
  return ToLowerAscii(Trim(mode)) == kPreviewColorSRGB ? std::string(kPreviewColorSRGB)
                                                       : std::string(kPreviewColorPreserve);
}

// Rounds up to a fixed step: 0 gives 512, 300 gives 512, 1025 and 5000 give 2048. The few steps
// bound how many cache files one resource can have.
int NormalizePreviewSize(int requested) {
  if (requested <= 0) return 512;
  for (int step : {256, 512, 1024}) {
    if (requested <= step) return step;
  }
  return 2048;
}

// Shortens the end of a range and never moves its start. With a limit of 500, bytes=100-999 of a
// 5000 byte file covers 900 bytes and becomes bytes=100-599. A range that does not fit the file is
// handed back normalized but unclamped, for the caller to deal with.
std::string ClampByteRange(std::string_view range, int64_t file_size, int64_t max_bytes) {
  std::string normalized = NormalizeSingleByteRange(range);
  if (normalized.empty() || file_size <= 0 || max_bytes <= 0) return normalized;
  auto parsed = ParseNormalizedByteRange(normalized, file_size);
  if (!parsed) return normalized;
  int64_t last = parsed->last;
  if (last - parsed->first + 1 > max_bytes) last = parsed->first + max_bytes - 1;
  return fmt::format("bytes={}-{}", parsed->first, last);
}

bool SafePathSegment(std::string_view raw) {
  std::string v = Trim(raw);
  // The blank case has to be caught here, because all_of is true for an empty string.
  if (v.empty() || v == "." || v == "..") return false;
  // Neither separators nor dots pass, so an id used as a folder name cannot lead out of the cache.
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// ---- decode budget ----

DecodeMemoryBudget::DecodeMemoryBudget(int64_t limit) : limit_(limit), free_(limit) {}

// Waits in strict arrival order until the weight fits, then returns a function that gives it back.
// The caller must call that function on every path, and the budget must outlive it.
Result<DecodeMemoryBudget::Release> DecodeMemoryBudget::Acquire(const Context& ctx, int64_t bytes) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // A request above the limit is cut to the limit: it waits until the whole budget is free instead
  // of waiting forever.
  int64_t weight = std::min(std::max(bytes, kDecodeBudgetMinimum), limit_);
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // Only the head of the queue may proceed. A small request behind a large one waits too, so a
  // stream of small ones cannot starve the large one.
  bool got = ctx.Wait(cv_, lock, [&] { return queue_.front() == ticket && free_ >= weight; });
  if (!got) {
    // An abandoned ticket left in the queue would reach the head and block everyone behind it.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    lock.unlock();
    cv_.notify_all();  // the waiter behind may be at the head now
    Status why = ctx.Err();
    return Fail(why ? kErrCanceled : why.error());
  }
  queue_.pop_front();
  free_ -= weight;
  lock.unlock();
  cv_.notify_all();  // the next waiter may fit in what is left
  // Shared by all copies of the returned function, so a second call, from whichever copy, adds
  // nothing to the budget.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return Release([this, weight, released] {
    if (released->exchange(true)) return;
    {
      std::lock_guard relock(mu_);
      free_ += weight;
    }
    cv_.notify_all();
  });
}

int64_t DecodeMemoryBudget::Available() const {
  std::lock_guard lock(mu_);
  return free_;
}

size_t DecodeMemoryBudget::Waiters() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- the manager ----

struct PreviewManager::Call {
  // Guards done and result; cv is signalled once both are set.
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<Result<PreviewResult>> result;
  int callers = 1;  // guarded by the manager's flight_mu_
};

PreviewManager::PreviewManager(std::string data_dir, ImageScaler scaler)
    : data_dir_(Trim(data_dir)), scaler_(std::move(scaler)) {}

// An empty result means no caching is possible, either without a data folder or with an id unfit
// as a folder name. The path builders below pass it on, and callers test for it.
std::string PreviewManager::CacheFolder(std::string_view user_id,
                                        std::string_view resource_id) const {
  if (data_dir_.empty() || !SafePathSegment(user_id) || !SafePathSegment(resource_id)) return {};
  return (std::filesystem::path(data_dir_) / "cache" / "previews" / Trim(user_id) /
          Trim(resource_id))
      .string();
}

// The name looks like preview-512-MODE-v1.jpg, so each size, mode and format has its own file.
std::string PreviewManager::PreviewFilePath(std::string_view user_id, std::string_view resource_id,
                                            int size, std::string_view mode,
                                            std::string_view extension) const {
  std::string folder = CacheFolder(user_id, resource_id);
  if (folder.empty()) return {};
  return folder + "/" +
         fmt::format("preview-{}-{}-{}.{}", size, mode, kGeneratorVersion, extension);
}

std::string PreviewManager::PosterFilePath(std::string_view user_id,
                                           std::string_view resource_id) const {
  std::string folder = CacheFolder(user_id, resource_id);
  if (folder.empty()) return {};
  return folder + "/" + fmt::format("poster-{}.jpg", kGeneratorVersion);
}

// Runs fn once for all callers that arrive with the same key while it is running. The first caller
// runs it on its own thread; the others wait and get a copy of its result, errors included.
Result<PreviewResult> PreviewManager::Flight(const Context& ctx, const std::string& key,
                                             const std::function<Result<PreviewResult>()>& fn) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lock(flight_mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
      ++call->callers;
    } else {
      call = std::make_shared<Call>();
      calls_.emplace(key, call);
      leader = true;
    }
  }
  if (leader) {
    // Runs with no lock held, so flights for other keys go on and callers with this key can still
    // join.
    Result<PreviewResult> r = fn();
    {
      std::lock_guard lock(flight_mu_);
      // Removed before the result is published. A caller arriving from here on starts a new
      // flight, which is why the functions passed in look at the cache again first.
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call->mu);
      call->result = r;
      call->done = true;
    }
    call->cv.notify_all();
    return r;
  }
  std::unique_lock lock(call->mu);
  // A waiter gives up when its own context ends; the generation itself carries on.
  if (!ctx.Wait(call->cv, lock, [&] { return call->done; })) {
    Status why = ctx.Err();
    return Fail(why ? kErrCanceled : why.error());
  }
  return *call->result;
}

// Counts the leader and everyone who joined the running flight, or 0 when none runs under the key.
int PreviewManager::FlightCallers(const std::string& key) const {
  std::lock_guard lock(flight_mu_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second->callers;
}

// ---- the service's reads ----

struct Service::ScaleJob {
  model::Resource row;
  std::string source;  // a path that reaches the opened object
  // Width times height of the source, used to reserve memory.
  int64_t pixels = 0;
  int size = 0;
  std::string mode;
  int orientation = 1;
  // Chooses PNG over JPEG for the output, since JPEG cannot hold transparency.
  bool alpha = false;
  std::optional<std::string> profile;
};

// The common gate of image previews and posters: the row must belong to the user, be ready and be
// stored locally.
Result<model::Resource> Service::PreviewRow(std::string_view user_id, std::string_view id) const {
  if (!repo_ || !blobs_) return Fail(MissingResource());
  auto row = repository::ResourceForUser(*repo_, user_id, id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return Fail(NotFound("资源不存在"));
    return Fail(row.error());
  }
  ZX_RETURN_IF_ERROR(ReadyLocalRow(*row));
  return row;
}

// Answers with the stored file itself. Callers pass immutable as true when the original is the
// settled answer, as for an animation, and as false when it stands in because no preview could be
// made.
Result<PreviewResult> Service::OriginalPreview(const model::Resource& row, bool immutable) const {
  ZX_ASSIGN_OR_RETURN(auto file, OpenStoredObject(*blobs_, row));
  ZX_ASSIGN_OR_RETURN(int64_t size, file->Size());
  PreviewResult r;
  // The jail resolved this very file; its real path is what a sender opens.
  std::error_code ec;
  r.path = std::filesystem::read_symlink(file->ProcPath(), ec).string();
  if (ec) return Fail(Error::FromErrno(ec.value(), "local resource path"));
  std::string mime = Trim(row.mime_type);
  r.mime_type = mime.empty() ? "application/octet-stream" : mime;
  r.size = size;
  r.is_original = true;
  r.immutable = immutable;
  return r;
}

// Closes the gap between reading the row and finishing the file. Only a definite not found
// discards the file; any other error of the second read keeps it.
Result<PreviewResult> Service::KeepIfResourceStays(const model::Resource& row,
                                                   PreviewResult made) const {
  auto again = repository::ResourceForUser(*repo_, row.user_id, row.id);
  if (!again && again.error().Is(repository::kErrNotFound)) {
    // The resource went away while this was being made; its cache removal
    // has already run, so this file would outlive it.
    std::error_code ec;
    std::filesystem::remove(made.path, ec);
    return Fail(NotFound("资源不存在"));
  }
  return made;
}

Result<PreviewResult> Service::OpenImagePreview(const Context& ctx, std::string_view user_id,
                                                std::string_view resource_id, int requested,
                                                std::string_view color_mode) {
  ZX_ASSIGN_OR_RETURN(model::Resource row, PreviewRow(user_id, resource_id));
  int size = NormalizePreviewSize(requested);
  PreviewColorMode mode = NormalizePreviewColorMode(color_mode);
  // Tries both formats because the choice between JPEG and PNG is made during generation and is
  // not recorded elsewhere.
  auto lookup = [&]() -> std::optional<PreviewResult> {
    for (auto [ext, mime] : {std::pair{"jpg", "image/jpeg"}, std::pair{"png", "image/png"}}) {
      if (auto hit =
              CachedFile(previews_.PreviewFilePath(user_id, resource_id, size, mode, ext), mime))
        return hit;
    }
    return std::nullopt;
  };
  bool cached = !previews_.CacheFolder(user_id, resource_id).empty();
  if (cached) {
    // The row was checked above, so even a cached preview is served only while the resource is
    // ready and belongs to the user.
    if (auto hit = lookup()) return *hit;
  }
  std::string mime = ToLowerAscii(Trim(row.mime_type));
  if (cached && CanGenerateImagePreview(mime)) {
    std::string key = fmt::format("img:{}:{}:{}:{}", user_id, resource_id, size, mode);
    return previews_.Flight(ctx, key, [&]() -> Result<PreviewResult> {
      // An earlier flight may have written the file between the first look and this one.
      if (auto hit = lookup()) return *hit;
      return GenerateImagePreview(ctx, row, size, mode);
    });
  }
  return OriginalPreview(row, false);
}

Result<PreviewResult> Service::GenerateImagePreview(const Context& ctx, const model::Resource& row,
                                                    int size, const PreviewColorMode& mode) {
  ZX_ASSIGN_OR_RETURN(auto file, OpenStoredObject(*blobs_, row));
  ZX_ASSIGN_OR_RETURN(int64_t file_size, file->Size());
  std::string leading(64, '\0');
  ZX_ASSIGN_OR_RETURN(size_t got, file->ReadAt(std::span<char>(leading.data(), leading.size()), 0));
  leading.resize(got);
  // This path leads through the open descriptor, so file has to stay open until the renderer or
  // the tool has read it.
  const std::string source = file->ProcPath();

  auto dims = ReadImageDimensions(source, leading);
  if (!dims || dims->width < 1 || dims->height < 1) {
    // Without dimensions the memory need is unknown. A file up to 32 MiB goes out as it is; a
    // larger one gets the retryable 503.
    if (file_size <= kInProcessFileLimit) return OriginalPreview(row, false);
    return Fail(PreviewUnavailable());
  }
  const int64_t w = dims->width, h = dims->height;
  if (w > kMaxPreviewSide || h > kMaxPreviewSide || w * h > kMaxPreviewPixels)
    return Fail(PreviewUnavailable());

  ZX_ASSIGN_OR_RETURN(std::string header, ReadPreviewMetadataHeader(*file));
  std::string mime = ToLowerAscii(Trim(row.mime_type));
  // The animation check sees only the header bytes. A GIF longer than that could hold more frames
  // further on, so it is treated as animated.
  if ((mime == "image/gif" && file_size > static_cast<int64_t>(kPreviewMetadataHeaderLimit)) ||
      IsAnimatedImage(mime, header))
    return OriginalPreview(row, true);

  int orientation = ExtractJPEGEXIFOrientation(header);
  // A 400 x 300 picture asked for at 512 needs no preview. One with an orientation above 1 is
  // still rendered, so that it comes out turned the right way.
  if (size >= std::max(w, h) && orientation <= 1 &&
      (mime == "image/jpeg" || mime == "image/png" || mime == "image/webp"))
    return OriginalPreview(row, true);  // a preview would be the same picture

  std::optional<std::string> profile;
  if (mode == kPreviewColorPreserve) profile = ExtractICCProfile(mime, header);

  // 6000 x 4000 is exactly the pixel limit and stays in process; one more column sends it to the
  // tool.
  if (w * h > kInProcessPixelLimit || file_size > kInProcessFileLimit) {
    ScaleJob job{row,    source, w * h, size, mode, orientation, PNGHeaderMayHaveAlpha(header),
                 profile};
    return GenerateImagePreviewViaSubprocess(ctx, job);
  }
  // Frees the header before a wait for the budget that may be long; everything needed from it has
  // been extracted.
  header.clear();
  header.shrink_to_fit();

  // Four bytes per pixel for the decoded source plus a full square of the target size: 4000 x 3000
  // at 512 asks for 4 * (12000000 + 262144) = 49048576 bytes.
  ZX_ASSIGN_OR_RETURN(auto release,
                      previews_.budget().Acquire(ctx, 4 * (w * h + int64_t{size} * size)));
  auto rendered = RenderImagePreview(source, leading, size, orientation);
  file->Close();
  if (!rendered) {
    // No releaser guards this method, so each path after Acquire has to call release itself.
    release();
    if (rendered.error().Is(kErrImageDecode)) return OriginalPreview(row, false);
    return Fail(rendered.error());
  }
  std::string bytes = InsertProfile(std::move(rendered->bytes), rendered->png, profile);
  std::string path =
      previews_.PreviewFilePath(row.user_id, row.id, size, mode, rendered->png ? "png" : "jpg");
  // The status is looked at only after release, so a failed write also returns its memory.
  Status written = WriteAtomicPreviewFile(previews_.data_dir(), path, bytes);
  release();
  ZX_RETURN_IF_ERROR(written);
  PreviewResult made{path, rendered->png ? "image/png" : "image/jpeg",
                     static_cast<int64_t>(bytes.size()), false, true};
  return KeepIfResourceStays(row, std::move(made));
}

Result<PreviewResult> Service::GenerateImagePreviewViaSubprocess(const Context& ctx,
                                                                 const ScaleJob& job) {
  const ImageScaler& scale = previews_.scaler();
  if (!scale) return Fail(PreviewUnavailable());
  // Reserves the larger of the tool's fixed amount and four bytes per source pixel, so small jobs
  // are not counted below what the tool is given.
  ZX_ASSIGN_OR_RETURN(auto release, previews_.budget().Acquire(
                                        ctx, std::max(4 * job.pixels, kMediaToolBudgetBytes)));
  // Gives the memory back on every return below, including those hidden in the macros.
  struct Releaser {
    DecodeMemoryBudget::Release& r;
    ~Releaser() { r(); }
  } releaser{release};
  std::string path = previews_.PreviewFilePath(job.row.user_id, job.row.id, job.size, job.mode,
                                               job.alpha ? "png" : "jpg");
  std::string folder = previews_.CacheFolder(job.row.user_id, job.row.id);
  // The tool writes straight to the final path, so the folder has to exist before it starts.
  if (!MakeCacheFolders(previews_.data_dir(), folder)) return Fail(PreviewUnavailable());
  if (Status scaled = scale(ctx, job.source, path, job.size, job.orientation, job.alpha); !scaled) {
    // A canceled or timed out request reports that; every other tool failure becomes the same 503.
    ZX_RETURN_IF_ERROR(ctx.Err());
    return Fail(PreviewUnavailable());  // the tool's own words stay out of the answer
  }
  if (job.profile) {
    // Without its profile the preview is still a preview: failures here
    // leave it as the tool wrote it.
    if (auto data = ReadFile(path); data && !data->empty())
      (void)WriteAtomicPreviewFile(previews_.data_dir(), path,
                                   InsertProfile(std::move(*data), job.alpha, job.profile));
  }
  // Read from disk after the profile step, so the size is that of the final file, and a tool that
  // reported success without output is caught.
  auto made = CachedFile(path, job.alpha ? "image/png" : "image/jpeg");
  if (!made) return Fail(PreviewUnavailable());
  return KeepIfResourceStays(job.row, std::move(*made));
}

Result<PreviewResult> Service::OpenVideoPoster(const Context& ctx, std::string_view user_id,
                                               std::string_view resource_id) {
  ZX_ASSIGN_OR_RETURN(model::Resource row, PreviewRow(user_id, resource_id));
  // Either sign is enough: a video type, or a row whose kind is video.
  if (!ToLowerAscii(Trim(row.mime_type)).starts_with("video/") && row.kind != "video")
    return Fail(MissingResource());
  // A missing data folder and an id unfit for a path both leave the poster path empty; testing the
  // folder first keeps their errors apart.
  if (previews_.data_dir().empty()) return Fail("预览缓存目录未初始化");
  std::string poster = previews_.PosterFilePath(user_id, resource_id);
  if (poster.empty()) return Fail(MissingResource());
  if (auto hit = CachedFile(poster, "image/jpeg")) return *hit;
  std::string key = fmt::format("poster:{}:{}", user_id, resource_id);
  return previews_.Flight(ctx, key, [&]() -> Result<PreviewResult> {
    if (auto hit = CachedFile(poster, "image/jpeg")) return *hit;
    // Taken inside the flight, so callers sharing one poster reserve memory once.
    ZX_ASSIGN_OR_RETURN(auto release, previews_.budget().Acquire(ctx, kMediaToolBudgetBytes));
    struct Releaser {
      DecodeMemoryBudget::Release& r;
      ~Releaser() { r(); }
    } releaser{release};
    // Must stay open through the extraction, which reads it by its descriptor path.
    ZX_ASSIGN_OR_RETURN(auto file, OpenStoredObject(*blobs_, row));
    ZX_RETURN_IF_ERROR(
        MakeCacheFolders(previews_.data_dir(), previews_.CacheFolder(user_id, resource_id)));
    ZX_RETURN_IF_ERROR(
        mediatools::ExtractVideoPoster(ctx, file->ProcPath(), poster, kPosterMaxSide, tools_));
    auto made = CachedFile(poster, "image/jpeg");
    if (!made) return Fail("视频封面生成失败");
    return KeepIfResourceStays(row, std::move(*made));
  });
}

Result<ResourceStream> Service::OpenClampedRange(std::string_view user_id,
                                                 std::string_view resource_id,
                                                 std::string_view range, int64_t max_bytes) const {
  if (!repo_) return Fail(MissingResource());
  auto row = repository::ResourceForUser(*repo_, user_id, resource_id);
  if (!row) {
    if (row.error().Is(repository::kErrNotFound)) return Fail(NotFound("资源不存在"));
    return Fail(row.error());
  }
  return OpenOwnedClampedRange(user_id, &*row, range, max_bytes);
}

// Limits how much one answer can carry. A valid range is shortened to fit, while a request without
// one gets the whole file only if that fits. The method checks readiness but not ownership, so the
// row must already be the user's.
Result<ResourceStream> Service::OpenOwnedClampedRange(std::string_view user_id,
                                                      const model::Resource* row,
                                                      std::string_view range,
                                                      int64_t max_bytes) const {
  if (!row) return Fail(MissingResource());
  ZX_RETURN_IF_ERROR(ReadyLocalRow(*row));
  if (!blobs_) return Fail(kErrStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(auto file, OpenStoredObject(*blobs_, *row));
  ZX_ASSIGN_OR_RETURN(int64_t size, file->Size());
  if (max_bytes <= 0) max_bytes = kDefaultClampBytes;
  // A range that does not normalize counts as no range at all.
  if (!NormalizeSingleByteRange(range).empty()) {
    file->Close();
    // Opens the object again for the shortened range; the first opening served only to learn the
    // size.
    return OpenOwnedRange(user_id, row, ClampByteRange(range, size, max_bytes));
  }
  ResourceStream s;
  s.resource = *row;
  if (size > max_bytes) {
    // Too much for one answer: the client has to ask for ranges.
    file->Close();
    s.status_code = 416;
    s.content_length = 0;
    s.content_range = fmt::format("bytes */{}", size);
    s.body = std::make_unique<EmptyBody>();
    return s;
  }
  s.status_code = 200;
  s.content_length = size;
  s.body = std::move(file);
  return s;
}

}  // namespace zolvex::asset
