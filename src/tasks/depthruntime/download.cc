/*
 * Fetches an artifact over HTTP into a partial file, checks it and renames it to its destination.
 * Download picks the route: an artifact with parts goes to DownloadParts, which calls Download
 * again for a part that is not yet verified and then joins them, while a whole one loops over
 * addresses and attempts. An attempt is one DownloadSourceWithIdleTimeout call, in which a
 * TransferSink writes the body while two watchers may cancel the transfer. The size of the partial
 * file is the only resume state carried between attempts, and verification has to succeed before
 * publication.
 */
#include "tasks/depthruntime/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/watch.h"
#include "tasks/depthruntime/plan.h"

namespace zolvex::depthruntime {

namespace fs = std::filesystem;

// Download looks for this error and the next with Is and leaves the address at once, so code that
// extends their text must keep their identity.
const Error kErrDownloadStalled =
    Error::New("下载源长时间没有响应或传输过慢，请检查网络后继续下载");
const Error kErrSourceNotFound = Error::New("下载源未找到对应组件文件");

namespace {

constexpr int kAttemptsPerAddress = 3;
constexpr size_t kMaxParts = 16;
// Sixteen parts of this size add up to just under 2^35, so the sum in DownloadParts cannot
// overflow int64_t.
constexpr int64_t kMaxPartSize = 2147483647;
constexpr size_t kCopyBuffer = 262144;

const Error kErrInvalidArtifact = Error::New("深度组件下载描述无效");
const Error kErrTooLong = Error::New("下载源返回的数据超过组件大小");

// 64 characters is the length of a SHA-256 in hex; only the length after trimming is tested here.
bool ValidDigest(std::string_view s) { return Trim(s).size() == 64; }

// Writes one response into the partial file. It borrows the path, URL, callback, idle watch and
// counter, so all of them must outlive it.
class TransferSink final : public outbound::ResponseSink {
 public:
  TransferSink(const fs::path& temp, int64_t resume, int64_t expected, std::string_view url,
               const ProgressFn& progress, desktopupdate::IdleWatch& idle,
               std::atomic<int64_t>& counter)
      : temp_(temp),
        resume_(resume),
        expected_(expected),
        url_(url),
        progress_(progress),
        idle_(idle),
        counter_(counter) {}
  ~TransferSink() override { Close(); }

  // Decides where the body goes before any byte arrives. With resume_ 1000, a matching 206 appends
  // at 1000 and a 200 starts again at 0. Error statuses such as 404 or 500 return before OpenAt,
  // so the bytes already on disk survive them.
  Status OnResponse(const outbound::HttpResponse& head) override {
    int64_t start = 0;
    if (head.status == 206 && resume_ > 0 &&
        desktopupdate::ContentRangeStartsAt(head.headers.Get("Content-Range"), resume_,
                                            expected_)) {
      start = resume_;
    } else if (head.status == 206) {
      // A range that is not the one asked for: its bytes cannot be placed,
      // so the file starts over.
      ZX_RETURN_IF_ERROR(OpenAt(0));
      // The file is now empty, so the next attempt finds resume 0, sends no Range header and asks
      // for everything.
      return Stop(Error::New("下载源返回 HTTP 206"));
    } else if (head.status == 404 || head.status == 410) {
      // The status goes into the text while the identity stays kErrSourceNotFound, which is what
      // Download tests.
      return Stop(Error::WithIdentity(
          Error::New(fmt::format("{}: HTTP {}", kErrSourceNotFound.Text(), head.status)),
          kErrSourceNotFound));
    } else if (head.status != 200) {
      return Stop(Error::New(fmt::format("下载源返回 HTTP {}", head.status)));
    }
    ZX_RETURN_IF_ERROR(OpenAt(start));
    idle_.StartBody();
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    // An empty chunk returns before RecordBytes, so it does not count as activity for the idle
    // watch.
    if (data.empty()) return Ok();
    int64_t n = static_cast<int64_t>(data.size());
    idle_.RecordBytes(n);
    // Tested before writing, so the file does not grow past expected_ even for a moment.
    if (offset_ + n > expected_) {
      // More than the artifact holds: this answer's bytes are cut off again.
      if (::ftruncate(fd_, write_start_) != 0) return Stop(Error::Errno(temp_.string()));
      offset_ = write_start_;
      counter_.store(offset_);
      return Stop(kErrTooLong);
    }
    size_t done = 0;
    // write may accept only part of the chunk or be interrupted by a signal; the loop carries on
    // from the first unwritten byte.
    while (done < data.size()) {
      ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Stop(Error::Errno(temp_.string()));
      done += static_cast<size_t>(w);
    }
    offset_ += n;
    // Stored after the write, so the low-speed watcher measures bytes that reached the file.
    counter_.store(offset_);
    if (progress_) progress_(Progress{offset_, expected_, std::string(url_)});
    return Ok();
  }

  // Without an open file, as after a 404, there is nothing to sync and the result is Ok.
  Status Flush() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) return Fail(Error::Errno(temp_.string()));
    return Ok();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::optional<Error>& own_error() const { return own_error_; }

 private:
  // Opens without O_TRUNC because a resumed transfer needs the old bytes; ftruncate then cuts the
  // file to exactly start and lseek puts the next write there. O_NOFOLLOW makes a symlink at this
  // path an error.
  Status OpenAt(int64_t start) {
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd_ < 0) return Stop(Error::Errno(temp_.string()));
    if (::ftruncate(fd_, start) != 0 || ::lseek(fd_, start, SEEK_SET) != start) {
      return Stop(Error::Errno(temp_.string()));
    }
    offset_ = write_start_ = start;
    counter_.store(start);
    return Ok();
  }
  // Keeps a copy of the error so that the caller can return the sink's own failure exactly,
  // whatever the client makes of the returned status.
  Status Stop(Error e) {
    own_error_ = e;
    return Fail(std::move(e));
  }

  const fs::path& temp_;
  int64_t resume_;
  int64_t expected_;
  std::string_view url_;
  const ProgressFn& progress_;
  desktopupdate::IdleWatch& idle_;
  std::atomic<int64_t>& counter_;
  int fd_ = -1;
  int64_t offset_ = 0;
  // Offset at which this response began writing; an overlong body is cut back to it, not to 0,
  // which preserves bytes from earlier attempts.
  int64_t write_start_ = 0;
  std::optional<Error> own_error_;
};

Status RemoveIfPresent(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), p.string()));
  return Ok();
}

// Checks every part and the total size before the first request, then fetches, joins, verifies and
// publishes. A piece carries no parts of its own, so the nested Download takes the single-file
// route and the recursion is one level deep.
Status DownloadParts(const Context& ctx, const Net& net, const fs::path& destination,
                     const ProgressFn& progress, const Artifact& a, const TransferLimits& limits) {
  if (a.parts.size() > kMaxParts) return Fail(Error::New("深度组件分片数量超过限制"));
  int64_t sum = 0;
  for (const ArtifactPart& p : a.parts) {
    if (p.size < 1 || p.size > kMaxPartSize || p.urls.empty() || !ValidDigest(p.sha256)) {
      return Fail(Error::New("深度组件分片描述无效"));
    }
    for (const auto& u : p.urls) {
      if (!AllowedDownloadURL(u)) return Fail(kErrInvalidArtifact);
    }
    sum += p.size;
  }
  if (sum != a.size) return Fail(Error::New("深度组件分片大小与完整包不一致"));
  std::vector<fs::path> files;
  int64_t before = 0;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    fs::path p = destination.string() + fmt::format(".part-{:03d}", i + 1);
    files.push_back(p);
    Artifact piece;
    piece.urls = a.parts[i].urls;
    piece.size = a.parts[i].size;
    piece.sha256 = a.parts[i].sha256;
    // A part left by an earlier run that still verifies is not requested again.
    if (!VerifyFileContext(ctx, p, piece)) {
      ProgressFn shifted;
      if (progress) {
        // Turns progress within a part into progress of the whole: 100000 bytes into the third of
        // five 400000-byte parts is reported as 900000 of 2000000.
        shifted = [&, before](const Progress& g) {
          progress(Progress{g.downloaded + before, a.size, g.source});
        };
      }
      Status got = Download(ctx, net, p, shifted, piece, limits);
      if (!got) {
        // Cancellation is returned unwrapped, so a pause does not read as a failed part.
        if (ctx.Done()) return Fail(ctx.Err().error());
        return Fail(Error::Wrap(fmt::format("下载深度组件分片 {} 失败", i + 1), got.error()));
      }
    }
    before += piece.size;
  }
  fs::path assemble = destination.string() + ".assemble";
  // Removes the joined file on every way out; after a successful publish the rename has already
  // moved it and the removal finds nothing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{assemble};
  {
    // The enclosing block closes the output, synced by then, before verification and rename.
    // O_TRUNC drops what an interrupted join may have left.
    int out = ::open(assemble.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (out < 0) return Fail(Error::Errno(assemble.string()));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{out};
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (const fs::path& p : files) {
      int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return Fail(Error::Errno(p.string()));
      Closer in_closer{in};
      while (true) {
        ZX_RETURN_IF_ERROR(ctx.Err());
        ssize_t n = ::read(in, buf.get(), kCopyBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::Errno(p.string()));
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return Fail(Error::Errno(assemble.string()));
          done += w;
        }
      }
    }
    if (::fsync(out) != 0) return Fail(Error::Errno(assemble.string()));
  }
  if (auto v = VerifyFileContext(ctx, assemble, a); !v) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Error::Wrap("重组深度组件校验失败", v.error()));
  }
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (auto pub = PublishVerifiedDownload(assemble, destination); !pub) {
    return Fail(Error::Wrap("发布完整深度组件失败", pub.error()));
  }
  // Parts go only after publication, so a failure before this point leaves them for the next run.
  // A removal error is ignored because the result is already in place.
  for (const fs::path& p : files) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  return Ok();
}

}  // namespace

LowSpeedWatcher::LowSpeedWatcher(const Clock& clock, const Context& transfer,
                                 const std::atomic<int64_t>& counter, int64_t start,
                                 int64_t expected, Duration window, int64_t rate)
    : stop_(transfer.WithCancel()) {
  // Returning here leaves thread_ empty, which Stop handles through joinable.
  if (window <= Duration::zero() || rate <= 0 || start >= expected) return;
  thread_ = std::jthread([this, &clock, transfer, &counter, start, expected, window, rate] {
    int64_t last_count = start;
    TimePoint last_at = clock.Now();
    while (clock.SleepUntil(stop_, last_at + window)) {
      int64_t now_count = counter.load();
      if (now_count >= expected) return;
      TimePoint now = clock.Now();
      double secs = std::chrono::duration<double>(now - last_at).count();
      // With the default 32768 bytes per second and 20 seconds passed, the threshold is 655360
      // bytes. The minimum of 1 matters when the product truncates to 0, since a window without
      // any gain would otherwise pass.
      int64_t threshold = std::max<int64_t>(1, static_cast<int64_t>(rate * secs));
      if (now_count - last_count < threshold) {
        // Set before the cancel, so whoever sees the transfer end because of it also sees Fired
        // return true.
        fired_ = true;
        transfer.Cancel();
        return;
      }
      last_count = now_count;
      last_at = now;
    }
  });
}

LowSpeedWatcher::~LowSpeedWatcher() { Stop(); }

// Cancels first so the sleeping thread can leave its loop, then joins. After this returns the
// thread no longer reads the counter or clock it borrowed.
void LowSpeedWatcher::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Status DownloadSourceWithIdleTimeout(const Context& ctx, const Net& net, std::string_view url,
                                     const fs::path& temp, int64_t expected,
                                     const ProgressFn& progress, const TransferLimits& limits) {
  // A child context: the watchers cancel this transfer only, and ctx stays live for the next
  // address.
  Context transfer = ctx.WithCancel();
  int64_t resume = 0;
  struct stat st {};
  // lstat keeps a symlink from counting as a partial file. One larger than expected gives resume 0
  // and is cut to nothing when a 200 arrives.
  if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= expected) {
    resume = st.st_size;
  }
  // Declared before the watcher and the sink, which hold references to it, so it is destroyed
  // after both.
  std::atomic<int64_t> counter{resume};
  desktopupdate::IdleWatch idle(*net.clock, limits.idle, 0, Duration::zero(),
                                [transfer] { transfer.Cancel(); });
  LowSpeedWatcher slow(*net.clock, transfer, counter, resume, expected, limits.slow_window,
                       limits.min_rate);
  outbound::HttpRequest req;
  req.url = std::string(Trim(url));
  if (resume > 0) req.headers.Set("Range", fmt::format("bytes={}-", resume));
  TransferSink sink(temp, resume, expected, url, progress, idle, counter);
  Status sent = net.client.Do(transfer, req, sink);
  bool stalled = idle.Fired() || slow.Fired();
  idle.Stop();
  slow.Stop();
  transfer.Cancel();
  // The order of these checks decides what is reported: the sink's own error, then the caller's
  // cancellation, then a stall, and last the client's error. A watcher's cancel would otherwise
  // surface as a plain cancelled transfer.
  if (sink.own_error()) return Fail(*sink.own_error());
  if (!sent) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (stalled) {
      (void)sink.Flush();
      return Fail(kErrDownloadStalled);
    }
    return sent;
  }
  // Syncs the bytes before Download verifies and renames the file.
  return sink.Flush();
}

// Tries each address in turn, up to three times, on one shared partial file, so a later address
// continues where an earlier one ended.
Status Download(const Context& ctx, const Net& net, const fs::path& destination,
                const ProgressFn& progress, const Artifact& a, const TransferLimits& limits) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (a.size <= 0 || !ValidDigest(a.sha256) || (a.urls.empty() && a.parts.empty())) {
    return Fail(kErrInvalidArtifact);
  }
  for (const auto& u : a.urls) {
    if (!AllowedDownloadURL(u)) return Fail(kErrInvalidArtifact);
  }
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), destination.parent_path().string()));
  if (!a.parts.empty()) return DownloadParts(ctx, net, destination, progress, a, limits);
  fs::path temp = destination.string() + ".download";
  struct stat st {};
  // A full-size leftover needs no request if its digest matches. If not, it must go, because a
  // resume would start at its end and never replace the bad bytes.
  if (::lstat(temp.c_str(), &st) == 0 && st.st_size == a.size) {
    if (VerifyFileContext(ctx, temp, a)) {
      ZX_RETURN_IF_ERROR(ctx.Err());
      return PublishVerifiedDownload(temp, destination);
    }
    // Verification also fails when cancelled; without this check a pause could delete a good file.
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (auto r = RemoveIfPresent(temp); !r) {
      return Fail(Error::Wrap("清理损坏的组件缓存失败", r.error()));
    }
  }
  std::optional<Error> last;
  for (const std::string& url : a.urls) {
    for (int attempt = 0; attempt < kAttemptsPerAddress; ++attempt) {
      Status got = DownloadSourceWithIdleTimeout(ctx, net, url, temp, a.size, progress, limits);
      if (got) {
        Status checked = VerifyFileContext(ctx, temp, a);
        if (checked) {
          ZX_RETURN_IF_ERROR(ctx.Err());
          if (auto pub = PublishVerifiedDownload(temp, destination); !pub) {
            return Fail(Error::Wrap("发布深度组件失败", pub.error()));
          }
          return Ok();
        }
        if (ctx.Done()) return Fail(ctx.Err().error());
        last = checked.error();
        struct stat now {};
        // A body that ended early leaves a short file, which is worth keeping: the next attempt
        // resumes from its size.
        if (::lstat(temp.c_str(), &now) == 0 && now.st_size < a.size) continue;
        std::error_code rename_ec;
        // Moving the full-size bad file aside makes the next address start from zero.
        fs::rename(temp, destination.string() + ".corrupt", rename_ec);
        break;
      }
      if (ctx.Done()) return Fail(ctx.Err().error());
      last = got.error();
      // Other errors, such as HTTP 500 or a dropped connection, use up the remaining attempts at
      // the same address.
      if (got.error().Is(kErrDownloadStalled) || got.error().Is(kErrSourceNotFound)) break;
    }
  }
  return Fail(Error::Wrap("深度组件下载失败", last.value_or(kErrInvalidArtifact)));
}

Status PublishVerifiedDownload(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    fs::rename(source, destination, ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), destination.string()));
    return Ok();
  }
  return PublishWindowsRuntime(source, destination);
}

// Moves the old version into a fresh folder beside the destination, then moves the new one in.
// Both steps are renames, which work for files and folders alike and do not copy contents.
Status PublishWindowsRuntime(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  auto status = fs::symlink_status(destination, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno(ec.value(), destination.string()));
  }
  if (!fs::exists(status)) {
    fs::rename(source, destination, ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), destination.string()));
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(8));
  fs::path backup = destination.parent_path() / (".depth-runtime-backup-" + suffix);
  // mkdir fails if the name is taken, so an existing backup folder is not reused.
  if (::mkdir(backup.c_str(), 0750) != 0) return Fail(Error::Errno(backup.string()));
  fs::path previous = backup / "previous";
  fs::rename(destination, previous, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove_all(backup, ignore);
    return Fail(Error::Wrap("旧版深度组件仍被占用，无法安全替换",
                            Error::FromErrno(ec.value(), destination.string())));
  }
  fs::rename(source, destination, ec);
  if (!ec) {
    std::error_code ignore;
    fs::remove_all(backup, ignore);
    return Ok();
  }
  Error failed = Error::FromErrno(ec.value(), destination.string());
  std::error_code restore;
  // The new version could not take its place, so the old one goes back. If that fails too, the
  // backup folder is left alone and the error names where the old version lies.
  fs::rename(previous, destination, restore);
  if (restore) {
    return Fail(Error::New(fmt::format("发布深度组件失败: {}；旧版保留在 {}，自动恢复失败: {}",
                                       failed.Text(), previous.string(),
                                       Error::FromErrno(restore.value()).Text())));
  }
  std::error_code ignore;
  // remove, unlike remove_all, deletes a folder only when it is empty, so it cannot take a
  // previous version with it.
  fs::remove(backup, ignore);
  return Fail(Error::Wrap("发布深度组件失败，旧版已恢复", failed));
}

}  // namespace zolvex::depthruntime
