/*
 * Turns one request into a runner's result map by rewriting a single Input in place: each stage
 * reads what earlier stages left in it, so their order matters. Execute settles the mode word, the
 * prompt and the route, and ExecuteConfigured does what depends on a resolved configuration,
 * ending in Dispatch. Upscale, subtitle erase, managed image and managed video requests leave
 * ExecuteConfigured early and do not reach Dispatch. A local repaint re-enters at
 * ExecuteConfigured through ConfiguredRun, so its own request is neither compiled from a template
 * nor routed again.
 */
#include "providers/generation/executor.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/builtins/catalogue.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/managed.h"
#include "providers/generation/mode.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {
namespace {

// The credential_ref that marks a managed configuration. It is compared exactly, without trimming,
// and steers the configuration check, the choice of runner and the preparation of references.
constexpr char kManaged[] = "zolvex";

// Marks the failed compilation of the user's prompt template; the cause
// stays reachable.
struct PromptCompileFailure {};

Error NotConnected(std::string_view what) {
  return failure::NewRequestPreparationError(
      Error::New("生成执行步骤未接入：" + std::string(what)));
}

// Doubles as a cancellation check: a finished context returns its error even when no stage port is
// set. Without a port the text is dropped and the call succeeds.
Status SetStage(const Context& ctx, const CallRuntime& runtime, std::string_view stage) {
  if (ctx.Done()) return ctx.Err();
  if (!runtime.stages) return Ok();
  return runtime.stages->SetStage(ctx, stage);
}

// A mask counts as reference media, so an image request with a mask and no images still goes
// through preparation.
bool HasReferenceMedia(const Input& in) {
  return !in.reference_images.empty() || !in.reference_videos.empty() ||
         !in.reference_audios.empty() || in.mask.has_value();
}

// True only when the context's registry resolves the interface to an adapter whose media auth type
// reads "none" after trimming and lower-casing, so " None " counts. A missing registry, adapter or
// auth declaration gives false, which keeps the API key mandatory.
bool InterfaceNeedsNoKey(const Context& ctx, std::string_view interface_id) {
  RegistryPtr registry = ProtocolRegistryFromContext(ctx);
  if (!registry) return false;
  protocol::AdapterPtr a = registry->Resolve(Trim(interface_id));
  if (!a) return false;
  auto* media_auth = a->Capabilities().media_auth;
  return media_auth && ToLowerAscii(Trim(media_auth->MediaAuth().type)) == "none";
}

// The image runner sends an "openai-image" request with its own OpenAI
// Images client when no plug-in declares that protocol, just as it sends a
// request that names none; a program without its official plug-ins must
// not refuse it as not installed. A declaration found anywhere is checked
// as any other.
bool BuiltInImageClientServes(std::string_view mode, std::string_view interface_id) {
  constexpr std::string_view kOpenAIImages = "openai-image";
  // Both registries must come back empty; a hit in either sends the id to the ordinary check. The
  // string comparisons stand first, so other ids load no registry here.
  return mode == "image" && interface_id == kOpenAIImages &&
         !LoadOfficialFallbackRegistry()->Resolve(kOpenAIImages) &&
         !builtins::Builtins()->Resolve(kOpenAIImages);
}

// Picks who checks the id: the context's registry when it resolves it, then the exemption for the
// built-in image client, then the check that takes no registry. An id that is empty by then
// passes, so a configuration need not name an interface.
Status ValidateInterfaceForContext(const Context& ctx, std::string_view mode,
                                   std::string_view interface_id) {
  std::string id = Trim(interface_id);
  RegistryPtr registry = ProtocolRegistryFromContext(ctx);
  // A text task's other names of the built-in wire forms are checked as the
  // forms they name, unless a plug-in declares the name itself.
  if (mode == "text" && !(registry && registry->Resolve(id))) {
    id = std::string(TextInterfaceAlias(id));
  }
  if (id.empty()) return Ok();
  // Looked up again because id may by now be the form its alias names, which a plug-in can declare
  // too.
  if (registry && registry->Resolve(id)) {
    return ValidateGenerationInterfaceWithRegistry(*registry, mode, id);
  }
  if (BuiltInImageClientServes(mode, interface_id)) return Ok();
  return ValidateGenerationInterface(mode, id);
}

// A table without preparation steps has none of them.
const MediaPreparation& PreparationOf(const Runners& r) {
  // A plain base object replaces the null pointer, so callers need no null check. As a function
  // static it outlives the call, which keeps the returned reference valid.
  static const MediaPreparation kNone;
  return r.preparation ? *r.preparation : kNone;
}

// Ends in one runner call or an error. Video and agent requests are not offered to the protocol
// choice; for the others a null adapter leaves the request to the mode's own runner.
Result<JsonMap> Dispatch(const Context& ctx, GenerationMode mode, Input& in, const Runners& r) {
  const bool declarable = mode == GenerationMode::kImage || mode == GenerationMode::kAudio ||
                          (mode == GenerationMode::kText && !in.agent_requests);
  if (declarable && r.protocols) {
    if (std::shared_ptr<const protocol::Adapter> adapter = r.protocols->ChooseProtocol(ctx, in)) {
      // A chosen adapter without its runner is an error; falling through to the mode's runner
      // would ignore the protocol just chosen.
      if (!r.declared) return Fail(NotConnected("declarative_protocol"));
      return r.declared->RunAdapter(ctx, *adapter, in);
    }
  }
  switch (mode) {
    case GenerationMode::kText:
      if (in.agent_requests) {
        if (!r.agent_tool) return Fail(NotConnected("agent_tool"));
        return r.agent_tool->RunAgentTool(ctx, in);
      }
      if (!r.text) return Fail(NotConnected("text"));
      return r.text->RunText(ctx, in);
    case GenerationMode::kAudio:
      if (!r.audio) return Fail(NotConnected("audio"));
      return r.audio->RunAudio(ctx, in);
    case GenerationMode::kImage:
      if (!r.image) return Fail(NotConnected("image"));
      return r.image->RunImage(ctx, in);
    case GenerationMode::kVideo:
      if (!r.video) return Fail(NotConnected("video"));
      return r.video->RunVideo(ctx, in);
    case GenerationMode::kUnknown:
      break;
  }
  return Fail("不支持的生成模式：" + in.mode);
}

// Whether the declared protocol of the request uploads its media itself.
bool DeclaresMediaUpload(const Context& ctx, const Config& config) {
  auto [adapter, found] = DeclarativeProtocolAdapterForContext(ctx, config.interface_type);
  // found is tested first, as the adapter is dereferenced only after a successful lookup.
  return found && adapter->Metadata().media_upload.has_value();
}

// The order of the checks decides which message a request with several gaps gets. Managed
// configurations need base URL, key and model and skip the rest; others pass the Gemini format
// rule, then completeness, then the interface check.
Status CheckPreparedInput(const Context& ctx, GenerationMode mode, const Input& in) {
  const Config& c = in.config;
  // For video, IsZolvexVideoConfig can make a configuration managed even when credential_ref holds
  // something else.
  const bool managed = (IsMediaMode(mode) && c.credential_ref == kManaged) ||
                       (mode == GenerationMode::kVideo && IsZolvexVideoConfig(ctx, c));
  constexpr char kIncomplete[] = "后端生成任务缺少 Base URL、API Key 或模型名";
  if (managed) {
    if (Trim(c.base_url).empty() || Trim(c.api_key).empty() || Trim(c.model).empty()) {
      return Fail(kIncomplete);
    }
    return Ok();
  }
  // Format "gemini" passes with the interface types gemini-veo and gemini-image; any other type
  // needs an agent request whose interface resolves to an agent adapter. A plain text request in
  // this format is refused even with URL, key and model present.
  if (c.api_format == "gemini" && c.interface_type != "gemini-veo" &&
      c.interface_type != "gemini-image") {
    bool agent = in.agent_requests &&
                 AgentProtocolAdapterForContext(ctx, c.interface_type).adapter != nullptr;
    if (!agent) {
      return Fail("后端任务队列暂不支持该 Gemini 调用格式，请选择已安装的 Gemini 协议插件");
    }
  }
  if (Trim(c.base_url).empty() || Trim(c.model).empty() ||
      (Trim(c.api_key).empty() && !InterfaceNeedsNoKey(ctx, c.interface_type))) {
    return Fail(kIncomplete);
  }
  Status s = ValidateInterfaceForContext(ctx, in.mode, c.interface_type);
  if (!s) {
    // A resumed request gets the error back unwrapped. Only a new one is marked as a preparation
    // failure, since a resumed one already has a job at the provider.
    if (!ResumedProviderRequestID(ctx).empty()) return s;
    return Fail(failure::NewProtocolPreparationError(s.error()));
  }
  return Ok();
}

// Leaves stream_text as it came unless the mode is text and the task type starts with
// "zadavu_text". Both sides default to true, so one explicit false is enough: an unset request
// with a model value of false gives true && false, hence false.
void ApplyTextStreaming(GenerationMode mode, std::string_view task_type, Input& in) {
  if (mode != GenerationMode::kText || !Trim(task_type).starts_with("zadavu_text")) return;
  bool asked = in.text_options.stream.value_or(true);
  bool allowed = true;
  const auto& caps = in.config.capability_config;
  if (caps && caps->text && caps->text->streaming) allowed = *caps->text->streaming;
  in.stream_text = asked && allowed;
}

// Expects mode, prompt and configuration to be settled. It may run more than once for a task, as a
// local repaint reaches it through ConfiguredRun.
Result<JsonMap> ExecuteConfigured(const Context& ctx_in, const CallRuntime& runtime,
                                  GenerationMode mode, Input& in, const Runners& r) {
  // A copy, because the video branch may replace it with a context that carries an envelope's
  // client to the later steps and the runner.
  Context ctx = ctx_in;
  const std::string user_id = Trim(runtime.call.user_id);
  const std::string operation = MetadataString(in.metadata, "promptTemplateOperation");

  // Needs the resolved configuration, as the model's streaming capability is read from it.
  ApplyTextStreaming(mode, runtime.call.task_type, in);

  // Upscale and subtitle erase return ahead of CheckPreparedInput and the media steps, so each
  // calls RequireTaskRuntime itself.
  if (in.upscale) {
    ZX_RETURN_IF_ERROR(RequireTaskRuntime(runtime));
    if (!r.upscale) return Fail(NotConnected("upscale"));
    return r.upscale->RunUpscale(ctx, in);
  }
  if (in.subtitle_erase) {
    ZX_RETURN_IF_ERROR(RequireTaskRuntime(runtime));
    if (!r.subtitle_erase) return Fail(NotConnected("subtitle_erase"));
    return r.subtitle_erase->RunSubtitleErase(ctx, in);
  }

  if (mode == GenerationMode::kImage && in.metadata &&
      !MetadataString(in.metadata, "styleProfileJson").empty()) {
    // A style profile without the style port fails the request instead of drawing it without its
    // style.
    if (!runtime.style) return Fail("项目画风执行配置无效：画风端口未接入");
    ZX_RETURN_IF_ERROR(runtime.style->Apply(user_id, runtime.call.project_id, in));
  }
  ZX_RETURN_IF_ERROR(CheckPreparedInput(ctx, mode, in));
  ZX_RETURN_IF_ERROR(RequireTaskRuntime(runtime));

  const bool resumes = !Trim(runtime.call.provider_request_id).empty();
  // Image capabilities are applied ahead of the managed branch, so managed images get them too.
  // Video waits until the metadata of its references has been read.
  if (mode == GenerationMode::kImage && runtime.config) {
    Status s = runtime.config->ApplyCapabilities(ctx, in);
    if (!s) {
      return Fail(resumes ? s.error() : failure::NewRequestPreparationError(s.error()));
    }
  }
  if (mode == GenerationMode::kImage && in.config.credential_ref == kManaged) {
    if (!r.managed_image) return Fail(NotConnected("managed_image"));
    return r.managed_image->RunManagedImage(ctx, in);
  }
  // The envelope has three outcomes: use hands the request to the managed video runner before the
  // preparation below; a client without use only joins the context and the ordinary path goes on;
  // neither changes nothing. Without the port, only a managed credential_ref fails.
  if (mode == GenerationMode::kVideo) {
    ManagedEnvelope envelope;
    if (r.managed_media_envelope) {
      ZX_ASSIGN_OR_RETURN(envelope,
                          r.managed_media_envelope->ChooseEnvelope(ctx, "video", in.config));
    } else if (in.config.credential_ref == kManaged) {
      return Fail(NotConnected("managed_media_envelope"));
    }
    if (envelope.use) {
      if (!r.managed_video) return Fail(NotConnected("managed_video"));
      return r.managed_video->RunManagedVideo(ctx, envelope.client, in);
    }
    if (envelope.client) ctx = ctx.WithValue(envelope.client);
  }

  // False for a resumed request even when it carries media, so each later test of it also keeps a
  // resume from preparing again.
  const bool has_references = !resumes && HasReferenceMedia(in);
  const MediaPreparation& prep = PreparationOf(r);
  if (!resumes) {
    // The transport check precedes the stage, so media it refuses is not shown as being prepared.
    if (has_references) ZX_RETURN_IF_ERROR(prep.ValidateMediaTransport(ctx, user_id, in));
    if (has_references) ZX_RETURN_IF_ERROR(SetStage(ctx, runtime, "正在准备参考素材"));
    if (mode == GenerationMode::kVideo || !in.reference_videos.empty() ||
        !in.reference_audios.empty()) {
      Status s = has_references ? prep.HydrateVideoReferenceMetadata(ctx, user_id, in) : Ok();
      if (!s) {
        // An error that already is a preparation error passes through; any other cause is wrapped,
        // so the caller sees one kind.
        return Fail(s.error().As<failure::RequestPreparationError>()
                        ? s.error()
                        : failure::NewRequestPreparationError(s.error()));
      }
    }
    // Follows the metadata step, so the video rules see whatever that step recorded in the
    // request.
    if (mode == GenerationMode::kVideo && runtime.config) {
      ZX_RETURN_IF_ERROR(runtime.config->ApplyCapabilities(ctx, in));
    }
    if (has_references) ZX_RETURN_IF_ERROR(prep.HydrateMedia(ctx, user_id, in));
    // Runs for new requests with or without references, unlike the steps around it.
    if (runtime.config) {
      ZX_RETURN_IF_ERROR(runtime.config->SyncArkPrivateAssets(ctx, user_id, in));
    }
    const bool managed_refs = has_references && (in.config.credential_ref == kManaged ||
                                                 IsZolvexVideoConfig(ctx, in.config));
    if (managed_refs) ZX_RETURN_IF_ERROR(prep.PrepareZolvexVideoReferences(ctx, user_id, in));
    if (!in.reference_videos.empty()) {
      ZX_RETURN_IF_ERROR(prep.PrepareFullVideoReferences(ctx, user_id, in));
    }
    // A first pass before the uploads, so a request the model cannot take fails before its media
    // is uploaded. Without a channel or a capability record there is nothing to check against.
    if (mode == GenerationMode::kVideo && !Trim(in.config.channel_id).empty() &&
        in.video_capability) {
      ZX_RETURN_IF_ERROR(ValidateVideoTask(*in.video_capability, in));
    }
    if (has_references && DeclaresMediaUpload(ctx, in.config)) {
      ZX_RETURN_IF_ERROR(prep.PrepareProtocolMediaUploads(ctx, user_id, in));
    }
    if (mode == GenerationMode::kVideo && !Trim(in.config.channel_id).empty() &&
        in.video_capability) {
      // Again, as a declared upload has rewritten the references: new addresses, sizes as read.
      ZX_RETURN_IF_ERROR(ValidateVideoTask(*in.video_capability, in));
    }
  }
  // Stands outside the resume test, so a resumed agent request has its placeholders resolved as
  // well.
  if (mode == GenerationMode::kText && in.agent_requests) {
    ZX_RETURN_IF_ERROR(prep.ResolveAgentPlaceholders(ctx, user_id, in));
  }
  if (has_references && runtime.reference_progress) runtime.reference_progress->ClearReference();
  // A new video request shows this stage even without references; other modes show it only with
  // them. SetStage is here also the last cancellation check before Dispatch.
  if (has_references || (mode == GenerationMode::kVideo && !resumes)) {
    ZX_RETURN_IF_ERROR(SetStage(ctx, runtime, "正在提交生成任务"));
  }

  ZX_ASSIGN_OR_RETURN(JsonMap result, Dispatch(ctx, mode, in, r));
  if (mode == GenerationMode::kText && !operation.empty()) {
    if (!runtime.prompt) return Fail("提示词结果无法校验");
    ZX_RETURN_IF_ERROR(runtime.prompt->ValidateResult(operation, result));
  }
  return result;
}

// The executor's run of a configured request, as the local repaint hands
// back a request of its own; its word is read again.
class ConfiguredRun final : public ImageRunner {
 public:
  ConfiguredRun(const CallRuntime& runtime, const Runners& runners)
      : runtime_(runtime), runners_(runners) {}
  Result<JsonMap> RunImage(const Context& ctx, Input& in) const override {
    return ExecuteConfigured(ctx, runtime_, ParseGenerationMode(in.mode), in, runners_);
  }

 private:
  // References, not copies: the object is valid only inside the Execute call that makes it as a
  // temporary for RunLocalMask.
  const CallRuntime& runtime_;
  const Runners& runners_;
};

}  // namespace

Error RunnerNotConnected(std::string_view step) { return NotConnected(step); }

// Builds three layers: the record with the user's text holds the cause, a preparation error wraps
// it, and the not-sent error is outermost.
Error RouteNotSentError(const Error& cause) {
  failure::PreparationUserError shown{
      .category = "request_not_sent", .reason = Trim(cause.Text()), .action = ""};
  return failure::NewRequestNotSentError(failure::NewRequestPreparationError(
      failure::NewPreparationUserError(std::move(shown), cause)));
}

void ApplyZadavuTextStreaming(std::string_view task_type, Input& in) {
  ApplyTextStreaming(ParseGenerationMode(in.mode), task_type, in);
}

Status RequireTaskRuntime(const Context& ctx) {
  auto [runtime, found] = RuntimeFromContext(ctx);
  if (!found) return Fail("无法执行生成任务，请重试");
  return RequireTaskRuntime(runtime);
}

// Identity is tested before the ports, so an empty runtime reports the missing user or task. The
// prompt, config, style and stage ports are not required here; they are tested where they are
// used.
Status RequireTaskRuntime(const CallRuntime& runtime) {
  if (Trim(runtime.call.user_id).empty() || Trim(runtime.call.task_id).empty()) {
    return Fail("生成任务缺少用户或任务身份");
  }
  if (!runtime.images || !runtime.receipts || !runtime.limits) {
    return Fail("无法执行生成任务，请重试");
  }
  return Ok();
}

Status ValidatePreparedInput(const Context& ctx, const Input& in) {
  return CheckPreparedInput(ctx, ParseGenerationMode(in.mode), in);
}

// Takes the request by value, so the caller's copy stays unchanged while the steps rewrite this
// one.
Result<JsonMap> Execute(const Context& ctx_in, const CallRuntime& runtime, Input in,
                        const Runners& runners) {
  const Context ctx = WithRuntime(ctx_in, runtime);
  const std::string user_id = Trim(runtime.call.user_id);
  const std::string& task_type = runtime.call.task_type;
  // A video task's request may leave its mode out; the word is filled in
  // before it is read, as the runners store and send the word.
  if (Trim(in.mode).empty() && (task_type == "zadavu_video" || task_type.starts_with("video_"))) {
    in.mode = "video";
  }
  const GenerationMode mode = ParseGenerationMode(in.mode);
  std::string operation = MetadataString(in.metadata, "promptTemplateOperation");
  if (mode != GenerationMode::kVideo && !operation.empty()) {
    if (!runtime.prompt) return Fail("编译用户提示词失败：提示词端口未接入");
    const boost::json::value* vars =
        in.metadata ? in.metadata.get()->if_contains("promptTemplateVariables") : nullptr;
    auto compiled = runtime.prompt->Compile(user_id, operation, MetadataStringValues(vars));
    if (!compiled) {
      return Fail(Error::WithDetail(PromptCompileFailure{},
                                    "编译用户提示词失败：" + compiled.error().Text(),
                                    Error::TextMode::kMessage, &compiled.error()));
    }
    in.prompt = *compiled;
  }
  // Only a blank prompt is filled in, and before the check below that would refuse it. The model
  // passed is the one the request named, as the route is not resolved yet.
  if (in.subtitle_erase && Trim(in.prompt).empty()) {
    if (!runners.smart_erase_prompt) return Fail(NotConnected("smart_erase_prompt"));
    in.prompt = runners.smart_erase_prompt->ErasePrompt(*in.subtitle_erase, in.config.model);
  }
  if (Trim(in.prompt).empty() && !(mode == GenerationMode::kVideo &&
                                   !MetadataString(in.metadata, "videoDraftTaskId").empty())) {
    return Fail("prompt is required");
  }
  if (runtime.config) {
    // The route is chosen from local records before any request: a channel
    // that is gone or disabled fails the task as not sent, in its own words.
    auto resolved = runtime.config->Resolve(in.config);
    if (!resolved) return Fail(RouteNotSentError(resolved.error()));
    in.config = std::move(*resolved);
  } else if (!Trim(in.config.channel_id).empty()) {
    // Without a config port a request may still bring its own base URL, key and model, but a named
    // channel cannot be looked up.
    return Fail("无法解析系统渠道配置");
  }
  // Comes after the route, so the repaint receives a resolved configuration. The checks of
  // ExecuteConfigured then apply to the request the repaint hands back, not to this one.
  if (mode == GenerationMode::kImage &&
      MetadataString(in.metadata, "maskEditMode") == "local-composite") {
    if (!runners.local_mask_image) return Fail(NotConnected("local_mask_image"));
    return runners.local_mask_image->RunLocalMask(ctx, ConfiguredRun(runtime, runners), in);
  }
  return ExecuteConfigured(ctx, runtime, mode, in, runners);
}

}  // namespace zolvex::generation
