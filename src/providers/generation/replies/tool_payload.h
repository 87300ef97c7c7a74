// Readers of the one-piece replies of the three built-in text protocols
// (OpenAI Chat Completions, OpenAI Responses, Claude Messages). Each turns a
// decoded reply into the tool payload, the single result form of a text turn
// that may carry tool calls:
//
//   {"mode": "text", "text": ..., "toolCalls": [...], "reasoning": ...}
//
// "toolCalls" is always present; each entry is
// {"id", "type": "function", "function": {"name", "arguments"}} with the
// arguments as JSON text. "reasoning" appears only when the reply has one.
//
// A successful reply that carries a business failure (an "error" member, a
// failed success flag or code) is refused before anything else is read.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::generation {

// The payload of `reply` for the protocol: "responses", "claude-api", any
// other name reads Chat Completions.
zolvex::Result<boost::json::object> ParseAgentToolPayload(const boost::json::object& reply,
                                                          std::string_view protocol);
// A PayloadError (raw text: the reply as compact JSON) when the reply holds a
// business failure.
Status ValidateTextPayload(const boost::json::object& reply);
// The text parts of the reply's "message" output items, joined untrimmed.
std::string ExtractResponseText(const boost::json::object& reply);
// The summary then content texts of the "reasoning" output items, each
// trimmed, joined with "\n".
std::string ExtractResponseReasoning(const boost::json::object& reply);
// The member's value when it is a string, else "" (also for a null map).
std::string ResultString(const boost::json::object* map, std::string_view key);

// A member that is an object (or a list), else null; also for a null map.
const boost::json::object* MemberObject(const boost::json::object* map, std::string_view key);
const boost::json::array* MemberArray(const boost::json::object* map, std::string_view key);

// One tool call entry of the payload.
boost::json::object ToolCallEntry(std::string_view id, std::string_view name,
                                  std::string_view arguments);

}  // namespace zolvex::generation
