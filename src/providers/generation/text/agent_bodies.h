// The request bodies of one canvas agent turn for the four wire forms the
// canvas speaks (OpenAI Chat Completions, OpenAI Responses, Google Gemini
// content generation, Anthropic Messages), derived from the provider-neutral
// canonical request (agent_request.h), and the conversion of a Chat
// Completions body into a Messages body, which also serves bodies that a
// requester supplies itself.
//
// The builders set only the conversation, tool and tool-choice members;
// whoever sends a body adds the model, streaming and thinking options. They
// never fail: malformed members give empty or absent members. They read
// their arguments and return new values.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace zolvex::generation {

// The canonical request in its JSON form: "messages", "tools",
// "toolChoice", "systemPrompt", "promptCacheKey".
using CanonicalAgentRequest = boost::json::object;

// Messages bodies carry this output limit.
inline constexpr int kClaudeAgentMaxTokens = 4096;

// In Claude form the content parts take the Messages shapes, system
// contents become plain text and tool-call arguments become objects.
boost::json::object CanonicalAgentChatBody(const CanonicalAgentRequest& request, bool claude_form);
boost::json::object CanonicalAgentResponsesBody(const CanonicalAgentRequest& request);
boost::json::object CanonicalAgentGeminiBody(const CanonicalAgentRequest& request);
// The Messages body of a Chat Completions body; its model, streaming and
// cache-key members are not carried.
boost::json::object ClaudeAgentBody(const boost::json::object& chat_body);

// JSON text decoded to a non-null value, any other present value as it is,
// absent or null as an empty object.
boost::json::value ClaudeToolInput(const boost::json::value* arguments);
boost::json::object ClaudeToolChoice(const boost::json::value* choice);

// A content value (string or part list) in the form of a target: "chat",
// "responses", "claude" or "gemini".
boost::json::value CanonicalAgentContent(const boost::json::value* content,
                                         std::string_view target);

struct CanonicalDataURL {
  std::string media_type;
  std::string data;
  bool ok = false;  // "data:<type>;base64,<data>" with both pieces non-empty
};
CanonicalDataURL CanonicalAgentDataURL(std::string_view text);
// A string holding JSON text gives the decoded value; anything else comes
// back as it is.
boost::json::value CanonicalAgentJSONValue(const boost::json::value& value);
// The value as a list of objects; empty when absent or when an element is
// not an object.
boost::json::array CanonicalAgentToolCalls(const boost::json::value* value);
// A content value as one text: text parts, image addresses and
// "name: url" of files, joined with "\n".
std::string CanonicalAgentText(const boost::json::value* content);

}  // namespace zolvex::generation
