/*
 * Turns a decoded provider reply into one payload shape, whichever protocol produced it.
 * ParseAgentToolPayload first rejects business failures, then starts from an empty payload and
 * lets one protocol reader fill it in place. The readers go through the Member and ResultString
 * lookups, which map a missing or wrongly typed member to null or "", so an odd shape mostly reads
 * as empty rather than failing. Reply pointers are borrowed and hold only while the reply lives
 * unchanged.
 */
#include "providers/generation/replies/tool_payload.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/business.h"
#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

// The readers call get_array() on "toolCalls" without a check, so the array has to exist before
// any of them runs.
json::object EmptyPayload() {
  json::object payload;
  payload["mode"] = "text";
  payload["text"] = "";
  payload["toolCalls"] = json::array();
  return payload;
}

// Has no failure path: a reply with neither text nor calls leaves the payload's empty defaults.
void ReadResponsesReply(const json::object& reply, json::object& payload) {
  payload["text"] =
      FirstNonEmptyOf(ResultString(&reply, "output_text"), ExtractResponseText(reply));
  if (std::string reasoning = ExtractResponseReasoning(reply); !reasoning.empty()) {
    payload["reasoning"] = reasoning;
  }
  // Taken only after "reasoning" has been inserted, because adding a key can make the object
  // reallocate and leave this reference dangling.
  json::array& calls = payload["toolCalls"].get_array();
  if (const json::array* output = MemberArray(&reply, "output")) {
    for (const json::value& item : *output) {
      const json::object* o = item.if_object();
      if (o == nullptr || ResultString(o, "type") != "function_call") continue;
      calls.push_back(
          ToolCallEntry(FirstNonEmptyOf(ResultString(o, "call_id"), ResultString(o, "id")),
                        ResultString(o, "name"), ResultString(o, "arguments")));
    }
  }
}

// Gathers text and reasoning in locals and writes them at the end, while calls go straight into
// the payload. Inserting "reasoning" may move the object's storage, so it must stay after the last
// use of `calls`.
Status ReadClaudeReply(const json::object& reply, json::object& payload) {
  std::string text;
  std::string reasoning;
  // Records that a thinking block was seen, so even an empty one yields a "reasoning" member.
  bool has_reasoning = false;
  json::array& calls = payload["toolCalls"].get_array();
  if (const json::array* content = MemberArray(&reply, "content")) {
    for (const json::value& block : *content) {
      const json::object* o = block.if_object();
      if (o == nullptr) continue;
      std::string type = ResultString(o, "type");
      if (type == "text") {
        text += ResultString(o, "text");
      } else if (type == "thinking") {
        reasoning += FirstNonEmptyOf(ResultString(o, "thinking"), ResultString(o, "text"));
        has_reasoning = true;
      } else if (type == "tool_use") {
        auto input = o->find("input");
        // An absent input is written as null, as an encoder of a missing
        // value would.
        std::string arguments = input == o->end() ? "null" : WriteJson(input->value());
        calls.push_back(ToolCallEntry(ResultString(o, "id"), ResultString(o, "name"), arguments));
      }
    }
  }
  // Reasoning alone does not count as content, but a tool call without text does.
  if (text.empty() && calls.empty()) return Fail("Claude Agent 接口没有返回内容");
  payload["text"] = text;
  if (has_reasoning) payload["reasoning"] = reasoning;
  return {};
}

// Fails only when "choices" is missing, not an array or empty. Later choices are ignored.
Status ReadChatCompletionReply(const json::object& reply, json::object& payload) {
  const json::array* choices = MemberArray(&reply, "choices");
  if (choices == nullptr || choices->empty()) return Fail("画布 Agent 接口没有返回 choices");
  // A first choice that is no object, or has no message, gives null here; the lookups below accept
  // null, so the result is empty text and no calls.
  const json::object* message = MemberObject((*choices)[0].if_object(), "message");
  payload["text"] = ResultString(message, "content");
  std::string reasoning = FirstNonEmptyOf(ResultString(message, "reasoning_content"),
                                          ResultString(message, "reasoning"));
  if (!reasoning.empty()) payload["reasoning"] = reasoning;
  json::array& calls = payload["toolCalls"].get_array();
  if (const json::array* tool_calls = MemberArray(message, "tool_calls")) {
    for (const json::value& call : *tool_calls) {
      const json::object* o = call.if_object();
      const json::object* function = MemberObject(o, "function");
      // Entries are not filtered: {"function":{}} still becomes a call with empty id, name and
      // arguments, so the output has as many calls as the list.
      calls.push_back(ToolCallEntry(ResultString(o, "id"), ResultString(function, "name"),
                                    ResultString(function, "arguments")));
    }
  }
  return {};
}

}  // namespace

// Accepting null lets lookups be chained without a check at each step, as in choice to message to
// tool calls.
const json::object* MemberObject(const json::object* map, std::string_view key) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  if (it == map->end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

const json::array* MemberArray(const json::object* map, std::string_view key) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  if (it == map->end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

std::string ResultString(const json::object* map, std::string_view key) {
  if (map == nullptr) return {};
  auto it = map->find(key);
  if (it == map->end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Arguments are stored as the text given, neither parsed nor checked, so "" stays "".
json::object ToolCallEntry(std::string_view id, std::string_view name, std::string_view arguments) {
  json::object function;
  function["name"] = name;
  function["arguments"] = arguments;
  json::object entry;
  entry["id"] = id;
  entry["type"] = "function";
  entry["function"] = std::move(function);
  return entry;
}

Status ValidateTextPayload(const json::object& reply) {
  if (!failure::PayloadBusinessFailure(reply).failed) return {};
  return Fail(failure::NewRawPayloadError(WriteJson(reply)).ToError());
}

// Part types are not examined: any object part with a string "text" contributes.
std::string ExtractResponseText(const json::object& reply) {
  std::string text;
  const json::array* output = MemberArray(&reply, "output");
  if (output == nullptr) return text;
  for (const json::value& item : *output) {
    const json::object* o = item.if_object();
    if (o == nullptr || ResultString(o, "type") != "message") continue;
    const json::array* content = MemberArray(o, "content");
    if (content == nullptr) continue;
    for (const json::value& part : *content) text += ResultString(part.if_object(), "text");
  }
  return text;
}

std::string ExtractResponseReasoning(const json::object& reply) {
  std::string reasoning;
  const json::array* output = MemberArray(&reply, "output");
  if (output == nullptr) return reasoning;
  for (const json::value& item : *output) {
    const json::object* o = item.if_object();
    if (o == nullptr || ResultString(o, "type") != "reasoning") continue;
    // Within one item the whole summary precedes the content, whatever order the reply lists them
    // in.
    for (std::string_view list : {"summary", "content"}) {
      const json::array* parts = MemberArray(o, list);
      if (parts == nullptr) continue;
      for (const json::value& part : *parts) {
        std::string piece = Trim(ResultString(part.if_object(), "text"));
        if (piece.empty()) continue;
        // The separator goes in only before a later non-blank piece: " s1 ", "c1" and "  " give
        // "s1\nc1" with no trailing newline.
        if (!reasoning.empty()) reasoning += '\n';
        reasoning += piece;
      }
    }
  }
  return reasoning;
}

zolvex::Result<json::object> ParseAgentToolPayload(const json::object& reply,
                                                   std::string_view protocol) {
  // Must precede the readers, since a reply can carry both an error and readable choices.
  if (auto valid = ValidateTextPayload(reply); !valid) return Fail(valid.error());
  json::object payload = EmptyPayload();
  if (protocol == "responses") {
    ReadResponsesReply(reply, payload);
  } else if (protocol == "claude-api") {
    if (auto read = ReadClaudeReply(reply, payload); !read) return Fail(read.error());
  } else {
    if (auto read = ReadChatCompletionReply(reply, payload); !read) return Fail(read.error());
  }
  return payload;
}

}  // namespace zolvex::generation
