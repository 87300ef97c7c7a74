#include "system/outbound/resumable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/random.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/url.h"

namespace zolvex::outbound {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 32 * 1024;
// How much of a body is written before its disk writes are started.
constexpr int64_t kWritebackStep = int64_t{8} << 20;
constexpr auto kEmitEvery = std::chrono::milliseconds(500);
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr char kDropPrefix[] = "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回";

// "prefix" + the cause's text, still reaching the cause.
Error Wrapf(std::string text, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(text)), cause);
}

Error ConnectionDropError(const Error& cause) {
  return Wrapf(std::string(kDropPrefix) + "：" + cause.Text(), cause);
}

Error RestartRequired(std::string_view why) {
  return Wrapf(kErrRemoteRestartRequired.Text() + "：" + std::string(why),
               kErrRemoteRestartRequired);
}

// ---- Locks per partial path ------------------------------------------------

struct PathLock {
  std::mutex mu;
  int refs = 0;
};

std::mutex g_locks_mu;
std::map<std::string, std::shared_ptr<PathLock>>& Locks() {
  static auto* locks = new std::map<std::string, std::shared_ptr<PathLock>>();
  return *locks;
}

class DownloadLock {
 public:
  explicit DownloadLock(std::string path) : path_(std::move(path)) {
    {
      std::lock_guard lock(g_locks_mu);
      auto& entry = Locks()[path_];
      if (!entry) entry = std::make_shared<PathLock>();
      entry->refs++;
      record_ = entry;
    }
    record_->mu.lock();
  }
  ~DownloadLock() {
    record_->mu.unlock();
    std::lock_guard lock(g_locks_mu);
    if (--record_->refs == 0) Locks().erase(path_);
  }
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

 private:
  std::string path_;
  std::shared_ptr<PathLock> record_;
};

// ---- Sidecar ---------------------------------------------------------------

struct Sidecar {
  std::string url;
  std::string etag;
  std::string last_modified;
  int64_t total = -1;
  std::string mime_type;
};

std::string SidecarPath(const std::string& partial) { return partial + ".json"; }

std::optional<Sidecar> LoadSidecar(const std::string& partial) {
  auto text = ReadFileLimited(SidecarPath(partial), 1 << 20);
  if (!text) return std::nullopt;
  auto obj = ParseJsonObject(*text);
  if (!obj) return std::nullopt;
  Sidecar s;
  s.url = JsonString(*obj, "url").value_or("");
  s.etag = JsonString(*obj, "etag").value_or("");
  s.last_modified = JsonString(*obj, "lastModified").value_or("");
  s.total = JsonInt(*obj, "total").value_or(0);
  s.mime_type = JsonString(*obj, "mimeType").value_or("");
  return s;
}

Status SaveSidecar(const std::string& partial, const Sidecar& s) {
  json::object o;
  o["url"] = s.url;
  o["etag"] = s.etag;
  o["lastModified"] = s.last_modified;
  o["total"] = s.total;
  if (!s.mime_type.empty()) o["mimeType"] = s.mime_type;
  return WriteFileAtomic(SidecarPath(partial), WriteJson(o), {.mode = 0600, .sync = true});
}

void RemovePartial(const std::string& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(SidecarPath(partial), ec);
}

bool StrongETag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

std::string NormalizeMimeType(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return std::string(TrimSpace(t));
}

// What the sidecar keeps of the source: scheme, host and path. The query is
// left out because it may carry a signature or a key, which must never land
// on disk.
std::string SidecarSource(const ParsedURL& url) {
  return url.scheme + "://" + url.HostPort() + url.path;
}

// Query and fragment may differ: a freshly signed address of the same
// object still resumes; the strong tag and If-Range guard the content.
bool SourceMatches(const Sidecar& s, const ParsedURL& url) {
  if (!StrongETag(s.etag)) return false;
  auto stored = ParseURL(s.url);
  if (!stored) return false;
  return stored->scheme == url.scheme && stored->HostPort() == url.HostPort() &&
         stored->path == url.path;
}

struct ContentRange {
  int64_t start = 0;
  int64_t end = -1;  // the last byte, inclusive; -1 when not given
  int64_t total = -1;
};

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (!t.starts_with("bytes ")) return std::nullopt;
  t.remove_prefix(6);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  size_t dash = t.substr(0, slash).find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string start(TrimSpace(t.substr(0, dash)));
  if (start.empty() || !std::all_of(start.begin(), start.end(), ::isdigit)) return std::nullopt;
  ContentRange cr;
  cr.start = std::strtoll(start.c_str(), nullptr, 10);
  std::string end(TrimSpace(t.substr(dash + 1, slash - dash - 1)));
  if (!end.empty() && std::all_of(end.begin(), end.end(), ::isdigit)) {
    cr.end = std::strtoll(end.c_str(), nullptr, 10);
  }
  std::string total(t.substr(slash + 1));
  if (!total.empty() && std::all_of(total.begin(), total.end(), ::isdigit)) {
    cr.total = std::strtoll(total.c_str(), nullptr, 10);
  }
  return cr;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ResumableFileName(const ParsedURL& url) {
  std::string path = PercentDecode(url.path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last.find('.') == std::string::npos) return {};
  return last;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

std::string SniffFile(const std::string& path) {
  auto head = ReadFileLimited(path, 512);
  std::string data;
  if (head) {
    data = *head;
  } else {
    // Longer files: read just the first 512 bytes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) data.assign(buf, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  return NormalizeMimeType(DetectContentType(data));
}

// "<pid>-<start>-" of this process, as its run folders are named, so that
// a finished copy names the run that has to save it.
const std::string& ThisRunTag() {
  static const std::string tag = [] {
    const pid_t pid = ::getpid();
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    return std::to_string(pid) + "-" + std::to_string(stat ? stat->start_ticks : 0) + "-";
  }();
  return tag;
}

Result<std::string> FinalizePartial(const std::string& partial, const Clock& clock) {
  ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(3));
  std::string finished = partial + ".complete-" + ThisRunTag() + suffix;
  const std::chrono::milliseconds waits[] = {
      std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(400)};
  Error last = Error::New("rename failed");
  for (int i = 0; i < 5; ++i) {
    if (::rename(partial.c_str(), finished.c_str()) == 0) {
      std::error_code ec;
      fs::remove(SidecarPath(partial), ec);
      return finished;
    }
    last = Error::Errno("rename partial download");
    if (i < 4) clock.SleepFor(Context::Background(), waits[i]);
  }
  return Fail(last);
}

// ---- Progress --------------------------------------------------------------

class Emitter {
 public:
  Emitter(const std::function<void(const ResumableProgress&)>& callback, int attempt,
          const Clock& clock)
      : callback_(callback), attempt_(attempt), clock_(clock) {}

  void Record(int64_t bytes) {
    if (callback_) rate_.Observe(clock_.Now(), bytes);
  }

  void Emit(int64_t bytes, int64_t total, bool forced) {
    if (!callback_) return;
    TimePoint now = clock_.Now();
    if (!forced && last_ && now - *last_ < kEmitEvery) return;
    last_ = now;
    callback_({bytes, total, rate_.Rate(now, bytes), attempt_, "downloading"});
  }

 private:
  const std::function<void(const ResumableProgress&)>& callback_;
  int attempt_;
  const Clock& clock_;
  ProgressRate rate_;
  std::optional<TimePoint> last_;
};

// ---- Timers ----------------------------------------------------------------

// Cancels `target` with the given cause once `limit` passes on the clock
// without Touch. Stopping (or destroying) it first keeps the target alive.
class Watchdog {
 public:
  Watchdog(const Clock& clock, Duration limit, Context target, std::string prefix)
      : clock_(clock),
        limit_(limit),
        target_(std::move(target)),
        prefix_(std::move(prefix)),
        stop_(Context::Background().WithCancel()) {
    Touch();
    thread_ = std::jthread([this] { Run(); });
  }
  ~Watchdog() { Stop(); }

  void Touch() { last_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed); }

  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  TimePoint Last() const {
    return TimePoint(TimePoint::duration(last_.load(std::memory_order_relaxed)));
  }

  void Run() {
    while (true) {
      TimePoint deadline = Last() + std::chrono::duration_cast<TimePoint::duration>(limit_);
      if (!clock_.SleepUntil(stop_, deadline)) return;
      if (stop_.Done()) return;
      if (clock_.Now() - Last() >= limit_) {
        target_.Cancel(Wrapf(prefix_ + kErrDeadlineExceeded.Text(), kErrDeadlineExceeded));
        return;
      }
    }
  }

  const Clock& clock_;
  Duration limit_;
  Context target_;
  std::string prefix_;
  Context stop_;
  std::atomic<TimePoint::rep> last_{0};
  std::jthread thread_;
};

// ---- One attempt -----------------------------------------------------------

struct AttemptError {
  Error error;
  bool retryable;
};

struct Settings {
  const ResumableOptions* options;
  const Clock* clock;
  const Network* network;
  Duration header_timeout;
  Duration idle_timeout;
};

Result<ResumableFileResult> Finish(const std::string& partial, const ParsedURL& url, int64_t size,
                                   std::string mime, const Clock& clock) {
  if (mime.empty() || mime == "application/octet-stream") mime = SniffFile(partial);
  ZX_ASSIGN_OR_RETURN(std::string path, FinalizePartial(partial, clock));
  // A crash test stops here: the whole copy is made and nobody saved it.
  FailPoint("download.finished");
  return ResumableFileResult{path, size, mime, ResumableFileName(url)};
}

// Receives the final response and writes its body into the partial file.
class DownloadSink final : public ResponseSink {
 public:
  DownloadSink(const Settings& s, const ParsedURL& url, const std::optional<Sidecar>& sidecar,
               bool resuming, int64_t offset, Emitter& emitter, Watchdog& header_timer,
               const Context& attempt_ctx)
      : s_(s),
        partial_(s.options->partial_path),
        url_(url),
        sidecar_(sidecar),
        resuming_(resuming),
        offset_(offset),
        emitter_(emitter),
        header_timer_(header_timer),
        attempt_ctx_(attempt_ctx) {}

  ~DownloadSink() override { CloseFile(); }

  Status OnResponse(const HttpResponse& head) override {
    header_timer_.Stop();
    std::string etag = head.headers.Get("ETag");
    std::string last_modified = head.headers.Get("Last-Modified");
    mime_ = NormalizeMimeType(head.headers.Get("Content-Type"));
    int status = head.status;
    if (status == 200) {
      offset_ = 0;
      total_ = head.content_length;
    } else if (status == 206) {
      if (resuming_ && etag != sidecar_->etag) {
        RemovePartial(partial_);
        return Stop(RestartRequired("标识已变化"), true);
      }
      auto range = ParseContentRange(head.headers.Get("Content-Range"));
      if (!range || range->start != offset_) {
        RemovePartial(partial_);
        return Stop(RestartRequired("断点位置不匹配"), true);
      }
      total_ = range->total;
      if (resuming_ && sidecar_->total >= 0 && total_ >= 0 && sidecar_->total != total_) {
        RemovePartial(partial_);
        return Stop(RestartRequired("总大小已变化"), true);
      }
      // "bytes N-M/*" leaves the total out; the size an earlier answer
      // announced still holds, and the body must still reach the range's
      // end, so an early end of such a body is a short transfer, not a
      // finished file.
      if (total_ < 0 && resuming_ && sidecar_->total > 0) total_ = sidecar_->total;
      if (range->end >= range->start) range_end_ = range->end + 1;
    } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      return Stop(NewHTTPStatusError(status, "远程资源下载失败：" + head.StatusLine()), true);
    } else if (status == 416) {
      RemovePartial(partial_);
      return Stop(RestartRequired(head.StatusLine()), true);
    } else {
      if (status != 401 && status != 403) RemovePartial(partial_);
      return Stop(NewHTTPStatusError(status, "远程资源下载失败：" + head.StatusLine()), false);
    }

    // A sign-in or error page served where the file was: asking again
    // within this call gets the same page.
    if (s_.options->media_only && IsTextualContentType(mime_)) {
      RemovePartial(partial_);
      return Stop(Wrapf(kErrRemoteNotMedia.Text() + "：" + mime_, kErrRemoteNotMedia), false);
    }
    if (total_ >= 0 && total_ >= s_.options->max_bytes) {
      RemovePartial(partial_);
      return Stop(kErrRemoteTooLarge, false);
    }
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Stop(Error::Errno("open partial download"), false);
    // An empty file is not truncated: on ext4 a truncation to zero makes the
    // close flush the whole new body to disk.
    struct stat st {};
    bool truncate = offset_ == 0 && (::fstat(fd_, &st) != 0 || st.st_size > 0);
    if ((truncate && ::ftruncate(fd_, 0) != 0) || ::lseek(fd_, offset_, SEEK_SET) < 0) {
      Error e = Error::Errno("prepare partial download");
      CloseFile();
      return Stop(e, false);
    }
    written_back_ = offset_;
    Sidecar next{SidecarSource(url_), etag, last_modified, total_, mime_};
    if (Status saved = SaveSidecar(partial_, next); !saved) {
      CloseFile();
      return Stop(saved.error(), false);
    }
    emitter_.Record(offset_);
    emitter_.Emit(offset_, total_, true);
    idle_timer_.emplace(*s_.clock, s_.idle_timeout, attempt_ctx_, "下载长时间没有收到数据：");
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    if (fd_ < 0) return Ok();
    if (idle_timer_) idle_timer_->Touch();
    // The limit and progress go by 32 KiB pieces; the bytes that pass go to
    // the file in one write, which keeps large transfers cheap.
    std::string_view accepted = data;
    for (size_t done = 0; done < data.size(); done += kChunk) {
      size_t piece = std::min(kChunk, data.size() - done);
      offset_ += static_cast<int64_t>(piece);
      if (offset_ >= s_.options->max_bytes) {
        CloseFile();
        RemovePartial(partial_);
        return Stop(kErrRemoteTooLarge, false);
      }
      emitter_.Record(offset_);
      emitter_.Emit(offset_, total_, false);
    }
    while (!accepted.empty()) {
      ssize_t n = ::write(fd_, accepted.data(), accepted.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = Error::Errno("write partial download");
        CloseFile();
        return Stop(e, true);
      }
      accepted.remove_prefix(static_cast<size_t>(n));
    }
    // Starting the disk writes while the body still arrives lets the
    // caller's flush overlap the transfer, and keeps the dirty pages of a
    // large file few. Nothing waits here.
    if (s_.options->flushed_by_caller && offset_ - written_back_ >= kWritebackStep) {
      (void)::sync_file_range(fd_, written_back_, offset_ - written_back_, SYNC_FILE_RANGE_WRITE);
      written_back_ = offset_;
    }
    // A crash test stops here with part of the body in the partial file.
    FailPoint("download.mid_body");
    return Ok();
  }

  // After the sender returned.
  Result<ResumableFileResult> Complete(const Status& sent, std::optional<AttemptError>& failure) {
    if (idle_timer_) idle_timer_->Stop();
    if (outcome_) {
      failure = *outcome_;
      return Fail(outcome_->error);
    }
    if (!sent) {
      CloseFile();
      failure = AttemptError{TransferError(sent.error()), true};
      return Fail(failure->error);
    }
    if (fd_ >= 0) {
      int rc = ::close(fd_);
      fd_ = -1;
      if (rc != 0) {
        failure = AttemptError{Error::Errno("close partial download"), true};
        return Fail(failure->error);
      }
    }
    if ((total_ >= 0 && total_ != offset_) || (range_end_ >= 0 && range_end_ != offset_)) {
      failure = AttemptError{ConnectionDropError(kErrUnexpectedEOF), true};
      return Fail(failure->error);
    }
    auto done = Finish(partial_, url_, offset_, mime_, *s_.clock);
    if (!done) failure = AttemptError{done.error(), false};
    return done;
  }

 private:
  Status Stop(Error e, bool retryable) {
    outcome_ = AttemptError{e, retryable};
    return Fail(e);
  }

  Error TransferError(const Error& e) const {
    if (attempt_ctx_.Done()) return attempt_ctx_.Err().error();
    if (IsConnectionDrop(e)) return ConnectionDropError(e);
    return e;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Settings& s_;
  const std::string& partial_;
  const ParsedURL& url_;
  const std::optional<Sidecar>& sidecar_;
  bool resuming_;
  int64_t offset_;
  int64_t total_ = -1;
  int64_t range_end_ = -1;  // one past the last byte a 206 announced
  std::string mime_;
  Emitter& emitter_;
  Watchdog& header_timer_;
  const Context& attempt_ctx_;
  std::optional<Watchdog> idle_timer_;
  std::optional<AttemptError> outcome_;
  int fd_ = -1;
  int64_t written_back_ = 0;  // the offset up to which disk writes were started
};

HttpClient DownloadClient(const Settings& s, const ParsedURL& first) {
  HttpClient base = s.network->OutboundHTTPClient(Duration::zero());
  auto cross = std::make_shared<bool>(false);
  std::string origin = first.scheme + "://" + ToLowerAscii(first.HostPort());
  const outbound::Headers* caller_headers = &s.options->headers;
  RedirectRule general = base.redirect_rule();
  RedirectRule rule = [general, cross, origin, caller_headers](
                          const Context& ctx, HttpRequest& next,
                          const std::vector<HttpRequest>& via) -> Status {
    ZX_RETURN_IF_ERROR(general(ctx, next, via));
    auto target = ParseURL(next.url);
    if (target && target->scheme + "://" + ToLowerAscii(target->HostPort()) != origin) {
      *cross = true;
    }
    if (*cross) {
      for (const auto& e : caller_headers->entries()) next.headers.Del(e.first);
      for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization"}) next.headers.Del(h);
    }
    return Ok();
  };
  return HttpClient(base.sender(), rule, Duration::zero());
}

Result<ResumableFileResult> RunAttempt(const Context& ctx, const Settings& s, const ParsedURL& url,
                                       std::string_view url_text, int attempt, bool fresh,
                                       std::optional<AttemptError>& failure) {
  const ResumableOptions& o = *s.options;
  const std::string& partial = o.partial_path;
  std::optional<Sidecar> sidecar = LoadSidecar(partial);
  bool counts = sidecar && StrongETag(sidecar->etag) && SourceMatches(*sidecar, url);
  int64_t offset = counts ? FileSize(partial) : 0;
  if (offset == 0) counts = false;

  if (counts && sidecar->total > 0 && sidecar->total == offset && sidecar->total < o.max_bytes) {
    auto done = Finish(partial, url, offset, NormalizeMimeType(sidecar->mime_type), *s.clock);
    if (!done) failure = AttemptError{done.error(), false};
    return done;
  }

  Emitter emitter(o.on_progress, attempt, *s.clock);
  emitter.Record(offset);
  emitter.Emit(offset, counts ? sidecar->total : -1, true);

  Context attempt_ctx = ctx.WithCancel();
  if (fresh) attempt_ctx = WithFreshConnection(attempt_ctx);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{attempt_ctx};
  Watchdog header_timer(*s.clock, s.header_timeout, attempt_ctx, "等待下载响应超时：");

  HttpRequest request;
  request.url = std::string(url_text);
  ApplyDefaultOutboundHeaders(&request);
  for (const auto& [name, value] : o.headers.entries()) request.headers.Del(name);
  for (const auto& [name, value] : o.headers.entries()) request.headers.Add(name, value);
  if (counts) {
    request.headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
    request.headers.Set("If-Range", sidecar->etag);
  }
  if (fresh || RequiresFreshConnection(ctx)) request.close = true;

  DownloadSink sink(s, url, sidecar, counts, offset, emitter, header_timer, attempt_ctx);
  Status sent = o.open_response ? o.open_response(attempt_ctx, request, sink)
                                : DownloadClient(s, url).Do(attempt_ctx, request, sink);
  header_timer.Stop();
  return sink.Complete(sent, failure);
}

// A partial file that holds no byte has nothing to resume.
void DropEmptyPartial(const std::string& partial) {
  struct stat st {};
  if (::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    RemovePartial(partial);
  }
}

void ReportRetrying(const ResumableOptions& o, int attempt) {
  if (!o.on_progress) return;
  ResumableProgress p;
  p.downloaded_bytes = FileSize(o.partial_path);
  auto sidecar = LoadSidecar(o.partial_path);
  p.total_bytes = sidecar ? sidecar->total : -1;
  p.bytes_per_second = 0;
  p.attempt = attempt;
  p.state = "retrying";
  o.on_progress(p);
}

}  // namespace

int64_t ExclusiveByteLimit(int64_t inclusive) {
  if (inclusive <= 0) return 0;
  if (inclusive == std::numeric_limits<int64_t>::max()) return inclusive;
  return inclusive + 1;
}

bool IsTextualContentType(std::string_view type) {
  const std::string t = ToLowerAscii(NormalizeMimeType(type));
  if (t.starts_with("text/")) return true;
  if (!t.starts_with("application/")) return false;
  return t.ends_with("/json") || t.ends_with("+json") || t.ends_with("/xml") ||
         t == "application/xhtml+xml";
}

bool IsConnectionDrop(const Error& error) {
  return error.Is(kErrEOF) || error.Is(kErrUnexpectedEOF) || IsConnectionInterrupted(error);
}

void ProgressRate::Observe(TimePoint now, int64_t bytes) {
  if (!samples_.empty() && now - samples_.back().first < kSampleEvery) return;
  samples_.emplace_back(now, bytes);
  while (!samples_.empty() && now - samples_.front().first > kRateWindow) samples_.pop_front();
}

int64_t ProgressRate::Rate(TimePoint now, int64_t bytes) const {
  if (samples_.size() < 2) return 0;
  double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
  int64_t gained = bytes - samples_.front().second;
  if (seconds <= 0 || gained <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(gained) / seconds);
}

Result<ResumableFileResult> DownloadResumableToFile(const Context& ctx, std::string_view url_text,
                                                    const ResumableOptions& options) {
  std::string_view text = TrimSpace(url_text);
  auto url = ParseURL(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Fail(Error::New("外部资源地址无效"));
  }
  if (TrimSpace(options.partial_path).empty()) return Fail(Error::New("下载缓存路径未配置"));
  if (options.max_bytes <= 0) return Fail(Error::New("下载大小上限未配置"));
  fs::path parent = fs::path(options.partial_path).parent_path();
  if (!parent.empty()) ZX_RETURN_IF_ERROR(MakeDirs(parent, 0700));

  Settings s;
  s.options = &options;
  s.clock = options.clock ? options.clock : &RealClock();
  s.network = options.network ? options.network : &Network::Default();
  s.header_timeout =
      options.header_timeout > Duration::zero() ? options.header_timeout : std::chrono::seconds(30);
  s.idle_timeout =
      options.idle_timeout > Duration::zero() ? options.idle_timeout : std::chrono::seconds(45);
  int attempts = options.attempts > 0 ? options.attempts : 4;

  DownloadLock lock(options.partial_path);
  auto failed = [&options](Error e) -> Result<ResumableFileResult> {
    if (options.drop_empty_partial) DropEmptyPartial(options.partial_path);
    return Fail(std::move(e));
  };
  bool fresh = false;
  std::optional<Error> last;
  for (int n = 1; n <= attempts; ++n) {
    if (n > 1) {
      ReportRetrying(options, n);
      if (!s.clock->SleepFor(ctx, std::chrono::seconds(int64_t{1} << (n - 2)))) {
        Status why = ctx.Err();
        return failed(why ? Error::New("download wait ended") : why.error());
      }
    }
    std::optional<AttemptError> failure;
    auto result = RunAttempt(ctx, s, *url, text, n, fresh, failure);
    if (result) return result;
    if (ctx.Done()) return failed(ctx.Err().error());
    Error e = failure ? failure->error : result.error();
    if (failure && !failure->retryable) return failed(e);
    if (IsConnectionDrop(e)) fresh = true;
    last = e;
  }
  return failed(last.value_or(Error::New("远程资源下载失败")));
}

void SweepResumableArtifacts(const fs::path& dir, Duration age, const Clock& clock) {
  if (TrimSpace(dir.string()).empty() || age <= Duration::zero()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  auto cutoff = clock.Now() - std::chrono::duration_cast<TimePoint::duration>(age);
  auto modified = [](const fs::path& p) -> std::optional<TimePoint> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::duration_cast<TimePoint::duration>(
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  };
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    bool candidate_dir =
        is_dir && (name.starts_with(".zolvex-remux-") || name.starts_with(".zolvex-probe-"));
    bool candidate_file =
        !is_dir &&
        (name.ends_with(".part") || name.ends_with(".part.json") || name.ends_with(".complete") ||
         name.find(".part.complete-") != std::string::npos ||
         name.find(".part.done-") != std::string::npos ||
         (name.starts_with("zolvex-content-") && name.ends_with(".bin")));
    if (!candidate_dir && !candidate_file) continue;
    // A whole copy is its run's to save, and no other run ever reads it:
    // once that run is gone, so is the copy, whatever its age.
    const size_t finished = name.find(".part.complete-");
    std::optional<RunFolderOwner> run;
    if (finished != std::string::npos) run = RunFolderOwnerOf(name.substr(finished + 6));
    const bool orphaned = run && RunningProcessStart(run->pid) != run->start;
    auto mtime = modified(entry.path());
    if (!orphaned && (!mtime || *mtime > cutoff)) continue;
    if (candidate_dir) {
      fs::remove_all(entry.path(), ec);
      continue;
    }
    std::string path = entry.path().string();
    std::string owner = path;
    if (name.ends_with(".part.json")) {
      owner = path.substr(0, path.size() - 5);
    } else if (name.ends_with(".complete")) {
      owner = path.substr(0, path.size() - 9);
    } else if (size_t at = path.rfind(".part.complete-"); at != std::string::npos) {
      owner = path.substr(0, at + 5);
    } else if (size_t done = path.rfind(".part.done-"); done != std::string::npos) {
      owner = path.substr(0, done + 5);
    }
    DownloadLock lock(owner);
    auto again = modified(entry.path());
    if (orphaned || (again && *again <= cutoff)) fs::remove(entry.path(), ec);
  }
}

}  // namespace zolvex::outbound
