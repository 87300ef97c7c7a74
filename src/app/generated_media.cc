// The application's side of generated media: inline media of a provider
// result become resources of the workspace before the result is stored, the
// completion of a local mask repaint stores its composited media the same
// way, and the images of a multi-image Seedream task each get a canvas node
// of their own once they are delivered.
#include <algorithm>
#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "app/diagnostics_glue.h"
#include "app/service.h"
#include "canvas/output_placeholders.h"
#include "canvas/task_output_bind.h"
#include "generation/image/local_mask.h"
#include "generation/json_map.h"
#include "generation/types.h"
#include "kernel/fail_point.h"
#include "kernel/json.h"
#include "kernel/text.h"
#include "localcrypto/task_codec.h"
#include "locator/locators.h"
#include "playback/mp4.h"
#include "repository/resources/asset_store.h"
#include "repository/resources/resource_store.h"
#include "supporttrace/recorder.h"
#include "task/output_identity.h"
#include "task/output_placement.h"
#include "taskdelivery/deliverer.h"
#include "taskdelivery/inline_ingest.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

taskdelivery::ProbedVideo ProbeIngestedVideo(std::string_view bytes) {
  const playback::VideoFacts facts = playback::ProbeGeneratedVideoMedia(bytes);
  return {facts.width, facts.height, facts.duration_ms};
}

// Built for every ingest, so the size limit is the policy of that moment.
taskdelivery::Ingestor TaskResultIngestor(Service& s) {
  return taskdelivery::NewServiceIngestor(
      &s.ResourceService(), [&s] { return s.GeneratedMediaMaxBytes(); }, ProbeIngestedVideo);
}

// The result's "layers" by their "imageIndex"; an unreadable result has
// none.
canvas::OutputLayers SeedreamLayersByImageIndex(std::string_view result_json) {
  canvas::OutputLayers layers;
  auto doc = ParseJsonObject(result_json);
  if (!doc) return layers;
  const json::value* list = doc->if_contains("layers");
  if (list == nullptr || !list->is_array()) return layers;
  for (const json::value& entry : list->get_array()) {
    if (!entry.is_object()) continue;
    const json::value* index = entry.get_object().if_contains("imageIndex");
    if (index == nullptr || !index->is_number()) continue;
    std::error_code ec;
    const auto n = index->to_number<int>(ec);
    if (!ec) layers[n] = entry.get_object();
  }
  return layers;
}

// Whether the asset's library document shows the resource's file.
bool SeedreamAssetShowsResource(const model::Asset& asset, std::string_view resource_id) {
  auto doc = ParseJsonObject(asset.payload_json);
  if (!doc) return false;
  const json::value* data = doc->if_contains("data");
  if (data == nullptr || !data->is_object()) return false;
  for (std::string_view key : {"storageKey", "url", "dataUrl"}) {
    const json::value* v = data->get_object().if_contains(key);
    if (v != nullptr && v->is_string() && locator::ResourceID(v->get_string()) == resource_id) {
      return true;
    }
  }
  return false;
}

}  // namespace

zolvex::Result<int64_t> Service::GeneratedMediaMaxBytes() {
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy, RuntimePolicy());
  return policy.resource.generated_file_mb * int64_t{1048576};
}

zolvex::Result<generation::JsonMap> Service::PersistTaskGeneratedMediaResult(
    generation::JsonMap result, const model::Task& task) {
  // A crash here loses the provider's answer: the completion is not saved.
  FailPoint("generation.after_provider_answer");
  const taskdelivery::Ingestor ingestor = TaskResultIngestor(*this);
  // A span of its own: the save runs after the provider call's context may
  // have ended, but it belongs to the task's trace.
  taskdelivery::TraceStarter trace =
      [this](const model::Task& t) -> std::function<void(std::string_view)> {
    supporttrace::Started span =
        StartTaskSpan(*this, Context::Background(), "generation.persist", t);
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

zolvex::Result<std::string> Service::PrepareCompletionResult(const model::Task& task,
                                                             std::string_view result_json) {
  generation::LocalMaskCompletionSteps steps;
  steps.decrypt_input = [this](const model::Task& t) {
    return localcrypto::TaskCodec{DataDir().string()}.DecryptInputJSON(t.input_json);
  };
  steps.bind_runtime = [this](const Context& ctx, const generation::CallMeta& call) {
    return ApplyGenerationRuntime(ctx, true, call);
  };
  steps.persist_media = [this](const Context&, const model::Task& t, generation::JsonMap r) {
    return PersistTaskGeneratedMediaResult(std::move(r), t);
  };
  return generation::PrepareLocalMaskTaskCompletion(result_json, steps, task);
}

Status Service::PrepareSeedreamOutputNodes(const model::Task& task) {
  const std::string root = task::SeedreamOutputRoot(task);
  if (root.empty() || Trim(task.project_id).empty()) return Ok();
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> outputs,
                      GenerationDeliverer().LoadedOutputs(task.id));
  if (outputs.size() < 2) return Ok();
  const canvas::OutputLayers layers = SeedreamLayersByImageIndex(task.result_json);

  std::vector<canvas::TaskOutputBind> binds;
  for (const task::CanonicalOutput& out : outputs) {
    const std::string node_id = task::SeedreamOutputNodeID(out.output_index, task);
    if (node_id.empty() || out.media_type != "image" || Trim(out.materialized_asset_id).empty() ||
        Trim(out.resource_id).empty()) {
      continue;
    }
    ZX_ASSIGN_OR_RETURN(model::Resource resource, repository::Resource(Repo(), out.resource_id));
    ZX_ASSIGN_OR_RETURN(model::Asset asset, repository::Asset(Repo(), out.materialized_asset_id));
    if (resource.status != "ready" || resource.user_id != task.user_id ||
        asset.user_id != task.user_id) {
      continue;
    }
    // An asset edited to show another file keeps that file; only the image
    // the delivery stored is placed.
    if (!SeedreamAssetShowsResource(asset, resource.id) ||
        !resource.mime_type.starts_with("image/")) {
      continue;
    }
    canvas::TaskOutputBind b;
    b.zadavu_id = task.project_id;
    b.node_id = node_id;
    b.task_id = task.id;
    b.task_type = task.type;
    b.output_index = static_cast<int>(out.output_index);
    b.effect_key = task::AttachNodeEffectKey(task.id, node_id, out.output_index);
    b.media_type = "image";
    b.asset_id = asset.id;
    b.resource_id = resource.id;
    b.storage_key = "resource:" + resource.id;
    b.content = "/api/resources/" + resource.id + "/file";
    b.mime_type = resource.mime_type;
    b.bytes = resource.size;
    b.width = resource.width;
    b.height = resource.height;
    binds.push_back(std::move(b));
  }
  // Stored outputs come back in the order of their row ids, which is not
  // the order of the images.
  std::stable_sort(binds.begin(), binds.end(),
                   [](const auto& a, const auto& b) { return a.output_index < b.output_index; });
  return CanvasStore().PrepareSeedreamOutputs(task.user_id, task.project_id, root, task.id, binds,
                                              layers);
}

}  // namespace zolvex::app
