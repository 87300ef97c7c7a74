/*
 * Carries out the two local timeline jobs, rendering and transcription, and answers the requests
 * that prepare them: the render plan, the binding of a cloud model and the choice of service. Both
 * jobs decode the task's input, report progress under the task's lease, and finish through either
 * FailTimelineTask or SaveLocalTaskCompletion. Those two writes expect the row to be running, so a
 * job whose row has moved on cannot overwrite it. An ended context is returned to the caller as an
 * error and not written as a failure by the job. For cloud transcription, the token id bound at
 * submission is compared with the current credential before anything is sent.
 */
#include "tasks/task/local_timeline_jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/pricing/quote.h"
#include "providers/pricing/table.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_progress.h"
#include "tasks/task/admission_errors.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

constexpr char kRenderFailedStage[] = "渲染失败";
constexpr char kTranscribeFailedStage[] = "转写失败";
constexpr auto kCloudTranscriptionTimeout = std::chrono::minutes(20);
constexpr auto kTranscriptionBindTimeout = std::chrono::seconds(30);
constexpr auto kTranscriptionChoiceTimeout = std::chrono::seconds(10);
// Choosing and binding test for the same endpoint type, so a model offered by ChooseTranscription
// passes that check in BindTranscriptionModel as long as the catalog stays the same.
constexpr char kTranscriptionEndpoint[] = "audio.transcriptions";
constexpr char kNoTranscriptionService[] =
    "未配置转写服务：请登录 Zolvex 使用云端转写，或设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp "
    "服务";
constexpr char kNoTranscriptionModel[] =
    "Zolvex 账户没有可用的转写模型；也可设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务";

// Logging is optional and its result is dropped, so a failing log never changes how a job ends.
void LogInfo(const LocalJobLogFn& log, const model::Task& task, std::string_view message,
             std::string_view detail = "") {
  if (log) (void)log(task.user_id, task.id, message, detail);
}

// "<prefix><cause>": the prefix ends in a full-width colon of its own.
Error WrapFullWidth(std::string_view prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(prefix) + cause.Text()), cause);
}

// Whether the job's own write found its row gone or moved on, so nothing
// more may be written.
bool RowMovedOn(const Error& err) { return err.Is(repository::kErrTaskStateChanged); }

// Blank text and JSON null both give an empty object, leaving the callers to say which keys they
// need. Any other value that is not an object, such as [], is an error.
Result<json::object> DecodeInput(std::string_view input_json) {
  if (Trim(input_json).empty()) return json::object();
  auto parsed = ParseJson(input_json);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) return Fail("task input is not an object");
  return std::move(parsed->get_object());
}

struct RenderInput {
  editing::Project timeline;
  editing::Options options;
};

Result<RenderInput> DecodeRenderInput(std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(json::object input, DecodeInput(input_json));
  const json::value* timeline = JsonFind(input, "timeline");
  if (timeline == nullptr || !timeline->is_object()) return Fail("task input has no timeline");
  RenderInput out;
  ZX_ASSIGN_OR_RETURN(out.timeline, editing::ProjectFromJson(*timeline));
  // Options may be absent or null, and then keep their defaults; options that are present but
  // cannot be read fail the whole input.
  if (const json::value* options = JsonFind(input, "options");
      options != nullptr && !options->is_null()) {
    ZX_ASSIGN_OR_RETURN(out.options, editing::OptionsFromJson(*options));
  }
  return out;
}

// The rendered file and the renderer's folder, closed and removed however
// the job ends.
struct RenderLeftovers {
  // Empty until a render has succeeded, so the destructor does nothing for a job that stops
  // earlier.
  std::function<void()> cleanup;
  ~RenderLeftovers() {
    if (cleanup) cleanup();
  }
};

// The resource id, file name and duration appear both inside "video" and at the top level, so a
// change to one has to be made to the other. The subtitles are added only when the plan has some.
json::object RenderResultJson(const model::Resource& stored, const editing::Plan& plan) {
  json::object video{{"resourceId", stored.id},
                     {"mimeType", kTimelineRenderMimeType},
                     {"fileName", kTimelineRenderFileName},
                     {"durationMs", stored.duration_ms}};
  json::object out{{"video", std::move(video)},
                   {"resourceId", stored.id},
                   {"fileName", kTimelineRenderFileName},
                   {"size", stored.size},
                   {"durationMs", stored.duration_ms}};
  if (!plan.subtitle_srt.empty()) out["subtitleSrt"] = plan.subtitle_srt;
  return out;
}

struct TranscriptionInput {
  std::string model;
  std::string managed_token_id;
  std::string resource_id;
  std::string language;
};

// Fails only when the input is not a usable object. Absent fields come out as empty strings, and
// it is the caller that refuses an empty resource id.
Result<TranscriptionInput> DecodeTranscriptionInput(std::string_view input_json) {
  ZX_ASSIGN_OR_RETURN(json::object input, DecodeInput(input_json));
  TranscriptionInput out;
  out.model = Trim(JsonString(input, "model").value_or(""));
  out.managed_token_id = Trim(JsonString(input, "managedTokenId").value_or(""));
  out.resource_id = Trim(JsonString(input, "resourceId").value_or(""));
  out.language = Trim(JsonString(input, "language").value_or(""));
  return out;
}

}  // namespace

std::string_view LocalFailureLogLabel(std::string_view task_type) {
  if (task_type == model::kTaskTypeTimelineRender) return "渲染失败";
  if (task_type == model::kTaskTypeDepthCapture) return "深度处理失败";
  if (task_type == model::kTaskTypeCanvasMediaTransform) return "画布媒体处理失败";
  // Every type not named above gets the transcription label, so a new local job type needs its own
  // line here.
  return "时间线转写失败";
}

Status UpdateTimelineTaskProgress(const repository::Repository& repo, const model::Task& task,
                                  std::string_view stage, int percent) {
  Status st =
      repository::UpdateTaskProgressForLease(repo, task.id, task.lease_owner, stage, percent);
  if (!st) return Fail(Error::Wrap("更新转写进度失败", st.error()));
  return Ok();
}

Status FailTimelineTask(const repository::Repository& repo, const LocalJobLogFn& log_info,
                        const model::Task& task, std::string_view stage, std::string_view message) {
  const std::optional<model::TaskFailureDiagnostics> diagnostics[1] = {task.failure_diagnostics};
  repository::TerminalState state;
  state.task_id = task.id;
  state.lease_owner = task.lease_owner;
  // The write applies only while the row is running under this lease owner.
  state.expected_status = model::kTaskStatusRunning;
  state.status = model::kTaskStatusFailed;
  state.stage = stage;
  state.error = message;
  state.error_code = "";
  state.completed_at = repo.Now();
  state.diagnostics = diagnostics;
  auto updated = repository::UpdateTaskTerminalState(repo, state);
  if (!updated) return Fail(Error::Wrap("写入转写失败态失败", updated.error()));
  // No row matched, so the task has changed status or owner. That is reported as a changed state,
  // and the failure is not logged, because this job no longer decides the task's end.
  if (!*updated) {
    return Fail(WrapFullWidth("时间线任务状态或租约已变化：", repository::kErrTaskStateChanged));
  }
  LogInfo(log_info, task, fmt::format("{}: {}", LocalFailureLogLabel(task.type), message));
  return Ok();
}

// Changes the caller's task before saving it. ProcessTimelineRender relies on this when it later
// hands the same task, now succeeded and with its result, to delivery.
Status SaveLocalTaskCompletion(const repository::Repository& repo, model::Task& task,
                               std::string_view stage, std::string result_json) {
  task.status = std::string(model::kTaskStatusSucceeded);
  task.stage = std::string(stage);
  task.progress = 100;
  task.result_json = std::move(result_json);
  task.completed_at = repo.Now();
  return repository::SaveTaskCompletion(repo, task, model::kTaskStatusRunning, {});
}

Status ProcessTimelineRender(const Context& ctx, const TimelineRenderPorts& ports,
                             model::Task task) {
  const repository::Repository repo = ports.repo.WithContext(ctx);
  auto fail = [&](std::string_view message) {
    return FailTimelineTask(repo, ports.log_info, task, kRenderFailedStage, message);
  };
  auto input = DecodeRenderInput(task.input_json);
  if (!input) return fail("任务缺少有效的时间线快照");
  auto plan = editing::Compile(input->timeline, input->options, std::nullopt);
  if (!plan) return fail(plan.error().Text());
  // Checked before the render, so no work is done for a film that could not be stored.
  if (!ports.recover_owned) return fail("保存渲染产物失败");

  // Declared outside produce because the film is still needed after produce has returned:
  // recover_owned takes its body from the artifact. The files are removed when the whole job
  // returns.
  RenderLeftovers leftovers;
  // All the rendering sits in this callback and runs when recover_owned calls it. If it is not
  // called, no source is opened and there is nothing to clean up.
  auto produce = [&]() -> Result<asset::RecoveredArtifact> {
    if (!ports.render_sources) return Fail(editing::kUnreadableSourceMessage);
    std::unique_ptr<editing::SourceOpener> sources = ports.render_sources(task.user_id);
    editing::Renderer renderer{sources.get(), ports.ffmpeg};
    ZX_ASSIGN_OR_RETURN(editing::RenderResult rendered,
                        renderer.Render(ctx, &*plan, [&](std::string_view stage, int percent) {
                          return UpdateTimelineTaskProgress(repo, task, stage, percent);
                        }));
    // Taken over before the file is opened, so the renderer's folder is removed even when the open
    // fails.
    leftovers.cleanup = std::move(rendered.cleanup);
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec while the film is
    // being stored.
    const int fd = ::open(rendered.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("读取渲染产物失败");
    asset::RecoveredArtifact artifact;
    artifact.kind = "video";
    artifact.file_name = kTimelineRenderFileName;
    artifact.mime_type = kTimelineRenderMimeType;
    artifact.size = rendered.size;
    artifact.width = rendered.width;
    artifact.height = rendered.height;
    artifact.duration_ms = rendered.duration_ms;
    // The film is handed over with its name: on the library's file system
    // the store renames it into place instead of copying it.
    artifact.body = std::make_unique<asset::FileBody>(fd, rendered.path);
    return artifact;
  };
  // The key depends only on the task id, for example "t1:0" for task "t1", so a later attempt at
  // the same task asks for the same artifact.
  auto stored = ports.recover_owned(task.user_id, task.id + ":0", produce);
  if (!stored) {
    // Once the context has ended, the job does not write the failure itself. It returns the
    // context's error, and the claimed run then fails the task under the lease with its timeout
    // message.
    if (ctx.Done()) return Fail(ctx.Err().error());
    return fail(stored.error().Text());
  }
  if (stored->id.empty()) return fail("保存渲染产物失败");
  FailPoint("timeline_render.after_resource_stored");

  // From here on the film is stored, and a write that fails is returned as an error instead of
  // marking the task failed.
  ZX_RETURN_IF_ERROR(UpdateTimelineTaskProgress(repo, task, "写入资源…", 85));
  const std::string result = WriteJson(RenderResultJson(*stored, *plan));
  if (Status saved = SaveLocalTaskCompletion(repo, task, "渲染完成", result); !saved) {
    return Fail(Error::Wrap("写入渲染完成态失败", saved.error()));
  }
  // Delivery comes after the completion is saved, so an error here leaves a succeeded row with its
  // result in place.
  if (ports.deliver) {
    if (Status delivered = ports.deliver(task); !delivered) {
      return Fail(WrapFullWidth("本地渲染完成后的素材交付失败：", delivered.error()));
    }
  }
  LogInfo(
      ports.log_info, task,
      fmt::format("时间线渲染完成，时长 {:.1f}s", static_cast<double>(stored->duration_ms) / 1000));
  return Ok();
}

// Only the timeline is required; sources and options that are absent or null stay unset. Each
// decoding error becomes an InvalidArgument that keeps the decoder's text and cause.
Result<TimelineRenderPlanRequest> TimelineRenderPlanRequestFromJson(const json::value& v) {
  if (!v.is_object()) return Fail(InvalidArgument("请求格式无效"));
  const json::object& o = v.get_object();
  TimelineRenderPlanRequest out;
  const json::value* timeline = JsonFind(o, "timeline");
  if (timeline == nullptr) return Fail(InvalidArgument("请求格式无效"));
  auto project = editing::ProjectFromJson(*timeline);
  if (!project) return Fail(InvalidArgument(project.error().Text(), project.error()));
  out.timeline = std::move(*project);
  if (const json::value* sources = JsonFind(o, "sources"); sources && !sources->is_null()) {
    auto metas = editing::SourceMetasFromJson(*sources);
    if (!metas) return Fail(InvalidArgument(metas.error().Text(), metas.error()));
    out.sources = std::move(*metas);
  }
  if (const json::value* options = JsonFind(o, "options"); options && !options->is_null()) {
    auto opts = editing::OptionsFromJson(*options);
    if (!opts) return Fail(InvalidArgument(opts.error().Text(), opts.error()));
    out.options = *opts;
  }
  return out;
}

Result<editing::Plan> CompileTimelineRenderPlan(std::string_view user_id,
                                                const TimelineRenderPlanRequest& request) {
  if (Trim(user_id).empty()) {
    AppError e = Unauthorized("未登录");
    e.reason = "unauthorized";
    return Fail(e);
  }
  // Compiles with the sources sent in the request, whereas the render job compiles the same kind
  // of timeline with none. A plan that cannot be compiled is the request's error here, not a
  // failed task.
  auto plan = editing::Compile(request.timeline, request.options, request.sources);
  if (!plan) return Fail(InvalidArgument(plan.error().Text(), plan.error()));
  return plan;
}

Status ProcessTimelineTranscription(const Context& ctx, const TimelineTranscriptionPorts& ports,
                                    model::Task task) {
  const repository::Repository repo = ports.repo.WithContext(ctx);
  auto fail = [&](std::string_view stage, std::string_view message) {
    return FailTimelineTask(repo, ports.log_info, task, stage, message);
  };
  const std::string whisper = ports.env ? Trim(ports.env(kEnvZadavuWhisperBaseURL)) : std::string();
  auto input = DecodeTranscriptionInput(task.input_json);
  if (!input || input->resource_id.empty()) {
    return fail(kTranscribeFailedStage, "任务缺少有效的资源引用");
  }
  // The model name alone selects the cloud, even when a whisper address is set. Without a model
  // the address is required.
  const bool cloud = !input->model.empty();
  if (!cloud && whisper.empty()) {
    return fail(kTranscribeFailedStage,
                "未配置本地转写服务：请设置 ZADAVU_WHISPER_BASE_URL 指向 whisper.cpp 服务");
  }
  if (ports.require_feature) {
    // The gate's own error is not shown; the user gets a fixed text saying that transcription is
    // not open yet.
    if (Status allowed = ports.require_feature(); !allowed) {
      return fail(kTranscribeFailedStage, "字幕转写暂未开放");
    }
  }
  LogInfo(ports.log_info, task, "时间线转写任务开始");
  if (!ports.new_executor)
    return fail(kTranscribeFailedStage, transcription::kUnreadableMediaMessage);
  transcription::Executor executor = ports.new_executor(task.user_id, whisper);

  if (cloud) {
    // The first request may have reached the service and been billed; it
    // is never sent a second time.
    if (task.attempts > 1) {
      // A cloud task with attempts at 2 ends here, before the credential is read. A local one
      // skips this block and may run again.
      return fail("转写已中断",
                  "上次云端转写结果未确认，未重复提交。请检查原任务和用量后重新创建转写");
    }
    if (!ports.managed_credential) return fail(kTranscribeFailedStage, "请先连接 Zolvex");
    auto credential = ports.managed_credential(ctx);
    // The empty check matters on its own: without it, an input with no token id would match a
    // credential whose id is also empty.
    if (!credential || input->managed_token_id.empty() ||
        credential->token_id != input->managed_token_id) {
      return fail(kTranscribeFailedStage, "Zolvex 连接已改变，请重新提交转写");
    }
    const outbound::Network& network =
        ports.network ? *ports.network : outbound::Network::Default();
    transcription::Client client = transcription::NewClient(credential->base_url);
    // Validates the address held by the client, which is the one its requests will use, and does
    // so before the HTTP client and the key are put in.
    if (!network.policy().ValidateOutboundURLContext(ctx, client.base_url)) {
      return fail(kTranscribeFailedStage, "云端转写地址不可用，请重新连接 Zolvex");
    }
    client.http = network.OutboundHTTPClient(kCloudTranscriptionTimeout);
    client.model = input->model;
    client.api_key = credential->api_key;
    // Replaces the client that the executor was created with, so this run uses the cloud account
    // and not the whisper address passed to new_executor.
    executor.client = std::move(client);
  }

  auto result = executor.Run(ctx, input->resource_id, input->language,
                             [&](std::string_view stage, int percent) {
                               return UpdateTimelineTaskProgress(repo, task, stage, percent);
                             });
  if (!result) {
    // The order counts. An ended context and a row that has moved on are both returned without a
    // write, and only the remaining errors are recorded as a failed transcription.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (RowMovedOn(result.error())) return Fail(result.error());
    return fail(kTranscribeFailedStage, result.error().Text());
  }
  const std::string encoded = WriteJson(transcription::ResultJson(*result));
  if (Status saved = SaveLocalTaskCompletion(repo, task, "转写完成", encoded); !saved) {
    return Fail(Error::Wrap("写入转写完成态失败", saved.error()));
  }
  LogInfo(ports.log_info, task, fmt::format("时间线转写完成，段落 {}", result->segments.size()));
  return Ok();
}

// Returns the token id that the model was checked against, which ProcessTimelineTranscription
// compares with the credential in use when the job runs.
Result<std::string> BindTranscriptionModel(const Context& ctx,
                                           const ManagedTranscriptionAccount& account,
                                           std::string_view model) {
  auto refuse = [](std::string_view text) { return Fail(InvalidArgument(std::string(text))); };
  if (!account.resolve || !account.refresh_catalog) return refuse("请先连接 Zolvex");
  auto first = account.resolve();
  if (!first) return refuse(first.error().Text());
  auto models = account.refresh_catalog(ctx.WithTimeout(kTranscriptionBindTimeout));
  if (!models) return refuse(models.error().Text());
  // The id and the endpoint type must match in the same entry; a known model that lists only other
  // endpoints is refused.
  const bool usable = std::ranges::any_of(*models, [&](const ManagedCatalogEntry& entry) {
    return entry.id == model && std::ranges::find(entry.endpoint_types, kTranscriptionEndpoint) !=
                                    entry.endpoint_types.end();
  });
  if (!usable) return refuse("该模型不支持音视频转写，请刷新模型列表");
  // The account is resolved again because it may have changed while the catalog was loading. If
  // the first call gave token A and this one gives B, the catalog may belong to the other
  // connection, so the binding is refused.
  auto again = account.resolve();
  if (!again || again->token_id != first->token_id || again->account_id != first->account_id) {
    return refuse("Zolvex 连接已改变，请重新提交转写");
  }
  return first->token_id;
}

// Empty fields are left out instead of being sent as "". The price depends on price_text alone, so
// a label without a text is dropped.
json::value TranscriptionChoiceJson(const TranscriptionChoice& choice) {
  json::object o{{"service", choice.service}};
  if (!choice.model.empty()) o["model"] = choice.model;
  if (!choice.model_name.empty()) o["modelName"] = choice.model_name;
  if (choice.price_text) {
    o["price"] =
        json::object{{"label", choice.price_label.value_or("")}, {"text", *choice.price_text}};
  }
  if (!choice.message.empty()) o["message"] = choice.message;
  return o;
}

TranscriptionChoice ChooseTranscription(const Context& ctx, std::string_view whisper_base,
                                        const ManagedTranscriptionAccount& account) {
  TranscriptionChoice choice;
  // A whisper address settles the choice before the account is touched, so a local setup does not
  // wait for the catalog.
  if (!Trim(whisper_base).empty()) {
    choice.service = "local";
    return choice;
  }
  // Set ahead of the checks, so each early return below only has to add its message.
  choice.service = "none";
  if (!account.resolve || !account.refresh_catalog || !account.resolve()) {
    choice.message = kNoTranscriptionService;
    return choice;
  }
  // Waits at most 10 seconds for the catalog, against the 30 that binding allows.
  auto models = account.refresh_catalog(ctx.WithTimeout(kTranscriptionChoiceTimeout));
  if (!models) {
    choice.message = "读取 Zolvex 转写模型失败：" + models.error().Text();
    return choice;
  }
  // Takes the first match in catalog order: if only the second and third entries list the
  // endpoint, the second is chosen.
  auto found = std::ranges::find_if(*models, [](const ManagedCatalogEntry& entry) {
    return std::ranges::find(entry.endpoint_types, kTranscriptionEndpoint) !=
           entry.endpoint_types.end();
  });
  if (found == models->end()) {
    choice.message = kNoTranscriptionModel;
    return choice;
  }
  choice.service = "cloud";
  choice.model = found->id;
  // A blank display name falls back to the model id, so a cloud choice is shown by its id at
  // worst.
  choice.model_name = Trim(found->display_name).empty() ? found->id : Trim(found->display_name);
  std::optional<pricing::Table> table;
  // Without pricing text the table stays empty, and Quote is still asked and given that empty
  // table.
  if (!Trim(found->pricing).empty()) table = pricing::Normalize(found->pricing);
  pricing::Target one;
  // The quote is for a single audio item, since no recording is known at this point.
  one.kind = "audio";
  one.count = 1;
  const pricing::Estimate quote = pricing::Quote(table, one);
  // A quote with no amount, variable or reserve says nothing about cost, so the price fields stay
  // unset and TranscriptionChoiceJson leaves "price" out.
  if (quote.amount || quote.variable || quote.reserve) {
    choice.price_label = quote.label;
    choice.price_text = quote.text;
  }
  return choice;
}

}  // namespace zolvex::task
