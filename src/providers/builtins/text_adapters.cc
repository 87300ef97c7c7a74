// Chat completions, responses and Claude messages. The builders copy the
// model and prompt as given and let Extra replace whole members from a
// fixed list; nothing else of the request is read.
#include <initializer_list>

#include "base/kernel/utf8.h"
#include "providers/builtins/adapters.h"
#include "providers/builtins/builtin_adapter.h"
#include "providers/protocol/reply.h"

namespace zolvex::builtins {
namespace {

using protocol::FirstString;
using protocol::GenerationRequest;

protocol::Parameter TextParam(const char* name, const char* type, bool required,
                              const char* description, const char* mapping) {
  protocol::Parameter p;
  p.name = name;
  p.type = type;
  p.required = required;
  p.description = description;
  p.mapping = mapping;
  return p;
}

// What differs between the text protocols' metadata. TextMetadata copies it all, so a local value
// in each factory is enough.
struct TextProtocol {
  const char* id;
  const char* name;
  const char* vendor;
  const char* create;
  const char* model_description;
  const char* prompt_description;
  const char* prompt_mapping;
  std::vector<std::string> aliases;
};

// Starts from the shared built-in metadata and overwrites the members that differ. Only a create
// route is set, as the answer arrives in that reply.
protocol::Metadata TextMetadata(const TextProtocol& t) {
  protocol::Metadata m = BuiltinMetadata();
  m.id = t.id;
  m.name = t.name;
  m.vendor = t.vendor;
  m.categories = {protocol::kCapabilityText};
  m.create = t.create;
  m.content_type = "application/json";
  m.legacy_aliases = t.aliases;
  // The three protocols show the same parameters. Just the descriptions and the place the prompt
  // goes to vary, for example messages[0].content or input.
  m.parameters = {
      TextParam("model", "string", true, t.model_description, "model"),
      TextParam("prompt", "string", true, t.prompt_description, t.prompt_mapping),
      TextParam("stream", "boolean", false, "是否请求流式响应。", "stream"),
  };
  return m;
}

json::array UserMessage(const GenerationRequest& request) {
  return json::array{json::object{{"role", "user"}, {"content", request.prompt}}};
}

// Extra's value replaces the member for each listed key it holds, JSON null
// included.
void PassThrough(json::object& body, const GenerationRequest& request,
                 std::initializer_list<const char*> keys) {
  // A listed key replaces the whole member and nothing is merged: extra.messages drops the default
  // user message, and the prompt with it. Keys outside the list are ignored, so a setting that
  // should reach the vendor has to be listed by its builder. The call must come after the defaults
  // are set, or they would overwrite the caller's values.
  for (const char* key : keys) {
    if (const json::value* v = JsonFind(request.extra, key)) body[key] = *v;
  }
}

JsonSpec TextPost(const char* path, json::object body) { return JsonPost(path, std::move(body)); }

// Wraps the text as a finished create result. No task id is set, which leaves nothing to poll.
protocol::CreateResult Answer(std::string text, const json::object& reply) {
  protocol::CreateResult out;
  out.status = protocol::kStatusSucceeded;
  protocol::Result result;
  result.text = std::move(text);
  // Usage is copied as the vendor sent it, but only if it is an object. A reply with
  // "usage":"lots" keeps its text and gets an empty usage.
  if (const json::value* usage = JsonFind(reply, "usage"); usage && usage->is_object()) {
    result.usage = usage->get_object();
  }
  out.result = std::move(result);
  return out;
}

// The texts of a list of parts of the given type, joined as sent, trimmed
// as a whole (a part may begin with the blank that separates it from the
// one before).
std::string JoinedParts(const json::value* parts, std::string_view type) {
  // Missing or of another kind, such as a plain string, the list gives empty text, so callers can
  // pass a lookup result unchecked.
  if (parts == nullptr || !parts->is_array()) return {};
  std::string joined;
  for (const json::value& part : parts->get_array()) {
    if (!part.is_object()) continue;
    const json::object& o = part.get_object();
    const json::value* part_type = JsonFind(o, "type");
    // The type must match exactly. This keeps the text of a tool_use part out of a Claude answer.
    if (part_type == nullptr || !part_type->is_string() || part_type->get_string() != type) {
      continue;
    }
    // A part of the right type without a string text adds nothing and does not stop the join.
    if (const json::value* text = JsonFind(o, "text"); text && text->is_string()) {
      joined += std::string_view(text->get_string());
    }
  }
  return std::string(TrimSpace(joined));
}

zolvex::Result<protocol::CreateResult> ParseChat(const json::object& reply) {
  const json::value* choices = JsonFind(reply, "choices");
  // The emptiness check also protects front() below, which needs at least one element.
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) {
    return Fail(Error::New("chat response has no choices"));
  }
  std::string text;
  const json::value& first = choices->get_array().front();
  // A first choice that is not an object, or has no message object, leaves the text empty and the
  // call succeeds.
  if (first.is_object()) {
    const json::value* message = JsonFind(first.get_object(), "message");
    if (message != nullptr && message->is_object()) {
      const json::object& m = message->get_object();
      // Content may be a string or a list of parts. The string is tried first, and JoinedParts
      // handles the list when that gives nothing.
      text = FirstString(&m, {"content"});
      if (text.empty()) text = JoinedParts(JsonFind(m, "content"), "text");
    }
  }
  return Answer(std::move(text), reply);
}

zolvex::Result<protocol::CreateResult> ParseResponses(const json::object& reply) {
  // The top-level text wins. The output list is searched only when it is empty, so the same answer
  // is not read twice.
  std::string text = FirstString(&reply, {"output_text", "text"});
  const json::value* output = JsonFind(reply, "output");
  if (text.empty() && output != nullptr && output->is_array()) {
    for (const json::value& item : output->get_array()) {
      if (!item.is_object()) continue;
      const json::object& o = item.get_object();
      // An item may hold its text directly, as in {"content":"plain"}, or as a list of output_text
      // parts, so both are tried in that order.
      text = FirstString(&o, {"text", "content"});
      if (text.empty()) text = JoinedParts(JsonFind(o, "content"), "output_text");
      // The first item with text ends the search. A reasoning item with just a summary gives
      // nothing, and the loop moves on to the message after it.
      if (!text.empty()) break;
    }
  }
  return Answer(std::move(text), reply);
}

// Has no failure path of its own: a reply without content gives empty text, where ParseChat
// rejects a reply without choices.
zolvex::Result<protocol::CreateResult> ParseClaude(const json::object& reply) {
  return Answer(JoinedParts(JsonFind(reply, "content"), "text"), reply);
}

// Joins the metadata with the two steps a text protocol supplies: building the create request and
// reading its reply. The adapter is shared as const, so the steps must keep no state between
// calls.
protocol::AdapterPtr TextAdapter(const TextProtocol& t, JsonCreateStep create, CreateParser parse) {
  BuiltinSteps steps;
  steps.create = PlainCreate(std::move(create));
  steps.parse_create = std::move(parse);
  return std::make_shared<const BuiltinAdapter>(TextMetadata(t), std::move(steps));
}

constexpr const char* kUpstreamModel = "上游模型标识。";
constexpr const char* kMessagesPrompt =
    "默认转换为一条 user message；extra.messages 可替换完整消息数组。";

}  // namespace

protocol::AdapterPtr ChatCompletionAdapter() {
  TextProtocol t{"chat-completion",
                 "OpenAI Chat Completions",
                 "OpenAI",
                 "POST /v1/chat/completions",
                 kUpstreamModel,
                 kMessagesPrompt,
                 "messages[0].content",
                 {}};
  return TextAdapter(
      t,
      [](const GenerationRequest& request) {
        // Model and prompt are the only values taken from the normalised fields. Temperature and
        // the other settings reach the body through extra alone.
        json::object body{{"model", request.model}, {"messages", UserMessage(request)}};
        PassThrough(body, request,
                    {"messages", "temperature", "top_p", "max_tokens", "stream", "tools",
                     "response_format"});
        return zolvex::Result<JsonSpec>(TextPost("/v1/chat/completions", std::move(body)));
      },
      ParseChat);
}

protocol::AdapterPtr OpenAIResponseAdapter() {
  TextProtocol t{"openai-response", "OpenAI Responses",
                 "OpenAI",          "POST /v1/responses",
                 kUpstreamModel,    "默认作为 input 字符串；extra.input 可提供结构化输入。",
                 "input",           {}};
  return TextAdapter(
      t,
      [](const GenerationRequest& request) {
        // The prompt goes in as a plain string, not as a message list. A caller with structured
        // input passes extra.input, which replaces it whole.
        json::object body{{"model", request.model}, {"input", request.prompt}};
        PassThrough(body, request,
                    {"input", "instructions", "temperature", "top_p", "max_output_tokens", "stream",
                     "tools", "text"});
        return zolvex::Result<JsonSpec>(TextPost("/v1/responses", std::move(body)));
      },
      ParseResponses);
}

// The two aliases are kept in the metadata as legacy ids for the same protocol.
protocol::AdapterPtr ClaudeAdapter() {
  TextProtocol t{"claude-api",
                 "Claude API",
                 "Anthropic",
                 "POST /v1/messages",
                 "Anthropic 模型标识。",
                 kMessagesPrompt,
                 "messages[0].content",
                 {"anthropic-messages", "claude-messages"}};
  return TextAdapter(
      t,
      [](const GenerationRequest& request) {
        // The Messages API requires max_tokens, so a default is set first. As PassThrough runs
        // afterwards, extra.max_tokens of 1000 replaces the 4096.
        json::object body{{"model", request.model},
                          {"max_tokens", int64_t{4096}},
                          {"messages", UserMessage(request)}};
        PassThrough(body, request,
                    {"max_tokens", "system", "messages", "temperature", "top_p", "top_k", "tools",
                     "tool_choice", "stream"});
        JsonSpec spec = TextPost("/v1/messages", std::move(body));
        // Anthropic's API expects this version header on each request. It is added here because
        // the shared post builder knows nothing of it.
        spec.spec.headers["anthropic-version"] = "2023-06-01";
        return zolvex::Result<JsonSpec>(std::move(spec));
      },
      ParseClaude);
}

}  // namespace zolvex::builtins
