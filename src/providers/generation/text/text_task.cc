/*
 * Turns a text task into one provider request and the provider's reply into a task result.
 * RunTextTask picks the route: a declared protocol goes to the declared runner, otherwise the
 * resolved interface id selects the Claude, Responses or chat completions function. Each of these
 * builds its message content first, so a refused reference ends the task before sending, then adds
 * the thinking and output limit members and calls RequestTextProvider. That call hides the
 * difference between streamed and plain replies, and ProviderTextTaskResult gives the three routes
 * one result shape.
 */
#include "providers/generation/text/text_task.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/builtins/catalogue.h"
#include "providers/failure/errors.h"
#include "providers/generation/media_input_url.h"
#include "providers/generation/registry.h"
#include "providers/generation/replies/tool_payload.h"
#include "providers/generation/transport/http.h"
#include "providers/generation/transport/url.h"
#include "providers/providerpreset/protocol_defaults.h"

namespace zolvex::generation {
namespace {

// The Messages API requires max_tokens, so this stands in when the task sets no limit; the other
// two protocols simply leave their member out.
constexpr int kClaudeTextMaxTokens = 4096;

json::object TextMessageObject(std::string_view role, json::value content) {
  return json::object{{"role", role}, {"content", std::move(content)}};
}

// Every reference image and video address, in order; the first refusal
// ends the walk.
template <typename ImageFn, typename VideoFn>
Status ForEachTextReference(const Input& in, ImageFn on_image, VideoFn on_video) {
  // The callbacks run as each address resolves, images before videos. On a refusal the caller
  // returns the error and drops the parts gathered so far.
  for (const Media& image : in.reference_images) {
    ZX_ASSIGN_OR_RETURN(std::string url, OpenAIImageInputURL(image));
    on_image(url);
  }
  for (const Media& video : in.reference_videos) {
    ZX_ASSIGN_OR_RETURN(std::string url, OpenAIVideoInputURL(video));
    on_video(url);
  }
  return Ok();
}

Error DeclarativeRunMissing() {
  return failure::NewRequestPreparationError(
      Error::New("生成执行步骤未接入：declarative_protocol"));
}

}  // namespace

// Tries three sources in order: the alias of the trimmed interface type, then the API format, then
// the legacy default. Once an alias is found the later two are not consulted, so a named interface
// that cannot serve text is an error rather than a silent switch to another protocol.
zolvex::Result<std::string> HostTextInterface(const Config& config) {
  const std::string interface_type = Trim(config.interface_type);
  if (const std::string_view named = TextInterfaceAlias(interface_type); !named.empty()) {
    protocol::AdapterPtr adapter = builtins::Builtins()->Resolve(named);
    if (adapter) {
      protocol::Metadata meta = adapter->Metadata();
      for (const protocol::Capability& c : meta.categories) {
        if (c == "text") return meta.id;
      }
    }
    // Reached both when no adapter resolves and when the adapter does not list the text category.
    return Fail("接口类型 " + interface_type + " 未安装");
  }
  if (Trim(config.api_format) == "claude") return std::string("claude-api");
  return providerpreset::LegacyDefaultProtocol("text");
}

// Asks the built-in interfaces first and the plugin registry only if that fails. A blank type
// counts as installed, since a task without one still resolves to a default. A null registry means
// no plugins.
bool TextInterfaceInstalled(const protocol::Registry* plugins, std::string_view interface_type) {
  const std::string id = Trim(interface_type);
  if (id.empty()) return true;
  Config config;
  config.interface_type = id;
  if (HostTextInterface(config)) return true;
  if (plugins == nullptr) return false;
  protocol::AdapterPtr adapter = plugins->Resolve(id);
  if (!adapter) return false;
  const protocol::Metadata meta = adapter->Metadata();
  // A plugin counts only if it is enabled, gives no reason for being unavailable, runs as
  // declarative or module, and lists the text category.
  if (!meta.enabled || !meta.unavailable_reason.empty()) return false;
  const std::string execution = meta.execution;
  if (execution != "declarative" && execution != "module") return false;
  return std::find(meta.categories.begin(), meta.categories.end(), protocol::kCapabilityText) !=
         meta.categories.end();
}

std::string TextRequestURLFor(std::string_view base_url, std::string_view api_format,
                              std::string_view interface_type) {
  Config config;
  config.base_url = std::string(base_url);
  config.api_format = std::string(api_format);
  config.interface_type = std::string(interface_type);
  auto resolved = HostTextInterface(config);
  // An empty string is how callers learn that the interface did not resolve; the error text is
  // dropped.
  if (!resolved) return "";
  return TextRequestURL(base_url, *resolved);
}

zolvex::Result<JsonMap> RunTextTask(const Context& ctx, Input& input, const TextTaskPorts& ports) {
  // This test has to come before HostTextInterface, which knows only the built-in adapters and
  // could refuse or replace a declared type.
  if (DeclarativeProtocolAdapterForContext(ctx, input.config.interface_type).second) {
    if (!ports.declarative) return Fail(DeclarativeRunMissing());
    return ports.declarative->RunDeclared(ctx, input);
  }
  ZX_ASSIGN_OR_RETURN(std::string text_interface, HostTextInterface(input.config));
  if (text_interface == "claude-api") return RunClaudeTextTask(ctx, input, ports);
  if (text_interface == "openai-response") return RunResponsesTextTask(ctx, input, ports);
  // The fallback for every id not matched above, so a new built-in text protocol needs its own
  // branch before this line.
  return RunChatCompletionsTextTask(ctx, input, ports);
}

// Keeps only user and assistant turns with some text, in their order. Role and content are trimmed
// and the role lowercased, so " User " is sent as "user", while a system turn or one holding only
// spaces is skipped without an error.
json::array ValidatedTextHistory(const std::vector<TextMessage>& history) {
  json::array out;
  for (const TextMessage& turn : history) {
    std::string role = ToLowerAscii(Trim(turn.role));
    std::string content = Trim(turn.content);
    if ((role != "user" && role != "assistant") || content.empty()) continue;
    out.push_back(TextMessageObject(role, json::value(content)));
  }
  return out;
}

// Each protocol has its own member for the switch. A name not listed here leaves the body
// unchanged, so the literals passed by the task functions must match these exactly.
void ApplyTextThinking(json::object& body, std::string_view protocol, bool thinking) {
  if (!thinking) return;
  if (protocol == "responses") {
    body["reasoning"] = json::object{{"effort", "medium"}, {"summary", "auto"}};
  } else if (protocol == "chat-completion") {
    body["reasoning_effort"] = "medium";
  } else if (protocol == "claude-api") {
    body["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", 1024}};
  }
}

// Zero or a negative limit means none was set, and the member is left out.
void ApplyTextOutputLimit(json::object& body, std::string_view member, int64_t limit) {
  if (limit > 0) body[member] = limit;
}

zolvex::Result<json::array> TextResponseContent(const Input& in) {
  json::array parts{json::object{{"type", "input_text"}, {"text", in.prompt}}};
  ZX_RETURN_IF_ERROR(ForEachTextReference(
      in,
      [&](const std::string& url) {
        parts.push_back(json::object{{"type", "input_image"}, {"image_url", url}});
      },
      [&](const std::string& url) {
        parts.push_back(json::object{{"type", "input_video"}, {"video_url", url}});
      }));
  return parts;
}

// Without history or references the input is a single string, with the system prompt folded in by
// WithSystemPrompt. Otherwise it is a message array: system, history, then the current prompt. The
// test looks at the raw history, so turns that are later filtered out still select the array form.
zolvex::Result<json::value> TextResponseInput(const Input& in) {
  if (in.text_history.empty() && in.reference_images.empty() && in.reference_videos.empty()) {
    return json::value(WithSystemPrompt(in.config.system_prompt, in.prompt));
  }
  json::array messages;
  if (std::string system = Trim(in.config.system_prompt); !system.empty()) {
    messages.push_back(TextMessageObject("system", json::value(system)));
  }
  for (json::value& turn : ValidatedTextHistory(in.text_history))
    messages.push_back(std::move(turn));
  ZX_ASSIGN_OR_RETURN(json::array content, TextResponseContent(in));
  messages.push_back(TextMessageObject("user", std::move(content)));
  return json::value(std::move(messages));
}

// Stays a plain string unless there is something to attach; with references it becomes a list that
// opens with the prompt.
zolvex::Result<json::value> TextChatContent(const Input& in) {
  if (in.reference_images.empty() && in.reference_videos.empty()) return json::value(in.prompt);
  json::array parts{json::object{{"type", "text"}, {"text", in.prompt}}};
  ZX_RETURN_IF_ERROR(ForEachTextReference(
      in,
      [&](const std::string& url) {
        parts.push_back(json::object{{"type", "image_url"}, {"image_url", {{"url", url}}}});
      },
      [&](const std::string& url) {
        parts.push_back(json::object{{"type", "video_url"}, {"video_url", {{"url", url}}}});
      }));
  return json::value(std::move(parts));
}

// Sends one request and reduces the reply to text and reasoning. The protocol name also tells the
// reply parsers which shape to expect, so it must agree with the path and body.
zolvex::Result<TextReply> RequestTextProvider(const Context& ctx, std::string_view path,
                                              json::object body, std::string_view protocol,
                                              bool stream, const TextDeltaCallback& on_text,
                                              const Config& config, const TextTaskPorts& ports) {
  if (stream) {
    ZX_ASSIGN_OR_RETURN(
        StreamedText streamed,
        PostStreamingTextResult(ctx, ports.post, path, std::move(body), protocol, on_text, config));
    return TextReply{std::move(streamed.text), std::move(streamed.reasoning)};
  }
  ZX_ASSIGN_OR_RETURN(json::value reply, PostJSON(ctx, path, body, config));
  const json::object* reply_object = reply.if_object();
  if (reply_object == nullptr) return Fail("文本接口没有返回内容");
  ZX_ASSIGN_OR_RETURN(json::object payload, ParseAgentToolPayload(*reply_object, protocol));
  TextReply out{ResultString(&payload, "text"), ResultString(&payload, "reasoning")};
  // Reasoning alone is not an answer: a reply without text fails with the same message as one that
  // is not an object.
  if (out.text.empty()) return Fail("文本接口没有返回内容");
  return out;
}

JsonMap ProviderTextTaskResult(std::string_view text, std::string_view reasoning) {
  json::object result{{"mode", "text"}, {"text", text}};
  // Trimming decides only whether the member appears; the reasoning itself is stored with its
  // whitespace.
  if (!Trim(reasoning).empty()) result["reasoning"] = reasoning;
  return JsonMap(std::move(result));
}

zolvex::Result<JsonMap> RunResponsesTextTask(const Context& ctx, Input& in,
                                             const TextTaskPorts& ports) {
  ZX_ASSIGN_OR_RETURN(json::value input, TextResponseInput(in));
  json::object body{{"model", in.config.model}, {"input", std::move(input)}};
  ApplyTextThinking(body, "responses", in.text_options.thinking);
  ApplyTextOutputLimit(body, "max_output_tokens", in.max_output_tokens);
  ZX_ASSIGN_OR_RETURN(TextReply reply,
                      RequestTextProvider(ctx, "/responses", std::move(body), "responses",
                                          in.stream_text, in.on_text_delta, in.config, ports));
  return ProviderTextTaskResult(reply.text, reply.reasoning);
}

zolvex::Result<JsonMap> RunChatCompletionsTextTask(const Context& ctx, Input& in,
                                                   const TextTaskPorts& ports) {
  json::array messages;
  if (std::string system = Trim(in.config.system_prompt); !system.empty()) {
    messages.push_back(TextMessageObject("system", json::value(system)));
  }
  for (json::value& turn : ValidatedTextHistory(in.text_history))
    messages.push_back(std::move(turn));
  // Added after the history so that the current prompt is the last message.
  ZX_ASSIGN_OR_RETURN(json::value content, TextChatContent(in));
  messages.push_back(TextMessageObject("user", std::move(content)));
  json::object body{{"model", in.config.model}, {"messages", std::move(messages)}};
  ApplyTextThinking(body, "chat-completion", in.text_options.thinking);
  ApplyTextOutputLimit(body, "max_tokens", in.max_output_tokens);
  ZX_ASSIGN_OR_RETURN(
      TextReply reply,
      RequestTextProvider(ctx, "/chat/completions", std::move(body), "chat-completion",
                          in.stream_text, in.on_text_delta, in.config, ports));
  return ProviderTextTaskResult(reply.text, reply.reasoning);
}

// Splits a base64 data URL into media type and payload. In "data:image/png;base64,QUJD" the comma
// is at index 21, so the header is the 16 characters from index 5; cutting the 7 of the marker
// leaves "image/png", and the payload is "QUJD". Any mismatch returns a default value, so callers
// must test ok before using the parts.
SplitDataURLParts SplitDataURL(std::string_view text) {
  constexpr std::string_view kMarker = ";base64";
  if (text.size() < 5 || !text.starts_with("data:")) return {};
  size_t comma = text.find(',');
  // A comma at index 5 means an empty header, as in "data:,x".
  if (comma == std::string_view::npos || comma <= 5) return {};
  std::string_view header = text.substr(5, comma - 5);
  // The marker must close the header and is matched in lower case only.
  if (header.size() < kMarker.size() || !header.ends_with(kMarker)) return {};
  std::string_view data = text.substr(comma + 1);
  if (data.empty()) return {};
  return {std::string(header.substr(0, header.size() - kMarker.size())), std::string(data), true};
}

// Claude image blocks carry inline data as separate media type and base64 fields, so a data URL is
// taken apart here, while any other address is passed on as a URL source.
zolvex::Result<json::value> ClaudeTextContent(const Input& in) {
  if (in.reference_images.empty()) return json::value(in.prompt);
  json::array blocks{json::object{{"type", "text"}, {"text", in.prompt}}};
  for (const Media& image : in.reference_images) {
    ZX_ASSIGN_OR_RETURN(std::string url, OpenAIImageInputURL(image));
    if (url.starts_with("data:")) {
      SplitDataURLParts parts = SplitDataURL(url);
      if (!parts.ok) return Fail("Claude 参考图片 data URL 无效");
      blocks.push_back(json::object{
          {"type", "image"},
          {"source",
           {{"type", "base64"}, {"media_type", parts.media_type}, {"data", parts.data}}}});
    } else {
      blocks.push_back(
          json::object{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}});
    }
  }
  return json::value(std::move(blocks));
}

zolvex::Result<JsonMap> RunClaudeTextTask(const Context& ctx, Input& in,
                                          const TextTaskPorts& ports) {
  // Refused up front because ClaudeTextContent reads only images and would otherwise leave the
  // videos out unnoticed.
  if (!in.reference_videos.empty()) return Fail("Claude API 当前不支持视频参考输入");
  json::array messages = ValidatedTextHistory(in.text_history);
  ZX_ASSIGN_OR_RETURN(json::value content, ClaudeTextContent(in));
  messages.push_back(TextMessageObject("user", std::move(content)));
  // A limit of 900 is sent as 900; zero or less gives 4096.
  json::object body{
      {"model", in.config.model},
      {"max_tokens", in.max_output_tokens > 0 ? in.max_output_tokens : kClaudeTextMaxTokens},
      {"messages", std::move(messages)}};
  ApplyTextThinking(body, "claude-api", in.text_options.thinking);
  // The Messages API takes the system prompt as a top-level member, so it does not join the
  // messages as it does for chat completions.
  if (std::string system = Trim(in.config.system_prompt); !system.empty()) body["system"] = system;
  ZX_ASSIGN_OR_RETURN(TextReply reply,
                      RequestTextProvider(ctx, "/messages", std::move(body), "claude-api",
                                          in.stream_text, in.on_text_delta, in.config, ports));
  return ProviderTextTaskResult(reply.text, reply.reasoning);
}

}  // namespace zolvex::generation
