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
#include <functional>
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

using VideoPolicyRunnerFn =
    std::function<zolvex::Result<JsonMap>(const Context&, Input&, const VideoPollPolicy&)>;

// The video families that other parts of the application run.
struct VideoRunnerSteps {
  // Whether a managed configuration runs on the media envelope.
  std::function<zolvex::Result<ManagedEnvelope>(const Context&, std::string_view kind,
                                                const Config&)>
      managed_media_envelope;
  // The managed service's task on the envelope's client.
  std::function<zolvex::Result<JsonMap>(const Context&, std::shared_ptr<const ManagedMediaClient>,
                                        Input&)>
      managed_video;
  // The managed service's task without the envelope.
  VideoPolicyRunnerFn managed_legacy_video;
  // A request run by the given declared adapter.
  std::function<zolvex::Result<JsonMap>(const Context&, const protocol::Adapter&, Input&,
                                        const VideoPollPolicy&)>
      protocol_adapter_task;
  VideoPolicyRunnerFn seedance_agent_plan;
  VideoPolicyRunnerFn seedance_videos;
};

// The declared-adapter step over RunProtocolAdapterTaskWithPolicy.
std::function<zolvex::Result<JsonMap>(const Context&, const protocol::Adapter&, Input&,
                                      const VideoPollPolicy&)>
VideoProtocolAdapterStep(ProtocolTaskDeps deps);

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
