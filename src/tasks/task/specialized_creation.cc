/*
 * Turns requests for timeline rendering, transcription, depth capture and canvas media steps into
 * queued task rows. Each Create method checks its request and media, builds the input object, adds
 * the client operation id and passes a SpecializedAdmission to AdmitSpecialized. That method
 * answers a repeated operation with its earlier task, then checks draining, the active limit and
 * the project, and inserts the row through the persistence port. The Create methods' own checks
 * come before that lookup, so a repeated request has to pass them again. The FromJson functions
 * check shapes and types; rules about content are left to the Create methods.
 */
#include "tasks/task/specialized_creation.h"

#include <boost/json.hpp>
#include <utility>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "library/asset/file_store.h"
#include "store/repository/tasks/task_admission.h"
#include "tasks/depthcapture/service.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/service.h"
#include "workbench/canvasworkflow/media_operations.h"
#include "workbench/canvasworkflow/replacement_capability.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

constexpr char kInputInvalidMessage[] = "任务输入格式无效";

// The fixed values of a local task type.
struct LocalExecutorSchema {
  std::string_view type;
  std::string_view label;
  std::string_view provider;
  std::string_view model;
  std::string_view stage;
  int progress;
  std::string_view queued_log;
};

// The media transform type is accepted by ValidateLocalExecutorType but has no entry here, as
// CreateZadavuMediaTask fills in its own values. A new type served by SchemaAdmission needs both
// the name there and an entry here.
constexpr LocalExecutorSchema kSchemas[] = {
    {"timeline_render", "时间线渲染", "local", "ffmpeg", "等待队列调度", 5,
     "时间线渲染任务已进入队列"},
    {"timeline_transcription", "字幕转写", "local", "whisper.cpp", "等待队列调度", 5,
     "字幕转写任务已进入队列"},
    {"depth_capture", "深度动作捕捉", "local", "video-depth-anything-small", "检查深度处理组件", 0,
     "深度动作捕捉任务已进入队列"},
};

// Copies the fixed values into strings the admission owns, so a caller may replace them
// afterwards, as transcription does with provider and model.
Result<SpecializedAdmission> SchemaAdmission(std::string_view type) {
  if (Status valid = ValidateLocalExecutorType(type); !valid) {
    return Fail(InvalidArgument(valid.error().Text(), valid.error()));
  }
  for (const LocalExecutorSchema& s : kSchemas) {
    if (s.type != type) continue;
    SpecializedAdmission a;
    a.type = std::string(s.type);
    a.label = std::string(s.label);
    a.provider = std::string(s.provider);
    a.model = std::string(s.model);
    a.stage = std::string(s.stage);
    a.progress = s.progress;
    a.queued_log = std::string(s.queued_log);
    return a;
  }
  // Reached by a type that passes the validation above but has no entry in kSchemas.
  return Fail(InvalidArgument("不支持的本地执行任务类型：" + std::string(type)));
}

// A missing or null field is no error and leaves *out as it was, empty for a fresh request.
// Another type is refused by name: "projectId": 7 gives "projectId 必须是字符串".
Status ReadText(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(InvalidArgument(std::string(key) + " 必须是字符串"));
  *out = std::string(v->get_string());
  return Ok();
}

// The pointer looks into `v`, so the parsed body must outlive its use.
Result<const json::object*> BodyObject(const json::value& v) {
  if (!v.is_object()) return Fail(InvalidArgument("请求格式无效"));
  return &v.get_object();
}

json::object OptionsJson(const editing::Options& o) {
  json::object out{
      {"width", o.width}, {"height", o.height}, {"fps", o.fps}, {"sampleRate", o.sample_rate}};
  // Written only when the request set it, so "not chosen" stays distinct from false in the stored
  // input and in the hash made from it.
  if (o.burn_subtitles) out["burnSubtitles"] = *o.burn_subtitles;
  return out;
}

}  // namespace

// Returns plain errors without an HTTP status; SchemaAdmission wraps them into the 400 answer.
Status ValidateLocalExecutorType(std::string_view type) {
  if (type.empty()) return Fail("task type is required");
  for (std::string_view t :
       {"timeline_render", "timeline_transcription", "depth_capture", "zadavu_media_transform"}) {
    if (type == t) return Ok();
  }
  return Fail("不支持的本地执行任务类型：" + std::string(type));
}

// Returns a copy with the id merged into "metadata". For example {"metadata":{"nodeId":"n1"}} with
// " op-1 " becomes {"metadata":{"nodeId":"n1","clientOperationId":"op-1"}}. A blank id returns the
// input unchanged, and a "metadata" that is not an object is replaced.
json::object WithClientOperation(const json::object& input, std::string_view id) {
  const std::string trimmed = Trim(id);
  if (trimmed.empty()) return input;
  json::object out = input;
  json::object meta;
  if (const json::value* old = JsonFind(input, "metadata"); old != nullptr && old->is_object()) {
    meta = old->get_object();
  }
  // An id already in the metadata wins over the argument, whatever its value; its format is judged
  // later in AdmitSpecialized.
  if (!meta.contains("clientOperationId")) meta["clientOperationId"] = trimmed;
  out["metadata"] = std::move(meta);
  return out;
}

// The timeline is required, while missing or null options keep their defaults. The target node is
// not read from the body, so a caller that wants one has to set it on the result.
Result<TimelineRenderCreateRequest> TimelineRenderCreateRequestFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, BodyObject(v));
  TimelineRenderCreateRequest r;
  ZX_RETURN_IF_ERROR(ReadText(*o, "projectId", &r.project_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "clientOperationId", &r.client_operation_id));
  const json::value* timeline = JsonFind(*o, "timeline");
  if (timeline == nullptr || timeline->is_null()) {
    return Fail(InvalidArgument("timeline 必须是时间线对象"));
  }
  auto project = editing::ProjectFromJson(*timeline);
  if (!project) return Fail(InvalidArgument(project.error().Text(), project.error()));
  r.timeline = std::move(*project);
  if (const json::value* options = JsonFind(*o, "options"); options && !options->is_null()) {
    auto parsed = editing::OptionsFromJson(*options);
    if (!parsed) return Fail(InvalidArgument(parsed.error().Text(), parsed.error()));
    r.options = *parsed;
  }
  return r;
}

// Checks types only. A missing resourceId passes as an empty string and is refused when the task
// is created.
Result<TimelineTranscriptionCreateRequest> TimelineTranscriptionCreateRequestFromJson(
    const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, BodyObject(v));
  TimelineTranscriptionCreateRequest r;
  ZX_RETURN_IF_ERROR(ReadText(*o, "model", &r.model));
  ZX_RETURN_IF_ERROR(ReadText(*o, "resourceId", &r.resource_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "language", &r.language));
  ZX_RETURN_IF_ERROR(ReadText(*o, "projectId", &r.project_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "clientOperationId", &r.client_operation_id));
  return r;
}

Result<DepthCaptureCreateRequest> DepthCaptureCreateRequestFromJson(const json::value& v) {
  ZX_ASSIGN_OR_RETURN(const json::object* o, BodyObject(v));
  DepthCaptureCreateRequest r;
  ZX_RETURN_IF_ERROR(ReadText(*o, "projectId", &r.project_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "nodeId", &r.node_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "resourceId", &r.resource_id));
  ZX_RETURN_IF_ERROR(ReadText(*o, "clientOperationId", &r.client_operation_id));
  return r;
}

Result<model::Task> Service::CreateTimelineRenderTask(
    std::string_view user_id, const TimelineRenderCreateRequest& request) const {
  ZX_ASSIGN_OR_RETURN(SpecializedAdmission admission, SchemaAdmission("timeline_render"));
  // A trial run: the plan is dropped and only the timeline and options are stored. It makes a
  // timeline that cannot be compiled fail here instead of in the queue.
  auto plan = editing::Compile(request.timeline, request.options, std::nullopt);
  if (!plan) return Fail(InvalidArgument(plan.error().Text(), plan.error()));
  if (!plan->HasMedia()) return Fail(InvalidArgument(editing::ErrNoRenderableMedia.Text()));

  const std::string project_id = Trim(request.project_id);
  json::object input{{"projectId", project_id},
                     {"timeline", json::value_from(request.timeline)},
                     {"options", OptionsJson(request.options)}};
  // Has to come before WithClientOperation, which merges into existing metadata; assigned
  // afterwards, this object would overwrite the operation id.
  if (const std::string node = Trim(request.target_node_id); !node.empty()) {
    input["metadata"] =
        json::object{{"source", "zadavu"}, {"zadavuId", project_id}, {"nodeId", node}};
  }
  input = WithClientOperation(input, request.client_operation_id);
  admission.project_id = project_id;
  // Points at a local variable. That holds because AdmitSpecialized copies the input before it
  // returns.
  admission.input = &input;
  admission.trace_id = request.trace_id;
  admission.request_id = request.request_id;
  return AdmitSpecialized(user_id, admission);
}

Result<model::Task> Service::CreateTimelineTranscriptionTask(
    std::string_view user_id, const TimelineTranscriptionCreateRequest& request) const {
  ZX_ASSIGN_OR_RETURN(SpecializedAdmission admission, SchemaAdmission("timeline_transcription"));
  if (!deps_.features) return Fail(ServiceUnavailable());
  // The switch is checked before the media is read, and its refusal goes to the caller unchanged.
  ZX_RETURN_IF_ERROR(deps_.features->Require("timelineTranscription"));
  const std::string resource_id = Trim(request.resource_id);
  if (resource_id.empty()) return Fail(InvalidArgument("必须指定待转写媒体"));
  if (!deps_.owned_media) return Fail(ServiceUnavailable());
  auto loaded = deps_.owned_media->Resource(user_id, resource_id);
  // A failed read and a resource that is not there get the same answer.
  if (!loaded || !*loaded) return Fail(InvalidArgument("无法读取待转写媒体，可能已被删除"));
  const model::Resource* resource = &**loaded;
  const std::string_view mime = resource->mime_type;
  if (!mime.starts_with("video/") && !mime.starts_with("audio/")) {
    return Fail(InvalidArgument("仅支持音视频文件转写"));
  }
  const std::string model = Trim(request.model);
  std::string token_id;
  // Naming a model moves the task from the schema's local whisper.cpp to the provider "zolvex"
  // with that model. The bound token id travels in the input; an empty one is left out. Without a
  // model the schema's values stay.
  if (!model.empty()) {
    if (!deps_.bind_transcription_model) return Fail(InvalidArgument("云端转写暂不可用"));
    ZX_ASSIGN_OR_RETURN(token_id, deps_.bind_transcription_model(model));
    admission.provider = "zolvex";
    admission.model = model;
  }
  json::object input;
  if (!model.empty()) input["model"] = model;
  if (!token_id.empty()) input["managedTokenId"] = token_id;
  input["resourceId"] = resource_id;
  input["language"] = Trim(request.language);
  input = WithClientOperation(input, request.client_operation_id);
  admission.project_id = Trim(request.project_id);
  admission.input = &input;
  admission.trace_id = request.trace_id;
  admission.request_id = request.request_id;
  return AdmitSpecialized(user_id, admission);
}

Result<TranscriptionChoice> Service::TimelineTranscriptionChoice(const Context& ctx) const {
  if (!deps_.features || !deps_.choose_transcription) return Fail(ServiceUnavailable());
  // Here the switch being off is a normal answer with a message, while
  // CreateTimelineTranscriptionTask returns the refusal itself.
  if (!deps_.features->Require("timelineTranscription")) {
    TranscriptionChoice off;
    off.service = "none";
    off.message = "字幕转写暂未开放";
    return off;
  }
  return deps_.choose_transcription(ctx);
}

Result<model::Task> Service::CreateDepthCaptureTask(
    std::string_view user_id, const DepthCaptureCreateRequest& request) const {
  ZX_ASSIGN_OR_RETURN(SpecializedAdmission admission, SchemaAdmission("depth_capture"));
  const std::string resource_id = Trim(request.resource_id);
  if (resource_id.empty()) return Fail(InvalidArgument("必须指定待处理视频"));
  if (!deps_.owned_media) return Fail(ServiceUnavailable());
  auto loaded = deps_.owned_media->Resource(user_id, resource_id);
  if (!loaded || !*loaded) return Fail(InvalidArgument("无法读取待处理视频，可能已被删除"));
  auto prepared = depthcapture::PrepareInput(resource_id, &**loaded);
  if (!prepared) return Fail(InvalidArgument(prepared.error().Text(), prepared.error()));
  // The prepared input comes as JSON text and is parsed again so that metadata can be added. Null
  // counts as an empty object; an array or a plain value is refused.
  auto decoded = ParseJson(*prepared);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    return Fail(InvalidArgument(kInputInvalidMessage));
  }
  json::object input = decoded->is_object() ? decoded->get_object() : json::object();
  const std::string project_id = Trim(request.project_id);
  if (const std::string node = Trim(request.node_id); !node.empty()) {
    // A result node can only be found inside a canvas, so a node id without a project id is
    // refused.
    if (project_id.empty()) return Fail(InvalidArgument("指定深度结果节点时必须提供画布 ID"));
    input["metadata"] = json::object{{"nodeId", node}, {"source", "zadavu"}};
  }
  input = WithClientOperation(input, request.client_operation_id);
  admission.project_id = project_id;
  admission.input = &input;
  admission.trace_id = request.trace_id;
  admission.request_id = request.request_id;
  return AdmitSpecialized(user_id, admission);
}

Result<model::Task> Service::CreateZadavuMediaTask(std::string_view user_id,
                                                   std::string_view resource_id,
                                                   std::string_view client_operation_id,
                                                   const canvasworkflow::Node& node) const {
  if (!canvasworkflow::IsMediaOperation(node.operation_id)) {
    return Fail(InvalidArgument("不支持的画布媒体处理"));
  }
  const canvasworkflow::Operation operation = canvasworkflow::OperationByID(node.operation_id);
  if (!deps_.owned_media) return Fail(ServiceUnavailable());
  const std::string id = Trim(resource_id);
  auto loaded = deps_.owned_media->Resource(user_id, id);
  // Stricter than transcription and depth capture above: the resource must also have the ready
  // status.
  if (!loaded || !*loaded || (*loaded)->status != model::kResourceStatusReady) {
    return Fail(InvalidArgument("输入素材不存在或未就绪"));
  }
  const model::Resource& resource = **loaded;
  // The test for empty inputs guards the access to inputs[0]. The kind is normalised with the MIME
  // type before it is compared with the media type the operation expects.
  if (operation.inputs.empty() ||
      asset::NormalizeKind(resource.kind, resource.mime_type) != operation.inputs[0].media_type) {
    return Fail(InvalidArgument("输入素材类型不匹配"));
  }
  // The frame must lie before the end: for a 5000 ms video, 5 seconds gives 5000 >= 5000 and is
  // refused, while 4.9 gives 4900 and passes. A duration of 0 skips the check, since there is
  // nothing to compare with.
  if (node.operation_id == "video.frame" && resource.duration_ms > 0 &&
      canvasworkflow::ConfigNumber(node.config, "seconds") * 1000 >=
          static_cast<double>(resource.duration_ms)) {
    return Fail(InvalidArgument("截帧时间需小于视频时长"));
  }
  // Built only to see whether this node works with the source's width and height; the command
  // itself is dropped.
  if (auto command = canvasworkflow::MediaCommand(resource.width, resource.height, node);
      !command) {
    return Fail(InvalidArgument(command.error().Text(), command.error()));
  }
  if (node.operation_id == canvasworkflow::kReplacementFinishOperation) {
    auto plan = canvasworkflow::ReplacementManifest(node);
    // The manifest must name the same source video as the request, compared with the trimmed id.
    if (!plan || plan->source_resource_id != id) {
      return Fail(InvalidArgument("人物替换原视频与记录不匹配"));
    }
    for (const canvasworkflow::ReplacementSegment& segment : plan->segments) {
      // Both the segment's source and its output are read under this user's id, so three segments
      // cost six reads. One piece that is missing, not ready or not a video refuses the whole
      // request.
      for (const std::string& piece : {segment.resource_id, segment.output_resource_id}) {
        auto found = deps_.owned_media->Resource(user_id, piece);
        if (!found || !*found || (*found)->status != model::kResourceStatusReady ||
            asset::NormalizeKind((*found)->kind, (*found)->mime_type) != "video") {
          return Fail(InvalidArgument("人物替换片段不存在、类型不符或不属于当前用户"));
        }
      }
    }
  }
  // The project, trace and request ids keep their defaults, so the scope check in AdmitSpecialized
  // sees an empty project id.
  SpecializedAdmission admission;
  admission.type = std::string(model::kTaskTypeCanvasMediaTransform);
  admission.label = operation.name;
  admission.provider = "local";
  admission.model = "ffmpeg";
  admission.stage = "等待本地处理";
  admission.progress = 0;
  admission.queued_log = "画布媒体处理已进入队列";
  // The whole node is stored, so its settings are fixed at admission and later edits on the canvas
  // do not change this task.
  json::object input{{"node", canvasworkflow::NodeToJson(node)}, {"resourceId", id}};
  input = WithClientOperation(input, client_operation_id);
  admission.input = &input;
  return AdmitSpecialized(user_id, admission);
}

// Expects a request whose content its caller has checked, with an input that lives until the call
// returns. Unlike CreateTask it neither asks the catalogue for a route nor seals secrets.
Result<model::Task> Service::AdmitSpecialized(std::string_view user_id,
                                              const SpecializedAdmission& request) const {
  // Serves only the hash, the conflict check and the error mapping; the row below is filled from
  // `request`. The label takes the place of a prompt in both.
  CreateRequest create;
  create.project_id = request.project_id;
  create.type = request.type;
  create.prompt = request.label;
  create.provider = request.provider;
  create.model = request.model;
  create.input = generation::JsonMap(request.input ? *request.input : json::object());
  create.trace_id = request.trace_id;
  create.request_id = request.request_id;
  // Normalising comes first so that the operation id, the hash and the stored input all come from
  // the same content.
  ZX_ASSIGN_OR_RETURN(generation::JsonMap normalized, NormalizeInput(create.input));
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> operation_id, ClientOperationID(normalized.get()));
  create.input = normalized;

  std::string operation_hash;
  if (operation_id) {
    ZX_ASSIGN_OR_RETURN(operation_hash, ClientOperationHash(create));
    if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
    // Looked up before draining and the limit are checked, so a repeated operation still gets its
    // task while the service is draining or the queue is full.
    ZX_ASSIGN_OR_RETURN(auto existing, store_->TaskByClientOperation(user_id, *operation_id));
    if (existing) return AdmitExisting(*existing, create);
  }
  if (!deps_.runtime || !deps_.projects || !deps_.policy) return Fail(ServiceUnavailable());
  if (deps_.runtime->IsDraining()) return Fail(DrainingError());
  // Read once, so the early check, the insert and the refusal's text all use the same number.
  ZX_ASSIGN_OR_RETURN(const int limit, deps_.policy->ActiveTaskLimit());
  if (!store_) return Fail(LocalStorageFailed(kErrTaskStoreRequired));
  auto active = store_->ActiveTaskCount(user_id);
  if (!active) return Fail(LocalStorageFailed(active.error()));
  // With a limit of 5, four active tasks pass and five are refused. This count can be outdated by
  // the time of the insert, which is why the limit is passed on to CreateAdmitted.
  if (*active >= limit) return Fail(ActiveLimitError(limit));

  model::Task row;
  row.id = NewID();
  row.user_id = std::string(user_id);
  row.trace_id = request.trace_id;
  row.request_id = request.request_id;
  row.project_id = request.project_id;
  row.type = request.type;
  row.status = std::string(model::kTaskStatusQueued);
  row.stage = request.stage;
  row.progress = request.progress;
  row.prompt = request.label;
  row.provider = request.provider;
  row.model = request.model;
  // Without an operation id both fields stay unset, and the row takes no part in repeat detection.
  if (operation_id) {
    row.client_operation_id = *operation_id;
    row.client_operation_hash = operation_hash;
  }
  ZX_RETURN_IF_ERROR(deps_.projects->EnsureActive(user_id, request.project_id));
  ZX_ASSIGN_OR_RETURN(row.input_json, EncodeTaskInput(*normalized.get()));

  // A missing persistence port is reported as a local storage failure, unlike the other required
  // ports, which make the service unavailable.
  if (!deps_.persist) {
    return Fail(LocalStorageFailed(Error::New("task persistence is required")));
  }
  // Checked before the insert: found missing only afterwards, it would leave a queued task behind
  // an answer that says the request failed.
  if (!deps_.present) return Fail(ServiceUnavailable());
  // The error mapping returns a task or an error, because a failed insert may mean that a parallel
  // request with the same operation id stored its row first.
  if (Status stored = deps_.persist->CreateAdmitted(row, limit); !stored) {
    return MapPersistError(stored.error(), create, limit);
  }
  // Activity and log ports are optional and used only once the row exists. A failed log write is
  // ignored, since the task is already queued by then.
  if (deps_.activity) deps_.activity->Record(user_id, "task", 1);
  if (deps_.logs) {
    (void)deps_.logs->Log(user_id, row.id, model::kTaskLogInfo, request.queued_log, "");
  }
  return PresentTask(row);
}

}  // namespace zolvex::task
