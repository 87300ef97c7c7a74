/*
 * Fetches or decodes one generated output and passes it to the resource store as a recovered
 * artifact. The store calls back into a producer, which picks one of two paths: remote videos stay
 * on disk as an open file, everything else is held in memory. Both remote paths open a download
 * window, run the shared resumable download, refuse answers that are really text, and then settle
 * kind, type and file name. Temporary files on the video path go onto a cleanup stack that must
 * outlive the store call. The remaining functions sweep leftovers from the download cache and the
 * temp folder.
 */
#include "app/app/artifact_persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "library/asset/body.h"
#include "library/asset/file_quota.h"
#include "library/asset/file_store.h"
#include "library/asset/service.h"
#include "library/resource/remote_import.h"
#include "media/playback/mp4.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_result.h"
#include "system/outbound/client.h"
#include "system/outbound/resumable.h"
#include "system/outbound/target_policy.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/progress.h"
#include "tasks/taskdelivery/deliverer.h"

namespace zolvex::app {
namespace {

constexpr Duration kArtifactSweepEvery = std::chrono::hours(6);
// A leftover can outlive this age by nearly one sweep interval: a file that is 23 h old at one
// sweep stays until the next, when it is at least 29 h old.
constexpr Duration kArtifactLeftoverAge = std::chrono::hours(24);

// When this process last swept each cache folder.
struct ArtifactSweepBook {
  // Guards `last`, which is keyed by the folder's path string, so two spellings of one folder
  // count as two folders.
  std::mutex mu;
  std::map<std::string, TimePoint, std::less<>> last;
};
ArtifactSweepBook& SweepBook() {
  static ArtifactSweepBook book;
  return book;
}

// The time is recorded before the sweep starts, so a second thread arriving meanwhile sees the
// folder as done and returns. The lock is released before the sweep, so slow disk work holds up no
// other caller.
void SweepArtifactDownloadsIfDue(const std::filesystem::path& dir, const Clock& clock) {
  const TimePoint now = clock.Now();
  {
    ArtifactSweepBook& book = SweepBook();
    std::lock_guard lock(book.mu);
    auto it = book.last.find(dir.string());
    if (it != book.last.end() && now - it->second < kArtifactSweepEvery) return;
    book.last[dir.string()] = now;
  }
  outbound::SweepResumableArtifacts(dir, kArtifactLeftoverAge, clock);
}

bool IsRemote(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

// Runs its steps once, last added first.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { Run(); }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      // The step leaves the stack before it runs, so a second Run, such as the destructor's after
      // an explicit call, never repeats it.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (step) step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Calls the window's completion exactly once, with the error the caller
// settles on (or the one it left when it returned early).
class WindowGuard {
 public:
  explicit WindowGuard(GenerationDownloadWindow window) : window_(std::move(window)) {}
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
  // This error reaches the completion only when no earlier Finish ran; otherwise the call does
  // nothing.
  ~WindowGuard() { Finish(Error::New("generation artifact download ended early")); }
  const Context& ctx() const { return window_.ctx; }
  void Finish(std::optional<Error> err) {
    if (finished_) return;
    // Set before the callback, so a completion that leads back here cannot be called a second
    // time.
    finished_ = true;
    if (window_.done) window_.done(err);
  }

 private:
  GenerationDownloadWindow window_;
  bool finished_ = false;
};

// Without a begin_download port the window has no completion, and a timeout of zero or less gives
// a context without a deadline. With the port, the timeout is passed on unchanged.
Result<GenerationDownloadWindow> OpenWindow(std::string_view user_id, std::string_view key,
                                            Duration timeout, const DeliveryMediaDeps& deps) {
  if (deps.begin_download) return deps.begin_download(user_id, key, timeout);
  GenerationDownloadWindow w;
  w.ctx = timeout > Duration::zero() ? Context::Background().WithTimeout(timeout)
                                     : Context::Background();
  return w;
}

// The media type a page or text answer shows: its own bytes' where they
// sniff as text, else what it declared; parameters left off.
std::string AnsweredType(std::string_view declared, std::string_view leading) {
  std::string type(declared);
  if (!leading.empty()) {
    std::string sniffed = DetectContentType(leading.substr(0, 512));
    // A sniffed type counts only when it is textual. Declared "video/mp4" with bytes that sniff as
    // "text/html; charset=utf-8" gives "text/html"; bytes that sniff as anything else leave the
    // declared type.
    if (outbound::IsTextualContentType(sniffed)) type = std::move(sniffed);
  }
  // Without a ';' find returns npos, and substr then keeps the whole string.
  type = ToLowerAscii(Trim(type.substr(0, type.find(';'))));
  return type.empty() ? "text/plain" : type;
}

// The link of a result answered a web page or text where the medium was
// due: a sign-in or error page of the host, which a later attempt meets
// again. The delivery settles the output for good once that repeats. An
// image names the type it got.
Error NotMediaAnswer(std::string_view kind, std::string_view type) {
  std::string text;
  if (kind == "video") {
    text = "视频结果无效：结果链接返回的是网页或文本，不是视频";
  } else if (kind == "audio") {
    text = "音频结果无效：结果链接返回的是网页或文本，不是音频";
  } else {
    // Reached for every kind other than exactly "video" or "audio", which is why callers pass the
    // kind already trimmed.
    text = "图片结果无效：" + std::string(type);
  }
  return Error::WithIdentity(Error::New(std::move(text)), taskdelivery::kErrArtifactNotMedia);
}

// A page that came without its type (or under a media type) shows in its
// first bytes; an empty body is no page.
bool SniffsAsText(std::string_view declared, std::string_view leading) {
  if (leading.empty()) return false;
  // Either sign is enough: a non-empty body declared as text is refused even if its bytes look
  // like media.
  return outbound::IsTextualContentType(declared) ||
         outbound::IsTextualContentType(DetectContentType(leading.substr(0, 512)));
}

// The downloaded file of one remote output.
struct DownloadedArtifact {
  std::string path;
  int64_t size = 0;
  std::string mime_type;
  std::string file_name;
  bool managed = false;
};

// Runs one download from policy check to translated error. The steps depend on each other: the
// managed flag decides the context, the context governs the URL check and each transfer, and the
// options are reused unchanged, apart from headers, for a refreshed link. The caller owns the
// returned file and has to remove it.
Result<DownloadedArtifact> DownloadArtifactResumable(const Context& window_ctx,
                                                     std::string_view user_id, std::string_view key,
                                                     std::string_view kind, std::string_view url,
                                                     const DeliveryMediaDeps& deps) {
  bool managed = false;
  if (deps.managed) {
    ZX_ASSIGN_OR_RETURN(managed, deps.managed(user_id, key));
  }
  // The HTTPS-only rule travels in the context, so it also covers the refresh call and the second
  // link, not just the first URL.
  const Context ctx =
      managed && !deps.allow_http_for_test ? outbound::WithPublicHTTPS(window_ctx) : window_ctx;
  const Clock& clock = deps.clock ? *deps.clock : RealClock();
  const outbound::Network& network = deps.network ? *deps.network : outbound::Network::Default();
  ZX_RETURN_IF_ERROR(network.policy().ValidateOutboundURLContext(ctx, url));
  int64_t limit = 0;
  if (deps.max_bytes) {
    ZX_ASSIGN_OR_RETURN(limit, deps.max_bytes());
  }
  // A policy that yields no positive limit means "no limit": handing the
  // downloader 0 would refuse every file as unconfigured.
  const int64_t handed =
      limit > 0 ? outbound::ExclusiveByteLimit(limit) : std::numeric_limits<int64_t>::max();

  outbound::ResumableOptions o;
  // Works on `o` by reference and starts from empty headers each time, so headers made for the
  // first link are not sent along with a refreshed one.
  auto set_headers = [&](std::string_view for_url) -> Status {
    o.headers = outbound::Headers();
    if (!deps.download_headers) return Ok();
    ZX_ASSIGN_OR_RETURN(std::optional<outbound::Headers> headers,
                        deps.download_headers(user_id, key, kind, for_url));
    if (headers) o.headers = std::move(*headers);
    return Ok();
  };
  ZX_RETURN_IF_ERROR(set_headers(url));
  // The path depends on user and key but not on the URL, so a refreshed link or a later attempt
  // finds the same partial file.
  o.partial_path = ArtifactDownloadPartialPath(deps.data_dir, user_id, key, clock).string();
  o.max_bytes = handed;
  o.media_only = true;
  o.drop_empty_partial = true;
  // The store takes the finished file and flushes it before the resource
  // is ready.
  o.flushed_by_caller = true;
  o.clock = deps.clock;
  o.network = deps.network;
  const std::string progress_key(key);
  if (deps.progress != nullptr) {
    task::DeliveryProgressRegistry* progress = deps.progress;
    // Captures the registry pointer and a copy of the key, so the callback does not lean on this
    // function's string views.
    o.on_progress = [progress, progress_key](const outbound::ResumableProgress& p) {
      progress->Record(progress_key, {.output_index = task::DeliveryOutputIndex(progress_key),
                                      .downloaded_bytes = p.downloaded_bytes,
                                      .total_bytes = p.total_bytes < 0 ? 0 : p.total_bytes,
                                      .bytes_per_second = p.bytes_per_second,
                                      .updated_at = 0,
                                      .state = p.state});
    };
  }
  auto got = outbound::DownloadResumableToFile(ctx, url, o);
  // A signed link of the managed service that the storage refused is asked
  // for once more; a refreshed link that is refused again stands.
  if (!got && managed && deps.refresh_managed_url) {
    // Three outcomes: an error from the port replaces the download's error, an empty optional
    // keeps the first failure in `got`, and a link leads to one more download whose result is
    // final.
    ZX_ASSIGN_OR_RETURN(std::optional<std::string> fresh,
                        deps.refresh_managed_url(ctx, user_id, key, kind, got.error()));
    if (fresh) {
      // The new link comes from outside as well, so it passes the same policy check as the first
      // before anything is fetched.
      ZX_RETURN_IF_ERROR(network.policy().ValidateOutboundURLContext(ctx, *fresh));
      ZX_RETURN_IF_ERROR(set_headers(*fresh));
      got = outbound::DownloadResumableToFile(ctx, *fresh, o);
    }
  }
  if (deps.progress != nullptr) deps.progress->Clear(progress_key);
  if (got) {
    return DownloadedArtifact{.path = got->path,
                              .size = got->size,
                              .mime_type = got->mime_type,
                              .file_name = got->file_name,
                              .managed = managed};
  }
  const Error& err = got.error();
  if (err.Is(outbound::kErrRemoteNotMedia)) {
    // The refusal at the head ends with the type the link declared.
    const std::string text = err.Text();
    const size_t mark = text.rfind("：");
    return Fail(NotMediaAnswer(
        kind, AnsweredType(mark == std::string::npos ? "" : text.substr(mark + 3), "")));
  }
  if (err.Is(outbound::kErrRemoteTooLarge)) {
    // `limit` is positive whenever a real limit was in force; otherwise the downloader was handed
    // the int64 maximum.
    AppError e = NewAppError(400, "远程资源必须小于 " + asset::FormatStorageLimit(limit));
    e.cause = err;
    return Fail(e);
  }
  if (outbound::IsConnectionDrop(err)) {
    AppError e =
        WrapAppError(502, "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回", err);
    e.retryable = true;
    return Fail(e);
  }
  // Other errors go through unwrapped, so callers can still match their identity.
  return Fail(err);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  // The error code overload does not throw, and a name that is already gone is no failure; that is
  // the normal case once the store has moved the file away.
  std::filesystem::remove(path, ec);
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno(errno, "open downloaded artifact"));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::New("read downloaded artifact"));
  return out;
}

// Gives the video prober all-or-nothing reads over an open file. It only borrows the body, which
// must outlive the reader.
class FileReaderAt final : public playback::ReaderAt {
 public:
  explicit FileReaderAt(const asset::FileBody& file) : file_(file) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    size_t done = 0;
    while (done < size) {
      // Short reads are continued: if 100 bytes are wanted and 60 arrive, the next call asks for
      // 40 at offset + 60. Reaching the end early returns false, with part of the buffer already
      // written.
      auto n = file_.ReadAt(std::span<char>(buf + done, size - done),
                            offset + static_cast<int64_t>(done));
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }

 private:
  const asset::FileBody& file_;
};

// The in-memory path: inline data URLs, and remote images and audio.
Result<asset::RecoveredArtifact> DecodeGenerationArtifact(std::string_view user_id,
                                                          std::string_view key,
                                                          std::string_view kind_in,
                                                          std::string_view source, Duration timeout,
                                                          const DeliveryMediaDeps& deps) {
  const std::string kind = Trim(kind_in);
  asset::RecoveredArtifact a;
  std::string bytes;
  // Inline data needs no download window, so the timeout plays no part in this branch.
  if (source.starts_with("data:")) {
    if (!deps.decode_data_url) return Fail("generation media adapter is not initialized");
    ZX_ASSIGN_OR_RETURN(DecodedGenerationDataURL decoded, deps.decode_data_url(source));
    a.mime_type = decoded.media_type;
    a.kind = asset::NormalizeKind(kind, a.mime_type);
    a.file_name = "generated." + asset::ExtensionFromMimeType(a.mime_type);
    bytes = std::move(decoded.bytes);
    if (a.kind == "image") {
      std::tie(a.width, a.height) = resource::ImageDimensions(bytes);
    } else if (a.kind == "video") {
      const playback::VideoFacts facts = playback::ProbeGeneratedVideoMedia(bytes);
      a.width = facts.width;
      a.height = facts.height;
      a.duration_ms = facts.duration_ms;
    }
  } else if (IsRemote(source)) {
    // Videos are refused here because this path would hold the whole file in memory.
    if (kind == "video") {
      return Fail("remote video artifacts must use disk-streaming PersistRemoteGenerationArtifact");
    }
    ZX_ASSIGN_OR_RETURN(GenerationDownloadWindow opened, OpenWindow(user_id, key, timeout, deps));
    WindowGuard window(std::move(opened));
    // The lambda is called on the spot, so each early return inside it ends at the single check
    // below, and the window is finished with the real error rather than the guard's fallback.
    auto body = [&]() -> Result<DownloadedArtifact> {
      ZX_ASSIGN_OR_RETURN(
          DownloadedArtifact got,
          DownloadArtifactResumable(window.ctx(), user_id, key, kind, source, deps));
      auto read = ReadWhole(got.path);
      // Removed before the read result is checked, so the file goes even when reading failed. Its
      // contents are in `bytes` from here on.
      RemoveQuietly(got.path);
      if (!read) return Fail(read.error());
      bytes = std::move(*read);
      // Comes before the media validators, so that a web page is reported as a non-media answer
      // and not as a damaged image or audio file.
      if (SniffsAsText(got.mime_type, bytes)) {
        return Fail(NotMediaAnswer(kind, AnsweredType(got.mime_type, bytes)));
      }
      if (got.managed && kind == "audio") {
        // The validator's answer replaces the declared type, and the file metadata below is built
        // from it.
        ZX_ASSIGN_OR_RETURN(got.mime_type,
                            generation::ValidateGeneratedAudio(got.mime_type, bytes, ""));
      }
      if (kind == "image") {
        ZX_RETURN_IF_ERROR(generation::ValidateImageArtifact(bytes, got.mime_type));
      }
      return got;
    }();
    if (!body) {
      window.Finish(body.error());
      return Fail(body.error());
    }
    window.Finish(std::nullopt);
    const ArtifactFileMeta meta =
        ResolveArtifactFileMeta(kind, body->mime_type, body->file_name, bytes);
    a.kind = meta.kind;
    a.mime_type = meta.mime_type;
    a.file_name = meta.file_name;
    if (a.kind == "image") std::tie(a.width, a.height) = resource::ImageDimensions(bytes);
  } else {
    return Fail(Error::New("unsupported generation artifact " + QuoteText(source)));
  }
  // Has to come before the next line, which moves `bytes` away.
  a.size = static_cast<int64_t>(bytes.size());
  a.body = std::make_unique<asset::BytesBody>(std::move(bytes));
  return a;
}

// The file-backed path for remote videos: the artifact's body is the open
// downloaded file, which the store moves into place where it can; `cleanup`
// removes whatever name is left once the store is done.
Result<asset::RecoveredArtifact> DecodeRemoteVideoArtifactToFile(
    std::string_view user_id, std::string_view key, std::string_view kind_in, std::string_view url,
    Duration timeout, const DeliveryMediaDeps& deps, CleanupStack& cleanup) {
  const std::string kind = Trim(kind_in);
  ZX_ASSIGN_OR_RETURN(GenerationDownloadWindow opened, OpenWindow(user_id, key, timeout, deps));
  WindowGuard window(std::move(opened));
  auto built = [&]() -> Result<asset::RecoveredArtifact> {
    ZX_ASSIGN_OR_RETURN(DownloadedArtifact got,
                        DownloadArtifactResumable(window.ctx(), user_id, key, kind, url, deps));
    std::string path = got.path;
    // Registered right after the download, so any failure below still removes the file. The path
    // is captured by value because the variable may later point to the restored file.
    cleanup.Push([path] { RemoveQuietly(path); });
    ZX_ASSIGN_OR_RETURN(std::string leading, ReadFileHeaderBytes(path));
    if (SniffsAsText(got.mime_type, leading)) {
      return Fail(NotMediaAnswer(kind, AnsweredType(got.mime_type, leading)));
    }
    if (got.managed) {
      ZX_RETURN_IF_ERROR(generation::ValidateVideoArtifact(leading, got.mime_type));
      if (deps.restore_audio) {
        ZX_ASSIGN_OR_RETURN(RestoredVideoFile restored,
                            deps.restore_audio(window.ctx(), user_id, key, path));
        // Pushed after the download's own step, so it runs first. It is kept even when the
        // restored path equals the original.
        if (restored.cleanup) cleanup.Push(std::move(restored.cleanup));
        if (restored.path.string() != path) {
          path = restored.path.string();
          // Type and name must describe the file that will be stored, so its header replaces the
          // one read from the download.
          ZX_ASSIGN_OR_RETURN(leading, ReadFileHeaderBytes(path));
        }
      }
    }
    const ArtifactFileMeta meta =
        ResolveArtifactFileMeta(kind, got.mime_type, got.file_name, leading);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open downloaded video"));
    // The downloaded file is ours to give up: the store moves it into place
    // rather than copying gigabytes it would then delete.
    auto file = std::make_unique<asset::FileBody>(fd, path);
    ZX_ASSIGN_OR_RETURN(int64_t size, file->Size());
    FileReaderAt reader(*file);
    const playback::VideoFacts facts = playback::ProbeVideoReader(reader, size);
    // Probing may have moved the read position; the store has to receive the file from its first
    // byte.
    ZX_RETURN_IF_ERROR(file->Rewind());
    asset::RecoveredArtifact a;
    a.kind = meta.kind;
    a.mime_type = meta.mime_type;
    a.file_name = meta.file_name;
    a.size = size;
    a.width = facts.width;
    a.height = facts.height;
    a.duration_ms = facts.duration_ms;
    a.body = std::move(file);
    return a;
  }();
  if (!built) {
    // A later attempt downloads again from the start of a fresh partial.
    cleanup.Run();
    window.Finish(built.error());
    return Fail(built.error());
  }
  // On success the cleanup steps stay pending, because the store has yet to take the file. The
  // caller runs them afterwards.
  window.Finish(std::nullopt);
  return built;
}

// Returns the extension with its dot, or "" without one. Only the last path part counts:
// "a.b/Clip.MP4" gives ".mp4" and "a.b/clip" gives "".
std::string LowerExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::filesystem::path ArtifactDownloadPartialPath(const std::filesystem::path& data_dir,
                                                  std::string_view user_id,
                                                  std::string_view delivery_key,
                                                  const Clock& clock) {
  const std::filesystem::path dir = data_dir / "cache" / "artifact-downloads";
  SweepArtifactDownloadsIfDue(dir, clock);
  std::string material(user_id);
  // The zero byte keeps the two parts apart: user "ab" with key "c" and user "a" with key "bc"
  // would otherwise hash to the same file.
  material.push_back('\0');
  material.append(delivery_key);
  return dir / (task::Sha256Hex(material) + ".part");
}

void SweepArtifactDownloads(const std::filesystem::path& data_dir, const Clock& clock) {
  // Shares its record with ArtifactDownloadPartialPath, so a sweep by either one postpones the
  // other's.
  SweepArtifactDownloadsIfDue(data_dir / "cache" / "artifact-downloads", clock);
}

void SweepStaleZolvexTempFolders(const std::filesystem::path& temp_dir, TimePoint cutoff) {
  std::error_code ec;
  std::filesystem::directory_iterator it(temp_dir, ec);
  // A missing or unreadable temp folder ends the sweep quietly.
  if (ec) return;
  const uid_t self = ::getuid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with("zolvex-") || name == "zolvex-diagnostics") continue;
    struct stat st {};
    // lstat describes the entry itself, so a link to a folder is not S_ISDIR and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) continue;
    const TimePoint changed(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed > cutoff) continue;
    // A separate error code, so a folder that cannot be removed does not stop the loop over the
    // others.
    std::error_code removed;
    std::filesystem::remove_all(path, removed);
  }
}

ArtifactFileMeta ResolveArtifactFileMeta(std::string_view kind, std::string_view mime_type,
                                         std::string_view file_name, std::string_view leading) {
  std::string type(mime_type);
  if (kind == "video") {
    // With no declared type the answer rests on the bytes alone. For videos that answer wins, then
    // the declared type if it normalises to video, and failing both the given type stays as it
    // was.
    const std::string sniffed = generation::NormalizedMediaMIMEType("", leading);
    const std::string declared = generation::NormalizedMediaMIMEType(mime_type, leading);
    if (sniffed.starts_with("video/")) {
      type = sniffed;
    } else if (declared.starts_with("video/")) {
      type = declared;
    }
  }
  ArtifactFileMeta meta;
  meta.kind = asset::NormalizeKind(kind, type);
  meta.mime_type = type;
  const std::string ext = asset::ExtensionFromMimeType(type);
  std::string name(file_name);
  if (name.empty()) name = "resource." + ext;
  // "bin" says nothing about the format, so it never replaces an extension the name already has.
  if (ext != "bin") {
    const std::string current = LowerExtension(name);
    // With ext "mp4", a video "clip.MOV" becomes "clip.mp4", while "clip" stays as it is because
    // it has no extension. For other kinds only ".bin" is replaced, so an image keeps "photo.png"
    // even if its type says otherwise.
    const bool rewrite =
        current == ".bin" || (meta.kind == "video" && !current.empty() && current != "." + ext);
    if (rewrite) name = name.substr(0, name.size() - current.size()) + "." + ext;
  }
  meta.file_name = std::move(name);
  return meta;
}

Result<std::string> ReadFileHeaderBytes(const std::filesystem::path& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path.string()));
  std::string out(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::read(fd, out.data() + done, limit - done);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read " + path.string()));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unused zero bytes when the file is shorter than the limit; an empty file gives an
  // empty string.
  out.resize(done);
  return out;
}

Result<model::Resource> PersistRemoteGenerationArtifact(
    std::string_view user_id, std::string_view kind, std::string_view source,
    std::string_view delivery_key, Duration timeout, const DeliveryMediaDeps& deps) {
  if (deps.resources == nullptr) return Fail("generation media adapter is not initialized");
  const std::string user = Trim(user_id);
  const std::string src = Trim(source);
  const std::string key = Trim(delivery_key);
  if (user.empty() || src.empty() || key.empty()) {
    return Fail("generation artifact identity is incomplete");
  }
  // Declared outside the producer, since the steps pushed in there must wait until the store has
  // finished with the file.
  CleanupStack cleanup;
  auto stored = deps.resources->RecoverOwned(user, key, [&]() -> Result<asset::RecoveredArtifact> {
    // The kind is trimmed for this test just as both decoders trim it, so " video " cannot end up
    // on the in-memory path, which refuses remote videos.
    if (Trim(kind) == "video" && IsRemote(src)) {
      return DecodeRemoteVideoArtifactToFile(user, key, kind, src, timeout, deps, cleanup);
    }
    return DecodeGenerationArtifact(user, key, kind, src, timeout, deps);
  });
  cleanup.Run();
  return stored;
}

Result<model::Resource> PersistGeneratedVideoFile(asset::Service* resources,
                                                  std::string_view user_id,
                                                  std::string_view delivery_key,
                                                  std::string_view mime_type,
                                                  const std::filesystem::path& path, int width,
                                                  int height, int64_t duration_ms) {
  if (resources == nullptr) return Fail("generation media adapter is not initialized");
  // Opened before the store is asked, so a missing file is an error even if the key already has a
  // stored resource.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path.string()));
  // No path is given here, unlike for downloaded videos, so the store gets only the open file and
  // the name on disk is left alone.
  auto file = std::make_unique<asset::FileBody>(fd);
  ZX_ASSIGN_OR_RETURN(int64_t size, file->Size());
  return resources->RecoverOwned(user_id, delivery_key, [&]() -> Result<asset::RecoveredArtifact> {
    // The body is moved out on the first successful call, so a second call of the producer fails
    // here rather than using a null pointer.
    if (!file) return Fail("generated video file already handed over");
    ZX_RETURN_IF_ERROR(file->Rewind());
    asset::RecoveredArtifact a;
    a.kind = "video";
    a.mime_type = std::string(mime_type);
    a.file_name = "generated." + asset::ExtensionFromMimeType(mime_type);
    a.size = size;
    // Dimensions and duration are taken from the caller as given; this path does not probe the
    // file.
    a.width = width;
    a.height = height;
    a.duration_ms = duration_ms;
    a.body = std::move(file);
    return a;
  });
}

}  // namespace zolvex::app
