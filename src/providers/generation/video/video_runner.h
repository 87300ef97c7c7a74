// The video task runner: one video request of the executor becomes one
// provider job, polled to its end and delivered as a stored video. The
// families with runners of their own (the managed service, declared
// protocol adapters, Ark's plan endpoint, Seedance) are tried in that order
// and handed to steps given by the caller; a step that is not given fails
// with a RequestPreparationError naming it before anything is sent. The
// OpenAI-style "/videos" protocol (a multipart form, or a JSON body for
// Grok models) is spoken here.
//
// A submission whose answer was lost may have started a paid job: it ends
// in "提交结果尚未确认：…" and is never sent again by the runner.
//
// The runner keeps no state; one call runs on the task's worker.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/executor.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"

namespace zolvex::protocol {
class Adapter;
}

namespace zolvex::generation {

struct ProtocolTaskDeps;

// A video family with a runner of its own, polled under the runner's policy.
class VideoFamilyRunner {
 public:
  virtual ~VideoFamilyRunner() = default;
  virtual zolvex::Result<JsonMap> RunVideoFamily(const Context& ctx, Input& input,
                                                 const VideoPollPolicy& policy) const = 0;
};

// A request run by the given declared adapter.
class VideoAdapterRunner {
 public:
  virtual ~VideoAdapterRunner() = default;
  virtual zolvex::Result<JsonMap> RunAdapterVideo(const Context& ctx,
                                                  const protocol::Adapter& adapter, Input& input,
                                                  const VideoPollPolicy& policy) const = 0;
};

// The video families that other parts of the application run; a step left
// null fails by name before anything is sent.
struct VideoRunnerSteps {
  const ManagedEnvelopeChoice* managed_media_envelope = nullptr;
  const ManagedVideoRunner* managed_video = nullptr;
  // The managed service's task without the envelope.
  const VideoFamilyRunner* managed_legacy_video = nullptr;
  const VideoAdapterRunner* protocol_adapter_task = nullptr;
  const VideoFamilyRunner* seedance_agent_plan = nullptr;
  const VideoFamilyRunner* seedance_videos = nullptr;
};

// The managed legacy road with the video delivery of the context.
class ManagedLegacyVideo final : public VideoFamilyRunner {
 public:
  zolvex::Result<JsonMap> RunVideoFamily(const Context& ctx, Input& input,
                                         const VideoPollPolicy& policy) const override;
};

// Ark's plan endpoint.
class SeedancePlanVideo final : public VideoFamilyRunner {
 public:
  zolvex::Result<JsonMap> RunVideoFamily(const Context& ctx, Input& input,
                                         const VideoPollPolicy& policy) const override;
};

// Seedance's "/videos".
class SeedanceVideos final : public VideoFamilyRunner {
 public:
  zolvex::Result<JsonMap> RunVideoFamily(const Context& ctx, Input& input,
                                         const VideoPollPolicy& policy) const override;
};

// The declared run over RunProtocolAdapterTaskWithPolicy.
class DeclaredVideoAdapter final : public VideoAdapterRunner {
 public:
  explicit DeclaredVideoAdapter(const ProtocolTaskDeps& deps) : deps_(deps) {}
  zolvex::Result<JsonMap> RunAdapterVideo(const Context& ctx, const protocol::Adapter& adapter,
                                          Input& input,
                                          const VideoPollPolicy& policy) const override;

 private:
  const ProtocolTaskDeps& deps_;
};

// The video runner over its steps, which it holds by reference; they
// outlive it.
class ProviderVideoRunner final : public VideoRunner {
 public:
  explicit ProviderVideoRunner(VideoRunnerSteps steps) : steps_(steps) {}
  zolvex::Result<JsonMap> RunVideo(const Context& ctx, Input& input) const override;

 private:
  VideoRunnerSteps steps_;
};

// RunVideoTaskWithPolicy under the default policy, sleeping on the provider
// clock and handing poll events to the receipt port.
zolvex::Result<JsonMap> RunVideoTask(const Context& ctx, Input& input,
                                     const VideoRunnerSteps& steps);
// {"mode": "video", "video": artifact (with "lastFrame" when the provider
// named one)}.
zolvex::Result<JsonMap> RunVideoTaskWithPolicy(const Context& ctx, Input& input,
                                               VideoPollPolicy policy,
                                               const VideoRunnerSteps& steps);

// The JSON submission of a Grok video model.
zolvex::Result<boost::json::object> GrokVideoBody(const Input& input);

}  // namespace zolvex::generation
