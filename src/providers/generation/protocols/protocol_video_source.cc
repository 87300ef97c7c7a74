/*
 * Builds the source a finished video is downloaded from, either around a protocol's result request
 * or from a new poll of the task. QueryProtocolVideoSource sends one poll, checks that the reply
 * belongs to the task and reports success, then looks for the wanted output. A match becomes a
 * link source; an unlisted first output goes on to ProtocolVideoRequestSource. The result request
 * itself is sent when one of that source's two callbacks runs.
 */
#include "providers/generation/protocols/protocol_video_source.h"

#include <utility>
#include <vector>

#include "base/kernel/text.h"
#include "providers/generation/delivery/video_download.h"
#include "providers/generation/protocols/module_provider_run.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"

namespace zolvex::generation {
namespace {

constexpr char kOtherTask[] = "查询结果与原视频任务不一致，已停止取回";
constexpr char kDuplicateProduct[] = "原视频任务返回重复的产物 ID，已停止取回";
constexpr char kNoMatchingVideo[] = "原视频任务没有返回对应视频产物，已停止取回";
constexpr char kNoRetrievableVideo[] = "原视频任务没有返回可取回的结果";

// A download of the result request: the spec's own authentication is the
// one its delivery checks credentials against.
Context ResultRequestDownload(const Context& ctx, const protocol::RequestSpec& spec) {
  return WithVideoProtocolAuth(WithRequestKind(ctx, "download"), spec.auth);
}

}  // namespace

zolvex::Result<videoResultSource> ProtocolVideoRequestSource(const ProtocolTransport& transport,
                                                             const Config& config,
                                                             const protocol::RequestSpec& spec) {
  ZX_ASSIGN_OR_RETURN(std::string address, ProtocolRequestURL(config.base_url, spec));
  videoResultSource source;
  source.url = std::move(address);
  // Both callbacks hold their own copies of the transport, config and spec, so the source stays
  // usable after the reference arguments are gone. The context is passed at call time.
  source.download = [transport, config, spec](const Context& ctx) -> zolvex::Result<BinaryReply> {
    ZX_ASSIGN_OR_RETURN(ProtocolReply reply,
                        ExecuteProtocolBinaryRequestWithConsumer(ResultRequestDownload(ctx, spec),
                                                                 transport, nullptr, config, spec));
    return BinaryReply{std::move(reply.body), std::move(reply.content_type)};
  };
  source.download_file = [transport, config, spec](const Context& ctx) {
    return ExecuteProtocolVideoFileRequest(ResultRequestDownload(ctx, spec), transport, config,
                                           spec);
  };
  return source;
}

zolvex::Result<videoResultSource> QueryProtocolVideoSource(
    const Context& ctx, const ProtocolResultDeps& deps, const protocol::Adapter& adapter,
    std::string_view task_id, size_t index, std::string_view product_id, const Input& input,
    const protocol::GenerationRequest& request) {
  const Config& config = input.config;
  protocol::PollContext poll;
  poll.base_url = config.base_url;
  poll.model = request.model;
  poll.request = request;
  poll.task_id = std::string(task_id);
  ZX_ASSIGN_OR_RETURN(protocol::RequestSpec spec, adapter.BuildPoll(ctx, poll));
  ZX_ASSIGN_OR_RETURN(std::string body, ExecuteProtocolRequest(WithRequestKind(ctx, "poll"),
                                                               deps.transport, config, spec));
  ZX_ASSIGN_OR_RETURN(protocol::PollResult polled, adapter.ParsePoll(ctx, poll, body));

  // Compared before the status is read, so another task's failure or pending state is not reported
  // as this one's. A reply with a blank task id passes.
  const std::string seen = Trim(polled.task_id);
  if (!seen.empty() && seen != Trim(task_id)) return Fail(kOtherTask);
  if (ProviderTaskEndedInFailure(polled.status)) {
    return Fail(ProtocolResultError(polled.message, task_id, body));
  }
  if (polled.status != protocol::kStatusSucceeded) {
    // Pending and processing give the delivery-pending error.
    return Fail(VideoResultURL(polled.status, "").error());
  }

  // A named empty vector lets both arms of the conditional be lvalues, so `videos` refers to the
  // list without copying it, and `found` can point into it.
  const std::vector<protocol::MediaReference> none;
  const std::vector<protocol::MediaReference>& videos =
      polled.result ? polled.result->videos : none;
  const std::string wanted = Trim(product_id);
  const protocol::MediaReference* found = nullptr;
  if (!wanted.empty()) {
    // The scan goes on after a match to notice a second one: with "a" wanted, the ids "a" and " a
    // " both match and the renewal stops.
    for (const protocol::MediaReference& video : videos) {
      if (Trim(video.id) != wanted) continue;
      if (found != nullptr) return Fail(kDuplicateProduct);
      found = &video;
    }
  } else if (index < videos.size()) {
    found = &videos[index];
  }
  if (found != nullptr) {
    // Inline data wins over the link when it is not blank.
    const std::string& address = Trim(found->data_url).empty() ? found->url : found->data_url;
    ZX_ASSIGN_OR_RETURN(std::string link, VideoResultURL(protocol::kStatusSucceeded, address));
    return VideoURLSource(std::move(link), config);
  }
  // Only output 0 without a product id goes further. With one video listed, index 1 fails here
  // instead of getting the video at index 0.
  if (!wanted.empty() || index != 0) return Fail(kNoMatchingVideo);
  const protocol::Capabilities capabilities = adapter.Capabilities();
  const auto* builder = capabilities.result;
  const auto* available = capabilities.result_capability;
  // The builder alone is not enough: the capability must also be present and report the result as
  // available.
  if (builder == nullptr || available == nullptr || !available->ResultAvailable()) {
    return Fail(kNoRetrievableVideo);
  }
  ZX_ASSIGN_OR_RETURN(protocol::RequestSpec result_spec, builder->BuildResult(ctx, poll));
  return ProtocolVideoRequestSource(deps.transport, config, result_spec);
}

}  // namespace zolvex::generation
