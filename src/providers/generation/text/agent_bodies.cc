/*
 * Translates one canonical agent request, a JSON object with "messages", "tools" and "toolChoice",
 * into the bodies of four chat interfaces: chat, responses, Gemini and Claude. Each builder walks
 * the messages in order and tells function call items, tool results, system texts and plain
 * messages apart; message content goes through CanonicalAgentContent and from there part by part
 * through PartFor. ClaudeAgentBody works a stage later, on a body already in chat form. Reading is
 * lenient throughout: a missing or mistyped member becomes null, an empty string or an empty
 * object instead of an error. The input is only read, and each result is built from copies.
 */
#include "providers/generation/text/agent_bodies.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

// The shared answer for "no object here". It has static storage, so BodyObject can return a
// reference to it that stays valid after the call.
const json::object kNoMembers;

// Never fails, which lets lookups be chained without checks: BodyObject(BodyMember(call,
// "function")) is empty when "function" is missing or is not an object. The result refers into the
// caller's value, so it must not outlive that value.
const json::object& BodyObject(const json::value* v) {
  const json::object* o = v ? v->if_object() : nullptr;
  return o ? *o : kNoMembers;
}

// A null pointer means the key is absent; a key holding JSON null gives a pointer to that null.
// ContentAsText and ClaudeToolChoice take the pointer for this reason.
const json::value* BodyMember(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// A member read as a string: absent, null or another type reads as "".
std::string BodyString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Keeps the value's own type, unlike BodyString, and turns an absent key into JSON null. The
// builders therefore write the key in either case instead of leaving it out.
json::value MemberOrNull(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? *v : json::value(nullptr);
}

bool IsFunctionCallItem(const json::object& item) {
  return BodyString(item, "type") == "function_call";
}

// Null for an absent key as well as for a value that is not an array, so the builders treat both
// as having no list.
const json::array* ListOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

json::object Ephemeral() { return json::object{{"type", "ephemeral"}}; }

json::object Base64Source(const CanonicalDataURL& d) {
  return json::object{{"type", "base64"}, {"media_type", d.media_type}, {"data", d.data}};
}

// Converts one content part. The targets "chat", "responses" and "claude" are tested by name and
// whatever is left takes the Gemini form, so a new target needs its own branch before those last
// returns.
json::value PartFor(const json::object& part, std::string_view target) {
  const std::string type = BodyString(part, "type");
  if (type == "text") {
    json::value text = MemberOrNull(part, "text");
    if (target == "gemini") return json::object{{"text", text}};
    return json::object{{"type", target == "responses" ? "input_text" : "text"}, {"text", text}};
  }
  // A part keeps its data under a key named after its type, as in
  // {"type":"image_url","image_url":{"url":"..."}}, so the type also serves as the lookup key.
  const json::object& o = BodyObject(BodyMember(part, type));
  const std::string url = BodyString(o, "url");
  // Filled only for a base64 data URL. An ordinary link leaves ok false, and the branches below
  // then refer to the link instead of embedding data.
  const CanonicalDataURL d = CanonicalAgentDataURL(url);
  if (type == "image_url") {
    // The chat form is the canonical one for images, so the part goes through whole, with any
    // further members it has.
    if (target == "chat") return part;
    if (target == "responses") return json::object{{"type", "input_image"}, {"image_url", url}};
    if (target == "claude") {
      json::object source = d.ok ? Base64Source(d) : json::object{{"type", "url"}, {"url", url}};
      return json::object{{"type", "image"}, {"source", std::move(source)}};
    }
    if (d.ok) return json::object{{"inlineData", {{"mimeType", d.media_type}, {"data", d.data}}}};
    return json::object{{"fileData", {{"fileUri", url}, {"mimeType", "image/png"}}}};
  }
  // "file_url": the validation admits no other type.
  json::value name = MemberOrNull(o, "name");
  // Looks at the prefix only, which is looser than d.ok: "data:text/plain,hi" counts as inline
  // here though it has no base64 section. Chat and responses take the whole URL as it is and only
  // need to know which key to put it under.
  const bool inline_data = url.starts_with("data:");
  if (target == "chat") {
    json::object file{{"filename", name}};
    file[inline_data ? "file_data" : "file_url"] = url;
    return json::object{{"type", "file"}, {"file", std::move(file)}};
  }
  if (target == "responses") {
    json::object out{{"type", "input_file"}, {"filename", name}};
    out[inline_data ? "file_data" : "file_url"] = url;
    return out;
  }
  if (target == "claude") {
    if (d.ok) {
      return json::object{{"type", d.media_type == "application/pdf" ? "document" : "image"},
                          {"source", Base64Source(d)}};
    }
    // A file that cannot be embedded is mentioned as text, "name: url", the same form
    // CanonicalAgentText gives it.
    return json::object{{"type", "text"}, {"text", BodyString(o, "name") + ": " + url}};
  }
  if (d.ok) return json::object{{"inlineData", {{"mimeType", d.media_type}, {"data", d.data}}}};
  return json::object{{"fileData", {{"fileUri", url}, {"mimeType", BodyString(o, "mimeType")}}}};
}

// A system or tool content of a supplied body as text: canonical requests
// always hold strings there; a part list reads like CanonicalAgentText and
// any other value as its JSON text.
std::string ContentAsText(const json::value* content) {
  // The string case must come before the JSON fallback, which would put quotes around it. A number
  // such as 5 reaches the last line and becomes "5".
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) return CanonicalAgentText(content);
  return WriteJson(*content);
}

// Works on a copy and overwrites any "type" the call had; the id and the function stay as they
// were.
json::object WithFunctionType(const json::object& call) {
  json::object out = call;
  out["type"] = "function";
  return out;
}

}  // namespace

// Splits at the first ";base64,". For "data:image/png;base64,AAAA" the rest after the 5 prefix
// characters has the separator at 9, so the media type is its first 9 characters and the data
// starts at 9 + 8 = 17. The data is not decoded or checked. Media type parameters before the
// separator stay part of the type.
CanonicalDataURL CanonicalAgentDataURL(std::string_view text) {
  if (!text.starts_with("data:")) return {};
  std::string_view rest = text.substr(5);
  constexpr std::string_view kSep = ";base64,";
  size_t at = rest.find(kSep);
  if (at == std::string_view::npos) return {};
  CanonicalDataURL out{std::string(rest.substr(0, at)), std::string(rest.substr(at + kSep.size())),
                       false};
  out.ok = !out.media_type.empty() && !out.data.empty();
  // Returns a fresh value, so both strings are empty whenever ok is false; "data:;base64,AAAA"
  // does not leave its data behind.
  if (!out.ok) return {};
  return out;
}

// Unpacks JSON that was sent as a string: "{\"a\":1}" becomes an object and "5" the number 5,
// while "hello" does not parse and stays a string. The result can be any JSON type, so callers
// that need an object must check for it.
json::value CanonicalAgentJSONValue(const json::value& value) {
  if (!value.is_string()) return value;
  auto decoded = ParseJson(value.get_string());
  if (!decoded) return value;
  return std::move(*decoded);
}

json::array CanonicalAgentToolCalls(const json::value* value) {
  if (value == nullptr) return {};
  // A round trip through JSON text comes down to this: a list whose every
  // element is an object.
  const json::array* list = value->if_array();
  if (list == nullptr) return {};
  for (const json::value& e : *list) {
    // All or nothing: one element that is not an object empties the whole list. The callers rely
    // on this when they call get_object on each element without a check.
    if (!e.is_object()) return {};
  }
  return *list;
}

// Flattens content to plain text, one line per part. A text "a" followed by an image gives "a", a
// line break and the image's URL; parts of no known shape are skipped, while a text part with an
// empty text still adds an empty line.
std::string CanonicalAgentText(const json::value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return std::string(content->get_string());
  const json::array* parts = content->if_array();
  if (parts == nullptr) return "";
  std::vector<std::string> pieces;
  for (const json::value& p : *parts) {
    const json::object& part = BodyObject(&p);
    if (BodyString(part, "type") == "text") {
      pieces.push_back(BodyString(part, "text"));
    } else if (const json::value* image = part.if_contains("image_url");
               image && image->is_object()) {
      pieces.push_back(BodyString(image->get_object(), "url"));
    } else if (const json::value* file = part.if_contains("file_url"); file && file->is_object()) {
      pieces.push_back(BodyString(file->get_object(), "name") + ": " +
                       BodyString(file->get_object(), "url"));
    }
  }
  return fmt::format("{}", fmt::join(pieces, "\n"));
}

json::value CanonicalAgentContent(const json::value* content, std::string_view target) {
  const json::array* parts = content ? content->if_array() : nullptr;
  if (parts == nullptr) {
    // Content that is not a list keeps its JSON type, and missing content becomes "". Gemini takes
    // parts only, so for it the value is wrapped as a single text part.
    json::value plain = content ? *content : json::value("");
    if (target == "gemini") return json::array{json::object{{"text", plain}}};
    return plain;
  }
  json::array out;
  out.reserve(parts->size());
  // Each input part gives exactly one output part, in the same order; an element that is not an
  // object is converted as an empty one.
  for (const json::value& p : *parts) out.push_back(PartFor(BodyObject(&p), target));
  return out;
}

// Builds the chat form. With claude_form set, the parts take Claude's shape, call arguments become
// objects, system content becomes plain text and the cache key is left out. The keys "messages",
// "tools" and "tool_choice" are the ones ClaudeAgentBody reads.
json::object CanonicalAgentChatBody(const CanonicalAgentRequest& request, bool claude_form) {
  const std::string_view target = claude_form ? "claude" : "chat";
  json::array messages;
  json::array* pending_calls = nullptr;  // the open run of function call items
  if (const json::array* items = ListOf(request, "messages")) {
    for (const json::value& v : *items) {
      const json::object& item = BodyObject(&v);
      if (IsFunctionCallItem(item)) {
        // Function call items that follow each other are gathered into one assistant message.
        // Call, call, tool result thus gives two messages: an assistant one with two calls, then
        // the tool one.
        if (pending_calls == nullptr) {
          messages.push_back(json::object{
              {"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}});
          // Points into the last element of messages. Appending another message may move the
          // elements, so the pointer must be cleared before that happens; appending to the inner
          // list leaves it valid.
          pending_calls = &messages.back().get_object()["tool_calls"].get_array();
        }
        json::value arguments = MemberOrNull(item, "arguments");
        if (claude_form) {
          json::value decoded = CanonicalAgentJSONValue(arguments);
          // Claude's tool input has to be an object, so arguments that are null, broken JSON or a
          // plain number become {}. The chat form keeps the arguments exactly as sent.
          arguments = decoded.is_object() ? std::move(decoded) : json::value(json::object());
        }
        pending_calls->push_back(json::object{
            {"id", MemberOrNull(item, "call_id")},
            {"type", "function"},
            {"function",
             {{"name", MemberOrNull(item, "name")}, {"arguments", std::move(arguments)}}}});
        continue;
      }
      // Closes the open run before the push below, both to keep later calls in a message of their
      // own and because that push can invalidate the pointer.
      pending_calls = nullptr;
      const std::string role = BodyString(item, "role");
      json::object message{{"role", MemberOrNull(item, "role")}};
      if (claude_form && role == "system") {
        message["content"] = CanonicalAgentText(BodyMember(item, "content"));
      } else {
        message["content"] = CanonicalAgentContent(BodyMember(item, "content"), target);
      }
      json::array calls = CanonicalAgentToolCalls(BodyMember(item, "tool_calls"));
      // The key is written only when there are calls; an invalid list counts as none.
      if (!calls.empty()) {
        json::array typed;
        for (const json::value& c : calls) typed.push_back(WithFunctionType(c.get_object()));
        message["tool_calls"] = std::move(typed);
      }
      if (role == "tool") message["tool_call_id"] = MemberOrNull(item, "tool_call_id");
      messages.push_back(std::move(message));
    }
  }
  json::object body;
  body["messages"] = std::move(messages);
  const json::array* tools = ListOf(request, "tools");
  body["tools"] = tools ? *tools : json::array();
  json::value choice = MemberOrNull(request, "toolChoice");
  if (choice.is_object()) {
    // The canonical choice is flat: {"name":"f"} becomes
    // {"type":"function","function":{"name":"f"}}. A string or null passes through unchanged.
    choice = json::object{{"type", "function"},
                          {"function", {{"name", MemberOrNull(choice.get_object(), "name")}}}};
  }
  body["tool_choice"] = std::move(choice);
  body["parallel_tool_calls"] = false;
  std::string cache_key = BodyString(request, "promptCacheKey");
  if (!cache_key.empty() && !claude_form) body["prompt_cache_key"] = cache_key;
  return body;
}

// Builds the responses form, where calls and tool results are entries of "input" in their own
// right and not members of a message. One canonical message can therefore give several entries.
json::object CanonicalAgentResponsesBody(const CanonicalAgentRequest& request) {
  json::array input;
  if (const json::array* items = ListOf(request, "messages")) {
    for (const json::value& v : *items) {
      const json::object& item = BodyObject(&v);
      if (IsFunctionCallItem(item)) {
        input.push_back(json::object{{"type", "function_call"},
                                     {"call_id", MemberOrNull(item, "call_id")},
                                     {"name", MemberOrNull(item, "name")},
                                     {"arguments", MemberOrNull(item, "arguments")}});
        continue;
      }
      if (BodyString(item, "role") == "tool") {
        // The result's content is handed over with its JSON type unchanged; it does not pass
        // through the part conversion.
        input.push_back(json::object{{"type", "function_call_output"},
                                     {"call_id", MemberOrNull(item, "tool_call_id")},
                                     {"output", MemberOrNull(item, "content")}});
        continue;
      }
      input.push_back(json::object{
          {"role", MemberOrNull(item, "role")},
          {"content", CanonicalAgentContent(BodyMember(item, "content"), "responses")}});
      // The message goes in first and its calls follow, which keeps the order of the turn. The
      // loop keeps the returned temporary list alive, so the references taken into it hold for the
      // whole body.
      for (const json::value& c : CanonicalAgentToolCalls(BodyMember(item, "tool_calls"))) {
        const json::object& call = c.get_object();
        const json::object& function = BodyObject(BodyMember(call, "function"));
        input.push_back(json::object{{"type", "function_call"},
                                     {"call_id", MemberOrNull(call, "id")},
                                     {"name", MemberOrNull(function, "name")},
                                     {"arguments", MemberOrNull(function, "arguments")}});
      }
    }
  }
  json::array tools;
  if (const json::array* list = ListOf(request, "tools")) {
    for (const json::value& t : *list) {
      // Lifts the function's members to the top level: {"type":"function","function":{"name":"f"}}
      // becomes {"name":"f","type":"function"}. The type is set last so that it wins over a member
      // of the same name.
      json::object tool = BodyObject(BodyMember(BodyObject(&t), "function"));
      tool["type"] = "function";
      tools.push_back(std::move(tool));
    }
  }
  json::object body;
  body["input"] = std::move(input);
  body["tools"] = std::move(tools);
  // Unlike the chat form, an object choice is not rebuilt here and goes out as the request holds
  // it.
  body["tool_choice"] = MemberOrNull(request, "toolChoice");
  body["parallel_tool_calls"] = false;
  std::string cache_key = BodyString(request, "promptCacheKey");
  if (!cache_key.empty()) body["prompt_cache_key"] = cache_key;
  return body;
}

// Builds the Gemini form. System texts are taken out of the conversation and joined into one
// instruction, and tool results need the function's name, which only the call item carries; the
// map filled during the walk supplies it.
json::object CanonicalAgentGeminiBody(const CanonicalAgentRequest& request) {
  std::map<std::string, std::string> names_by_call;
  std::vector<std::string> system_texts;
  json::array contents;
  if (const json::array* items = ListOf(request, "messages")) {
    for (const json::value& v : *items) {
      const json::object& item = BodyObject(&v);
      if (IsFunctionCallItem(item)) {
        const std::string id = BodyString(item, "call_id");
        const std::string name = BodyString(item, "name");
        // Recorded as the walk goes on, so a call is known only to results that come after it. A
        // repeated id takes the latest name.
        names_by_call[id] = name;
        json::value args = CanonicalAgentJSONValue(MemberOrNull(item, "arguments"));
        // The args must be an object, so anything else the arguments decode to is replaced by {}.
        if (!args.is_object()) args = json::object();
        json::object part{
            {"functionCall", {{"id", id}, {"name", name}, {"args", std::move(args)}}}};
        if (std::string sig = BodyString(item, "thoughtSignature"); !sig.empty()) {
          // Sits beside "functionCall" in the same part, and is left out when empty so that no
          // blank signature is sent.
          part["thoughtSignature"] = sig;
        }
        contents.push_back(
            json::object{{"role", "model"}, {"parts", json::array{std::move(part)}}});
        continue;
      }
      const std::string role = BodyString(item, "role");
      if (role == "system") {
        if (std::string text = CanonicalAgentText(BodyMember(item, "content")); !text.empty()) {
          system_texts.push_back(std::move(text));
        }
        continue;
      }
      if (role == "tool") {
        const std::string id = BodyString(item, "tool_call_id");
        auto found = names_by_call.find(id);
        // The fallback name covers both an id no earlier call had and a call whose name was empty.
        std::string name =
            found != names_by_call.end() && !found->second.empty() ? found->second : "tool_result";
        // Wrapping under "result" makes the response an object whatever the tool returned: "done"
        // gives {"result":"done"} and the string "5" gives {"result":5}.
        json::object response{{"result", CanonicalAgentJSONValue(MemberOrNull(item, "content"))}};
        contents.push_back(json::object{
            {"role", "user"},
            {"parts", json::array{json::object{
                          {"functionResponse",
                           {{"id", id}, {"name", name}, {"response", std::move(response)}}}}}}});
        continue;
      }
      contents.push_back(
          json::object{{"role", role == "assistant" ? "model" : "user"},
                       {"parts", CanonicalAgentContent(BodyMember(item, "content"), "gemini")}});
    }
  }
  json::object body;
  body["contents"] = std::move(contents);
  if (!system_texts.empty()) {
    body["systemInstruction"] = json::object{
        {"parts",
         json::array{json::object{{"text", fmt::format("{}", fmt::join(system_texts, "\n\n"))}}}}};
  }
  const json::array* tools = ListOf(request, "tools");
  // Without tools neither "tools" nor "toolConfig" is written, and the request's choice is then
  // ignored.
  if (tools && !tools->empty()) {
    json::array declarations;
    for (const json::value& t : *tools) {
      json::object declaration = BodyObject(BodyMember(BodyObject(&t), "function"));
      // Removed from the copy only; the request's own tool keeps the member for the other forms.
      declaration.erase("strict");
      declarations.push_back(std::move(declaration));
    }
    body["tools"] = json::array{json::object{{"functionDeclarations", std::move(declarations)}}};
    // AUTO is the default. An object choice forces a call to the named function, and the exact
    // string "required" forces a call to one of the declared functions.
    json::object calling{{"mode", "AUTO"}};
    const json::value* choice = BodyMember(request, "toolChoice");
    if (choice && choice->is_object()) {
      calling["mode"] = "ANY";
      calling["allowedFunctionNames"] = json::array{MemberOrNull(choice->get_object(), "name")};
    } else if (choice && choice->is_string() && choice->get_string() == "required") {
      calling["mode"] = "ANY";
    }
    body["toolConfig"] = json::object{{"functionCallingConfig", std::move(calling)}};
  }
  return body;
}

// Absent or null arguments become {}, and a string is replaced by the value it decodes to. A value
// that is not a string goes through as it is, which covers arguments already decoded by the chat
// form.
json::value ClaudeToolInput(const json::value* arguments) {
  if (arguments == nullptr || arguments->is_null()) return json::object();
  if (arguments->is_string()) {
    auto decoded = ParseJson(arguments->get_string());
    if (decoded && !decoded->is_null()) return std::move(*decoded);
  }
  return *arguments;
}

// Accepts the chat form {"function":{"name":"f"}} and the flat {"name":"f"}; the nested name wins
// when both are given. An object without a usable name falls back to "auto".
json::object ClaudeToolChoice(const json::value* choice) {
  if (choice && choice->is_object()) {
    const json::object& o = choice->get_object();
    if (const json::value* f = o.if_contains("function"); f && f->is_object()) {
      if (std::string name = BodyString(f->get_object(), "name"); !name.empty()) {
        return json::object{{"type", "tool"}, {"name", name}};
      }
    }
    if (std::string name = BodyString(o, "name"); !name.empty()) {
      return json::object{{"type", "tool"}, {"name", name}};
    }
    return json::object{{"type", "auto"}};
  }
  // The word is compared trimmed and in lower case, so " Required " also counts; the Gemini
  // builder compares it exactly.
  if (choice && choice->is_string() && ToLowerAscii(Trim(choice->get_string())) == "required") {
    return json::object{{"type", "any"}};
  }
  return json::object{{"type", "auto"}};
}

// Turns a chat body into the Claude form: system messages move to the top-level "system" and tool
// results become user messages. Other content is copied without conversion, so its parts must
// already have Claude's shape, which CanonicalAgentChatBody gives them when claude_form is set.
json::object ClaudeAgentBody(const json::object& chat_body) {
  json::object body;
  body["max_tokens"] = kClaudeAgentMaxTokens;
  std::vector<std::string> system_texts;
  if (const json::array* list = ListOf(chat_body, "messages")) {
    json::array messages;
    for (const json::value& v : *list) {
      const json::object& m = BodyObject(&v);
      // Normalised because the body may come with roles such as "System "; the comparisons below
      // then need only one spelling.
      const std::string role = ToLowerAscii(Trim(BodyString(m, "role")));
      if (role == "system") {
        // Trimmed before the test, so a system message of spaces alone adds nothing and cannot
        // create an empty "system" block.
        if (std::string text = Trim(ContentAsText(BodyMember(m, "content"))); !text.empty()) {
          system_texts.push_back(std::move(text));
        }
        continue;
      }
      if (role == "tool") {
        // The tool role has no counterpart in this form: the result travels in a user message and
        // is tied to its call by the id.
        messages.push_back(json::object{
            {"role", "user"},
            {"content",
             json::array{json::object{{"type", "tool_result"},
                                      {"tool_use_id", BodyString(m, "tool_call_id")},
                                      {"content", ContentAsText(BodyMember(m, "content"))}}}}});
        continue;
      }
      json::object out{{"role", role == "assistant" ? "assistant" : "user"}};
      const json::value* content = BodyMember(m, "content");
      out["content"] = content ? *content : json::value("");
      const json::array* calls = ListOf(m, "tool_calls");
      if (calls && !calls->empty()) {
        json::array blocks;
        for (const json::value& c : *calls) {
          const json::object& call = BodyObject(&c);
          const json::object& function = BodyObject(BodyMember(call, "function"));
          blocks.push_back(
              json::object{{"type", "tool_use"},
                           {"id", BodyString(call, "id")},
                           {"name", BodyString(function, "name")},
                           {"input", ClaudeToolInput(BodyMember(function, "arguments"))}});
        }
        out["content"] = std::move(blocks);
      }
      messages.push_back(std::move(out));
    }
    // Written only when the chat body holds a message list; an empty list still gives an empty
    // "messages".
    body["messages"] = std::move(messages);
  }
  if (!system_texts.empty()) {
    // A list with one text block instead of a plain string, because the cache mark has to be
    // attached to a block.
    body["system"] =
        json::array{json::object{{"type", "text"},
                                 {"text", fmt::format("{}", fmt::join(system_texts, "\n\n"))},
                                 {"cache_control", Ephemeral()}}};
  }
  if (const json::array* tools = ListOf(chat_body, "tools"); tools && !tools->empty()) {
    json::array kept;
    for (const json::value& t : *tools) {
      const json::value* f = BodyMember(BodyObject(&t), "function");
      // Tools without a filled "function" object are dropped here, so the list can end up empty
      // even though the request had tools.
      if (f == nullptr || !f->is_object() || f->get_object().empty()) continue;
      const json::object& function = f->get_object();
      kept.push_back(json::object{{"name", BodyString(function, "name")},
                                  {"description", BodyString(function, "description")},
                                  {"input_schema", MemberOrNull(function, "parameters")}});
    }
    if (!kept.empty()) {
      // A cache mark covers everything up to the block that carries it, so one on the last tool
      // covers the whole list. The test for emptiness above is needed before back() may be called.
      kept.back().get_object()["cache_control"] = Ephemeral();
      body["tools"] = std::move(kept);
    }
  }
  // Tests for the key and not its value: a null choice, which the chat builder writes when the
  // request had none, becomes "auto", while a body without the key gets no choice at all.
  if (const json::value* choice = chat_body.if_contains("tool_choice")) {
    body["tool_choice"] = ClaudeToolChoice(choice);
  }
  return body;
}

}  // namespace zolvex::generation
