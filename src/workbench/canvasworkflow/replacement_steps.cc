/*
 * Carries one character-replacement step of a run through a chain of sub-tasks: a prepare task
 * that yields a plan, a generation for each segment, and a finishing task. No phase counter is
 * stored. The phase follows from whether a plan exists and which segment is the first without an
 * output, and the operation key, the shown progress and the submission all derive from that.
 * AdvanceReplacement submits at most one sub-task per call and clears the step's task id once a
 * prepare or segment result is absorbed, so the next call moves on. The request builder works from
 * the saved recipe and rejects a segment that breaks the model's limits before any request is
 * returned.
 */
#include "workbench/canvasworkflow/replacement_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/canvasworkflow/json_fields.h"
#include "workbench/canvasworkflow/materialize.h"
#include "workbench/canvasworkflow/replacement_capability.h"
#include "workbench/canvasworkflow/runs.h"

namespace zolvex::canvasworkflow {

const char kReplacementInstruction[] =
    "以参考视频1为唯一动作、镜头、时间顺序和场景依据，仅将其中唯一主要人物替换成参考图片1中的成年人"
    "物。"
    "保持参考图片1的同一身份、面部、发型和服装，全片一致。逐时刻保持参考视频人物的姿态、运动轨迹、"
    "肢体接"
    "触和遮挡关系，保留背景、道具、镜头运动与构图；不得重新编排动作，不得增加人物，不得出现原人物残"
    "影、肢"
    "体断裂、脸部漂移或闪烁。保持参考视频完整动作时序和画幅比例，从第一帧开始对齐；视频参考结束后保"
    "持最后"
    "画面。";

namespace {

namespace json = boost::json;
using fields::Invalid;

// An empty output_resource_id is the sole mark of an unfinished segment. The index is written only
// when one is found, so callers must test the returned pointer first.
const ReplacementSegment* FirstOpenSegment(const ReplacementPlan& plan, size_t* index) {
  for (size_t i = 0; i < plan.segments.size(); ++i) {
    if (plan.segments[i].output_resource_id.empty()) {
      if (index != nullptr) *index = i;
      return &plan.segments[i];
    }
  }
  return nullptr;
}

std::optional<ReplacementLimits> LimitsOfConfig(const json::object& config,
                                                std::string_view model) {
  const json::value* capability = JsonFind(config, "capabilityConfig");
  return ResolveReplacementCapability(ConfigText(JsonFind(config, "interfaceType")), model,
                                      capability != nullptr
                                          ? ReplacementCapabilityInput(*capability)
                                          : ReplacementCapabilityInput(json::value(nullptr)));
}

// A missing key and a value that is not a string both read as empty, which callers take as "not
// set". A vquality stored as a number is therefore ignored, not rejected.
std::string NodeText(const Node& node, std::string_view key) {
  const json::value* v = node.config.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// The key depends only on the saved progress, so the same state gives the same key and a sub-task
// already submitted can be found again. Segment numbers start at 0: with outputs for segments 0
// and 1 of 4 the result is "<base>:part:2".
std::string ReplacementNextOperation(std::string_view base,
                                     const std::optional<ReplacementProgress>& progress) {
  if (!progress || !progress->plan) return std::string(base) + ":prepare";
  size_t index = 0;
  if (FirstOpenSegment(*progress->plan, &index) != nullptr) {
    return fmt::format("{}:part:{}", base, index);
  }
  return std::string(base) + ":finish";
}

std::pair<int64_t, std::string> ReplacementTaskProgress(const ReplacementProgress& progress,
                                                        const model::Task& task) {
  // A task that reports 100 before its status is "succeeded" is held at 99.
  int64_t p = std::clamp<int64_t>(task.progress, 0, 99);
  if (task.status == "succeeded") p = 100;
  constexpr char kGathering[] = "正在整理参考素材";
  // Preparation fills the first tenth of the bar: a prepare task at 50 shows as 5.
  if (!progress.plan) return {p / 10, kGathering};
  const int64_t n = static_cast<int64_t>(progress.plan->segments.size());
  // With no segments, d == n would hold at 0 and the finishing stage would be shown instead.
  if (n == 0) return {10, kGathering};
  int64_t d = 0;
  for (const ReplacementSegment& s : progress.plan->segments)
    d += s.output_resource_id.empty() ? 0 : 1;
  if (d == n) return {90 + p / 10, "正在合成并校验视频"};
  std::string label = "正在生成替换视频";
  if (task.status == "queued") {
    label = "等待生成替换视频";
  } else if (task.poll_stage == "download" || task.stage.find("取回") != std::string::npos ||
             task.stage.find("下载") != std::string::npos) {
    label = "正在下载生成视频";
  }
  // Segments share the range from 10 to 90. With 4 segments, 1 done and the current one at 50,
  // this is 10 + 150 * 80 / 400 = 40, labelled 2/4. Multiplying before the integer division keeps
  // the small steps from being lost. The all-done case has returned above, so d + 1 never exceeds
  // n.
  return {10 + (d * 100 + p) * 80 / (n * 100), fmt::format("{}（{}/{}）", label, d + 1, n)};
}

// Distance is measured on a log scale, so being too wide or too narrow by the same factor counts
// the same. For 1000x1150 the ratio is about 0.870: the log distance is 0.140 to 1:1 and 0.148 to
// 3:4, so 1:1 wins, although plain subtraction would pick 3:4.
std::string ReplacementRatio(int64_t width, int64_t height) {
  static constexpr std::pair<const char*, double> kRatios[] = {
      {"9:16", 0.5625}, {"3:4", 0.75},        {"1:1", 1.0},
      {"4:3", 4.0 / 3}, {"16:9", 16.0 / 9.0}, {"21:9", 21.0 / 9.0}};
  const double r = static_cast<double>(width) / static_cast<double>(height);
  const char* best = "9:16";
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& [name, ratio] : kRatios) {
    const double distance = std::fabs(std::log(r / ratio));
    // A zero side makes the logarithm infinite or NaN. Such distances are skipped, which leaves
    // the initial "9:16" as the answer.
    if (std::isfinite(distance) && distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  return best;
}

// Any gap on the way, from a null host to a capability that does not resolve, yields default
// limits instead of an error. ReplacementRequest is stricter and fails when the limits cannot be
// resolved.
ReplacementLimits ReplacementLimitsForRecipes(const CompileHost* host, std::string_view blob,
                                              std::string_view node_id) {
  if (host == nullptr || blob.empty()) return {};
  auto recipes =
      DecodeRecipes([host](std::string_view s) { return host->DecryptSetting(s); }, blob);
  if (!recipes) return {};
  auto recipe = recipes->find(node_id);
  if (recipe == recipes->end()) return {};
  const json::value* config = recipe->second.request.input.if_contains("config");
  if (config == nullptr || !config->is_object()) return {};
  return LimitsOfConfig(config->as_object(), recipe->second.request.model)
      .value_or(ReplacementLimits{});
}

// ReplacementRequest reads "bytes", "width" and "height" back out of this object for its limit
// checks, so those keys must stay present and numeric.
Result<json::object> ReplacementReference(const CompileHost& host, std::string_view user_id,
                                          std::string_view resource_id, std::string_view kind) {
  ZX_ASSIGN_OR_RETURN(model::Resource r,
                      ReadyResource(host.Repository(), user_id, resource_id, kind));
  const std::string id(resource_id);
  return json::object{{"id", id},
                      {"resourceId", id},
                      {"storageKey", "resource:" + id},
                      {"type", std::string(kind)},
                      {"mimeType", r.mime_type},
                      {"bytes", r.size},
                      {"width", r.width},
                      {"height", r.height},
                      {"durationMs", r.duration_ms}};
}

Result<RecipeRequest> ReplacementRequest(const CompileHost& host, std::string_view user_id,
                                         std::string_view client_operation_id, size_t index,
                                         std::string_view character_id, const Node& node,
                                         const Recipe& recipe, const ReplacementPlan& plan) {
  // The round trip through JSON gives this call its own request. The prompt, references and config
  // written below then leave the recipe unchanged.
  ZX_ASSIGN_OR_RETURN(json::value copied,
                      ParseJson(WriteJson(RecipeRequestToJson(recipe.request))));
  ZX_ASSIGN_OR_RETURN(RecipeRequest request, RecipeRequestFromJson(copied));
  if (Trim(request.model).empty() || request.input.empty()) {
    return Fail(Invalid("人物替换模型配方无效，请重新保存模板"));
  }
  // The config pointer is taken only after this call, because the call is handed the whole input
  // object to work on.
  ZX_RETURN_IF_ERROR(RefreshCredentials(host, request.input, recipe.channel_id));
  json::value* config_value = request.input.if_contains("config");
  if (config_value == nullptr || !config_value->is_object()) {
    return Fail(Invalid("人物替换模型配置缺失"));
  }
  json::object& config = config_value->as_object();
  const auto limits = LimitsOfConfig(config, request.model);
  if (!limits) return Fail(Invalid("人物替换模型能力配置无效，请重新保存模板"));
  if (index >= plan.segments.size()) return Fail(Invalid("人物替换片段不存在"));
  const ReplacementSegment& segment = plan.segments[index];
  const int64_t seconds = segment.generation_seconds;
  // Both bounds are inclusive, so a segment of exactly min_seconds or max_seconds passes.
  if (seconds < limits->min_seconds || seconds > limits->max_seconds) {
    return Fail(Invalid("人物替换片段时长超出所选模型支持范围"));
  }
  // The node's own choice replaces the model's default, but only if the model supports it. An
  // unsupported choice fails instead of falling back to the default.
  std::string quality = limits->default_quality;
  if (const std::string asked = NodeText(node, "vquality"); !asked.empty()) {
    if (!limits->SupportsQuality(asked)) {
      return Fail(Invalid("所选模型不支持 " + asked + " 清晰度"));
    }
    quality = asked;
  }
  ZX_ASSIGN_OR_RETURN(json::object video,
                      ReplacementReference(host, user_id, segment.resource_id, "video"));
  ZX_ASSIGN_OR_RETURN(json::object image,
                      ReplacementReference(host, user_id, character_id, "image"));
  const int64_t video_bytes = video.at("bytes").to_number<int64_t>();
  const int64_t video_width = video.at("width").to_number<int64_t>();
  const int64_t video_height = video.at("height").to_number<int64_t>();
  const int64_t image_bytes = image.at("bytes").to_number<int64_t>();
  // A limit of 0 switches the size check off; a clip exactly at the limit passes. The image check
  // below follows the same rule.
  if (limits->max_video_bytes > 0 && video_bytes > limits->max_video_bytes) {
    return Fail(Invalid("人物替换参考视频片段大小超出所选模型上限"));
  }
  // A width below 1 skips the range check instead of failing it, and height is treated alike.
  if (video_width >= 1 &&
      (video_width < limits->min_video_width || video_width > limits->max_video_width)) {
    return Fail(Invalid("参考视频片段宽度超出所选模型范围"));
  }
  if (video_height >= 1 &&
      (video_height < limits->min_video_height || video_height > limits->max_video_height)) {
    return Fail(Invalid("参考视频片段高度超出所选模型范围"));
  }
  if (limits->max_image_bytes > 0 && image_bytes > limits->max_image_bytes) {
    return Fail(Invalid("目标人物参考图大小超出所选模型上限"));
  }
  // The aspect comes from the plan's dimensions, not from the clip's own. The guard also keeps a
  // zero height out of the division.
  if (plan.height > 0) {
    const double aspect = static_cast<double>(plan.width) / static_cast<double>(plan.height);
    if (aspect < limits->min_video_aspect || aspect > limits->max_video_aspect) {
      return Fail(Invalid("原视频画面比例超出所选模型支持范围"));
    }
  }
  std::string prompt = kReplacementInstruction;
  if (const std::string extra = NodeText(node, "instructions"); !extra.empty()) {
    prompt += "\n补充要求：" + extra;
  }
  request.prompt = prompt;
  // The prompt is held both as a field of the request and inside its input; the two must stay the
  // same.
  request.input["prompt"] = prompt;
  request.input["referenceVideos"] = json::array{std::move(video)};
  request.input["referenceImages"] = json::array{std::move(image)};
  request.input["metadata"] = json::object{{"source", "zadavu-workflow"},
                                           {"clientOperationId", std::string(client_operation_id)},
                                           {"videoEditOperation", "reference_to_video"}};
  // Config is looked up again because adding keys to request.input may move its storage, after
  // which the earlier config reference would dangle.
  json::object& cfg = request.input["config"].as_object();
  // The duration goes out as text, and "size" carries a ratio name such as "16:9", not pixel
  // dimensions.
  cfg["videoSeconds"] = std::to_string(seconds);
  cfg["size"] = ReplacementRatio(plan.width, plan.height);
  cfg["vquality"] = quality;
  cfg["generateAudio"] = false;
  return request;
}

// The readiness check runs first, so a resource that fails it is not recorded. AdvanceReplacement
// calls this before it stores the plan or an output id, which keeps unusable media out of the
// progress.
Status Runs::ProtectReplacementResource(const model::ZadavuWorkflowRun& row,
                                        std::string_view resource_id) const {
  // A piece or product that is missing, not saved yet or not a video would
  // otherwise be carried on and the run shown as finished with it.
  ZX_RETURN_IF_ERROR(ReadyResource(repo_, row.user_id, resource_id, "video"));
  return RecordResource(row, resource_id);
}

// Each call finds or submits the sub-task of the current phase, mirrors its state into the step
// and, once it has succeeded, absorbs its result. The step is changed in memory and Save is not
// called here.
Status Runs::AdvanceReplacement(const model::ZadavuWorkflowRun& row, const StepPointers& steps,
                                Step& step, const Node& node, const Definition& d) const {
  std::string source, character;
  for (const Edge& e : d.edges) {
    if (e.to != node.id) continue;
    auto from = steps.find(e.from);
    // A source step that is absent or has no resource yet gives an empty id, which the check after
    // the loop rejects. If several edges enter the same port, the last one wins.
    const std::string resource = from == steps.end() ? std::string() : from->second->resource_id;
    if (e.to_port == "video") source = resource;
    if (e.to_port == "character") character = resource;
  }
  if (source.empty() || character.empty()) {
    return Fail(Invalid("人物替换需要原视频和独立的目标人物图片"));
  }
  if (!step.replacement) step.replacement = ReplacementProgress{};
  ReplacementProgress& progress = *step.replacement;
  const std::string op = ReplacementNextOperation(StepOperation(row.id, node.id), progress);

  std::optional<model::Task> task;
  if (!step.task_id.empty()) {
    ZX_ASSIGN_OR_RETURN(model::Task found,
                        repository::TaskForUser(repo_, row.user_id, step.task_id));
    task = std::move(found);
  } else {
    // The lookup by key comes before any submission. If a sub-task was created but its id never
    // reached the saved step, it is picked up here instead of being submitted twice.
    ZX_ASSIGN_OR_RETURN(task, repository::TaskByClientOperation(repo_, row.user_id, op));
  }
  size_t open = 0;
  // The phase is fixed once, before anything changes, so the submission, the bookkeeping and the
  // result handling below all refer to the same segment.
  const bool parts_open = progress.plan && FirstOpenSegment(*progress.plan, &open) != nullptr;
  if (!task) {
    Result<model::Task> made = Fail("no sub-task");
    if (!progress.plan) {
      const ReplacementLimits limits = host_->ReplacementLimitsForNode(row.recipe_cipher, node.id);
      Node prepare;
      prepare.id = node.id;
      prepare.media_type = "text";
      prepare.role = kRoleOperation;
      prepare.operation_id = "video.replacement-prepare";
      prepare.operation_version = 1;
      prepare.config = json::object{{"maxSegments", 12},
                                    {"minSeconds", limits.min_seconds},
                                    {"maxSeconds", limits.max_seconds},
                                    {"limits", WriteJson(ReplacementLimitsToJson(limits))}};
      // The node's maxSegments replaces the default of 12 exactly as stored, with no type or range
      // check here.
      if (const json::value* max = node.config.if_contains("maxSegments")) {
        prepare.config["maxSegments"] = *max;
      }
      made = host_->ZadavuMedia(row.user_id, op, source, prepare);
    } else if (parts_open) {
      made = host_->ReplacementSegment(row.user_id, op, row.recipe_cipher, node, *progress.plan,
                                       open, character);
    } else {
      Node finish;
      finish.id = node.id;
      finish.media_type = "video";
      finish.role = kRoleOperation;
      finish.operation_id = "video.replacement-finish";
      finish.operation_version = 1;
      // The finishing task receives the whole plan as JSON text, by now with an output id for each
      // segment.
      finish.config = json::object{{"manifest", WriteJson(ReplacementPlanToJson(*progress.plan))}};
      made = host_->ZadavuMedia(row.user_id, op, source, finish);
    }
    if (!made) return Fail(made.error());
    if (made->id.empty()) return Fail(Invalid("人物替换子任务记录缺失，已停止提交"));
    task = std::move(*made);
  }

  // The id is stored before the status is examined, so a failed sub-task stays attached to the
  // step and Runs::Retry can find it.
  step.task_id = task->id;
  step.status = kStepRunning;
  std::tie(step.progress, step.stage) = ReplacementTaskProgress(progress, *task);
  if (!progress.plan) {
    progress.prepare_task_id = task->id;
  } else if (parts_open) {
    progress.plan->segments[open].task_id = task->id;
  } else {
    progress.finish_task_id = task->id;
  }

  if (task->status == "failed" || task->status == "cancelled") {
    return Fail("人物替换子任务未完成：" +
                host_->FailureMessage(task->error, task->stage, task->error_code));
  }
  if (task->status != "succeeded") return Ok();
  if (!progress.plan) {
    auto result = ParseJsonObject(task->result_json);
    // Unparsable JSON, a missing member and a malformed plan all end in the one error below.
    const json::value* member = result ? result->if_contains("replacementPlan") : nullptr;
    auto plan = member != nullptr ? ReplacementPlanFromJson(*member)
                                  : Result<ReplacementPlan>(Fail("no plan"));
    if (!plan) return Fail(Invalid("人物替换准备记录损坏"));
    ZX_RETURN_IF_ERROR(ValidatePreparedReplacementPlan(false, *plan));
    if (plan->source_resource_id != source) return Fail(Invalid("人物替换原视频不匹配"));
    for (const ReplacementSegment& s : plan->segments) {
      ZX_RETURN_IF_ERROR(ProtectReplacementResource(row, s.resource_id));
    }
    // The plan is adopted only after validation, the source match and the check of its clips. An
    // earlier failure leaves it unset, so the operation key remains ":prepare".
    progress.plan = std::move(*plan);
    // Without this, the next call would load the finished prepare task again and treat it as the
    // task of segment 0.
    step.task_id.clear();
    return Ok();
  }
  const std::string output = OutputResource(task->result_json);
  if (output.empty()) return Fail(Invalid("人物替换任务完成但结果未持久保存，请恢复任务结果"));
  ZX_RETURN_IF_ERROR(ProtectReplacementResource(row, output));
  if (parts_open) {
    // Storing the output is what advances the chain: after segment 0 of 2 the next key ends in
    // ":part:1", and after segment 1 it ends in ":finish".
    progress.plan->segments[open].output_resource_id = output;
    step.task_id.clear();
    return Ok();
  }
  // Only the finishing task's output becomes the step's own resource. The task id is kept here,
  // since no further sub-task follows.
  step.resource_id = output;
  step.status = kStepSucceeded;
  step.progress = 100;
  step.stage = "处理完成";
  step.review_required = true;
  return Ok();
}

}  // namespace zolvex::canvasworkflow
