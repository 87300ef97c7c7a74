/*
 * Checks a canonical agent request, expands it into wire bodies and later fills media placeholders
 * in those bodies. ExpandCanonicalAgentRequest validates the messages, tools and tool choice
 * before it builds anything, because the body builders never report an error. It then puts the
 * system prompt in front and builds either all four bodies or the one the configured interface
 * needs. ResolveAgentResourcePlaceholders works on the bodies stored in an Input: it packs them
 * into one JSON object, resolves that against the reference images and reads them back.
 */
#include "providers/generation/text/agent_request.h"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/protocol/placeholders.h"

namespace zolvex::generation {
namespace {

// ItemObject returns references to this object, so it must outlive every caller; a local or
// temporary would leave them dangling.
const json::object kEmptyAgentItem;

// A value that is not an object reads as one without members, so the checks need no separate type
// test. A conversation item of 3, for example, has no type and no role and is refused for its
// role.
const json::object& ItemObject(const json::value& v) {
  const json::object* o = v.if_object();
  return o ? *o : kEmptyAgentItem;
}

// A member read as an optional string; a member of another type reads as
// empty, which every check below refuses or treats as absent.
std::string ItemString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The type decides first: a function_call item is never checked for a role, and any other
// non-empty type is refused. Messages and tool results are therefore told apart by role alone.
Status ValidateAgentItem(const json::object& item) {
  const std::string type = ItemString(item, "type");
  if (type == "function_call") {
    if (ItemString(item, "call_id").empty() || ItemString(item, "name").empty()) {
      return Fail("画布 Agent 工具调用缺少标识或名称");
    }
    const json::value* arguments = item.if_contains("arguments");
    // Only the string type is required. Text that is not JSON passes here and is dealt with by the
    // body builders.
    if (arguments == nullptr || !arguments->is_string()) return Fail("画布 Agent 工具调用参数无效");
    return Ok();
  }
  if (!type.empty()) return Fail("画布 Agent 会话条目类型无效");
  const std::string role = ItemString(item, "role");
  if (role == "tool") {
    if (ItemString(item, "tool_call_id").empty()) return Fail("画布 Agent 工具结果缺少调用标识");
    // A tool result must be a plain string, which is stricter than the shared content check below,
    // where a part list is also accepted.
    const json::value* content = item.if_contains("content");
    if (content == nullptr || !content->is_string()) return Fail("画布 Agent 工具结果内容无效");
  } else if (role != "user" && role != "system" && role != "assistant") {
    return Fail("画布 Agent 会话角色无效");
  }
  return ValidateCanonicalAgentContent(item.if_contains("content"));
}

// Words must match exactly, so "Required" and "none" are refused. An object must hold the name at
// its top level; one that nests it under "function" is refused as having no name.
Status ValidateToolChoice(const json::value* choice) {
  if (choice == nullptr || choice->is_null()) return Fail("画布 Agent 请求缺少工具选择");
  if (choice->is_string()) {
    if (choice->get_string() == "auto" || choice->get_string() == "required") return Ok();
    return Fail("画布 Agent 工具选择无效");
  }
  if (choice->is_object()) {
    const json::object& o = choice->get_object();
    if (ItemString(o, "type") == "function" && !ItemString(o, "name").empty()) return Ok();
    return Fail("画布 Agent 工具选择缺少名称");
  }
  return Fail("画布 Agent 请求缺少工具选择");
}

// The conversation with the system prompt in front, unless a system message
// already says the same.
json::array MergedAgentMessages(const json::array& items, std::string_view system_prompt) {
  const std::string prompt = Trim(system_prompt);
  if (prompt.empty()) return items;
  for (const json::value& v : items) {
    const json::object& item = ItemObject(v);
    const json::value* content = item.if_contains("content");
    // Both sides are compared trimmed, and only string contents count. A system message made of
    // parts never matches, so the prompt is added in front of it.
    if (ItemString(item, "role") == "system" && content && content->is_string() &&
        Trim(content->get_string()) == prompt) {
      return items;
    }
  }
  json::array merged;
  merged.reserve(items.size() + 1);
  merged.push_back(json::object{{"role", "system"}, {"content", prompt}});
  for (const json::value& v : items) merged.push_back(v);
  return merged;
}

// An unset body becomes JSON null, which ReadAgentBody later turns back into an unset one.
json::value AgentBodyOrNull(const JsonMap& body) {
  return body ? json::value(*body.get()) : json::value(nullptr);
}

json::object AgentRequestsObject(const AgentToolRequests& a) {
  json::object o;
  if (a.canonical) o["canonical"] = *a.canonical.get();
  o["responses"] = AgentBodyOrNull(a.responses);
  o["chatCompletion"] = AgentBodyOrNull(a.chat_completion);
  o["claude"] = AgentBodyOrNull(a.claude);
  o["gemini"] = AgentBodyOrNull(a.gemini);
  return o;
}

// Absent and null both clear the output. A value of another type fails and leaves the output
// untouched.
Status ReadAgentBody(const json::object& o, std::string_view key, JsonMap& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    out.Reset();
    return Ok();
  }
  if (!v->is_object()) return Fail("画布 Agent 请求格式无效");
  out = JsonMap(v->get_object());
  return Ok();
}

}  // namespace

// An empty string and an empty part list both pass; only the parts that are present are checked.
Status ValidateCanonicalAgentContent(const json::value* content) {
  if (content != nullptr && content->is_string()) return Ok();
  if (content == nullptr || !content->is_array()) return Fail("画布 Agent 消息内容无效");
  for (const json::value& p : content->get_array()) {
    const json::object& part = ItemObject(p);
    const std::string type = ItemString(part, "type");
    if (type == "text") {
      const json::value* text = part.if_contains("text");
      if (text == nullptr || !text->is_string()) return Fail("画布 Agent 文本内容无效");
      continue;
    }
    if (type != "image_url" && type != "file_url") return Fail("画布 Agent 消息内容类型无效");
    // The type also names the member that holds the address: a part of type "image_url" keeps its
    // url inside "image_url". A missing or malformed holder reads as empty and fails the url
    // check.
    const json::value* holder = part.if_contains(type);
    const json::object& o = holder ? ItemObject(*holder) : kEmptyAgentItem;
    if (ItemString(o, "url").empty()) return Fail("画布 Agent 素材地址为空");
    if (type == "file_url" &&
        (ItemString(o, "name").empty() || ItemString(o, "mimeType").empty())) {
      return Fail("画布 Agent 文件缺少名称或类型");
    }
  }
  return Ok();
}

zolvex::Result<AgentToolRequests> ExpandCanonicalAgentRequest(const CanonicalAgentRequest& request,
                                                              bool all_bodies,
                                                              const Config& config) {
  const json::value* messages = request.if_contains("messages");
  const json::array* items = messages ? messages->if_array() : nullptr;
  if (items == nullptr || items->empty()) return Fail("画布 Agent 请求缺少会话内容");
  for (const json::value& item : *items) ZX_RETURN_IF_ERROR(ValidateAgentItem(ItemObject(item)));
  if (const json::value* tools = request.if_contains("tools"); tools && tools->is_array()) {
    for (const json::value& tool : tools->get_array()) {
      const json::value* function = ItemObject(tool).if_contains("function");
      if (function == nullptr || !function->is_object() ||
          ItemString(function->get_object(), "name").empty()) {
        return Fail("画布 Agent 工具定义缺少名称");
      }
    }
  }
  // The choice is required even when the request has no tools.
  ZX_RETURN_IF_ERROR(ValidateToolChoice(request.if_contains("toolChoice")));

  // The merge works on a copy, so the caller's request stays unchanged and the items pointer,
  // which refers to that request, remains valid.
  CanonicalAgentRequest merged = request;
  merged["messages"] = MergedAgentMessages(*items, ItemString(request, "systemPrompt"));

  AgentToolRequests out;
  const std::string& interface_type = config.interface_type;
  if (all_bodies) {
    out.chat_completion = JsonMap(CanonicalAgentChatBody(merged, false));
    out.responses = JsonMap(CanonicalAgentResponsesBody(merged));
    json::object claude = ClaudeAgentBody(CanonicalAgentChatBody(merged, true));
    // ClaudeAgentBody does not carry a model, so it is set here on the finished body.
    claude["model"] = config.model;
    out.claude = JsonMap(std::move(claude));
    out.gemini = JsonMap(CanonicalAgentGeminiBody(merged));
  } else if (interface_type == "openai-response") {
    out.responses = JsonMap(CanonicalAgentResponsesBody(merged));
  } else if (interface_type == "claude-api") {
    out.claude = JsonMap(ClaudeAgentBody(CanonicalAgentChatBody(merged, true)));
  } else {
    // Any other interface type gets the chat form. The Gemini body is built only when all bodies
    // are asked for.
    out.chat_completion = JsonMap(CanonicalAgentChatBody(merged, false));
  }
  return out;
}

// Without substitution this is only a check: resolver errors are returned, but the stored bodies
// are not changed.
Status ResolveAgentResourcePlaceholders(Input& input, bool substitute) {
  if (!input.agent_requests) return Ok();
  std::vector<protocol::MediaRef> allowed;
  allowed.reserve(input.reference_images.size());
  for (const Media& image : input.reference_images) {
    allowed.push_back({image.storage_key, image.data_url, image.url});
  }
  // All bodies go through the resolver in a single call, so they are checked against the same list
  // of images.
  ZX_ASSIGN_OR_RETURN(json::value resolved,
                      protocol::ResolveProtocolPlaceholders(
                          allowed, AgentRequestsObject(*input.agent_requests), substitute));
  if (!substitute) return Ok();
  const json::object* o = resolved.if_object();
  if (o == nullptr) return Fail("画布 Agent 请求格式无效");
  // The bodies are read into a fresh object and moved into the input only after the last one
  // succeeds, so a failure midway leaves the old set whole.
  AgentToolRequests replaced;
  ZX_RETURN_IF_ERROR(ReadAgentBody(*o, "canonical", replaced.canonical));
  ZX_RETURN_IF_ERROR(ReadAgentBody(*o, "responses", replaced.responses));
  ZX_RETURN_IF_ERROR(ReadAgentBody(*o, "chatCompletion", replaced.chat_completion));
  ZX_RETURN_IF_ERROR(ReadAgentBody(*o, "claude", replaced.claude));
  ZX_RETURN_IF_ERROR(ReadAgentBody(*o, "gemini", replaced.gemini));
  input.agent_requests = std::move(replaced);
  return Ok();
}

}  // namespace zolvex::generation
