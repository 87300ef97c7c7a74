/*
 * Takes a managed video task from creation, or from a known id, to a stored video.
 * RunManagedLegacyVideo creates the task under the submission key and then polls, and a poll round
 * is one call of QueryManagedLegacyVideoWithPolicy, which can also be run alone. A round that
 * finds the task done downloads the file from its link or content route, stores it, adds the last
 * frame and deletes the local copy. These delivery steps go through the ManagedVideoDelivery
 * carried by the Context, so it must be connected before a finished task can be brought in.
 */
#include "providers/generation/managed/managed_legacy_video.h"

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/delivery/video_artifact.h"
#include "providers/generation/delivery/video_download_retry.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/managed/managed_video.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"
#include "providers/generation/transport/video_delivery.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

struct ManagedVideoDeliveryValue {
  std::shared_ptr<const ManagedVideoDelivery> delivery;
};

// Returns null both when nothing was connected and when a null delivery was; the query reports
// either as not connected.
std::shared_ptr<const ManagedVideoDelivery> LegacyDeliveryFromContext(const Context& ctx) {
  const auto* v = ctx.Value<ManagedVideoDeliveryValue>();
  return v ? v->delivery : nullptr;
}

// The video download code's retry, link fetch, store and last frame.
class DownloadCodeDelivery final : public ManagedVideoDelivery {
 public:
  explicit DownloadCodeDelivery(Config config) : config_(std::move(config)) {}

  // The retry code works on VideoFile, so the attempt is wrapped on the way in and the result
  // converted on the way out. The wrapper holds `attempt` by reference and must not outlive this
  // call.
  zolvex::Result<DownloadedVideoFile> DownloadFile(const Context& ctx, std::string_view task_id,
                                                   const VideoFileAttempt& attempt,
                                                   const VideoPollPolicy& policy) const override {
    ZX_ASSIGN_OR_RETURN(VideoFile file,
                        RunVideoDownloadFile(
                            ctx, task_id,
                            [&attempt](const Context& c) -> zolvex::Result<VideoFile> {
                              ZX_ASSIGN_OR_RETURN(DownloadedVideoFile f, attempt(c));
                              return VideoFile{std::move(f.path), std::move(f.content_type)};
                            },
                            policy));
    return DownloadedVideoFile{std::move(file.path), std::move(file.content_type)};
  }

  zolvex::Result<DownloadedVideoFile> FetchFile(const Context& ctx,
                                                std::string_view link) const override {
    ZX_ASSIGN_OR_RETURN(VideoFile file, GetExternalVideoFile(ctx, link));
    return DownloadedVideoFile{std::move(file.path), std::move(file.content_type)};
  }

  zolvex::Result<JsonMap> Persist(const Context& ctx, std::string_view path,
                                  std::string_view content_type,
                                  std::string_view slot) const override {
    ZX_ASSIGN_OR_RETURN(boost::json::object video,
                        PersistDownloadedVideoFile(ctx, path, content_type, slot));
    return JsonMap(std::move(video));
  }

  void AttachLastFrame(const Context& ctx, boost::json::object& video, std::string_view link,
                       bool allow_any_target, const Config& config) const override {
    AttachOptionalProviderLastFrame(ctx, video, link, allow_any_target, config);
  }

 private:
  Config config_;
};

// The downloaded file goes away when the query ends, whatever follows.
struct LegacyVideoFileRemover {
  std::string path;
  // The error_code overload keeps a file that is already gone from throwing out of a destructor;
  // an empty path is skipped.
  ~LegacyVideoFileRemover() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

// 401 and 403 are read as a link that no longer holds, which a fresh query may replace. Other
// failures pass through unchanged.
bool LegacyLinkRefused(const Error& err) {
  const auto* http = err.As<failure::HTTPError>();
  return http && (http->status_code == 401 || http->status_code == 403);
}

}  // namespace

void ManagedVideoDelivery::AttachLastFrame(const Context&, boost::json::object&, std::string_view,
                                           bool, const Config&) const {}

Context WithManagedVideoDelivery(const Context& ctx,
                                 std::shared_ptr<const ManagedVideoDelivery> delivery) {
  return ctx.WithValue(ManagedVideoDeliveryValue{std::move(delivery)});
}

std::shared_ptr<const ManagedVideoDelivery> VideoDeliveryForManagedLegacy(Config config) {
  return std::make_shared<DownloadCodeDelivery>(std::move(config));
}

LegacyVideoAnswer QueryManagedLegacyVideoWithPolicy(const Context& ctx, std::string_view task_id,
                                                    const Input& input,
                                                    const VideoPollPolicy& policy) {
  const Context poll_ctx = WithRequestKind(ctx, "poll");
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(poll_ctx, input.config);
  LegacyVideoQuery query = client->QueryLegacyVideo(poll_ctx, task_id);
  LegacyVideoAnswer out;
  // Copied before the error checks, so that a caller gets the billing fields even when the query
  // or the task failed.
  out.status = query.task.status;
  out.usage_state = query.task.usage_state;
  out.reconcile_deadline = query.task.reconcile_deadline;
  // This is a failure of the query itself; the check after it covers a task that was answered for
  // but ended badly.
  if (query.error) {
    out.error = failure::LegacyMediaError(*query.error);
    return out;
  }
  const LegacyVideoTask& task = query.task;
  if (auto failed = task.Failure()) {
    out.error = *failed;
    return out;
  }
  // Neither result nor error means "still running"; the poll function relies on that. The delivery
  // is looked up later, so an unfinished task does not need one.
  if (!task.Done()) return out;

  const std::shared_ptr<const ManagedVideoDelivery> delivery = LegacyDeliveryFromContext(ctx);
  if (!delivery) {
    out.error = kErrManagedVideoDeliveryNotConnected;
    return out;
  }
  const bool allow_http = client->Settings().allow_http_test;
  VideoFileAttempt attempt;
  if (!task.url.empty()) {
    // Holds a link for one use. The first attempt takes the link from the query above; a second
    // finds the slot empty and asks the task for a new one. The slot is shared, so copies of the
    // attempt see the same state.
    auto held = std::make_shared<std::optional<std::string>>(task.url);
    attempt = [&, held](const Context& c) -> zolvex::Result<DownloadedVideoFile> {
      if (!*held) {
        const Context again = WithRequestKind(c, "poll");
        LegacyVideoQuery fresh = client->QueryLegacyVideo(again, task_id);
        if (fresh.error) return Fail(failure::LegacyMediaError(*fresh.error));
        if (fresh.task.url.empty()) return Fail("视频结果链接已失效，且原任务未返回新的链接");
        *held = fresh.task.url;
      }
      const std::string link = **held;
      // Emptied before the fetch, so a link is not tried twice, however the fetch ends.
      held->reset();
      Context fetch = WithVideoDelivery(WithRequestKind(c, "download"), kVideoDeliveryIdleTimeout);
      if (!allow_http) fetch = outbound::WithPublicHTTPS(fetch);
      auto file = delivery->FetchFile(fetch, link);
      if (!file && LegacyLinkRefused(file.error())) {
        return Fail(failure::NewVideoBackupLinkExpiredError(file.error()));
      }
      return file;
    };
  } else {
    // Stays empty without a download cache. With a partial path of "/w/partial/t1.part" the folder
    // is "/w/partial", so the content lands beside the partial file.
    std::string folder;
    if (const CallRuntime runtime = RuntimeFromContext(ctx).first; runtime.download_cache) {
      const std::string partial = Trim(runtime.download_cache->PartialPath());
      if (!partial.empty()) folder = std::filesystem::path(partial).parent_path().string();
    }
    auto limit = GeneratedFileLimit(ctx);
    if (!limit) {
      out.error = limit.error();
      return out;
    }
    // `folder` and the limit are captured by value because they are local to this branch, while
    // the attempt runs after it has ended.
    attempt = [&, folder,
               max_bytes = *limit](const Context& c) -> zolvex::Result<DownloadedVideoFile> {
      auto got = client->LegacyVideoContentToFile(c, task.content_path, folder, max_bytes);
      if (!got) return Fail(failure::LegacyMediaError(got.error()));
      return DownloadedVideoFile{got->path, got->content_type};
    };
  }
  auto file = delivery->DownloadFile(ctx, task_id, attempt, policy);
  if (!file) {
    out.error = file.error();
    return out;
  }
  // Set up before the store step, so the local file is removed when storing fails as well as when
  // it succeeds.
  LegacyVideoFileRemover remover{file->path};
  auto stored = delivery->Persist(ctx, file->path, file->content_type, "video");
  if (!stored) {
    out.error = stored.error();
    return out;
  }
  json::object video = stored->get() ? *stored->get() : json::object{};
  if (!task.last_frame_url.empty()) {
    // The empty Config keeps the channel's key out of the frame request. Targets are opened up
    // only under the client's HTTP test setting.
    delivery->AttachLastFrame(ctx, video, task.last_frame_url, allow_http, Config{});
  }
  out.result = JsonMap(json::object{{"mode", "video"}, {"video", std::move(video)}});
  return out;
}

LegacyVideoAnswer QueryManagedLegacyVideo(const Context& ctx, std::string_view task_id,
                                          const Input& input) {
  // There is no poll loop here: the policy reaches just the download step of this single query.
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.sleep = SleepContext;
  policy.notify = NotifyPollEvent;
  policy = VideoPollPolicyForConfig(ctx, input.config, std::move(policy));
  return QueryManagedLegacyVideoWithPolicy(ctx, task_id, input, policy);
}

zolvex::Result<JsonMap> RunManagedLegacyVideo(const Context& ctx, const Input& input,
                                              VideoPollPolicy policy) {
  std::string task_id = ResumedProviderRequestID(ctx);
  // A resumed id skips creation, so no second task is made and no submission key is needed.
  if (task_id.empty()) {
    const std::string key = SubmissionKeyFromContext(ctx);
    if (key.empty()) {
      return Fail(failure::NewRequestPreparationError(Error::New("视频任务缺少持久化提交编号")));
    }
    const Context create = WithRequestKind(ctx, "create");
    std::shared_ptr<MediaClient> client = NewManagedMediaClient(create, input.config);
    auto created = client->CreateLegacyVideo(create, key, ManagedLegacyVideoInput(input));
    if (!created) {
      const Error& err = created.error();
      // These two errors mean the input was turned down before sending, so the task surely does
      // not exist. After any other failure the service may have accepted it, hence the "submission
      // unknown" error.
      if (err.Is(kErrLegacyVideoReferenceNotUploaded) || err.Is(kErrVideoFrameNotInReferences)) {
        return Fail(failure::NewRequestPreparationError(err));
      }
      return Fail(failure::NewSubmissionUnknownError(failure::LegacyMediaError(err)));
    }
    task_id = *created;
  }
  // Maps a query onto the loop's terms: an error ends in a failure, no result gives an empty
  // answer, and a stored video gives a finished one.
  const VideoPollFn poll = [&](const Context& c) -> zolvex::Result<VideoPollAnswer> {
    LegacyVideoAnswer answer = QueryManagedLegacyVideoWithPolicy(c, task_id, input, policy);
    if (answer.error) return Fail(*answer.error);
    if (!answer.result) return VideoPollAnswer{};
    return VideoPollAnswer{true, std::move(*answer.result)};
  };
  return RunVideoPollLoop(ctx, task_id, poll, std::move(policy));
}

zolvex::Result<JsonMap> RunManagedLegacyVideoWithDelivery(const Context& ctx, const Input& input,
                                                          VideoPollPolicy policy) {
  return RunManagedLegacyVideo(
      WithManagedVideoDelivery(ctx, VideoDeliveryForManagedLegacy(input.config)), input,
      std::move(policy));
}

}  // namespace zolvex::generation
