// Reading finished tasks into media results, stored result documents and
// result file downloads.
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/platform/media_type.h"
#include "providers/failure/errors.h"
#include "system/outbound/resumable.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/media_internal.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Caps the stored result document that StorageJSON reads into memory, at 64 MiB. File downloads
// take their limit from the caller instead.
constexpr int64_t kResultDocumentLimit = int64_t{64} << 20;
constexpr int64_t kDownloadErrorBodyLimit = int64_t{64} << 10;
constexpr int64_t kResumableDefaultLimit = int64_t{2} << 30;
constexpr int kResumableAttempts = 2;

// Other 3xx codes, such as 304, do not count as a hand-off, so StorageFileSink treats them as
// failed statuses.
bool IsStorageRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error UnusableResult(const MediaTask& task, std::string text) {
  return UnusableMediaResult(task.task_id, std::move(text));
}

// An absent usage becomes JSON null, which PutMetadataAndUsage then leaves out of the result.
json::value UsageValue(const std::optional<json::value>& usage) {
  return usage ? *usage : json::value();
}

void PutMetadataAndUsage(json::object& result, const json::object& metadata,
                         const json::value& usage) {
  if (!metadata.empty()) result["metadata"] = metadata;
  if (!usage.is_null()) result["usage"] = usage;
}

// Arms a one-shot timer on the client's clock that a read of at least one
// byte restarts; when it fires it marks the download idle and cancels the
// download's context. The timer runs on a thread of its own and stops with
// the object.
class IdleWatchdog {
 public:
  // last_ is set before the thread starts, so the first deadline is a full timeout from now and
  // not one counted from zero.
  IdleWatchdog(const Clock& clock, Context target, Duration timeout)
      : clock_(clock), target_(std::move(target)), timeout_(timeout.count()) {
    last_.store(clock_.Now().time_since_epoch().count());
    thread_ = std::jthread([this](std::stop_token) { Run(); });
  }
  ~IdleWatchdog() { Stop(); }

  void Touch() { last_.store(clock_.Now().time_since_epoch().count()); }
  // The timeout is stored before the touch, so once Run sees the new last_ it also reads the new
  // timeout.
  void Restart(Duration timeout) {
    timeout_.store(timeout.count());
    Touch();
  }
  // Cancelling stop_ctx_ ends the sleep in Run, and the join means idle() can no longer change
  // afterwards. A second call does nothing, because the thread is no longer joinable.
  void Stop() {
    stop_ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool idle() const { return idle_.load(); }

 private:
  // Touch never wakes this thread. With a timeout of 30 s and a read at 20 s, it still wakes at 30
  // s, sees that last_ moved, and sleeps again until 50 s.
  void Run() {
    while (!stop_ctx_.Done()) {
      const int64_t last = last_.load();
      const TimePoint due = TimePoint(Duration(last)) + Duration(timeout_.load());
      if (!clock_.SleepUntil(stop_ctx_, due)) return;
      if (last_.load() != last) continue;
      // Checks against the values as they are now, since Restart may have raised the timeout or a
      // read may have arrived while the thread was waking.
      if (clock_.Now() < TimePoint(Duration(last_.load())) + Duration(timeout_.load())) continue;
      // The flag is set before the cancel, so whoever sees the cancelled request can already tell
      // that idleness caused it.
      idle_.store(true);
      target_.Cancel();
      return;
    }
  }

  const Clock& clock_;
  Context target_;
  Context stop_ctx_ = Context::Background().WithCancel();
  std::atomic<int64_t> timeout_;
  std::atomic<int64_t> last_{0};
  std::atomic<bool> idle_{false};
  std::jthread thread_;
};

// Streams an answer into a new file in the folder; or, for a storage hand-
// off, only remembers where the redirect points.
class StorageFileSink final : public outbound::ResponseSink {
 public:
  // The request URL and the watchdog are held by reference and must outlive the sink. A limit of
  // zero or less means no limit.
  StorageFileSink(std::string folder, int64_t limit, bool capture_redirect,
                  const std::string& request_url, IdleWatchdog& watchdog, Duration idle)
      : folder_(std::move(folder)),
        limit_(limit),
        capture_redirect_(capture_redirect),
        request_url_(request_url),
        watchdog_(watchdog),
        idle_(idle) {}
  // Closes only the descriptor. The file stays on disk unless RemoveFile is called.
  ~StorageFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status OnResponse(const outbound::HttpResponse& head) override {
    // Kept before any check, so the caller can still read the status and headers when this method
    // stops the transfer.
    head_ = head;
    // The wait for headers is over; from here the shorter or longer idle timeout between reads
    // applies.
    watchdog_.Restart(idle_);
    if (capture_redirect_ && IsStorageRedirect(head.status)) {
      const std::string location = Trim(head.headers.Get("Location"));
      auto base = outbound::ParseURL(request_url_);
      if (!location.empty() && base) {
        // Location may be relative, so it is resolved against the request URL. A missing or
        // unresolvable one falls through and the 3xx is handled as a failed status.
        if (auto resolved = outbound::ResolveReference(*base, location)) {
          redirect_ = resolved->RequestURL();
          return Fail(kErrStopped);
        }
      }
    }
    if (head.status < 200 || head.status > 299) {
      // Returns Ok so that the body keeps coming: OnBody gathers it as error text and no file is
      // created.
      failed_status_ = true;
      return Ok();
    }
    // A declared length over the limit is refused before a file exists. OnBody counts the real
    // bytes as well, since the declared length need not match them.
    if (limit_ > 0 && head.content_length > limit_) {
      too_large_ = true;
      return Fail(kErrStopped);
    }
    std::filesystem::path dir =
        folder_.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(folder_);
    // The result is ignored because a folder that could not be made shows up in the next step,
    // when the file cannot be created in it.
    if (!folder_.empty()) (void)MakeDirs(dir, 0700);
    ZX_ASSIGN_OR_RETURN(CreatedTempFile file, CreateTempFile(dir, "zolvex-content-*.bin"));
    fd_ = file.fd;
    path_ = file.path.string();
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    if (!data.empty()) watchdog_.Touch();
    if (failed_status_) {
      // error_body_ stays below the limit between calls, so this cannot wrap. With 65530 bytes
      // held and a chunk of 100, 6 are appended, the total reaches 65536 and the transfer stops.
      const size_t room = static_cast<size_t>(kDownloadErrorBodyLimit) - error_body_.size();
      error_body_.append(data.substr(0, std::min(room, data.size())));
      if (error_body_.size() >= static_cast<size_t>(kDownloadErrorBodyLimit)) {
        return Fail(kErrStopped);
      }
      return Ok();
    }
    if (fd_ < 0) return Ok();
    // Checked before writing, so the file never grows past the limit. With a limit of 100 and 90
    // written, a chunk of 20 is refused whole.
    if (limit_ > 0 && written_ + static_cast<int64_t>(data.size()) > limit_) {
      too_large_ = true;
      return Fail(kErrStopped);
    }
    while (!data.empty()) {
      // write may take only part of the data, so the loop drops what was accepted and goes on with
      // the rest; a call interrupted by a signal is repeated.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno("写入下载文件失败"));
      }
      data.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
    return Ok();
  }

  // Closes the file; false when closing failed.
  Status Close() {
    if (fd_ < 0) return Ok();
    const int rc = ::close(fd_);
    // Cleared even when close failed, so neither a second Close nor the destructor closes the same
    // descriptor number again.
    fd_ = -1;
    if (rc != 0) return Fail(Error::Errno("写入下载文件失败"));
    return Ok();
  }
  void RemoveFile() {
    (void)Close();
    if (!path_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing, and clearing path_ turns a
      // second call into a no-op.
      std::filesystem::remove(path_, ec);
      path_.clear();
    }
  }

  // Returned when the sink ends a transfer on purpose. The caller therefore has to look at
  // redirect(), failed_status() and too_large() before it reads the send error as a real failure.
  inline static const Error kErrStopped = Error::New("download stopped");

  const std::optional<outbound::HttpResponse>& head() const { return head_; }
  const std::optional<std::string>& redirect() const { return redirect_; }
  bool failed_status() const { return failed_status_; }
  bool too_large() const { return too_large_; }
  const std::string& error_body() const { return error_body_; }
  const std::string& path() const { return path_; }
  int64_t written() const { return written_; }

 private:
  std::string folder_;
  int64_t limit_;
  bool capture_redirect_;
  const std::string& request_url_;
  IdleWatchdog& watchdog_;
  Duration idle_;
  std::optional<outbound::HttpResponse> head_;
  std::optional<std::string> redirect_;
  bool failed_status_ = false;
  bool too_large_ = false;
  std::string error_body_;
  int fd_ = -1;
  std::string path_;
  int64_t written_ = 0;
};

// Uses the first 8 of the 32 digest bytes, giving 16 hex digits. The same content path always
// yields the same name, which lets a later call find the partial file of an earlier one.
std::string ContentPathHash(std::string_view content_path) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content_path.data()), content_path.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace

// A completed job whose outputs cannot make the asked result. The job has
// ended at the service, so asking again gives the same answer: the failure
// is settled (a task error), never a submission of unknown outcome that a
// recovery would query again without end.
Error UnusableMediaResult(std::string_view task_id, std::string text) {
  failure::MediaTaskError e;
  e.code = "media_result_unusable";
  e.category = "upstream";
  // Copied here and moved on the next line; swapping the two would leave message with a moved-from
  // string.
  e.message = text;
  e.user_message = std::move(text);
  e.task_id = std::string(task_id);
  return failure::NewMediaTaskError(std::move(e));
}

// Outputs and old receipts are first brought to one list of items, each with a url or b64_json,
// and a single loop then builds images and layers from it. Other media types go to
// SingleMediaResult.
zolvex::Result<json::object> MediaClient::Result(const Context& ctx, bool receipts_allowed,
                                                 const MediaTask& task) const {
  if (task.media_type != "image") return SingleMediaResult(ctx, task);
  json::array items;
  json::object metadata;
  json::value usage;
  // The receipt is read only when there are no outputs. With neither, this loop runs zero times
  // and the empty image list is reported further down as an unusable result.
  if (!task.outputs.empty() || !task.result_receipt) {
    for (const MediaOutput& out : task.outputs) {
      if (out.kind != "image") return Fail(UnusableResult(task, "媒体结果类型不匹配"));
      ZX_RETURN_IF_ERROR(ValidURL(ctx, out.url));
      json::object item = out.metadata;
      // Set after the metadata was copied, so a "url" key in the metadata cannot replace the
      // address just checked.
      item["url"] = out.url;
      items.push_back(std::move(item));
    }
    metadata = task.metadata;
    usage = UsageValue(task.usage);
  } else {
    if (!receipts_allowed) return Fail("新媒体任务未返回可保存的图片链接");
    const MediaReceipt& r = *task.result_receipt;
    ZX_ASSIGN_OR_RETURN(std::string body, StorageJSON(ctx, r.format, r.url, r.expires_at));
    ZX_ASSIGN_OR_RETURN(json::object doc, ParseJsonObject(body));
    const json::value* data = doc.if_contains("data");
    if (data == nullptr || !data->is_array()) return Fail("历史图片回执缺少 data 列表");
    for (const json::value& item : data->as_array()) {
      // The loop below calls as_object on each item, which needs this check to hold.
      if (!item.is_object()) return Fail("历史图片回执的 data 不是对象列表");
      items.push_back(item);
    }
    // Everything beside data and usage becomes metadata: {"created": 1, "data": [...], "usage":
    // {...}} gives the metadata {"created": 1}.
    for (const auto& [key, value] : doc) {
      if (key == "data") continue;
      if (key == "usage") {
        usage = value;
        continue;
      }
      metadata[key] = value;
    }
  }

  json::array images;
  json::array layers;
  bool any_layer_keys = false;
  for (size_t k = 0; k < items.size(); ++k) {
    const json::object& item = items[k].as_object();
    std::string address;
    const json::value* b64 = item.if_contains("b64_json");
    // Non-empty inline data wins over a url in the same item; an empty or non-string b64_json
    // falls back to the url.
    if (b64 != nullptr && b64->is_string() && !b64->as_string().empty()) {
      const std::string_view text(b64->as_string());
      auto bytes = Base64DecodePadded(text);
      if (!bytes) return Fail("历史图片结果编码无效");
      // The type comes from the decoded bytes, not from anything the item claims. Parameters after
      // a semicolon are cut off before the comparison, so "text/plain; charset=utf-8" becomes
      // "text/plain" and is refused.
      std::string type = platform::SniffContentType(*bytes);
      type = Trim(std::string_view(type).substr(0, type.find(';')));
      if (type != "image/gif" && type != "image/png" && type != "image/jpeg" &&
          type != "image/webp") {
        return Fail("历史图片结果不是可识别的图片");
      }
      address = "data:" + type + ";base64," + std::string(text);
    } else {
      const json::value* url = item.if_contains("url");
      // A missing or non-string url goes to ValidURL as an empty string. For receipt items this is
      // the first check of the address.
      address = (url != nullptr && url->is_string()) ? std::string(url->as_string()) : "";
      ZX_RETURN_IF_ERROR(ValidURL(ctx, address));
    }
    images.push_back(json::object{{"dataUrl", address}});
    json::object layer;
    // The index is the position in images; an imageIndex carried by the item is dropped below so
    // that it cannot disagree.
    layer["imageIndex"] = static_cast<int64_t>(k);
    for (const auto& [key, value] : item) {
      if (key == "url" || key == "b64_json" || key == "imageIndex") continue;
      layer[key] = value;
      any_layer_keys = true;
    }
    layers.push_back(std::move(layer));
  }
  if (images.empty()) return Fail(UnusableResult(task, "媒体任务未返回可保存的图片"));
  json::object result;
  result["mode"] = "image";
  result["images"] = std::move(images);
  // Layers are written for all images or for none. Items {url} and {url, name: "a"} give
  // [{"imageIndex": 0}, {"imageIndex": 1, "name": "a"}]; if no item has extra keys, the list is
  // left out.
  if (any_layer_keys) result["imageLayers"] = std::move(layers);
  PutMetadataAndUsage(result, metadata, usage);
  return result;
}

// Handles video, audio and upscale tasks, which must have exactly one output. A task that breaks
// the count or kind rules ends in the settled error from UnusableMediaResult.
zolvex::Result<json::object> MediaClient::SingleMediaResult(const Context& ctx,
                                                            const MediaTask& task) const {
  if (!task.task_id.empty()) {
    // Recorded before the checks, so the id is kept even when the result is then refused. The lock
    // covers only this assignment.
    std::lock_guard lock(last_task_mu_);
    last_task_id_ = task.task_id;
  }
  const std::string& type = task.media_type;
  if (type != "video" && type != "audio" && type != "upscale") {
    return Fail(UnusableResult(task, "媒体任务类型不受支持"));
  }
  if (task.outputs.size() != 1) return Fail(UnusableResult(task, "媒体任务未返回唯一可保存的结果"));
  const MediaOutput& out = task.outputs.front();
  if (type == "upscale") {
    if (out.kind != "image" && out.kind != "video") {
      return Fail(UnusableResult(task, "超分结果类型不匹配"));
    }
    // An upscale may yield an image or a video; an empty setting accepts either, otherwise the
    // kind has to match it.
    const std::string& expected = Settings().expected_output_kind;
    if (!expected.empty() && out.kind != expected) {
      return Fail(UnusableResult(task, "超分结果与原素材类型不一致"));
    }
  } else if (out.kind != type) {
    return Fail(UnusableResult(task, "媒体结果类型不匹配"));
  }
  ZX_RETURN_IF_ERROR(ValidURL(ctx, out.url));
  json::object entry;
  entry["url"] = out.url;
  for (const auto& [key, value] : out.metadata) {
    // These keys are not taken from the metadata, so it can neither overwrite the checked url nor
    // add the other address and storage fields to the entry.
    if (key == "url" || key == "dataUrl" || key == "resourceId" || key == "storageKey") continue;
    entry[key] = value;
  }
  json::object result;
  // The mode is the kind of the output, not the task type: an upscale that yields a video gives
  // mode "video" with the entry under "video", while an image goes into a one-element "images"
  // list.
  result["mode"] = out.kind;
  if (out.kind == "image") {
    result["images"] = json::array{std::move(entry)};
  } else {
    result[out.kind] = std::move(entry);
  }
  PutMetadataAndUsage(result, task.metadata, UsageValue(task.usage));
  return result;
}

zolvex::Result<std::string> MediaClient::StorageJSON(const Context& ctx, std::string_view format,
                                                     std::string_view url,
                                                     int64_t expires_at) const {
  const Context c = AllowHTTPTest() ? ctx : outbound::WithPublicHTTPS(ctx);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // The expiry second itself counts as expired: with expires_at 1000, a clock at 999 passes and
  // one at 1000 is refused. Nothing is sent in that case.
  if (format != "openai-image-response" || now >= expires_at) {
    return Fail("历史图片回执已过期或格式不受支持，请重新查询原任务");
  }
  ZX_RETURN_IF_ERROR(ValidURL(c, url));
  outbound::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  LimitedBodySink sink(kResultDocumentLimit);
  Status sent = StorageClient("历史回执重定向次数过多").Do(c, std::move(request), sink);
  // The order matters: status and size are tested before the send error, so a non-200 or oversized
  // answer gets its own message even if the transfer also ended with an error.
  if (!sink.head()) {
    if (!sent) return Fail(sent.error());
    return Fail("历史图片回执下载失败，请重新查询原任务");
  }
  if (sink.head()->status != 200) return Fail("历史图片回执下载失败，请重新查询原任务");
  if (sink.over()) return Fail("历史图片回执超过可读取大小");
  if (!sent) return Fail(sent.error());
  return std::move(sink.body());
}

// With no folder, the answer is streamed to the temporary directory and redirects are left to the
// storage client. With a folder, the first request only learns the storage address, and a second,
// resumable download fetches the file.
zolvex::Result<DownloadedFile> MediaClient::DownloadStorageToFile(const Context& ctx,
                                                                  std::string_view task_path,
                                                                  std::string_view redirect_message,
                                                                  std::string_view folder,
                                                                  int64_t limit) const {
  std::string content_path(task_path);
  // "/tasks/7" becomes "/tasks/7/content", while a path that already ends so is left alone.
  if (!content_path.ends_with("/content")) content_path += "/content";
  const Context child = ctx.WithCancel();
  // Cancels the child context on each return path, so nothing started under it outlives this call.
  struct CancelOnExit {
    const Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{child};

  ZX_ASSIGN_OR_RETURN(PreparedRequest prepared, Request(child, "GET", content_path, nullptr));
  prepared.request.headers.Del(kMediaProtocolHeader);
  const std::string dir = Trim(folder);
  const TimePoint started = clock_->Now();
  if (dir.empty()) {
    return ConsumeStorageFileResponse(prepared, StorageClient(std::string(redirect_message)),
                                      started, dir, limit, nullptr);
  }

  // With a folder the service's hand-off to storage becomes a resumable
  // download into that folder; any other answer is read as it comes.
  outbound::HttpClient storage = StorageClient(std::string(redirect_message));
  // Shares the sender and timeout of the storage client but does not follow redirects, so the 3xx
  // reaches the sink, which can then record its target.
  outbound::HttpClient no_redirects(
      storage.sender(),
      [](const Context&, outbound::HttpRequest&, const std::vector<outbound::HttpRequest>&) {
        return Status(Fail(outbound::kErrUseLastResponse));
      },
      storage.timeout());
  StorageHandOff hand_off;
  auto direct = ConsumeStorageFileResponse(prepared, no_redirects, started, dir, limit, &hand_off);
  // Without a target, direct already holds the final outcome, either the finished file or an error
  // that has been observed.
  if (!hand_off.target) return direct;
  const std::string target = *hand_off.target;
  // The target comes from a response header, so it has to pass the same URL check as other media
  // addresses before anything is requested from it.
  Status allowed = ValidURL(ctx, target);
  if (!allowed) {
    // ConsumeStorageFileResponse does not call Observe for a hand-off, so this function has to,
    // once on each path from here on.
    Observe(prepared, &hand_off.head, {}, started, allowed.error(), true);
    return Fail(allowed.error());
  }
  outbound::ResumableOptions ro;
  ro.partial_path =
      (std::filesystem::path(dir) / ("zolvex-content-" + ContentPathHash(content_path) + ".part"))
          .string();
  // Adding one to INT64_MAX would overflow, so that value is passed as it is. Otherwise a limit of
  // 100 gives 101, and zero or less gives the 2 GiB default plus one.
  if (limit == INT64_MAX) {
    ro.max_bytes = limit;
  } else if (limit <= 0) {
    ro.max_bytes = kResumableDefaultLimit + 1;
  } else {
    ro.max_bytes = limit + 1;
  }
  ro.header_timeout = options_.header_timeout;
  ro.idle_timeout = options_.idle_timeout;
  ro.attempts = kResumableAttempts;
  ro.clock = clock_;
  ro.network = &network();
  // The client is captured by value, so the callback does not depend on the local variable. It is
  // the redirect-following client, not no_redirects.
  ro.open_response = [storage](const Context& c, const outbound::HttpRequest& r,
                               outbound::ResponseSink& sink) { return storage.Do(c, r, sink); };
  (void)MakeDirs(dir, 0700);
  const Context download_ctx = AllowHTTPTest() ? ctx : outbound::WithPublicHTTPS(ctx);
  auto fetched = outbound::DownloadResumableToFile(download_ctx, target, ro);
  std::optional<Error> outcome;
  if (!fetched) {
    // Maps the downloader's size error to the one the direct path reports, so callers see the same
    // error for an oversized file on both paths.
    outcome = fetched.error().Is(outbound::kErrRemoteTooLarge) ? Error::New(kMediaAnswerTooLarge)
                                                               : fetched.error();
  }
  Observe(prepared, &hand_off.head, {}, started, outcome, true);
  if (outcome) return Fail(*outcome);
  return DownloadedFile{fetched->path, fetched->mime_type, fetched->size};
}

// Runs one request into a StorageFileSink and sorts out how it ended. On success the caller takes
// over the file at the returned path; on failure no file is left for it to handle.
zolvex::Result<DownloadedFile> MediaClient::ConsumeStorageFileResponse(
    const PreparedRequest& prepared, const outbound::HttpClient& client, TimePoint started,
    std::string_view folder, int64_t limit, StorageHandOff* hand_off) const {
  // Starts with the header timeout; the sink switches it to the idle timeout once the response
  // head arrives. Declared before the sink, so it also outlives it.
  IdleWatchdog watchdog(*clock_, prepared.ctx, options_.header_timeout);
  StorageFileSink sink(std::string(folder), limit, hand_off != nullptr, prepared.request.url,
                       watchdog, options_.idle_timeout);
  Status sent = client.Do(prepared.ctx, prepared.request, sink);
  // Has to come before idle() is read below, or the timer could still fire between the checks.
  watchdog.Stop();
  // Tested first because the sink ended this transfer itself, so sent holds an error. The empty
  // file returned is only a placeholder; the caller looks at hand_off->target.
  if (sink.redirect() && hand_off != nullptr) {
    hand_off->target = *sink.redirect();
    hand_off->head = *sink.head();
    return DownloadedFile{};
  }
  const outbound::HttpResponse* head = sink.head() ? &*sink.head() : nullptr;
  if (head == nullptr) {
    // When the watchdog fired, the send error would only reflect its cancel, so a deadline error
    // is reported instead.
    Error err = watchdog.idle() ? kErrDeadlineExceeded
                                : (sent ? Error::New("媒体服务没有响应") : sent.error());
    Observe(prepared, nullptr, {}, started, err, true);
    return Fail(err);
  }
  // Tested before sent, because reaching the error body limit also makes the send fail. The status
  // and the gathered body are what matter here.
  if (sink.failed_status()) {
    failure::MediaHTTPError e;
    e.status_code = head->status;
    e.task_error = DecodeMediaErrorEnvelope(sink.error_body());
    if (e.task_error.message.empty()) {
      e.task_error.message = "媒体服务请求未能确认（HTTP " + std::to_string(head->status) + "）";
    }
    e.body = sink.error_body();
    e.request_id = head->headers.Get("X-Request-Id");
    Error err = failure::NewMediaHTTPError(std::move(e));
    Observe(prepared, head, sink.error_body(), started, err, true);
    return Fail(err);
  }
  std::optional<Error> err;
  // Comes before the send error, which in this case is just the sink's own stop signal.
  if (sink.too_large()) {
    err = Error::New(kMediaAnswerTooLarge);
  } else if (!sent) {
    err = watchdog.idle() ? kErrDeadlineExceeded : sent.error();
  }
  // Closed before success is reported, since close can be the first call to reveal a failed write.
  // An earlier error takes precedence over it.
  Status closed = sink.Close();
  if (!err && !closed) err = closed.error();
  if (err) {
    sink.RemoveFile();
    Observe(prepared, head, {}, started, err, true);
    return Fail(*err);
  }
  Observe(prepared, head, {}, started, std::nullopt, true);
  return DownloadedFile{sink.path(), head->headers.Get("Content-Type"), sink.written()};
}

}  // namespace zolvex::managed
