// The user's (and the recovery's) query of the provider job of a failed
// video, upscale or erase task, or of a managed canvas audio task: the job
// is asked once, under the task's recovery lease, through the road its
// request took (a managed submission, the managed erase or upscale result,
// the managed service's older video interface, a declarative protocol
// adapter, or a built-in video client). A finished job restores the task
// with its result; a job still running leaves it failed and waiting; a job
// without result concludes its recovery.
//
// Free functions; the caller fills the ports for each call. Safe from any
// thread as the ports are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/failed_video_recovery.h"

namespace zolvex::task {

inline constexpr char kMsgProviderQueryRunning[] = "该任务正在查询上游状态，请稍后再试";
// What a user's query or recovery answers while another recovery holds the
// task's recovery lease: 409 with the message above.
Error ProviderQueryAlreadyRunning();

// The answer of a query: the task as clients see it afterwards, the status
// word the provider reported, and whether the task was restored.
struct ProviderTaskQueryResult {
  model::Task task;
  std::string provider_status;
  bool recovered = false;
};

// One look at a provider job: its result only when it finished and the
// result was fetched; the managed service's settlement when it reported
// one.
struct VideoQueryAnswer {
  std::optional<generation::JsonMap> result;
  std::string status;
  std::optional<Error> err;
  std::optional<std::string> usage_state;
  std::optional<std::string> reconcile_deadline;
};

// The managed submission of the task's current run, when there is one that
// can be queried: its media kind ("video", "upscale", "audio", ...) and a
// one-shot query. A query that concluded a lost submission answers
// `settled`, which the caller returns as it is.
struct ManagedRecoveryQuery {
  bool managed = false;
  std::string kind;
  struct Answer {
    std::optional<generation::JsonMap> result;
    std::string status;
    std::optional<ProviderTaskQueryResult> settled;
    std::optional<Error> err;

    static Answer Failed(Error e) {
      Answer a;
      a.err = std::move(e);
      return a;
    }
    static Answer Settled(ProviderTaskQueryResult s) {
      Answer a;
      a.settled = std::move(s);
      return a;
    }
  };
  std::function<Answer(const Context&)> query;
};

using VideoQueryFn = std::function<VideoQueryAnswer(
    const Context&, std::string_view provider_request_id, const generation::Input& input)>;

struct FailedVideoQueryDeps {
  std::optional<repository::Repository> repo;
  // Puts the provider protocol registry into the context.
  std::function<Context(const Context&)> with_protocol_registry;
  RecoveryIDSource new_id;
  std::function<void(model::Task&)> hydrate_provider_request_id;
  std::function<Result<std::string>(std::string_view input_json)> decrypt_input_json;
  std::function<Result<generation::Config>(const generation::Config&)> resolve_provider_config;
  // The context with the official plug-in registry when the interface needs it.
  std::function<Context(const Context&, std::string_view interface_type)> ensure_official_adapter;
  // Whether the interface runs through a declarative protocol adapter.
  std::function<bool(const Context&, std::string_view interface_type)> declarative_adapter;
  std::function<Context(const Context&, const model::Task&)> with_provider_analytics;
  std::function<Result<ManagedRecoveryQuery>(const Context&, const model::Task&)>
      managed_recovery_query;
  // A create the older endpoints never answered (missing: none), and the
  // user's resend of it, which gives the id of the job the service names.
  UnansweredCreateFn unanswered_create;
  std::function<Result<std::string>(const Context&, const model::Task&, const generation::Input&)>
      resend_unanswered_create;
  // The roads of a job that is not a managed submission, tried in this order.
  VideoQueryFn query_subtitle_erase;
  VideoQueryFn query_upscale;
  VideoQueryFn query_managed_legacy_video;
  VideoQueryFn query_protocol_video;
  VideoQueryFn query_builtin_video;
  // The client copy of a task with its delivery attached.
  std::function<model::Task(const model::Task&)> attach_task_delivery;
  std::function<Result<generation::JsonMap>(generation::JsonMap, const model::Task&)>
      persist_generated_media;
  // The completion write of the task under its lease (failed to succeeded).
  std::function<Status(model::Task&, std::string_view result_json)> save_completion;
  std::function<Status(const model::Task&)> register_output;
  // Delivers the restored task and gives its client copy.
  std::function<model::Task(const model::Task&)> attach_restored_task;
  std::function<void(std::string_view user, std::string_view task, std::string_view level,
                     std::string_view message, std::string_view payload)>
      log;
};

// Queries the provider job of `task` (as read for `user_id`); the task is
// updated as the query goes. Refusals are 400 "invalid_argument" AppErrors;
// a query already running is 409 "该任务正在查询上游状态，请稍后再试".
Result<ProviderTaskQueryResult> QueryFailedVideoTaskWithDeps(const Context& ctx, model::Task task,
                                                             std::string_view user_id,
                                                             const FailedVideoQueryDeps& deps);

}  // namespace zolvex::task
