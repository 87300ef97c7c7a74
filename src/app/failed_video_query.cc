// The application's side of the query of a failed video task's provider
// job: the task package's query with this service's stores, secrets,
// protocol adapters, provider clients, media persistence, completion write
// and delivery. One road answers its seam's error meanwhile: the managed
// submissions of the current run, which nothing in this program records
// yet, so no task counts as managed.
#include "task/failed_video_query.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "app/generation_binding.h"
#include "app/output_binding.h"
#include "app/service.h"
#include "generation/managed/managed_legacy_video.h"
#include "generation/protocols/plugin_host.h"
#include "generation/protocols/protocol_task_run.h"
#include "generation/protocols/protocol_transport_binding.h"
#include "generation/registry.h"
#include "generation/replies/video_replies.h"
#include "kernel/not_built.h"
#include "kernel/random.h"
#include "kernel/text.h"
#include "localcrypto/task_codec.h"
#include "managed/media_erase.h"
#include "managed/media_upscale.h"
#include "pluginhost/host.h"
#include "repository/tasks/api_call_analytics.h"
#include "repository/tasks/task_completion.h"
#include "task/service.h"

namespace zolvex::app {
namespace {

// A media tool's result query (erase, upscale) as the video query answer.
template <class Answer>
task::VideoQueryAnswer ToolQueryAnswer(zolvex::Result<Answer> answer) {
  // A failed call fills only err. A job still running may have a status and no result, so the
  // result is moved only when there is one.
  task::VideoQueryAnswer out;
  if (!answer) {
    out.err = answer.error();
    return out;
  }
  out.status = std::move(answer->status);
  if (answer->result) out.result = std::move(answer->result);
  return out;
}

// Gives a failure found before any provider is asked the same shape as a provider's answer, with
// only err set.
task::VideoQueryAnswer VideoQueryFailure(Error err) {
  task::VideoQueryAnswer a;
  a.err = std::move(err);
  return a;
}

}  // namespace

zolvex::Result<task::ProviderTaskQueryResult> Service::QueryFailedVideoTask(
    const Context& ctx, std::string_view user_id_in, std::string_view task_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  const std::string user_id = Trim(user_id_in);
  // The lookup is by user and task together, so the query goes on only with a task found for this
  // user.
  ZX_ASSIGN_OR_RETURN(model::Task found, repository::TaskForUser(Repo(), user_id, Trim(task_id)));
  return QueryFailedVideoTaskFor(ctx, std::move(found), user_id);
}

// Fills the table of callbacks the task package's query works through, then runs it. The user's
// query above and RecoverFailedVideoTask both come this way. The callbacks capture this Service by
// pointer, so they must not outlive it.
zolvex::Result<task::ProviderTaskQueryResult> Service::QueryFailedVideoTaskFor(
    const Context& ctx, model::Task found, std::string_view user_id) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  task::FailedVideoQueryDeps d;
  d.repo = Repo();
  d.with_protocol_registry = [this](const Context& c) {
    return generation::WithProtocolRegistry(c, ProtocolRegistry());
  };
  d.new_id = [] { return NewID(); };
  d.hydrate_provider_request_id = [this](model::Task& t) {
    // An id already on the task wins. Otherwise the latest one from the recorded API calls is
    // used, and a failed or blank lookup leaves the field blank without failing the query.
    if (!Trim(t.provider_request_id).empty()) return;
    auto id = repository::LatestProviderRequestIDForTask(Repo(), t.id);
    if (id && !Trim(*id).empty()) t.provider_request_id = std::move(*id);
  };
  // The codec is built once and held by value inside the callback, so it does not depend on a
  // local of this function.
  d.decrypt_input_json = [codec = localcrypto::TaskCodec{DataDir().string()}](
                             std::string_view input) { return codec.DecryptInputJSON(input); };
  d.resolve_provider_config = [this](const generation::Config& c) {
    return ResolveProviderConfig(c);
  };
  d.ensure_official_adapter = [](const Context& c, std::string_view type) {
    return EnsureOfficialProtocolAdapter(c, type);
  };
  d.declarative_adapter = [](const Context& c, std::string_view type) {
    // Keeps only the second half of the pair, the found flag that query_protocol_video unpacks
    // below; this callback tells whether an adapter exists, not which one.
    return DeclarativeProtocolAdapterForContext(c, type).second;
  };
  d.with_provider_analytics = [this](const Context& c, const model::Task& t) {
    return WithProviderAnalytics(c, *this, t);
  };
  // An unmanaged task comes back with managed false. A managed one that cannot be asked about
  // still comes back managed, with a query that answers with the reason.
  d.managed_recovery_query = [this](const Context& c, const model::Task& t) {
    return ManagedVideoRecoveryQuery(c, t);
  };
  d.query_subtitle_erase = [](const Context& c, std::string_view id,
                              const generation::Input& input) {
    return ToolQueryAnswer(managed::QuerySubtitleEraseResult(c, id, input));
  };
  d.query_upscale = [](const Context& c, std::string_view id, const generation::Input& input) {
    return ToolQueryAnswer(managed::QueryUpscaleResult(c, id, input));
  };
  // Besides result, status and error, this road carries the usage state and the reconcile
  // deadline, which the other query callbacks here leave at their defaults.
  d.query_managed_legacy_video = [](const Context& c, std::string_view id,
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
  d.query_protocol_video = [this](const Context& c, std::string_view id,
                                  const generation::Input& input) {
    const std::string type = Trim(input.config.interface_type);
    auto [adapter, found] = DeclarativeProtocolAdapterForContext(c, type);
    // The flag and the pointer are both checked because the adapter is dereferenced below. A
    // missing one becomes an answer with err, the same way a provider's error is returned.
    if (!found || !adapter) {
      return VideoQueryFailure(Error::New(fmt::format("接口类型 {} 未安装声明式适配器", type)));
    }
    generation::ProtocolTaskDeps deps;
    deps.result.transport = generation::ProviderProtocolTransport(GetClock());
    deps.host = pluginhost::ProgramHost();
    deps.warn = options_.log;
    generation::ProtocolVideoQuery q =
        generation::QueryProtocolAdapterVideoTask(c, deps, *adapter, id, input);
    task::VideoQueryAnswer out;
    out.status = std::move(q.status);
    out.err = std::move(q.err);
    // The conversion to a JsonMap needs a value, so a job without a result leaves out.result
    // unset.
    if (q.result) out.result = generation::JsonMap(std::move(*q.result));
    return out;
  };
  d.query_builtin_video = [](const Context& c, std::string_view id,
                             const generation::Input& input) {
    generation::HandwrittenVideoQuery q = generation::QueryHandwrittenVideoTask(c, id, input);
    task::VideoQueryAnswer out;
    out.result = std::move(q.result);
    out.status = std::move(q.status);
    out.err = std::move(q.err);
    return out;
  };
  // Reads the task again through the task service for the client. If that read fails, the task
  // passed in is returned, so the caller gets a task in either case.
  auto client_copy = [this](const model::Task& t) {
    auto shown = TaskService().Get(t.user_id, t.id);
    return shown ? *shown : t;
  };
  d.attach_task_delivery = client_copy;
  d.persist_generated_media = [this](generation::JsonMap result, const model::Task& t) {
    return PersistTaskGeneratedMediaResult(std::move(result), t);
  };
  d.save_completion = [this](model::Task& t, std::string_view result_json) {
    return SaveTaskCompletionWithinStorageQuota(t, result_json, "", false);
  };
  d.register_output = [this](const model::Task& t) {
    // Registration gets a copy marked succeeded, because the task passed in may still carry its
    // failed status and is not to be changed here.
    model::Task succeeded = t;
    succeeded.status = std::string(model::kTaskStatusSucceeded);
    return RegisterTaskOutputFromTask(succeeded);
  };
  d.attach_restored_task = [this, client_copy](const model::Task& t) {
    // Delivery works from the stored row rather than the caller's copy. If the row cannot be read,
    // delivery is skipped and the client still gets its answer.
    auto row = repository::Task(Repo(), t.id);
    if (row) {
      // The task is already restored by now, so a delivery failure is logged as a warning and does
      // not turn the recovery into an error. The delivery recovery loop tries incomplete
      // deliveries again.
      if (Status delivered = DeliverSucceededTask(*row); !delivered) {
        (void)Log(t.user_id, t.id, model::kTaskLogWarn, "任务恢复成功但结果交付失败",
                  delivered.error().Text());
      }
    }
    // Read after the delivery, so the client's copy can reflect what was just delivered.
    return client_copy(t);
  };
  // The result of writing the log is dropped, so a log entry that cannot be saved does not fail
  // the query.
  d.log = [this](std::string_view user, std::string_view task, std::string_view level,
                 std::string_view message,
                 std::string_view payload) { (void)Log(user, task, level, message, payload); };
  // The table is passed last, once its callbacks are set; found is moved and must not be used
  // after this.
  return task::QueryFailedVideoTaskWithDeps(ctx, std::move(found), user_id, d);
}

}  // namespace zolvex::app
