// The application's side of generated media: inline media of a provider
// result become resources of the workspace before the result is stored, and
// the completion of a local mask repaint stores its composited media the
// same way.
#include <boost/json.hpp>
#include <utility>

#include "app/app/generation_road.h"
#include "app/app/workspace_basics.h"
#include "app/app/workspace_diagnostics.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/json.h"
#include "base/localcrypto/task_codec.h"
#include "diagnostics/supporttrace/recorder.h"
#include "media/playback/mp4.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/json_map.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/types.h"
#include "tasks/taskdelivery/inline_ingest.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

taskdelivery::ProbedVideo ProbeIngestedVideo(std::string_view bytes) {
  const playback::VideoFacts facts = playback::ProbeGeneratedVideoMedia(bytes);
  return {facts.width, facts.height, facts.duration_ms};
}

// Built for every ingest, so the size limit is the policy of that moment.
taskdelivery::Ingestor TaskResultIngestor(const GenerationRoad& s) {
  return taskdelivery::NewServiceIngestor(
      s.deps().resources, [&s] { return s.GeneratedMediaMaxBytes(); }, ProbeIngestedVideo);
}

}  // namespace

zolvex::Result<int64_t> GenerationRoad::GeneratedMediaMaxBytes() const {
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, RuntimePolicy());
  return policy.resource.generated_file_mb * int64_t{1048576};
}

zolvex::Result<generation::JsonMap> GenerationRoad::PersistTaskGeneratedMediaResult(
    generation::JsonMap result, const model::Task& task) const {
  // A crash here loses the provider's answer: the completion is not saved.
  FailPoint("generation.after_provider_answer");
  const taskdelivery::Ingestor ingestor = TaskResultIngestor(*this);
  // A span of its own: the save runs after the provider call's context may
  // have ended, but it belongs to the task's trace.
  taskdelivery::TraceStarter trace =
      [this](const model::Task& t) -> std::function<void(std::string_view)> {
    supporttrace::Started span =
        StartTaskSpan(*deps_.diagnostics, Context::Background(), "generation.persist", t);
    return [end = std::move(span.end)](std::string_view reason) {
      if (end) end(reason);
    };
  };
  taskdelivery::FailureReasonFunc reason = [](const Error& err) {
    return SupportFailureReason(&err);
  };
  ZX_ASSIGN_OR_RETURN(json::object stored, taskdelivery::PersistTaskGeneratedMediaResult(
                                               &ingestor, result.get(), trace, reason, task));
  return generation::JsonMap(std::move(stored));
}

zolvex::Result<std::string> GenerationRoad::PrepareCompletionResult(
    const model::Task& task, std::string_view result_json) const {
  generation::LocalMaskCompletionSteps steps;
  steps.decrypt_input = [this](const model::Task& t) {
    return localcrypto::TaskCodec{deps_.data_dir.string()}.DecryptInputJSON(t.input_json);
  };
  steps.bind_runtime = [this](const Context& ctx, const generation::CallMeta& call) {
    return Binding().Apply(ctx, true, call);
  };
  steps.persist_media = [this](const Context&, const model::Task& t, generation::JsonMap r) {
    return PersistTaskGeneratedMediaResult(std::move(r), t);
  };
  return generation::PrepareLocalMaskTaskCompletion(result_json, steps, task);
}

}  // namespace zolvex::app
