// The updater's network traffic: the signed feed and the archive downloads
// with resume, mirror rotation, watch and retry.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/watch.h"
#include "system/outbound/url.h"

namespace zolvex::desktopupdate {

namespace {

// Fetches the signed feed into memory and update archives into a resumable file. Each request runs
// through a sink that judges the answer as it arrives, beside watches that cancel the call when it
// stalls; Retry repeats the attempts whose failure may pass. An archive goes from DownloadArchive
// through FetchPartial, which picks the mirror, to FetchRangeFromURL, which makes one request. The
// offset handed back up that chain is the state they share: it says how many bytes of the partial
// file count and where the next request starts. The file is checked against its announced size and
// hash before it gets its final name.
constexpr size_t kCopyBuffer = 65536;
inline const Error kErrFeedTooLarge = Error::New("更新信息过大");

// Judges the address the answer came from, which can differ from the requested one after a
// redirect. An address that cannot be parsed counts as not encrypted.
bool OverTls(const outbound::HttpResponse& head, std::string_view requested) {
  std::string_view url = head.url.empty() ? requested : std::string_view(head.url);
  auto parsed = outbound::ParseURL(url);
  return parsed && parsed->scheme == "https";
}

// "1m5s", as a person reads a short span.
std::string CompactDuration(Duration d) {
  // Adding half a second before the cut rounds to the nearest second: 1499 ms give 1s and 1500 ms
  // give 2s. A negative span becomes zero on the next line.
  int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

class LimitedSink final : public outbound::ResponseSink {
 public:
  // Keeps a view of the address, so the caller's string must outlive the sink.
  LimitedSink(std::string_view url, int64_t limit) : url_(url), limit_(limit) {}

  Status OnResponse(const outbound::HttpResponse& head) override {
    if (!OverTls(head, url_)) return Stop(kErrHTTPSRequired);
    if (head.status != 200) return Stop(ClassifyStatus(head.status));
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // Checked before appending, so the held text never exceeds the limit. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 are refused.
    if (static_cast<int64_t>(body_.size() + data.size()) > limit_) return Stop(kErrFeedTooLarge);
    body_.append(data);
    return Ok();
  }
  const std::optional<Error>& own_error() const { return own_error_; }
  std::string& body() { return body_; }

 private:
  // Keeps a copy of the sink's own reason. The caller looks at it before the client's status, so a
  // refusal is not mistaken for a broken connection.
  Status Stop(Error e) {
    own_error_ = e;
    return Fail(std::move(e));
  }
  std::string_view url_;
  int64_t limit_;
  std::string body_;
  std::optional<Error> own_error_;
};

}  // namespace

Result<std::string> Engine::GetBytes(const Context& ctx, std::string_view url, int64_t limit,
                                     Duration time_limit) const {
  ZX_ASSIGN_OR_RETURN(std::string normal, NormalizeFeedURL(url));
  // The time limit runs on the engine's clock: a watch that is never
  // re-armed ends the call once the limit has passed.
  Context call = ctx.WithCancel();
  IdleWatch limit_watch(*clock_, time_limit, 0, Duration::zero(), [call] { call.Cancel(); });
  outbound::HttpRequest req;
  req.url = normal;
  req.headers.Set("User-Agent", kUserAgentPrefix + current_version_);
  LimitedSink sink(normal, limit);
  Status sent = client_->Do(call, req, sink);
  // Stopped before Fired() is read below, so the watch cannot go off between the end of the call
  // and the choice of error.
  limit_watch.Stop();
  call.Cancel();
  if (sink.own_error()) return Fail(*sink.own_error());
  if (!sent) return Fail(ClassifyTransportError(sent.error(), limit_watch.Fired()));
  return std::move(sink.body());
}

// Gives up after three failed attempts in a row. The signature is checked after the retries, so a
// feed that arrives whole but does not verify is not fetched again.
Result<VerifiedFeed> Engine::FetchFeed(const Context& ctx) {
  std::string body;
  Status fetched = Retry(ctx, "check", 3, [&]() -> AttemptOutcome {
    auto got = GetBytes(ctx, feed_url_, kFeedBodyLimit, feed_timeout_);
    if (!got) return {false, Fail(got.error())};
    body = std::move(*got);
    return {false, Ok()};
  });
  if (!fetched) return Fail(fetched.error());
  return VerifyEnvelope(body, public_key_, hosts_);
}

std::vector<std::string> Engine::OrderedCandidateURLs(const PlatformArtifact& artifact) const {
  return OrderArtifactURLs(artifact.CandidateURLs(), PreferDomesticSource(locale_, timezone_, env_),
                           hosts_);
}

// Repeats an attempt until it succeeds, fails for good, the context ends, or `max` failures in a
// row bring no progress. A failure that moved the download forward starts the count again at 1:
// with max 3, failures counted 1, 2, then one with progress, go on as 1, 2, 3 and end at the
// fifth.
Status Engine::Retry(const Context& ctx, std::string_view name, int max,
                     const std::function<AttemptOutcome()>& attempt) {
  int number = 1;
  int consecutive = 0;
  while (true) {
    AttemptOutcome out = attempt();
    if (out.status) return Ok();
    const Error& error = out.status.error();
    Logf(fmt::format("{} attempt={} failed: {}", name, number, FailureCauseText(error)));
    // An error that is not a NetFailure, such as a full disk, ends the loop at once.
    const NetFailure* failure = error.As<NetFailure>();
    if (!failure || !failure->retryable || ctx.Done()) return out.status;
    consecutive = out.progressed ? 1 : consecutive + 1;
    if (consecutive >= max) return out.status;
    if (name == "download") Set([](UpdateState& s) { s.reconnecting = true; });
    if (!clock_->SleepFor(ctx, retry_backoff_(consecutive))) {
      // The wait was cut short. Should the context give no error of its own, the result is still a
      // cancellation, so this path cannot return success.
      Status ended = ctx.Err();
      return ended ? Fail(kErrCanceled) : ended;
    }
    ++number;
  }
}

// Names the partial file by the artifact's hash, so a resume can pick up bytes of that artifact
// alone. As a side effect it deletes the partial files of other artifacts in the downloads folder,
// which ends their chance of being resumed.
Result<fs::path> Engine::PartialPath(const PlatformArtifact& artifact) const {
  ZX_ASSIGN_OR_RETURN(fs::path root, UpdatesRoot());
  fs::path dir = root / "downloads";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("downloads folder"));
  }
  // Trimmed and in lower case, so the same hash written differently finds the same file.
  std::string name = ToLowerAscii(Trim(artifact.sha256)) + ".part";
  // A partial file of another artifact is a download nobody will resume.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename() == name || !p.filename().string().ends_with(".part")) continue;
    // The link test comes first because the regular-file test follows links. Links and folders are
    // left in place.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    fs::remove(p, ec);
    // A file that cannot be removed is passed over; the failure is cleared so the walk goes on.
    ec.clear();
  }
  return dir / name;
}

// Tells how many bytes can be resumed. For an artifact of 1000 bytes, a file of 400 gives 400, a
// full one gives 1000, and one of 1200 is emptied and gives 0. A missing file gives 0 too, and
// anything that is not a regular file is removed; lstat sees a link itself, not its target.
Result<int64_t> PartialSize(const fs::path& path, int64_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(Error::Errno("partial download"));
  }
  if (!S_ISREG(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Fail(Error::New("partial download: " + ec.message()));
    return int64_t{0};
  }
  if (st.st_size <= size) return static_cast<int64_t>(st.st_size);
  ZX_RETURN_IF_ERROR(TruncatePartial(path));
  return int64_t{0};
}

Status TruncatePartial(const fs::path& path) {
  // A missing file is as good as an empty one, so ENOENT counts as success.
  if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("partial download"));
  }
  return Ok();
}

bool ContentRangeStartsAt(std::string_view value, int64_t start, int64_t size) {
  std::string v = Trim(value);
  if (!v.starts_with("bytes ")) return false;
  std::string_view rest = std::string_view(v).substr(6);
  size_t dash = rest.find('-');
  size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  if (rest.substr(slash + 1) != std::to_string(size)) return false;
  auto first = ParseDecimalInt(rest.substr(0, dash));
  auto last = ParseDecimalInt(rest.substr(dash + 1, slash - dash - 1));
  return first && last && *first == start && *last == size - 1;
}

Status VerifyDownloadedFile(const fs::path& path, const PlatformArtifact& artifact) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Errno("verify download"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buffer(kCopyBuffer, '\0');
  int64_t count = 0;
  // One byte past the announced size is enough to prove a file too long: for a size of 1000, a
  // file of 5000 bytes is read up to 1001 and then refused.
  int64_t limit = artifact.size + 1;
  while (count < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), limit - count));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may change errno.
      Error e = Error::Errno("verify download");
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n));
    count += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  if (count != artifact.size || hex != ToLowerAscii(Trim(artifact.sha256))) {
    ::close(fd);
    return Fail(kErrCorrupted);
  }
  // Flushed before the caller renames the file, so the final name is not given to data still
  // waiting to be written.
  if (::fsync(fd) != 0) {
    Error e = Error::Errno("flush download");
    ::close(fd);
    return Fail(e);
  }
  if (::close(fd) != 0) return Fail(Error::Errno("close download"));
  return Ok();
}

namespace {

// One answer written into the partial file, by the rules of a ranged
// download: which statuses count, which ranges match, and when the body
// runs past the announced size.
class RangeSink final : public outbound::ResponseSink {
 public:
  // Holds the watches, the engine and the path by reference and the address as a view, so all of
  // them must outlive the sink.
  RangeSink(Engine& engine, IdleWatch& watch, IdleWatch& head_watch, std::string_view url,
            bool several, const fs::path& partial, int64_t start, int64_t size)
      : engine_(engine),
        watch_(watch),
        head_watch_(head_watch),
        url_(url),
        several_(several),
        partial_(partial),
        start_(start),
        size_(size),
        offset_(start) {}
  // Covers the paths that leave without an explicit Close(), such as a refused answer. An error
  // here is dropped.
  ~RangeSink() override { (void)Close(); }

  Status OnResponse(const outbound::HttpResponse& head) override {
    head_watch_.Stop();
    if (!OverTls(head, url_)) return Stop(kErrHTTPSRequired);
    if (head.status == 200) {
      // Without a stated length the answer goes on, and the size is enforced while the body
      // arrives. A stated length that differs is refused before the file is touched.
      if (head.content_length > 0 && head.content_length != size_) return Stop(kErrCorrupted);
      // Status 200 carries the whole file even when a range was asked for, so the count returns to
      // zero and the earlier bytes are cut off below.
      engine_.SetProgress(0);
      offset_ = 0;
    } else if (head.status == 206) {
      std::string range = head.headers.Get("Content-Range");
      // With start 0 no range was requested, so a partial answer does not fit. Any other must
      // continue exactly where the file ends.
      if (start_ == 0 || !ContentRangeStartsAt(range, offset_, size_)) {
        if (auto reset = ResetForSingleMirror(); !reset) return reset;
        return Stop(NewNetFailure(
            kErrConnectionLost, Error::New("unexpected Content-Range " + QuoteText(range)), true));
      }
    } else if (head.status == 416) {
      // The server finds nothing to send from this offset. With one mirror the next try starts
      // from zero; with several the bytes are kept and another mirror is asked.
      if (auto reset = ResetForSingleMirror(); !reset) return reset;
      return Stop(NewNetFailure(kErrConnectionLost, Error::New("HTTP 416"), true));
    } else {
      return Stop(ClassifyStatus(head.status));
    }
    // Opened without truncating, since the bytes before offset_ must survive a resume. A symbolic
    // link in its place makes the open fail.
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return Stop(Error::Errno("partial download"));
    // A partial file left with wider rights is owner-only from now on.
    if (::fchmod(fd_, 0600) != 0) return Stop(Error::Errno("partial download"));
    // Cuts away what lies beyond the counted bytes. If a failed write left 450 bytes while 400
    // were counted, the file goes back to 400 and the new bytes follow there.
    if (::ftruncate(fd_, offset_) != 0 || ::lseek(fd_, offset_, SEEK_SET) != offset_) {
      return Stop(Error::Errno("partial download"));
    }
    write_start_ = offset_;
    watch_.StartBody();
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    int64_t n = static_cast<int64_t>(data.size());
    if (n == 0) return Ok();
    // Tested before writing, so the excess never reaches the file. With size 1000, a start at 400
    // and 900 bytes counted, a piece of 200 would make 1100: with several mirrors the file goes
    // back to 400, otherwise it is deleted.
    if (offset_ + n > size_) {
      // More than announced: the bytes of this answer cannot be trusted.
      if (several_ && write_start_ > 0) {
        if (::ftruncate(fd_, write_start_) != 0) return Stop(Error::Errno("partial download"));
        (void)Close();
        engine_.SetProgress(write_start_);
        offset_ = write_start_;
      } else {
        (void)Close();
        ::unlink(partial_.c_str());
        engine_.SetProgress(0);
        offset_ = 0;
      }
      return Stop(kErrCorrupted);
    }
    // Counted on arrival, before the disk write, because the watch measures the connection.
    watch_.RecordBytes(n);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes also ends the loop, which would otherwise spin. offset_ is not
      // advanced, so the next answer cuts off whatever part of this piece was written.
      if (w <= 0) {
        Error e = Error::Errno("partial download");
        (void)Close();
        return Stop(e);
      }
      done += static_cast<size_t>(w);
    }
    engine_.AddDownloaded(n);
    offset_ += n;
    return Ok();
  }

  Status Close() {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    // Cleared before the result is looked at, so a failed close is not repeated and a second call
    // does nothing.
    fd_ = -1;
    if (rc != 0) return Fail(Error::Errno("partial download"));
    return Ok();
  }

  int64_t offset() const { return offset_; }
  const std::optional<Error>& own_error() const { return own_error_; }

 private:
  // With a single mirror, empties the file so the next try does not repeat a range this server
  // would not serve. With several it changes nothing.
  Status ResetForSingleMirror() {
    if (several_) return Ok();
    if (auto t = TruncatePartial(partial_); !t) {
      offset_ = 0;
      return Stop(t.error());
    }
    engine_.SetProgress(0);
    offset_ = 0;
    return Ok();
  }
  Status Stop(Error e) {
    own_error_ = e;
    return Fail(std::move(e));
  }

  Engine& engine_;
  IdleWatch& watch_;
  IdleWatch& head_watch_;
  std::string_view url_;
  bool several_;
  const fs::path& partial_;
  int64_t start_;
  int64_t size_;
  int64_t offset_;
  // Where this answer began writing, the point to fall back to when its bytes are discarded.
  int64_t write_start_ = 0;
  int fd_ = -1;
  std::optional<Error> own_error_;
};

}  // namespace

// Makes one request and returns the new offset with an error, or with none when the file has its
// full size. The sink's own reason goes first, then the transport error, then a failed close.
Engine::RangeOutcome Engine::FetchRangeFromURL(const Context& ctx, std::string_view url,
                                               bool several_mirrors, const fs::path& partial,
                                               int64_t start, const PlatformArtifact& artifact) {
  Context call = ctx.WithCancel();
  // The speed floor applies with several mirrors, where a slow one can be left for another. A
  // single mirror is watched for silence alone.
  IdleWatch watch(*clock_, idle_timeout_, several_mirrors ? min_speed_ : 0,
                  several_mirrors ? slow_window_ : Duration::zero(), [call] { call.Cancel(); });
  // A server that accepts the request but never answers is given up sooner
  // than one that stops in the middle of the body.
  IdleWatch head_watch(*clock_, std::min<Duration>(kResponseHeaderTimeout, idle_timeout_), 0,
                       Duration::zero(), [call] { call.Cancel(); });
  outbound::HttpRequest req;
  req.url = std::string(url);
  req.headers.Set("User-Agent", kUserAgentPrefix + current_version_);
  // An offset of 400 sends "bytes=400-", the rest of the file. From zero no range is sent and a
  // plain 200 is expected.
  if (start > 0) req.headers.Set("Range", "bytes=" + std::to_string(start) + "-");
  RangeSink sink(*this, watch, head_watch, url, several_mirrors, partial, start, artifact.size);
  Status sent = client_->Do(call, req, sink);
  watch.Stop();
  head_watch.Stop();
  call.Cancel();
  if (sink.own_error()) return {sink.offset(), *sink.own_error()};
  // Closed here by hand because the destructor would swallow the error.
  Status closed = sink.Close();
  if (!sent) {
    return {sink.offset(),
            ClassifyTransportError(sent.error(), watch.Fired() || head_watch.Fired())};
  }
  if (!closed) return {sink.offset(), closed.error()};
  if (sink.offset() >= artifact.size) return {sink.offset(), std::nullopt};
  // The body ended cleanly but early. The bytes so far stay counted, and the retry continues after
  // them.
  return {sink.offset(), NewNetFailure(kErrConnectionLost, Error::New("unexpected EOF"), true)};
}

// Returns the offset the download began at, not the bytes fetched, so the caller can tell whether
// older bytes are part of the file.
Result<int64_t> Engine::FetchPartial(const Context& ctx, const fs::path& partial,
                                     const PlatformArtifact& artifact) {
  auto initial = PartialSize(partial, artifact.size);
  if (!initial) return Fail(initial.error());
  int64_t offset = *initial;
  std::vector<std::string> candidates = OrderedCandidateURLs(artifact);
  if (candidates.empty()) return Fail(kErrConfigIncomplete);
  SetProgress(offset);
  const int64_t resume = offset;
  size_t index = 0;
  std::vector<bool> failed(candidates.size(), false);
  size_t failed_count = 0;
  Logf(fmt::format("download start size={} resumeFrom={} route={}", artifact.size, offset,
                   Route(candidates.front())));
  const size_t count = candidates.size();
  // Five failures in a row are allowed per mirror, so two mirrors give ten. Progress restarts that
  // count.
  Status result = Retry(ctx, "download", static_cast<int>(5 * count), [&]() -> AttemptOutcome {
    // A partial file that is already complete goes to verification without a request.
    if (offset >= artifact.size) return {false, Ok()};
    int64_t before = offset;
    RangeOutcome got =
        FetchRangeFromURL(ctx, candidates[index], count > 1, partial, offset, artifact);
    offset = got.offset;
    if (!got.error) return {offset > before, Ok()};
    Error error = *got.error;
    if (count > 1) {
      size_t old = index;
      // Each failure moves on to the next mirror, wrapping around: with three, 0, 1, 2, then 0
      // again. The offset carries over, so one file may hold bytes from several mirrors.
      index = (index + 1) % count;
      const NetFailure* f = error.As<NetFailure>();
      bool retryable = f && f->retryable;
      if (!retryable && !ctx.Done()) {
        // Counts each mirror once, however often it fails for good. With two mirrors, the first
        // such failure is made retryable below, and one from the other mirror then ends the
        // download.
        if (!failed[old]) {
          failed[old] = true;
          ++failed_count;
        }
        // Another mirror may still have the file: keep going until each
        // has failed for good.
        if (failed_count < count) {
          Error shown = PublicNetworkError(error).value_or(kErrConnectionLost);
          Error cause = f && f->cause ? *f->cause : error;
          error = NewNetFailure(shown, cause, true);
        }
      }
    }
    // An offset that fell back or stayed put is no progress.
    return {offset > before, Fail(error)};
  });
  if (!result) {
    const NetFailure* f = result.error().As<NetFailure>();
    // Bytes are on disk and the failure may pass, so the user is told of an unstable network. The
    // partial file stays for a later resume.
    if (f && f->retryable && offset > 0) {
      return Fail(NewNetFailure(kErrNetworkUnstable, f->cause, true));
    }
    return Fail(result.error());
  }
  return resume;
}

Status Engine::DownloadArchive(const Context& ctx, const fs::path& destination,
                               const PlatformArtifact& artifact) {
  std::vector<std::string> candidates = OrderedCandidateURLs(artifact);
  if (candidates.empty()) return Fail(kErrConfigIncomplete);
  // Each mirror's address is checked before anything is written, so one that is refused stops the
  // download here and not in the middle of a rotation.
  for (const std::string& u : candidates) ZX_RETURN_IF_ERROR(NormalizeFeedURL(u));
  ZX_ASSIGN_OR_RETURN(fs::path partial, PartialPath(artifact));
  TimePoint started = clock_->Now();
  int64_t began_at = 0;
  // The second pass runs only when the first was built on older bytes. If a file resumed at 400
  // fails its check, those 400 may be to blame, so it is deleted and fetched from zero.
  for (int pass = 1; pass <= 2; ++pass) {
    SetPhase("downloading");
    ZX_ASSIGN_OR_RETURN(began_at, FetchPartial(ctx, partial, artifact));
    SetPhase("verifying");
    auto verified = VerifyDownloadedFile(partial, artifact);
    if (verified) break;
    ::unlink(partial.c_str());
    SetProgress(0);
    // A file fetched whole in this call and still failing its check is not fetched again.
    if (began_at == 0 || pass == 2) return verified;
    Logf("download resumed file failed verification, restarting from zero");
  }
  Logf(fmt::format("download complete bytes={} resumedFrom={} elapsed={}", artifact.size, began_at,
                   CompactDuration(clock_->Now() - started)));
  // The rename puts the verified file in place in one step, replacing a file already there. Both
  // paths must be on the same file system.
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return Fail(Error::Errno("move download into place"));
  }
  return Ok();
}

}  // namespace zolvex::desktopupdate
