/*
 * Fetches the result of a video job and returns it as a stored artifact or as a map with an inline
 * data URL. DownloadVideoArtifactMap picks the file or the memory form, builds a download function
 * for it and hands that to the retry runner with the poll policy. The function tries the source's
 * own link first and moves to a second one when that fails in a way another link may cure: the
 * managed service's copy, or a link asked for anew. The move is remembered across attempts. Before
 * each attempt the known credentials are attached to the context.
 */
#include "providers/generation/delivery/video_result.h"

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/delivery/video_download.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/managed.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/protocol_auth.h"
#include "providers/generation/transport/url.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/protocol/types.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kNoVideoResult[] = "原视频任务没有返回可取回的结果";

std::string LowerTrimmed(std::string_view s) { return ToLowerAscii(Trim(s)); }

// Finds the HTTP error through wrappers too, so a refusal still counts after a caller has added
// text to it.
bool IsRefusal(const Error& err) {
  const failure::HTTPError* http = err.As<failure::HTTPError>();
  return http != nullptr && (http->status_code == 401 || http->status_code == 403);
}

Context Delivery(const Context& ctx) { return WithVideoDelivery(ctx, kVideoDeliveryIdleTimeout); }

// The managed service's own copy of the result.
std::string BackupLink(const Config& config, std::string_view task_id) {
  // The id is escaped as one path segment, so a slash inside it cannot split the path. The query
  // is appended after APIURL has built the address.
  return APIURL(config.base_url,
                "/videos/" + protocol::PathSegmentEscape(Trim(task_id)) + "/content") +
         "?delivery=backup";
}

// A source's own file operation wins over its link. With neither, the download fails without
// sending a request.
zolvex::Result<VideoFile> PrimaryFile(const Context& ctx, const videoResultSource& source,
                                      const Config& config) {
  Context delivery = Delivery(ctx);
  if (source.download_file) return source.download_file(delivery);
  if (!Trim(source.url).empty()) return GetProviderExternalVideoFile(delivery, source.url, config);
  return Fail(kNoVideoResult);
}

// The shared steps of both download forms: `primary` and `backup` make one
// try each; `source_url` tells a rejected link.
template <class T>
std::function<zolvex::Result<T>(const Context&)> BackupAwareDownload(
    Config config, std::string task_id, videoResultSource source,
    std::function<zolvex::Result<T>(const Context&, const videoResultSource&)> primary,
    std::function<zolvex::Result<T>(const Context&, const videoResultSource&,
                                    const VideoResultRefresh&)>
        backup,
    VideoResultRefresh refresh) {
  // Shared through a pointer so that copies of the returned function agree on it, and because the
  // lambda's own captures are const. It is not guarded: attempts of one download have to follow
  // one another.
  auto use_backup = std::make_shared<bool>(false);
  return [=](const Context& caller) -> zolvex::Result<T> {
    Context ctx =
        WithVideoCredentials(WithRequestKind(caller, "download"), source.credentials, config);
    // Once moved, later attempts go straight to the backup and do not try the first link again.
    if (*use_backup) return backup(ctx, source, refresh);
    auto first = primary(ctx, source);
    if (first) return first;
    // When the caller has been cancelled or has run out of time, the failure is probably just its
    // echo. The context's own error is returned and no backup is requested.
    if (caller.Done()) return Fail(caller.Err().error());
    const Error& err = first.error();
    // A pending delivery is no fault of the link. It goes back unchanged, so the runner can wait
    // and ask the same source again without counting a failed attempt.
    if (VideoResultPending(err)) return first;
    bool retryable = failure::RetryableVideoPollError(caller, err).retryable;
    // Two kinds of failure lead to the backup: those worth retrying and a refused link. A 401, for
    // instance, is not retryable, yet on a link that counts as rejected it still moves on.
    if (!retryable && !VideoMediaLinkRejected(ctx, source.url, err, config)) return first;
    bool managed = IsZolvexVideoConfig(ctx, config);
    // A blank task id rules out both fallbacks. With an id, the managed service has its backup
    // address, while other configurations need a refresh operation.
    if (Trim(task_id).empty() || (!managed && !refresh)) return first;
    *use_backup = true;
    // Runs within the same attempt, so the move costs no failed attempt of its own. The flag is
    // already set, so even a failing backup remains the source for the next try.
    return backup(ctx, source, refresh);
  };
}

// The refreshed source of a non-managed configuration, downloaded with the
// credentials of both sources; a refused fresh link has no fallback left.
template <class T>
zolvex::Result<T> RefreshedDownload(
    const Context& ctx, const videoResultSource& old, const VideoResultRefresh& refresh,
    const Config& config,
    const std::function<zolvex::Result<T>(const Context&, const videoResultSource&)>& fetch) {
  // The re-query is a status GET of its own: without the attempt's partial
  // path it would be served as the video into the partial and spoil it.
  ZX_ASSIGN_OR_RETURN(videoResultSource fresh,
                      refresh(WithVideoDownloadPartial(WithDownloadObserver(ctx, nullptr), "")));
  // The credential record is built afresh from the configuration and the values passed in, so the
  // old source's values are listed again beside the new ones.
  std::vector<std::string> both = old.credentials;
  both.insert(both.end(), fresh.credentials.begin(), fresh.credentials.end());
  Context again = WithVideoCredentials(ctx, both, config);
  auto got = fetch(again, fresh);
  // Just a refusal of the new link becomes the expired-link error. Other failures, such as a 503,
  // keep their form so that the runner can still judge them.
  if (!got && VideoMediaLinkRejected(again, fresh.url, got.error(), config)) {
    return Fail(failure::NewVideoBackupLinkExpiredError(got.error()));
  }
  return got;
}

}  // namespace

// Shaped like the provider's own "not ready" reply, status and code alike, so VideoResultPending
// recognises it and the download waits without needing a second kind of error.
Error VideoDeliveryPendingError() {
  failure::HTTPError pending;
  pending.status_code = 503;
  pending.status = "503 Service Unavailable";
  pending.body = R"({"error":{"code":"video_delivery_pending"}})";
  return failure::NewHTTPError(std::move(pending));
}

// Sorts a job status into three outcomes: finished with its link, failed for good, or pending. "
// Completed " with a link returns the link as given; an unknown or empty status counts as pending.
zolvex::Result<std::string> VideoResultURL(std::string_view status, std::string_view url) {
  std::string s = LowerTrimmed(status);
  if (s == "done" || s == "success" || s == "completed" || s == "succeeded") {
    if (Trim(url).empty()) return Fail("视频任务成功但没有返回可取回的结果");
    return std::string(url);
  }
  // Has to come before the pending fallback, or a failed job would be waited for as if its
  // delivery were still being prepared.
  if (VideoTaskEndedInFailure(s)) return Fail("原视频任务未成功，无法取回结果");
  return Fail(VideoDeliveryPendingError());
}

bool VideoTaskEndedInFailure(std::string_view status) {
  // "canceled" is how many providers spell it; it is as final as
  // "cancelled", not a job still running or a delivery being prepared.
  std::string s = LowerTrimmed(status);
  return s == "failed" || s == "expired" || s == "cancelled" || s == "canceled";
}

// Gathers the secret values a request of this configuration may carry, in the forms in which they
// may appear, and ties them to the origin of its base address.
Context WithVideoCredentials(const Context& ctx, const std::vector<std::string>& extra,
                             const Config& config) {
  VideoProviderCredentials record;
  record.origin = config.base_url;
  record.values = {config.api_key, config.secret_key};
  record.values.insert(record.values.end(), extra.begin(), extra.end());
  if (const protocol::ManifestAuth* auth = VideoProtocolAuthFromContext(ctx)) {
    std::string primary = ProtocolCredentialField(auth->field, config);
    record.values.push_back(primary);
    // Both the bare value and the prefixed one are listed: with prefix "Token " and key "k" the
    // record holds "k" and "Token k".
    record.values.push_back(auth->prefix + primary);
    record.values.push_back(ProtocolCredentialField(auth->secret_field, config));
  }
  for (const outbound::OutboundHeader& h : config.headers) {
    record.values.push_back(h.value);
    std::string name = ToLowerAscii(Trim(h.name));
    if (name == "cookie") {
      // The whole header is already listed; this adds the value of each cookie. "sid=abc; t=x=y"
      // yields "abc" and "x=y", since the split is at the first equals sign. A part without one
      // adds nothing.
      std::string_view rest = h.value;
      while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string pair = Trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        size_t eq = pair.find('=');
        if (eq != std::string::npos) record.values.push_back(pair.substr(eq + 1));
      }
    } else if (name == "authorization" && ToLowerAscii(h.value).starts_with("bearer ")) {
      // 7 is the length of "bearer ", so "Bearer abc" adds "abc" beside the full header value. The
      // scheme is matched in any letter case.
      record.values.push_back(Trim(std::string_view(h.value).substr(7)));
    }
  }
  // Calls the overload that takes a finished record, not this function again.
  return WithVideoCredentials(ctx, std::move(record));
}

// Wraps a plain link as a source. The file operation stays unset, so the file form goes by `url`
// while the memory form calls `download`. The closure owns copies of link and configuration and
// may outlive the arguments.
videoResultSource VideoURLSource(std::string url, const Config& config) {
  videoResultSource source;
  source.url = url;
  source.download = [url, config](const Context& ctx) -> zolvex::Result<BinaryReply> {
    std::string link = Trim(url);
    if (link.empty()) return Fail(kNoVideoResult);
    // A data link already holds the video, so it is decoded on the spot and no request is sent.
    if (link.starts_with("data:")) {
      ZX_ASSIGN_OR_RETURN(InlineMedia media, DecodeProviderDataURL(link));
      return BinaryReply{std::move(media.bytes), std::move(media.media_type)};
    }
    return GetProviderExternalBinary(ctx, url, config);
  };
  return source;
}

// Decides whether a 401 or 403 is about the link. Outside the managed service it is taken to be.
// For the managed service it counts only if the link leads to another origin; a refusal from its
// own origin returns false.
bool VideoMediaLinkRejected(const Context& ctx, std::string_view link, const Error& err,
                            const Config& config) {
  if (!IsRefusal(err)) return false;
  if (!IsZolvexVideoConfig(ctx, config)) return true;
  return !SameProviderOrigin(config.base_url, ProviderDownloadURL(config.base_url, link));
}

zolvex::Result<BinaryReply> GetVideoBinaryWithIdleTimeout(const Context& ctx, std::string_view url,
                                                          Duration idle, const Config& config) {
  return GetProviderExternalBinary(WithVideoDelivery(ctx, idle), url, config);
}

zolvex::Result<VideoFile> GetProviderExternalVideoFile(const Context& ctx, std::string_view address,
                                                       const Config& config) {
  ZX_ASSIGN_OR_RETURN(ProviderRequest request, NewProviderExternalRequest(ctx, address, config));
  return ExecuteVideoRequestToFile(std::move(request));
}

// Takes no configuration and sets just the method and address, so no provider header or key is
// added here.
zolvex::Result<VideoFile> GetExternalVideoFile(const Context& ctx, std::string_view address) {
  ProviderRequest request;
  request.ctx = ctx;
  request.http.method = "GET";
  request.http.url = std::string(address);
  return ExecuteVideoRequestToFile(std::move(request));
}

VideoBytesDownload VideoResultDownloader(const Config& config, std::string task_id,
                                         videoResultSource source, VideoResultRefresh refresh) {
  using Fetch =
      std::function<zolvex::Result<BinaryReply>(const Context&, const videoResultSource&)>;
  // The refreshed source goes through this same step, since the backup below holds a copy of it.
  // Old and new links are thus fetched under the same idle timeout.
  Fetch primary = [](const Context& ctx,
                     const videoResultSource& s) -> zolvex::Result<BinaryReply> {
    if (!s.download) return Fail(kNoVideoResult);
    return s.download(Delivery(ctx));
  };
  // Chooses the fallback by configuration: the managed service's backup address needs no new
  // query, while others ask for a new source first.
  auto backup = [config, task_id, primary](const Context& ctx, const videoResultSource& s,
                                           const VideoResultRefresh& refresh) {
    if (IsZolvexVideoConfig(ctx, config)) {
      return GetVideoBinaryWithIdleTimeout(ctx, BackupLink(config, task_id),
                                           kVideoDeliveryIdleTimeout, config);
    }
    return RefreshedDownload<BinaryReply>(ctx, s, refresh, config, primary);
  };
  return BackupAwareDownload<BinaryReply>(config, std::move(task_id), std::move(source), primary,
                                          backup, std::move(refresh));
}

VideoFileDownload VideoResultFileDownloader(const Config& config, std::string task_id,
                                            videoResultSource source, VideoResultRefresh refresh) {
  using Fetch = std::function<zolvex::Result<VideoFile>(const Context&, const videoResultSource&)>;
  // Unlike the memory form it needs the configuration, because PrimaryFile may have to build the
  // request from the link itself.
  Fetch primary = [config](const Context& ctx, const videoResultSource& s) {
    return PrimaryFile(ctx, s, config);
  };
  auto backup = [config, task_id, primary](const Context& ctx, const videoResultSource& s,
                                           const VideoResultRefresh& refresh) {
    if (IsZolvexVideoConfig(ctx, config)) {
      return GetProviderExternalVideoFile(Delivery(ctx), BackupLink(config, task_id), config);
    }
    return RefreshedDownload<VideoFile>(ctx, s, refresh, config, primary);
  };
  return BackupAwareDownload<VideoFile>(config, std::move(task_id), std::move(source), primary,
                                        backup, std::move(refresh));
}

zolvex::Result<json::object> DownloadVideoArtifactMap(const Context& ctx, std::string_view task_id,
                                                      VideoResultRefresh refresh,
                                                      std::string_view slot, const Config& config,
                                                      const VideoPollPolicy& policy,
                                                      videoResultSource source) {
  // A data link takes the memory path even when a file store exists, because the file form would
  // try to request it as an address.
  bool inline_link = Trim(source.url).starts_with("data:");
  if (HasGeneratedVideoFileStore(ctx) && !inline_link) {
    VideoFileDownload download = VideoResultFileDownloader(config, std::string(task_id),
                                                           std::move(source), std::move(refresh));
    ZX_ASSIGN_OR_RETURN(VideoFile file, RunVideoDownloadFile(ctx, task_id, download, policy));
    // Kept in a variable instead of returned on failure, so the downloaded file is removed whether
    // or not storing it worked. The removal reports through `ec` and cannot change the outcome.
    auto stored = PersistDownloadedVideoFile(ctx, file.path, file.content_type, slot);
    std::error_code ec;
    std::filesystem::remove(file.path, ec);
    return stored;
  }
  VideoBytesDownload download =
      VideoResultDownloader(config, std::string(task_id), std::move(source), std::move(refresh));
  ZX_ASSIGN_OR_RETURN(BinaryReply reply, RunVideoDownload(ctx, task_id, download, policy));
  // Checked before the type is worked out, so an empty reply gets a message of its own.
  if (reply.body.empty()) return Fail("视频结果内容为空");
  std::string type = NormalizedMediaMIMEType(reply.content_type, reply.body);
  // An inline result passes the same check as a stored one.
  ZX_RETURN_IF_ERROR(ValidateVideoArtifact(std::string_view(reply.body).substr(0, 512), type));
  json::object out;
  // The same normalised type goes into the data URL and the separate field, so the two cannot
  // disagree.
  out["dataUrl"] = DataURL(type, reply.body);
  out["mimeType"] = type;
  return out;
}

zolvex::Result<json::object> DownloadVideoURLArtifactMap(
    const Context& ctx, std::string_view url, std::string_view task_id,
    const std::vector<VideoURLResolver>& resolvers, const Config& config,
    const VideoPollPolicy& policy) {
  VideoResultRefresh refresh;
  // Just the first resolver is used. If it is missing or empty, `refresh` stays empty, and a
  // configuration outside the managed service then has no second source to fall back on.
  if (!resolvers.empty() && resolvers.front()) {
    VideoURLResolver resolve = resolvers.front();
    // Each call resolves a new link and wraps it like the first one, so the refreshed source
    // behaves the same. A resolver failure is passed on and becomes the result of that attempt.
    refresh = [resolve, config](const Context& c) -> zolvex::Result<videoResultSource> {
      ZX_ASSIGN_OR_RETURN(std::string link, resolve(c));
      return VideoURLSource(std::move(link), config);
    };
  }
  return DownloadVideoArtifactMap(ctx, task_id, std::move(refresh), "video", config, policy,
                                  VideoURLSource(std::string(url), config));
}

}  // namespace zolvex::generation
