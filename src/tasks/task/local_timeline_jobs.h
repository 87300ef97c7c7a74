// The local jobs of the timeline: a render of a timeline snapshot into an
// MP4 with ffmpeg, and a transcription of a stored medium into subtitle
// segments, either by the whisper-compatible server on this machine or by
// the managed service. Claimed execution runs them through its local job
// ports; unlike provider generations they write their own progress,
// completion and failure on the claimed row, always under the claim's
// lease, so a job that lost its lease writes nothing.
//
// A render stores its file through the resource store's idempotent
// recovery under the key "<task id>:0": a render claimed again after a
// crash finds the stored file and does not run ffmpeg again. A cloud
// transcription claimed again is failed instead of sent twice (the first
// request may have been billed).
//
// Everything runs synchronously on the claim's thread; the ports are
// function values the application fills and must be callable from it.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "library/asset/service.h"
#include "media/editing/renderer.h"
#include "media/editing/timeline.h"
#include "media/transcription/executor.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "system/outbound/client.h"
#include "tasks/task/transcription_choice.h"

namespace zolvex::task {

inline constexpr char kTimelineRenderFileName[] = "timeline-render.mp4";
inline constexpr char kTimelineRenderMimeType[] = "video/mp4";

// An "info" task log row (user id, task id, message, detail).
using LocalJobLogFn =
    std::function<Status(std::string_view, std::string_view, std::string_view, std::string_view)>;
// The resource store's idempotent store of a produced file (user id,
// identity key, producer).
using RecoverOwnedFn = std::function<Result<model::Resource>(std::string_view, std::string_view,
                                                             const asset::ArtifactProducer&)>;

// The label of a local job's failure log line by task type.
std::string_view LocalFailureLogLabel(std::string_view task_type);

// Stage and progress of the running row under the task's lease; any error
// (a changed state too) comes back as "更新转写进度失败: <cause>".
Status UpdateTimelineTaskProgress(const repository::Repository& repo, const model::Task& task,
                                  std::string_view stage, int percent);

// "running" -> "failed" under the lease with the stage and the message as
// error text; then the log line "<label>: <message>". A row that moved on
// is "时间线任务状态或租约已变化：<cause>", a failed write
// "写入转写失败态失败: <cause>".
Status FailTimelineTask(const repository::Repository& repo, const LocalJobLogFn& log_info,
                        const model::Task& task, std::string_view stage, std::string_view message);

// The completion write of the local jobs: the task becomes "succeeded" at
// the stage with progress 100 and the result, written under its lease from
// "running"; kErrTaskStateChanged when the guard misses.
Status SaveLocalTaskCompletion(const repository::Repository& repo, model::Task& task,
                               std::string_view stage, std::string result_json);

struct TimelineRenderPorts {
  repository::Repository repo;
  RecoverOwnedFn recover_owned;
  // The sources of the user's render, opened as that user's resources.
  std::function<std::unique_ptr<editing::SourceOpener>(std::string_view user_id)> render_sources;
  // Delivery of the succeeded task into the asset library. Optional.
  std::function<Status(const model::Task&)> deliver;
  LocalJobLogFn log_info;  // optional
  std::string ffmpeg;      // blank: resolved
};

Status ProcessTimelineRender(const Context& ctx, const TimelineRenderPorts& ports,
                             model::Task task);

// The render plan preview: 401 "unauthorized" "未登录" for a blank user;
// a compile error is 400 "invalid_argument" with its text.
struct TimelineRenderPlanRequest {
  editing::Project timeline;
  // Absent: the clips' resource references are the sources.
  std::optional<std::vector<editing::SourceMeta>> sources;
  editing::Options options;
};
Result<TimelineRenderPlanRequest> TimelineRenderPlanRequestFromJson(const boost::json::value& v);
Result<editing::Plan> CompileTimelineRenderPlan(std::string_view user_id,
                                                const TimelineRenderPlanRequest& request);

// What a cloud transcription sends with: the managed connection as it is
// now.
struct ManagedTranscriptionCredential {
  std::string token_id;
  std::string base_url;
  std::string api_key;
  std::string account_id;
};

// One model of the managed catalogue as the binding reads it.
struct ManagedCatalogEntry {
  std::string id;
  std::vector<std::string> endpoint_types;
  // The catalogue's name for it and its price table as JSON text; empty
  // when the catalogue gives none.
  std::string display_name;
  std::string pricing;
};

// The managed connection as a cloud transcription's creation sees it.
struct ManagedTranscriptionAccount {
  // The current credential; absent while this program has no managed
  // connection, and an error while no account is signed in.
  std::function<Result<ManagedTranscriptionCredential>()> resolve;
  // A forced refresh of the managed catalogue, bypassing its version tag.
  std::function<Result<std::vector<ManagedCatalogEntry>>(const Context&)> refresh_catalog;
};

// Binds a cloud transcription model to the connection as it is now: the
// model must be listed for "audio.transcriptions" by a fresh catalogue
// (30 s), and the connection must be the same before and after that
// refresh. Answers the credential's token id, which the task keeps so its
// run can tell a changed connection. Every error is a 400 in the user's
// words.
Result<std::string> BindTranscriptionModel(const Context& ctx,
                                           const ManagedTranscriptionAccount& account,
                                           std::string_view model);

boost::json::value TranscriptionChoiceJson(const TranscriptionChoice& choice);

// The catalogue is read fresh (bounded by 10 s); a failed read or an
// account without a transcription model is "none" with its reason, never
// an error.
TranscriptionChoice ChooseTranscription(const Context& ctx, std::string_view whisper_base,
                                        const ManagedTranscriptionAccount& account);

struct TimelineTranscriptionPorts {
  repository::Repository repo;
  // Refuses while the "timelineTranscription" switch is off. Optional.
  std::function<Status()> require_feature;
  // The executor of the user's task talking to the whisper address.
  std::function<transcription::Executor(std::string_view user_id, std::string_view whisper_base)>
      new_executor;
  LocalJobLogFn log_info;  // optional
  // Where ZADAVU_WHISPER_BASE_URL is read, at each transcription.
  EnvLookup env = ProcessEnv();
  // The managed connection's current credential; absent while this
  // program has no managed connection ("请先连接 Zolvex").
  std::function<Result<ManagedTranscriptionCredential>(const Context&)> managed_credential;
  // The network whose policy the cloud address must pass; the default
  // network when null.
  const outbound::Network* network = nullptr;
};

Status ProcessTimelineTranscription(const Context& ctx, const TimelineTranscriptionPorts& ports,
                                    model::Task task);

}  // namespace zolvex::task
