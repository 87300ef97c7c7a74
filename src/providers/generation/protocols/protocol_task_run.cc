/*
 * Carries one provider generation job from its create request to a finished JSON result, and can
 * also ask once about a job whose id is already known. The run with a policy is the core: module
 * adapters go to their own runner, while other adapters get media uploads, a create request and a
 * branch on its answer into finished, failed or still to be polled. When the context already names
 * a provider job, uploads and create are skipped and the poll loop starts at once. Success at a
 * create or a poll ends in FinishProtocolAdapterResult, whereas a text event stream is assembled
 * here. The task id is shared by the create path and the poll step, which may replace it as
 * answers arrive.
 */
#include "providers/generation/protocols/protocol_task_run.h"

#include <boost/json.hpp>
#include <chrono>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/platform/json_fields.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/mode.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/protocols/protocol_media_upload.h"
#include "providers/generation/protocols/protocol_request.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/speech_events.h"
#include "providers/generation/replies/text_stream.h"
#include "providers/generation/runtime.h"
#include "providers/protocol/manifest_adapter.h"
#include "providers/protocol/module_provider.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// An empty tag that gives the reference image error a type of its own; message and cause are
// passed beside it.
struct ReferenceImageCheckError {};

// The first id of the top level, then of "data", then of "Response"; a
// type error inside "data" ends the search, and with no id anywhere the
// top level's type error (if any) is the answer.
zolvex::Result<std::string> TaskIDFromBody(std::string_view body,
                                           std::initializer_list<std::string_view> top,
                                           std::initializer_list<std::string_view> nested) {
  auto parsed = ParseJsonObject(body);
  // A body that does not parse is no error here but an empty id, so the run reports an unconfirmed
  // submission instead of a JSON fault.
  if (!parsed) return std::string();
  const json::object& o = *parsed;
  // Kept as a result and not unwrapped, so that a type error at the top cannot hide a good nested
  // id: {"id":7,"data":{"id":"d"}} still gives "d", while {"id":7} alone gives the error at the
  // end.
  auto top_id = platform::FirstJSONString(&o, top);
  if (top_id && !top_id->empty()) return top_id;
  for (std::string_view key : {"data", "Response"}) {
    const json::value* inner = o.if_contains(key);
    // A missing, null or array "data" is passed over, which leaves "Response" its turn.
    if (inner == nullptr || !inner->is_object()) continue;
    ZX_ASSIGN_OR_RETURN(std::string id, platform::FirstJSONString(&inner->as_object(), nested));
    if (!id.empty()) return id;
  }
  return top_id;
}

// The pointer borrows from the optional, so the parsed reply must outlive the call it is passed
// to. Null stands for a reply without a declared result.
const protocol::Result* ResultOf(const std::optional<protocol::Result>& r) {
  return r ? &*r : nullptr;
}

// Decodes each inline image and compares its bytes with the declared media type, stopping at the
// first bad one. Images whose data URL is blank are skipped but still counted, so the number in
// the message is the position in the whole list: index 0 is reported as 1.
Status CheckInlineReferenceImages(const protocol::GenerationRequest& request) {
  for (size_t i = 0; i < request.images.size(); ++i) {
    const std::string data_url = Trim(request.images[i].data_url);
    if (data_url.empty()) continue;
    auto decoded = DecodeProviderDataURL(data_url);
    // Decoding and validation failures are folded into one status, so both get the same wrapping
    // below.
    Status checked = decoded ? ValidateImageArtifact(decoded->bytes, decoded->media_type)
                             : Status(Fail(decoded.error()));
    if (!checked) {
      const Error& cause = checked.error();
      return Fail(failure::NewRequestPreparationError(Error::WithDetail(
          ReferenceImageCheckError{},
          "参考图片 " + std::to_string(i + 1) + " MIME 类型无效或内容不是图片：" + cause.Text(),
          Error::TextMode::kMessage, &cause)));
    }
  }
  return Ok();
}

// The body with `key` set to `value`, other members kept.
protocol::Value WithMember(const protocol::Value& object, std::string key, protocol::Value value) {
  // The value must already be an object; callers check that or build one first. Working on a copy
  // allows a body to be passed in and assigned back in one statement.
  protocol::Value::Object members = object.AsObject();
  members.push_back({std::move(key), std::move(value)});
  return protocol::Value::MakeObject(std::move(members));  // the later member wins
}

// With `handled` false nothing was sent and the caller makes the ordinary create. With it true,
// `result` is the answer of the whole run, be it a success or an error.
struct StreamedCreate {
  bool handled = false;
  zolvex::Result<json::object> result = json::object();
};

// A text create the adapter's protocol can stream: sent with "stream" on and
// read as events while it arrives; a reply in one piece must be final,
// since a streamed create is never polled.
StreamedCreate tryStreamingDeclarativeTextCreate(const Context& ctx, const ProtocolTaskDeps& deps,
                                                 const protocol::Adapter& adapter,
                                                 GenerationMode mode, const Input& input,
                                                 const protocol::GenerationRequest& request,
                                                 protocol::RequestSpec spec,
                                                 const VideoPollPolicy& policy) {
  // The decision not to stream has to fall before anything is sent, because the caller then sends
  // a create of its own.
  if (mode != GenerationMode::kText || !input.stream_text) return {};
  const std::string id = Trim(adapter.Metadata().id);
  // Maps the adapter's id to the name the stream parser knows; two ids share "responses". An id
  // outside this list leaves the format empty and so takes the ordinary create.
  std::string format;
  if (id == "chat-completion") format = "chat-completion";
  if (id == "responses" || id == "openai-response") format = "responses";
  if (id == "claude-api") format = "claude-api";
  if (format.empty()) return {};

  // From here on each exit reports the create as handled, which keeps the caller from sending a
  // second one after a failure.
  StreamedCreate out{true, json::object()};
  if (!spec.body.IsObject()) {
    out.result = Fail("声明式文本请求体必须是 JSON 对象");
    return out;
  }
  protocol::Value body = WithMember(spec.body, "stream", protocol::Value::Bool(true));
  // Only this format asks for usage figures. Options already in the body are kept and
  // `include_usage` is forced on: {"include_usage":false,"x":1} ends as true with x still 1. A
  // value that counts as nothing is treated like an absent one, and any other non-object is
  // refused before sending.
  if (format == "chat-completion") {
    const protocol::Value* options = body.Find("stream_options");
    protocol::Value stream_options = protocol::Value::MakeObject({});
    if (options != nullptr && !options->IsNothing()) {
      if (!options->IsObject()) {
        out.result = Fail("stream_options 必须是 JSON 对象");
        return out;
      }
      stream_options = *options;
    }
    body = WithMember(body, "stream_options",
                      WithMember(stream_options, "include_usage", protocol::Value::Bool(true)));
  }
  spec.body = std::move(body);

  StreamingAgentParser parser =
      NewStreamingAgentParser(format, input.on_text_delta, input.on_reasoning_delta);
  // The consumer borrows the parser, so the parser has to be declared first and stay on this frame
  // until the reply has been read.
  StreamChunkConsumer consumer = [&parser](std::string_view type, std::string_view chunk) {
    parser.Consume(type, chunk);
  };
  auto sent = ExecuteProtocolBinaryRequestWithConsumer(
      WithRequestKind(ctx, "create"), deps.result.transport, &consumer, input.config, spec);
  // Text pieces may already have reached the caller's callbacks when this error is returned.
  if (!sent) {
    out.result = Fail(sent.error());
    return out;
  }
  // The reply's own type decides how it is read, since a provider may ignore "stream".
  // Lower-casing and a substring search let "Text/Event-Stream; charset=utf-8" match as well.
  if (ToLowerAscii(sent->content_type).find("event-stream") == std::string::npos) {
    auto created = adapter.ParseCreate(ctx, sent->body);
    if (!created) {
      out.result = Fail(created.error());
      return out;
    }
    std::string task_id = Trim(created->task_id);
    if (ProviderTaskEndedInFailure(created->status)) {
      // The strict reader is used, so a reply that carries only "request_id" is not reported as a
      // job.
      if (task_id.empty()) {
        if (auto explicit_id = ExtractExplicitProviderJobID(sent->body)) task_id = *explicit_id;
      }
      out.result = Fail(ProtocolResultError(created->message, task_id, sent->body));
    } else if (created->status == protocol::kStatusSucceeded) {
      out.result = FinishProtocolAdapterResult(ctx, deps.result, adapter, task_id,
                                               ResultOf(created->result), input, request, policy);
    } else {
      // A queued or processing answer may stand for a real job, so the outcome is given as unknown
      // and not as a refusal.
      out.result =
          Fail(failure::NewSubmissionUnknownError(Error::New("流式文本创建未返回最终结果")));
    }
    return out;
  }
  // The end of the body is the only sign that no further chunk will complete a partial event,
  // hence the flush before the result is taken.
  parser.Flush();
  auto parsed = parser.Result();
  if (!parsed) {
    out.result = Fail(parsed.error());
    return out;
  }
  const json::value* text = parsed->if_contains("text");
  const std::string streamed = text && text->is_string() ? std::string(text->as_string()) : "";
  // Trimming serves only this test: the text is returned with its outer spaces, while the
  // reasoning below is stored trimmed and left out when blank.
  if (Trim(streamed).empty()) {
    out.result = Fail("流式文本接口没有返回内容");
    return out;
  }
  json::object result{{"mode", "text"}, {"text", streamed}};
  const json::value* reasoning = parsed->if_contains("reasoning");
  if (reasoning && reasoning->is_string() && !Trim(reasoning->as_string()).empty()) {
    result["reasoning"] = Trim(reasoning->as_string());
  }
  out.result = std::move(result);
  return out;
}

}  // namespace

// Starts from the video defaults and changes single fields, so a field not named here keeps its
// video value in the other modes too. The sleep and notify hooks are set before the early return,
// which gives them to video as well.
VideoPollPolicy ProtocolTaskPollPolicy(std::string_view word) {
  const GenerationMode mode = ParseGenerationMode(word);
  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.sleep = SleepContext;
  policy.notify = NotifyPollEvent;
  if (mode == GenerationMode::kVideo) return policy;
  policy.initial_delay = Duration::zero();
  policy.interval = std::chrono::milliseconds(2500);
  policy.max_decode_failures = 0;
  // Image alone gets an allowance here: 6, against 0 for text and audio.
  policy.max_other_failures = mode == GenerationMode::kImage ? 6 : 0;
  return policy;
}

zolvex::Result<json::object> RunDeclarativeProtocolTask(const Context& ctx,
                                                        const ProtocolTaskDeps& deps,
                                                        const Input& input) {
  // Both the flag and the pointer are tested because the adapter is dereferenced next. The local
  // handle stays in scope for the whole run, which takes the adapter by reference.
  auto [adapter, found] = DeclarativeProtocolAdapterForContext(ctx, input.config.interface_type);
  if (!found || !adapter) {
    return Fail("接口类型 " + input.config.interface_type + " 未安装声明式适配器");
  }
  return RunProtocolAdapterTask(ctx, deps, *adapter, input);
}

zolvex::Result<json::object> RunProtocolAdapterTask(const Context& ctx,
                                                    const ProtocolTaskDeps& deps,
                                                    const protocol::Adapter& adapter,
                                                    const Input& input) {
  return RunProtocolAdapterTaskWithPolicy(ctx, deps, adapter, input,
                                          ProtocolTaskPollPolicy(input.mode));
}

// The order of steps matters: the video policy is settled before the module branch so that module
// runs get it too, uploads come before the request is built from the input, and the key is set
// before the create is built.
zolvex::Result<json::object> RunProtocolAdapterTaskWithPolicy(const Context& ctx,
                                                              const ProtocolTaskDeps& deps,
                                                              const protocol::Adapter& adapter,
                                                              const Input& input_in,
                                                              VideoPollPolicy policy) {
  const GenerationMode mode = ParseGenerationMode(input_in.mode);
  const Config& config = input_in.config;
  if (mode == GenerationMode::kVideo)
    policy = VideoPollPolicyForConfig(ctx, config, std::move(policy));
  if (const auto* module = adapter.Capabilities().module) {
    return RunModuleProviderTask(ctx, ModuleTaskDeps{deps.host, deps.result}, input_in, *module,
                                 std::move(policy));
  }
  const ProtocolTransport& transport = deps.result.transport;

  // An id in the context means the job was created by an earlier run. Sending another create would
  // start a second job, so everything guarded by `resumed` is skipped.
  std::string task_id = ResumedProviderRequestID(ctx);
  const bool resumed = !task_id.empty();
  // A private copy for the upload step to work on; the caller's input stays as it was.
  Input input = input_in;
  if (!resumed) {
    auto [runtime, has_runtime] = RuntimeFromContext(ctx);
    ZX_RETURN_IF_ERROR(
        PrepareProtocolMediaUploads(ctx, transport, Trim(runtime.call.user_id), input));
  }
  // Built for resumed runs as well, since polling and finishing read the model and the request
  // from it.
  protocol::GenerationRequest request = ProtocolRequestFor(&adapter, input);

  if (!resumed) {
    // Drawn only when a create will be sent, so a resumed run neither needs a key nor logs the
    // warning about a missing one. An adapter's create template may refer to it through `extra`.
    ZX_ASSIGN_OR_RETURN(std::string key, ProviderCreateIdempotencyKey(ctx, deps.warn));
    request.extra["idempotencyKey"] = key;
    auto spec = adapter.BuildCreate(ctx, protocol::RequestContext{config.base_url, request});
    // Typed as a preparation error because nothing has left the process yet.
    if (!spec) return Fail(failure::NewRequestPreparationError(spec.error()));
    if (mode == GenerationMode::kImage) ZX_RETURN_IF_ERROR(CheckInlineReferenceImages(request));
    // The spec goes in by value: the streaming members added there do not reach the ordinary
    // create below.
    StreamedCreate streamed =
        tryStreamingDeclarativeTextCreate(ctx, deps, adapter, mode, input, request, *spec, policy);
    if (streamed.handled) return std::move(streamed.result);

    auto sent = ExecuteProtocolBinaryRequestWithConsumer(WithRequestKind(ctx, "create"), transport,
                                                         nullptr, config, *spec);
    if (!sent) {
      // A send that failed does not prove that the provider created nothing, so for video the
      // error goes through UncertainVideoSubmission. Other modes pass it on unchanged.
      if (mode == GenerationMode::kVideo)
        return Fail(failure::UncertainVideoSubmission(ctx, sent.error()));
      return Fail(sent.error());
    }
    if (mode == GenerationMode::kAudio &&
        ToLowerAscii(sent->content_type).find("text/event-stream") != std::string::npos) {
      // The parser sees the decoded audio, never the event stream.
      ZX_ASSIGN_OR_RETURN(BinaryReply audio, ReadSpeechAudioEvents(ctx, sent->body));
      // Only this interface has its audio compared with the configured format; the type found by
      // the check then replaces the one the events gave.
      if (Trim(config.interface_type) == "openai-audio") {
        ZX_ASSIGN_OR_RETURN(
            std::string checked,
            ValidateGeneratedAudio(audio.content_type, audio.body, config.audio_format));
        audio.content_type = std::move(checked);
      }
      sent->body = std::move(audio.body);
      sent->content_type = std::move(audio.content_type);
    }
    // Bound after the audio replaced the event stream, so the parser and the id readers below see
    // the final body. It refers into `sent`, which must stay alive.
    const std::string& body = sent->body;
    const auto* response_parser = adapter.Capabilities().response_parser;
    // Image adapters may bring a parser that also needs the content type; every other case uses
    // the adapter's plain ParseCreate.
    auto created = mode == GenerationMode::kImage && response_parser != nullptr
                       ? response_parser->ParseCreateResponse(ctx, body, sent->content_type)
                       : adapter.ParseCreate(ctx, body);
    if (!created) {
      // The provider did answer, so an unreadable video create may still have started a job.
      if (mode == GenerationMode::kVideo)
        return Fail(failure::NewSubmissionUnknownError(created.error()));
      return Fail(created.error());
    }
    task_id = Trim(created->task_id);
    // The fallback runs only for failures and uses the strict reader:
    // {"status":"failed","request_id":"q"} keeps an empty id and is not presented as a job that
    // ended.
    if (task_id.empty() && ProviderTaskEndedInFailure(created->status)) {
      if (auto explicit_id = ExtractExplicitProviderJobID(body)) task_id = *explicit_id;
    }
    if (ProviderTaskEndedInFailure(created->status)) {
      return Fail(EndedProviderTaskError(created->status, created->message, task_id, body));
    }
    // A reply finished at once needs no id, so this test comes before the one for a missing id.
    if (created->status == protocol::kStatusSucceeded) {
      return FinishProtocolAdapterResult(ctx, deps.result, adapter, task_id,
                                         ResultOf(created->result), input, request, policy);
    }
    // The looser reader also accepts "request_id", as a pending job must have something to poll.
    // {"status":"queued","Response":{"TaskId":"R-5"}} is followed as R-5.
    if (task_id.empty()) {
      ZX_ASSIGN_OR_RETURN(task_id, ExtractProviderTaskID(body));
    }
    if (task_id.empty()) {
      return Fail(failure::NewSubmissionUnknownError(
          Error::New("创建请求未返回可查询的任务 ID，请核对供应商任务记录")));
    }
  }

  // One round of the loop. An error leaves the choice between retry and end to the loop and its
  // policy, a default answer means not finished yet, and an answer with true carries the result.
  // The captures are references, which holds because the loop runs before this function returns.
  VideoPollFn step = [&](const Context& poll_ctx) -> zolvex::Result<VideoPollAnswer> {
    // Rebuilt each round because the task id may have changed since the last one.
    protocol::PollContext poll;
    poll.base_url = config.base_url;
    poll.model = request.model;
    poll.request = request;
    poll.task_id = task_id;
    ZX_ASSIGN_OR_RETURN(protocol::RequestSpec spec, adapter.BuildPoll(poll_ctx, poll));
    auto body = ExecuteProtocolRequest(WithRequestKind(poll_ctx, "poll"), transport, config, spec);
    if (!body) {
      const failure::HTTPError* http = body.error().As<failure::HTTPError>();
      // Limited to image: in video mode a 404 reaches the loop as the plain HTTP error.
      if (mode == GenerationMode::kImage && http != nullptr && http->status_code == 404) {
        // The provider has not published the task yet.
        return Fail(failure::NewStatePendingError(task_id, body.error()));
      }
      return Fail(body.error());
    }
    zolvex::Result<protocol::PollResult> parsed = adapter.ParsePoll(poll_ctx, poll, *body);
    if (!parsed) {
      // A status answer that cannot be read says nothing of the job: the
      // loop asks again and, should every answer stay unreadable, reports
      // the job as one whose state has not come through.
      if (parsed.error().Is(protocol::kErrManifestRulesUnavailable)) return Fail(parsed.error());
      return Fail(failure::NewResponseDecodeError(parsed.error()));
    }
    protocol::PollResult polled = std::move(*parsed);
    // A provider may name the job differently in a poll reply, and later rounds then use the new
    // id. A blank one keeps the id in hand.
    if (!Trim(polled.task_id).empty()) task_id = Trim(polled.task_id);
    if (ProviderTaskEndedInFailure(polled.status)) {
      return Fail(EndedProviderTaskError(polled.status, polled.message, task_id, *body));
    }
    // Any word other than success or an ended failure counts as still running, whereas the single
    // query below reports an unknown word as an error.
    if (polled.status != protocol::kStatusSucceeded) return VideoPollAnswer{};
    ZX_ASSIGN_OR_RETURN(
        json::object finished,
        FinishProtocolAdapterResult(poll_ctx, deps.result, adapter, task_id,
                                    ResultOf(polled.result), input, request, policy));
    return VideoPollAnswer{true, JsonMap(std::move(finished))};
  };
  // The step still reads the policy for its result downloads: the loop gets a copy.
  ZX_ASSIGN_OR_RETURN(JsonMap result, RunVideoPollLoop(ctx, task_id, step, policy));
  // A loop that hands back an empty map yields an empty object and no null dereference.
  return result.get() ? *result.get() : json::object();
}

// Asks once without uploads, idempotency key or waiting. Failures are put in `err` and not thrown
// or returned as a result, because a status may accompany them.
ProtocolVideoQuery QueryProtocolAdapterVideoTask(const Context& ctx, const ProtocolTaskDeps& deps,
                                                 const protocol::Adapter& adapter,
                                                 std::string_view task_id, const Input& input) {
  ProtocolVideoQuery out;
  if (const auto* module = adapter.Capabilities().module) {
    std::string status;
    auto queried = QueryModuleProviderOnce(ctx, ModuleTaskDeps{deps.host, deps.result}, task_id,
                                           input, *module, &status);
    // Copied before the outcome is tested, so a status learned ahead of an error is kept.
    out.status = status;
    if (!queried) {
      out.err = queried.error();
    } else {
      out.result = std::move(queried->result);
    }
    return out;
  }
  protocol::GenerationRequest request = ProtocolRequestFor(&adapter, input);
  protocol::PollContext poll;
  poll.base_url = input.config.base_url;
  poll.model = request.model;
  poll.request = request;
  poll.task_id = std::string(task_id);
  auto spec = adapter.BuildPoll(ctx, poll);
  // An empty status marks a query that failed, as opposed to a job that failed, which comes back
  // with "failed" and its error.
  if (!spec) return {std::nullopt, "", spec.error()};
  auto body = ExecuteProtocolRequest(WithRequestKind(ctx, "poll"), deps.result.transport,
                                     input.config, *spec);
  if (!body) return {std::nullopt, "", body.error()};
  auto polled = adapter.ParsePoll(ctx, poll, *body);
  if (!polled) return {std::nullopt, "", polled.error()};
  out.status = polled->status;
  if (out.status == protocol::kStatusPending || out.status == protocol::kStatusProcessing) {
    return out;
  }
  if (ProviderTaskEndedInFailure(out.status)) {
    out.err = EndedProviderTaskError(out.status, polled->message, task_id, *body);
    return out;
  }
  if (out.status == protocol::kStatusSucceeded) {
    // Finishing takes a policy even though nothing is polled again here; the plain video policy
    // serves, whatever mode the input names.
    auto finished =
        FinishProtocolAdapterResult(ctx, deps.result, adapter, task_id, ResultOf(polled->result),
                                    input, request, ProtocolTaskPollPolicy("video"));
    if (finished) {
      out.result = std::move(*finished);
    } else {
      out.err = finished.error();
    }
    return out;
  }
  out.err = Error::New("声明式协议任务 " + std::string(task_id) + " 返回未知状态：" + out.status);
  return out;
}

zolvex::Result<std::string> ExtractProviderTaskID(std::string_view body) {
  // "name" is accepted at the top only: {"name":"operations/1"} gives that id, while
  // {"data":{"name":"x"}} gives an empty one.
  return TaskIDFromBody(body, {"id", "task_id", "taskId", "TaskId", "request_id", "name"},
                        {"id", "task_id", "taskId", "TaskId", "request_id"});
}

zolvex::Result<std::string> ExtractExplicitProviderJobID(std::string_view body) {
  return TaskIDFromBody(body, {"id", "task_id", "taskId", "TaskId", "name"},
                        {"id", "task_id", "taskId", "TaskId"});
}

}  // namespace zolvex::generation
