/*
 * Runs one canvas agent turn, from the agent requests in the Input to the tool payload of the
 * reply. A canonical request is first expanded into wire bodies, and the turn then goes either
 * through a declared adapter or through one of three built-in wire forms. Both ways work on a copy
 * of the body, apply thinking before the tool-choice rule, and send last. A built-in Chat
 * Completions turn may be sent again with a looser tool choice, so its prepared body has to stay
 * unchanged between attempts.
 */
#include "providers/generation/text/agent_tool_task.h"

#include <boost/json.hpp>
#include <optional>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/tool_payload.h"
#include "providers/generation/text/agent_request.h"
#include "providers/generation/text/text_task.h"
#include "providers/generation/transport/http.h"
#include "providers/protocol/value.h"

namespace zolvex::generation {
namespace {

constexpr char kNoAgentBody[] = "画布 Agent 工具请求缺少协议参数";

// Both views point at string literals, so a choice stays valid however long it is kept.
struct AgentProtocolChoice {
  std::string_view path;
  std::string_view protocol;
};

// The comparison is exact, and any other type, the empty one included, falls back to Chat
// Completions. The path is joined to the base URL, so "claude-api" on a base ending in /v1 is
// posted to /v1/messages.
AgentProtocolChoice AgentProtocolFor(std::string_view interface_type) {
  if (interface_type == "openai-response") return {"/responses", "responses"};
  if (interface_type == "claude-api") return {"/messages", "claude-api"};
  return {"/chat/completions", "chat-completion"};
}

// Expects the protocol name "responses", not the interface type "openai-response";
// RunDeclarativeAgentTask translates that one before asking.
bool IsBuiltinAgentProtocol(std::string_view protocol) {
  return protocol == "chat-completion" || protocol == "responses" || protocol == "claude-api";
}

// The new error reads as the message followed by the cause's text and is given the cause's
// identity.
Error AgentCauseText(std::string_view message, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(message) + cause.Text()), cause);
}

// An absent body becomes a JSON null, so an adapter finds all four keys in its request context and
// can look one up without testing for it first.
json::value AgentBodyValue(const JsonMap& body) {
  return body ? json::value(*body.get()) : json::value(nullptr);
}

// "toolCalls" is present even when empty, while "reasoning" and a call's "thoughtSignature" are
// left out when they are empty strings.
JsonMap AgentResultPayload(const protocol::AgentResult& result) {
  json::array calls;
  for (const protocol::AgentToolCall& call : result.tool_calls) {
    json::object entry = ToolCallEntry(call.id, call.name, call.arguments);
    if (!call.thought_signature.empty()) entry["thoughtSignature"] = call.thought_signature;
    calls.push_back(std::move(entry));
  }
  json::object payload{{"mode", "text"}, {"text", result.text}, {"toolCalls", std::move(calls)}};
  if (!result.reasoning.empty()) payload["reasoning"] = result.reasoning;
  return JsonMap(std::move(payload));
}

// A turn that only calls tools is complete, so empty text is refused only when there are no calls
// either. Text of two spaces without calls counts as empty.
Status RequireDeclaredAgentContent(const json::object& payload) {
  const json::array* calls = MemberArray(&payload, "toolCalls");
  if (Trim(ResultString(&payload, "text")).empty() && (calls == nullptr || calls->empty())) {
    return Fail("声明式 Agent 接口没有返回内容");
  }
  return Ok();
}

}  // namespace

// The caller gets its own object and can set the model or drop the tool choice without touching
// the Input.
json::object CloneStringAnyMap(const JsonMap& map) { return map ? *map.get() : json::object(); }

// A missing choice, a number or the object form naming a function is not auto.
bool IsAutoAgentToolChoice(const json::value* choice) {
  return choice && choice->is_string() && ToLowerAscii(Trim(choice->get_string())) == "auto";
}

// Thinking drops a forced choice too, such as "required" or a named function. The other protocols
// keep even "auto". The erase ends the life of `choice`, so it must not be read afterwards.
void NormalizeAgentToolChoice(json::object& body, std::string_view protocol, bool thinking) {
  if (protocol != "chat-completion") return;
  const json::value* choice = body.if_contains("tool_choice");
  if (choice == nullptr) return;
  if (thinking || IsAutoAgentToolChoice(choice)) body.erase("tool_choice");
}

// The provider's wording may sit in only one of the three places, so they are joined and searched
// as one lower-case text. "Tool_Choice is not supported" in an HTTP body is found as
// "tool_choice", even if the error text itself says nothing of it.
bool IsAgentToolChoiceCompatibilityError(const Error* err) {
  if (err == nullptr) return false;
  std::string text = ToLowerAscii(err->Text());
  if (const auto* payload = err->As<failure::PayloadError>()) {
    text += " " + ToLowerAscii(payload->Raw());
  }
  if (const auto* http = err->As<failure::HTTPError>()) text += " " + ToLowerAscii(http->body);
  for (std::string_view phrase : {"tool_choice", "tool choice", "tool-choice", "thinking mode"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

zolvex::Result<json::object> PostAgentRequest(const Context& ctx, std::string_view path,
                                              json::object body, std::string_view protocol,
                                              const Input& input, const AgentTaskPorts& ports) {
  if (input.stream_text) {
    return PostStreamingAgent(ctx, ports.post, path, std::move(body), protocol, input.on_text_delta,
                              input.config, input.on_reasoning_delta);
  }
  // A ready body may bring "stream": true, but the reply on this path is read as one JSON value,
  // so the key has to go.
  body.erase("stream");
  ZX_ASSIGN_OR_RETURN(json::value reply, PostJSON(ctx, path, body, input.config));
  const json::object* reply_object = reply.if_object();
  // Valid JSON is not enough: an array or a bare string is refused before the protocol's reader
  // sees it.
  if (reply_object == nullptr) return Fail("Agent 接口返回格式无效");
  return ParseAgentToolPayload(*reply_object, protocol);
}

zolvex::Result<JsonMap> RunAgentToolTask(const Context& ctx, Input& input,
                                         const AgentTaskPorts& ports) {
  AgentAdapterMatch match = AgentProtocolAdapterForContext(ctx, input.config.interface_type);
  // An adapter may read any of the wire forms, so all four are made when one is available;
  // otherwise only the channel's own. The result replaces the requests in the Input and has no
  // canonical member, so a later run would use the bodies as they are.
  if (input.agent_requests && input.agent_requests->canonical) {
    ZX_ASSIGN_OR_RETURN(AgentToolRequests expanded,
                        ExpandCanonicalAgentRequest(*input.agent_requests->canonical.get(),
                                                    match.available, input.config));
    input.agent_requests = std::move(expanded);
  }
  // An adapter without agent support does not end the turn; it goes on with the built-in forms.
  if (match.available && match.agent) {
    return RunDeclarativeAgentTask(ctx, *match.agent, input, ports);
  }
  if (!input.agent_requests) return Fail(kNoAgentBody);

  const AgentProtocolChoice choice = AgentProtocolFor(input.config.interface_type);
  const AgentToolRequests& requests = *input.agent_requests;
  json::object body;
  if (choice.protocol == "responses") {
    if (!requests.responses) return Fail(kNoAgentBody);
    body = CloneStringAnyMap(requests.responses);
  } else if (choice.protocol == "claude-api") {
    // A Messages channel prefers its own body but can convert a Chat Completions one. The
    // Responses branch has no such fallback.
    if (requests.claude) {
      body = CloneStringAnyMap(requests.claude);
    } else if (requests.chat_completion) {
      body = ClaudeAgentBody(CloneStringAnyMap(requests.chat_completion));
    } else {
      return Fail(kNoAgentBody);
    }
  } else {
    if (!requests.chat_completion) return Fail(kNoAgentBody);
    body = CloneStringAnyMap(requests.chat_completion);
  }
  const bool thinking = input.text_options.thinking;
  // Replaces any model the body brought along.
  body["model"] = input.config.model;
  ApplyTextThinking(body, choice.protocol, thinking);
  NormalizeAgentToolChoice(body, choice.protocol, thinking);

  // The body is passed as a copy, since both later attempts start from it.
  auto outcome = PostAgentRequest(ctx, choice.path, body, choice.protocol, input, ports);
  // The order of the tests matters: the error is read only once the outcome is known to have
  // failed.
  if (choice.protocol != "chat-completion" || outcome ||
      !IsAgentToolChoiceCompatibilityError(&outcome.error())) {
    if (!outcome) return Fail(outcome.error());
    return JsonMap(std::move(*outcome));
  }
  // With thinking on, the choice was already dropped and the body has none, which is not auto
  // either. The attempts then go without a choice, with "auto", and without one again.
  if (!IsAutoAgentToolChoice(body.if_contains("tool_choice"))) {
    json::object relaxed = body;
    relaxed["tool_choice"] = "auto";
    outcome = PostAgentRequest(ctx, choice.path, std::move(relaxed), choice.protocol, input, ports);
  }
  // A different failure of the second attempt, such as a bad key, skips the last request and is
  // returned as it is.
  if (!outcome && IsAgentToolChoiceCompatibilityError(&outcome.error())) {
    json::object without = body;
    without.erase("tool_choice");
    outcome = PostAgentRequest(ctx, choice.path, std::move(without), choice.protocol, input, ports);
  }
  if (!outcome) return Fail(outcome.error());
  return JsonMap(std::move(*outcome));
}

// The adapter builds the request and normally reads the reply. For a built-in protocol the body is
// adjusted between the two, and a streamed reply is read by the built-in readers instead of the
// adapter.
zolvex::Result<JsonMap> RunDeclarativeAgentTask(const Context& ctx,
                                                const protocol::AgentAdapter& adapter, Input& input,
                                                const AgentTaskPorts& ports) {
  std::string protocol = input.config.interface_type;
  if (protocol == "openai-response") protocol = "responses";
  const bool builtin = IsBuiltinAgentProtocol(protocol);
  const bool thinking = input.text_options.thinking;
  // This check comes before the one for missing requests, so a turn with both problems reports the
  // thinking mode.
  if (thinking && !builtin) {
    return Fail("当前声明式 Agent 渠道尚不支持思考模式，请关闭思考模式或切换内置协议渠道");
  }
  if (!input.agent_requests) return Fail(kNoAgentBody);
  const AgentToolRequests& requests = *input.agent_requests;
  protocol::AgentRequestContext request_context{
      input.config.base_url, input.config.model,
      json::object{{"chatCompletion", AgentBodyValue(requests.chat_completion)},
                   {"responses", AgentBodyValue(requests.responses)},
                   {"claude", AgentBodyValue(requests.claude)},
                   {"gemini", AgentBodyValue(requests.gemini)}}};
  ZX_ASSIGN_OR_RETURN(protocol::RequestSpec spec, adapter.BuildAgent(ctx, request_context));

  if (builtin) {
    // The body is opened as an object on the next line, so text or any other kind of value has to
    // be refused first.
    if (!spec.body.IsObject()) return Fail("声明式 Agent 请求体必须是 JSON 对象");
    json::object body = protocol::ValueToJson(spec.body).as_object();
    ApplyTextThinking(body, protocol, thinking);
    NormalizeAgentToolChoice(body, protocol, thinking);
    if (input.stream_text) {
      // Must run before the body is converted back into the spec, or the stream settings would not
      // be sent. A "stream_options" that is not an object ends the turn here, before any request.
      ZX_RETURN_IF_ERROR(ApplyAgentStreamOptions(body, protocol));
      ZX_ASSIGN_OR_RETURN(spec.body, protocol::ValueFromJson(body));
      StreamingAgentParser parser =
          NewStreamingAgentParser(protocol, input.on_text_delta, input.on_reasoning_delta);
      // The consumer holds the parser by reference; both live until the request below has
      // returned.
      StreamChunkConsumer consumer = [&parser](std::string_view type, std::string_view chunk) {
        parser.Consume(type, chunk);
      };
      ZX_ASSIGN_OR_RETURN(ProtocolReply reply,
                          ExecuteProtocolBinaryRequestWithConsumer(ctx, ports.transport, &consumer,
                                                                   input.config, spec));
      // The streamed path answers with the built-in readers' payload as it
      // is; only the adapter's own reply reading below is checked for
      // content.
      json::object payload;
      // A provider may answer a streamed request in one piece, so the content type decides the
      // reader. The substring test also accepts a type with parameters, such as
      // "text/event-stream; charset=utf-8".
      if (ToLowerAscii(reply.content_type).find("event-stream") != std::string::npos) {
        parser.Flush();
        ZX_ASSIGN_OR_RETURN(payload, parser.Result());
      } else {
        auto decoded = ParseJsonObject(reply.body);
        if (!decoded) return Fail(AgentCauseText("Agent 接口返回格式无效：", decoded.error()));
        ZX_ASSIGN_OR_RETURN(payload, ParseAgentToolPayload(*decoded, protocol));
      }
      return JsonMap(std::move(payload));
    }
    ZX_ASSIGN_OR_RETURN(spec.body, protocol::ValueFromJson(body));
  }
  // Protocols that are not built in come here whatever `stream_text` says, so no delta callback is
  // called for them.
  ZX_ASSIGN_OR_RETURN(std::string reply,
                      ExecuteProtocolRequest(ctx, ports.transport, input.config, spec));
  ZX_ASSIGN_OR_RETURN(protocol::AgentResult result, adapter.ParseAgent(ctx, reply));
  JsonMap payload = AgentResultPayload(result);
  ZX_RETURN_IF_ERROR(RequireDeclaredAgentContent(*payload.get()));
  return payload;
}

}  // namespace zolvex::generation
