// Text tasks: a prompt, optionally with a system prompt, earlier turns and
// reference images or videos, answered with a reply text and the model's
// reasoning. RunTextTask picks the wire form of the channel (a declared
// protocol, Anthropic Messages, OpenAI Responses or Chat Completions),
// builds the body, sends it streamed or in one piece and returns the task
// result {"mode": "text", "text", "reasoning" (only when not blank)}.
//
// The small body rules shared with the agent turns (history filter,
// thinking options, output limit) live here too.
//
// A text task runs on the calling thread; on the streamed path the input's
// text callback is called on that thread while the reply is read. Nothing
// is retried and nothing is shared between tasks.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/executor.h"
#include "providers/generation/replies/text_stream.h"
#include "providers/generation/types.h"
#include "providers/protocol/registry.h"

namespace zolvex::generation {

// What a text task sends through besides the one-piece provider calls.
struct TextTaskPorts {
  // The streamed post (ProviderStreamingPoster in the application).
  const StreamingBinaryPoster* post = nullptr;
  // Runs a task whose interface type is served by a declared or module
  // adapter; null: such a task fails before sending.
  const DeclaredProtocolRunner* declarative = nullptr;
};

zolvex::Result<JsonMap> RunTextTask(const Context& ctx, Input& input, const TextTaskPorts& ports);
// The address a text request of the channel goes to; "" when it has none.
std::string TextRequestURLFor(std::string_view base_url, std::string_view api_format,
                              std::string_view interface_type);
// "claude-api", "openai-response", "chat-completion" or another built-in
// text adapter's id; "接口类型 %s 未安装" for an interface type that no
// built-in text adapter serves. The assistant's names of the text forms
// resolve too: "responses" as Responses, the Gemini names as the channel's
// own form (there is no Gemini text runner here).
zolvex::Result<std::string> HostTextInterface(const Config& config);
// Whether a text task on this interface type runs: an empty one (the
// channel's default), a built-in text wire form, or an enabled plug-in
// protocol of `plugins` (may be null) that declares text.
bool TextInterfaceInstalled(const protocol::Registry* plugins, std::string_view interface_type);

zolvex::Result<JsonMap> RunResponsesTextTask(const Context& ctx, Input& input,
                                             const TextTaskPorts& ports);
zolvex::Result<JsonMap> RunChatCompletionsTextTask(const Context& ctx, Input& input,
                                                   const TextTaskPorts& ports);
zolvex::Result<JsonMap> RunClaudeTextTask(const Context& ctx, Input& input,
                                          const TextTaskPorts& ports);

// A string without history or references, else a list of messages.
zolvex::Result<boost::json::value> TextResponseInput(const Input& input);
zolvex::Result<boost::json::array> TextResponseContent(const Input& input);
zolvex::Result<boost::json::value> TextChatContent(const Input& input);
zolvex::Result<boost::json::value> ClaudeTextContent(const Input& input);
// The user and assistant turns with non-blank text, roles lower-cased and
// contents trimmed.
boost::json::array ValidatedTextHistory(const std::vector<TextMessage>& history);

// Protocols: "responses", "chat-completion", "claude-api".
void ApplyTextThinking(boost::json::object& body, std::string_view protocol, bool thinking);
void ApplyTextOutputLimit(boost::json::object& body, std::string_view member, int64_t limit);

struct TextReply {
  std::string text;
  std::string reasoning;
};
zolvex::Result<TextReply> RequestTextProvider(const Context& ctx, std::string_view path,
                                              boost::json::object body, std::string_view protocol,
                                              bool stream, const TextDeltaCallback& on_text,
                                              const Config& config, const TextTaskPorts& ports);
JsonMap ProviderTextTaskResult(std::string_view text, std::string_view reasoning);

struct SplitDataURLParts {
  std::string media_type;  // may be empty
  std::string data;
  bool ok = false;
};
// "data:<type>;base64,<data>" with non-empty data.
SplitDataURLParts SplitDataURL(std::string_view text);

}  // namespace zolvex::generation
