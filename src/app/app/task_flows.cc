// The flows of the task road that reach several areas, each built once
// with its Deps record: after the task service, the user's retry and
// cancel and the managed media tools; the placement of delivered outputs
// into their nodes and messages; and, over the deliverer and that
// placement, the recoveries of failed video, image and tool tasks with the
// user's recovery of a task's result.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/ops/registry.h"
#include "agents/ops/task_bind_run.h"
#include "agents/project/task_outcomes.h"
#include "app/app/application.h"
#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "app/app/managed_artifact_refresh.h"
#include "app/app/service_steps.h"
#include "app/app/task_road.h"
#include "base/kernel/text.h"
#include "base/localcrypto/task_codec.h"
#include "library/resource/task_completions.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_legacy_video.h"
#include "providers/generation/protocols/plugin_host.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/video_replies.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/pluginhost/host.h"
#include "store/repository/tasks/media_recovery_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/managed/media_client.h"
#include "tasks/managed/media_erase.h"
#include "tasks/managed/media_upscale.h"
#include "tasks/managed/upscale_and_erase.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/task/failed_video_query.h"
#include "tasks/task/image_recovery.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/retry_and_cancel.h"
#include "tasks/task/service.h"
#include "tasks/task/video_recovery.h"
#include "tasks/taskbinding/output_binder.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/download_control.h"

namespace zolvex::app {
namespace {

// A media tool's result query (erase, upscale) as the video query answer.
// A status word the service gave that this side does not know is not a
// fault: the job has not reached an end we recognise, so it reads as still
// running, under the service's own word.
template <class Answer>
task::VideoQueryAnswer ToolQueryAnswer(zolvex::Result<Answer> answer) {
  task::VideoQueryAnswer out;
  if (!answer) {
    const auto* pending = answer.error().template As<failure::StatePendingError>();
    if (pending != nullptr && !Trim(pending->provider_status).empty()) {
      out.status = pending->provider_status;
      return out;
    }
    out.err = answer.error();
    return out;
  }
  out.status = std::move(answer->status);
  if (answer->result) out.result = std::move(answer->result);
  return out;
}

task::VideoQueryAnswer VideoQueryFailure(Error err) {
  task::VideoQueryAnswer a;
  a.err = std::move(err);
  return a;
}

// One look at a managed submission of a failed task; a job the service
// does not know is decided (concluded, or sent again on a user's request).
task::ManagedRecoveryQuery::Answer AskManagedSubmission(
    const GenerationRoad& road, const task::Service& tasks, const repository::Repository& repo,
    const Context& ctx, const mediaattempt::ManagedQuery& q, const model::Task& task) {
  using Answer = task::ManagedRecoveryQuery::Answer;
  const Context c = generation::WithTaskContext(ctx, task);
  auto asked = q.client->QueryTask(c, q.key, q.kind);
  if (!asked && asked.error().As<failure::MediaTaskMissingError>() != nullptr) {
    auto decision =
        road.MediaAttempts().ResolveMissingManagedSubmission(c, task, task::IsManualRecovery(ctx));
    if (!decision) return Answer::Failed(decision.error());
    if (!decision->outcome.empty()) {
      // Concluded now, under the recovery lease the query holds.
      auto row = repository::Task(repo, task.id);
      if (row) {
        (void)repository::FinishFailedVideoRecovery(repo, *row, decision->outcome, std::nullopt);
      }
      auto shown = tasks.Get(task.user_id, task.id);
      task::ProviderTaskQueryResult settled;
      settled.task = shown ? *shown : task;
      return Answer::Settled(std::move(settled));
    }
    if (!decision->resubmitted) return Answer::Failed(asked.error());
    asked = q.client->QueryTask(c, q.key, q.kind);
  }
  if (!asked) return Answer::Failed(asked.error());
  Answer a;
  a.status = asked->status;
  if (asked->status == "completed") {
    auto result = q.client->Result(c, false, *asked);
    if (!result) {
      a.err = result.error();
    } else {
      a.result = generation::JsonMap(std::move(*result));
    }
  } else if (asked->status == "failed") {
    a.err = asked->error ? managed::FailedMediaTaskError(*asked)
                         : Error::New("原媒体任务未成功，请核对原任务结算");
  }
  return a;
}

// The managed submission of the task's current run that can still be
// asked about; not managed when the run has none.
// The road and the task service are built before the recoveries and
// outlive them.
zolvex::Result<task::ManagedRecoveryQuery> ManagedVideoRecoveryQuery(
    const GenerationRoad& road, const task::Service& tasks,
    const std::optional<repository::Repository>& repo, const Context& ctx,
    const model::Task& task) {
  if (!repo) return Fail(WorkspaceNotInitialized());
  mediaattempt::ManagedQueryOutcome found =
      road.MediaAttempts().ManagedTaskRecoveryQuery(road.BindManagedMediaClient(ctx, task), task);
  if (!found.managed) {
    if (found.err) return Fail(*found.err);
    return task::ManagedRecoveryQuery{};
  }
  task::ManagedRecoveryQuery out;
  out.managed = true;
  if (!found.query) {
    // The submission is the managed service's but cannot be asked about:
    // every query answers why.
    Error why = found.err.value_or(generation::kErrManagedMediaClientNotConnected);
    out.query = [why](const Context&) { return task::ManagedRecoveryQuery::Answer::Failed(why); };
    return out;
  }
  out.kind = found.query->kind;
  out.query = [&road, &tasks, repo = *repo, q = *found.query, task](const Context& c) {
    return AskManagedSubmission(road, tasks, repo, c, q, task);
  };
  return out;
}

}  // namespace

RecoveryParts BuildRecoveries(const ServiceOptions& o, WorkspaceRuntime& runtime,
                              const Clock& clock, GenerationRoad& road,
                              const taskdelivery::Deliverer& deliverer,
                              taskdelivery::DownloadControl& downloads, const task::Service& tasks,
                              const resource::TaskCompletions& completions,
                              const taskbinding::TaskOutputDelivery& outputs) {
  // Without a repository there is no task to recover.
  if (!o.repo) return {};
  // Everything below reaches what the steps before this one built, held by
  // reference: the road, the deliverer and downloads, the task service, the
  // completions, the runtime and the delivery.
  const repository::Repository& repo = *o.repo;
  task::FailedVideoRecovery::Deps v;
  v.repo = repo;
  task::FailedVideoQueryDeps& q = v.query;
  q.with_protocol_registry = [&road](const Context& c) {
    return generation::WithProtocolRegistry(c, road.ProtocolRegistry());
  };
  q.decrypt_input_json = [codec = localcrypto::TaskCodec{o.data_dir.string()}](
                             std::string_view input) { return codec.DecryptInputJSON(input); };
  q.resolve_provider_config = [&road](const generation::Config& c) {
    return road.ResolveProviderConfig(c);
  };
  q.ensure_official_adapter = [](const Context& c, std::string_view type) {
    return EnsureOfficialProtocolAdapter(c, type);
  };
  q.declarative_adapter = [](const Context& c, std::string_view type) {
    return DeclarativeProtocolAdapterForContext(c, type).second;
  };
  q.with_provider_analytics = [&road](const Context& c, const model::Task& t) {
    return road.Binding().WithTaskAnalytics(c, t);
  };
  q.managed_recovery_query = [&road, &tasks, repo = o.repo](const Context& c,
                                                            const model::Task& t) {
    return ManagedVideoRecoveryQuery(road, tasks, repo, c, t);
  };
  q.unanswered_create = [&road](const Context& c, const model::Task& t) {
    return road.MediaAttempts().UnansweredLegacyCreate(c, t);
  };
  q.resend_unanswered_create = [&road](const Context& c, const model::Task& t,
                                       const generation::Input& input) {
    return road.MediaAttempts().ResendLegacyCreate(c, t, input.config);
  };
  q.query_subtitle_erase = [](const Context& c, std::string_view id,
                              const generation::Input& input) {
    return ToolQueryAnswer(managed::QuerySubtitleEraseResult(c, id, input));
  };
  q.query_upscale = [](const Context& c, std::string_view id, const generation::Input& input) {
    return ToolQueryAnswer(managed::QueryUpscaleResult(c, id, input));
  };
  q.query_managed_legacy_video = [](const Context& c, std::string_view id,
                                    const generation::Input& input) {
    generation::LegacyVideoAnswer a = generation::QueryManagedLegacyVideo(c, id, input);
    task::VideoQueryAnswer out;
    out.result = std::move(a.result);
    out.status = std::move(a.status);
    out.err = std::move(a.error);
    out.usage_state = std::move(a.usage_state);
    out.reconcile_deadline = std::move(a.reconcile_deadline);
    return out;
  };
  q.query_protocol_video = [&clock, log = o.log](const Context& c, std::string_view id,
                                                 const generation::Input& input) {
    const std::string type = Trim(input.config.interface_type);
    auto [adapter, found] = DeclarativeProtocolAdapterForContext(c, type);
    if (!found || !adapter) {
      return VideoQueryFailure(Error::New(fmt::format("接口类型 {} 未安装声明式适配器", type)));
    }
    generation::ProtocolTaskDeps deps;
    deps.result.transport = generation::ProviderProtocolTransport(clock);
    deps.host = pluginhost::ProgramHost();
    deps.warn = log;
    generation::ProtocolVideoQuery pq =
        generation::QueryProtocolAdapterVideoTask(c, deps, *adapter, id, input);
    task::VideoQueryAnswer out;
    out.status = std::move(pq.status);
    out.err = std::move(pq.err);
    if (pq.result) out.result = generation::JsonMap(std::move(*pq.result));
    return out;
  };
  q.query_builtin_video = [](const Context& c, std::string_view id,
                             const generation::Input& input) {
    generation::HandwrittenVideoQuery hq = generation::QueryHandwrittenVideoTask(c, id, input);
    task::VideoQueryAnswer out;
    out.result = std::move(hq.result);
    out.status = std::move(hq.status);
    out.err = std::move(hq.err);
    return out;
  };
  q.persist_generated_media = [&road](generation::JsonMap result, const model::Task& t) {
    return road.PersistTaskGeneratedMediaResult(std::move(result), t);
  };
  q.save_completion = [&completions](model::Task& t, std::string_view result_json) {
    return completions.Save(t, result_json, "", false);
  };
  q.register_output = [outcomes = o.project_outcomes](const model::Task& t) {
    model::Task succeeded = t;
    succeeded.status = std::string(model::kTaskStatusSucceeded);
    return outcomes->RegisterTaskOutput(succeeded);
  };
  q.log = [&road](std::string_view user, std::string_view task, std::string_view level,
                  std::string_view message, std::string_view payload) {
    (void)road.Log(user, task, level, message, payload);
  };
  v.present = ServiceTaskViewPresenter(o.managed, road, deliverer, o.repo);
  v.deliver = [&outputs](const model::Task& t) { return outputs.DeliverSucceededTask(t); };
  v.draining = [&runtime] { return runtime.IsDraining(); };
  RecoveryParts out;
  out.failed_videos = std::make_shared<task::FailedVideoRecovery>(std::move(v));

  task::FailedImageRecovery::Deps i;
  i.repo = repo;
  i.deliver = [&outputs](const model::Task& t) { return outputs.DeliverSucceededTask(t); };
  i.needs_recheck = [&road](const model::Task& t) {
    return road.MediaAttempts().ManagedImageNeedsRecheck(t);
  };
  i.recover = [&road](const Context& c, const model::Task& t) {
    return road.MediaAttempts().RecoverFailedImage(c, t);
  };
  out.failed_images = std::make_shared<task::FailedImageRecovery>(std::move(i));

  task::ResultRecovery::Deps r;
  r.repo = repo;
  r.store = std::make_shared<task::RepoStore>(repo);
  r.runtime = ServiceTaskRuntime(runtime);
  r.present = ServiceTaskViewPresenter(o.managed, road, deliverer, o.repo);
  r.images = out.failed_images.get();
  r.videos = out.failed_videos.get();
  r.resume_delivery = [&downloads](const model::Task& t) { return downloads.Resume(t); };
  r.deliver = [&outputs](const model::Task& t) { return outputs.DeliverSucceededTask(t); };
  out.result_recovery = std::make_shared<const task::ResultRecovery>(std::move(r));
  return out;
}

TaskRequestParts BuildTaskRequests(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                   GenerationRoad& road, taskdelivery::DownloadControl& downloads,
                                   resource::WakeQueue& delivery_wakeup, asset::Service& resources,
                                   const task::Service& tasks) {
  task::RetryAndCancel::Deps rc;
  rc.tasks = &tasks;
  rc.repo = o.repo.value_or(repository::Repository{});
  // The runtime, the downloads, the wake-up and the road were built before
  // this step and outlive it.
  rc.draining = [&runtime] { return runtime.IsDraining(); };
  rc.pause_delivery = [&downloads](const model::Task& t, std::string_view stage) {
    return downloads.Pause(t, stage);
  };
  rc.resume_delivery = [&downloads](const model::Task& t) { return downloads.Resume(t); };
  rc.wake_delivery = [&wake = delivery_wakeup] { wake.Signal(); };
  rc.complete_accepted_image =
      [&road](const model::Task& t) -> std::optional<zolvex::Result<model::Task>> {
    mediaattempt::Service::AcceptedImage recovered = road.MediaAttempts().RecoverAcceptedImage(t);
    if (!recovered.handled) return std::nullopt;
    return std::move(recovered.task);
  };
  TaskRequestParts out;
  out.retry_cancel = std::make_shared<task::RetryAndCancel>(std::move(rc));

  managed::UpscaleAndErase::Deps tools;
  tools.account = o.managed;
  tools.resources = &resources;
  // The road built its binding when it was made, before this step.
  tools.binding = &road.Binding();
  tools.tasks = &tasks;
  out.upscale_erase = std::make_shared<managed::UpscaleAndErase>(std::move(tools));
  return out;
}

OutputBindingParts BuildOutputBinding(const ServiceOptions& o, WorkspaceRuntime& runtime,
                                      taskdelivery::Deliverer& deliverer,
                                      ops::Registry& operations) {
  if (!o.repo) return {};
  OutputBindingParts out;
  taskbinding::OutputBinder::Deps d;
  d.repo = *o.repo;
  d.deliverer = &deliverer;
  d.canvas = o.canvas;
  // The registry is built in the step before this one; it and the
  // project outcomes the builder handed in outlive the binder.
  out.bind_operations = std::make_unique<ops::TaskBindOperations>(operations);
  d.operations = out.bind_operations.get();
  d.outcomes = o.project_outcomes;
  out.output_binder = std::make_shared<taskbinding::OutputBinder>(std::move(d));
  // What every succeeded task is owed, through the deliverer and the
  // binder just built.
  out.task_outputs = std::make_unique<taskbinding::TaskOutputDelivery>(
      taskbinding::TaskOutputDelivery::Deps{.deliverer = &deliverer,
                                            .binder = out.output_binder.get(),
                                            .outcomes = o.project_outcomes,
                                            .log = o.log.WithComponent("app"),
                                            .worker_id = runtime.WorkerID()});
  return out;
}

taskbinding::OutputBinder* Application::OutputBinding() { return binding_.output_binder.get(); }

const task::ResultRecovery* Application::Recoveries() const {
  return recoveries_.result_recovery.get();
}

const task::RetryAndCancel& Application::RetryCancel() const { return *requests_.retry_cancel; }

const managed::UpscaleAndErase& Application::ManagedTools() const {
  return *requests_.upscale_erase;
}

}  // namespace zolvex::app
