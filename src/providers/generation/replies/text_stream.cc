/*
 * Turns a provider's event stream into text, reasoning and tool calls, and posts requests whose
 * replies are read that way. Chunks gather in one buffer and are cut into frames at blank lines;
 * the data of a frame is parsed as one JSON object, checked for a failure and handed to the
 * handler of the protocol. The handlers share the text buffers, the calls keyed by position and
 * the map from ids to positions. The first error stops the reading and is what Result returns.
 * Flush has to run between the last Consume and Result, or a last frame without a blank line is
 * lost.
 */
#include "providers/generation/replies/text_stream.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/replies/tool_payload.h"

namespace zolvex::generation {
namespace {

// Takes a null map, so a lookup can follow directly on a member that is absent or no object.
const json::value* StreamMember(const json::object* map, std::string_view key) {
  return map == nullptr ? nullptr : map->if_contains(key);
}

// The error text carries the cause's text after the full-width colon the
// user-facing messages use; the cause stays on the chain.
Error WithCauseText(std::string_view message, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(message) + cause.Text()), cause);
}

// Called for every chunk, so it compares in place instead of lower-casing
// a copy.
bool IsEventStream(std::string_view content_type) {
  // Has to stay lower case, since only the letters of content_type are folded. The match may start
  // anywhere: in "Text/Event-Stream; charset=utf-8" it is found at offset 5.
  constexpr std::string_view kNeedle = "event-stream";
  if (content_type.size() < kNeedle.size()) return false;
  for (size_t at = 0; at + kNeedle.size() <= content_type.size(); ++at) {
    size_t i = 0;
    while (i < kNeedle.size()) {
      char c = content_type[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNeedle[i]) break;
      ++i;
    }
    if (i == kNeedle.size()) return true;
  }
  return false;
}

}  // namespace

int64_t IntField(const json::value* value, int64_t fallback) {
  if (value == nullptr) return fallback;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    uint64_t u = value->get_uint64();
    // Values above the int64 range saturate: 18446744073709551615 gives 9223372036854775807
    // instead of wrapping to -1.
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (value->is_double()) {
    double d = value->get_double();
    if (!std::isfinite(d)) return fallback;
    d = std::trunc(d);
    // The literal is 2^63 as a double. The largest int64 has no exact double, so the bound itself
    // must be caught too; casting 2^63 to int64_t would be undefined.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return fallback;
}

std::string StreamContentText(const json::value* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return std::string(value->get_string());
  std::string text;
  if (const json::array* list = value->if_array()) {
    // Elements that are no objects, or have no "text", add nothing: [{"text":"a"},{"x":1},"s"]
    // gives "a".
    for (const json::value& element : *list) text += ResultString(element.if_object(), "text");
  }
  return text;
}

StreamingAgentParser::StreamingAgentParser(std::string protocol, TextDeltaCallback on_text,
                                           TextDeltaCallback on_reasoning)
    : protocol_(std::move(protocol)),
      on_text_(std::move(on_text)),
      on_reasoning_(std::move(on_reasoning)) {}

StreamingAgentParser NewStreamingAgentParser(std::string protocol, TextDeltaCallback on_text,
                                             TextDeltaCallback on_reasoning) {
  return StreamingAgentParser(std::move(protocol), std::move(on_text), std::move(on_reasoning));
}

void StreamingAgentParser::Consume(std::string_view content_type, std::string_view chunk) {
  if (error_ || chunk.empty() || !IsEventStream(content_type)) return;
  pending_.append(chunk);
  ConsumeFrames(false);
}

void StreamingAgentParser::Flush() {
  // A second call finds the buffer empty and does nothing.
  if (!error_) ConsumeFrames(true);
}

// Here start is the first byte of the current frame and pos the place where the search goes on. If
// "data: a\n" arrives and then "\n", the first call stops with scan_ at 7, the offset of the LF;
// the second looks at that LF again, now sees its successor and hands on "data: a".
void StreamingAgentParser::ConsumeFrames(bool final) {
  size_t start = 0;
  size_t pos = scan_;
  while (!error_) {
    size_t lf = pending_.find('\n', pos);
    if (lf == std::string::npos) {
      pos = pending_.size();
      break;
    }
    // A separator is a line end (LF, optionally after CR) followed directly
    // by another one. Until the bytes after this LF have arrived the
    // decision waits, and the scan resumes here.
    size_t after = lf + 1;
    size_t sep_end = 0;
    if (after < pending_.size() && pending_[after] == '\n') {
      sep_end = after + 1;
    } else if (after < pending_.size() && pending_[after] == '\r') {
      // An LF and a CR at the very end are still undecided: the next byte may complete the blank
      // line or be something else.
      if (after + 1 >= pending_.size()) {
        pos = lf;
        break;
      }
      if (pending_[after + 1] == '\n') sep_end = after + 2;
    } else if (after >= pending_.size()) {
      pos = lf;
      break;
    }
    if (sep_end == 0) {
      // This LF only ended a line inside the frame, so the search moves past it and does not
      // return.
      pos = after;
      continue;
    }
    // Drops the CR of the frame's last line: in "data: x\r\n\r\n" the LF is at 8 and the frame
    // ends at 7. The test against start keeps the look back inside this frame.
    size_t frame_end = lf > start && pending_[lf - 1] == '\r' ? lf - 1 : lf;
    // The frame is a view into pending_, so nothing called from ConsumeFrame may change that
    // buffer. This is also why handled frames are erased only after the loop, in one move.
    ConsumeFrame(std::string_view(pending_).substr(start, frame_end - start));
    start = sep_end;
    pos = sep_end;
  }
  if (start > 0) {
    pending_.erase(0, start);
    // The unread tail moves to the front, so the resume offset moves by the same amount: with
    // start 20 and pos 33 the next search begins at 13.
    pos = pos >= start ? pos - start : 0;
  }
  scan_ = pos;
  if (final && !error_) {
    std::string last = std::move(pending_);
    pending_.clear();
    scan_ = 0;
    // What is left has no separator. Blanks alone are no frame; anything else is read as if a
    // blank line had followed.
    if (!Trim(last).empty()) ConsumeFrame(last);
  }
}

void StreamingAgentParser::ConsumeFrame(std::string_view frame) {
  std::string event_name;
  std::string data;
  bool first_piece = true;
  size_t begin = 0;
  // The bound is inclusive so that an empty last line passes through once; begin then becomes size
  // + 1 and ends the loop. Lines with other prefixes, such as comments, "id:" and "retry:", fall
  // through unread.
  while (begin <= frame.size()) {
    size_t end = frame.find('\n', begin);
    if (end == std::string_view::npos) end = frame.size();
    std::string_view line = frame.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event_name = Trim(line.substr(6));
    } else if (line.starts_with("data:")) {
      std::string_view piece = line.substr(5);
      if (piece.starts_with(' ')) piece.remove_prefix(1);
      // Data lines are joined by a newline, which JSON allows between tokens, so an object may be
      // split over several lines. The flag is needed because the first piece can be empty, and
      // data.empty() would then miss a newline.
      if (!first_piece) data += '\n';
      data.append(piece);
      first_piece = false;
    }
    begin = end + 1;
  }
  data = Trim(data);
  // "[DONE]" is skipped like a frame without data; it does not end the parser, and later frames
  // are still read.
  if (data.empty() || data == "[DONE]") return;
  auto event = ParseJsonObject(data);
  if (!event) {
    error_ = WithCauseText("Agent 流式事件解析失败：", event.error());
    return;
  }
  // Claude reports a failed stream as an "error" event, which the business
  // failure test would also catch; its own message is the clearer text.
  bool claude_error = protocol_ == "claude-api" && ResultString(&*event, "type") == "error";
  // The check runs before the handlers, so nothing of a failing event reaches the callbacks.
  // Pieces from earlier events have been handed on already.
  if (auto valid = claude_error ? Status{} : ValidateTextPayload(*event); !valid) {
    error_ = valid.error();
    return;
  }
  if (protocol_ == "responses") {
    ConsumeResponsesEvent(event_name, *event);
  } else if (protocol_ == "claude-api") {
    ConsumeClaudeEvent(*event);
  } else {
    ConsumeChatCompletionEvent(*event);
  }
}

StreamingAgentToolCall& StreamingAgentParser::ToolCall(int64_t position) {
  // Looking up a position creates its entry. A fragment for an unknown position thus starts a call
  // without id and name, which Result leaves out unless they arrive later. Negative positions
  // share entry 0. Map nodes do not move, so the reference survives later insertions.
  return tool_calls_[position < 0 ? 0 : position];
}

void StreamingAgentParser::SetToolCall(int64_t position, std::string id, std::string name,
                                       std::string arguments) {
  // Replaces the whole entry, including arguments gathered before, so the event that starts a call
  // has to come ahead of its fragments.
  StreamingAgentToolCall& call = ToolCall(position);
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
}

void StreamingAgentParser::RecordId(const std::string& id, int64_t position) {
  // Clamps as ToolCall does, so an id leads to the entry its call is stored under. A repeated id
  // points to its latest position.
  if (!id.empty()) positions_by_id_[id] = position < 0 ? 0 : position;
}

void StreamingAgentParser::AppendText(std::string_view piece) {
  if (piece.empty()) return;
  text_.append(piece);
  if (on_text_) on_text_(piece);
}

void StreamingAgentParser::AppendReasoning(std::string_view piece) {
  if (piece.empty()) return;
  reasoning_.append(piece);
  if (on_reasoning_) on_reasoning_(piece);
}

// A known id wins over "output_index". A call added at index 1 as "call_1" is found by
// {"item_id":"call_1"} without any index. Only one id is recorded for each added item, call_id
// before id; an event naming the other one is placed by its output_index.
int64_t StreamingAgentParser::ResponseToolCallIndex(const json::object& event) const {
  std::string id =
      FirstNonEmptyOf(ResultString(&event, "item_id"), ResultString(&event, "call_id"));
  if (auto it = positions_by_id_.find(id); !id.empty() && it != positions_by_id_.end()) {
    return it->second;
  }
  return IntField(StreamMember(&event, "output_index"), int64_t(tool_calls_.size()));
}

void StreamingAgentParser::ConsumeResponsesEvent(std::string_view event_name,
                                                 const json::object& event) {
  // The name on the "event:" line goes before the "type" member, so a payload that holds only a
  // "delta" can still be told apart.
  std::string type = FirstNonEmptyOf(event_name, ResultString(&event, "type"));
  if (type == "response.output_text.delta" || type == "output_text.delta") {
    AppendText(ResultString(&event, "delta"));
  } else if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
             type == "response.reasoning_summary_text.delta") {
    AppendReasoning(ResultString(&event, "delta"));
  } else if (type == "response.output_item.added") {
    const json::object* item = MemberObject(&event, "item");
    if (item == nullptr || ResultString(item, "type") != "function_call") return;
    int64_t position = IntField(StreamMember(&event, "output_index"), int64_t(tool_calls_.size()));
    std::string id = FirstNonEmptyOf(ResultString(item, "call_id"), ResultString(item, "id"));
    RecordId(id, position);
    SetToolCall(position, id, ResultString(item, "name"), ResultString(item, "arguments"));
  } else if (type == "response.function_call_arguments.delta") {
    ToolCall(ResponseToolCallIndex(event)).arguments += ResultString(&event, "delta");
  } else if (type == "response.function_call_arguments.done") {
    std::string arguments = ResultString(&event, "arguments");
    // The done event brings the whole arguments, so they replace the gathered fragments; appending
    // would double them. An empty value leaves the fragments as they are.
    if (!arguments.empty()) ToolCall(ResponseToolCallIndex(event)).arguments = std::move(arguments);
  } else if (type == "response.completed") {
    if (const json::object* response = MemberObject(&event, "response")) {
      completed_ = JsonMap(*response);
    } else {
      // A completed event without a response object also drops one kept earlier, and Result goes
      // back to the gathered pieces.
      completed_.Reset();
    }
  }
}

void StreamingAgentParser::ConsumeChatCompletionEvent(const json::object& event) {
  const json::array* choices = MemberArray(&event, "choices");
  if (choices == nullptr) return;
  for (const json::value& choice : *choices) {
    const json::object* delta = MemberObject(choice.if_object(), "delta");
    if (delta == nullptr) continue;
    AppendText(StreamContentText(StreamMember(delta, "content")));
    // Takes the first name that has text, so a piece sent under two of them is not added twice.
    AppendReasoning(FirstNonEmptyOf(ResultString(delta, "reasoning_content"),
                                    ResultString(delta, "reasoning"),
                                    ResultString(delta, "reasoning_text")));
    const json::array* calls = MemberArray(delta, "tool_calls");
    if (calls == nullptr) continue;
    for (size_t i = 0; i < calls->size(); ++i) {
      const json::object* element = (*calls)[i].if_object();
      // Without "index" a call belongs to its place in this list, so later fragments must keep the
      // same order to reach the same call.
      int64_t position = IntField(StreamMember(element, "index"), int64_t(i));
      StreamingAgentToolCall& call = ToolCall(position);
      // Later fragments often carry no id, and an empty one must not wipe the id already stored.
      // Name and arguments are appended instead: "{\"a\":" and then "1}" give {"a":1}.
      if (std::string id = ResultString(element, "id"); !id.empty()) {
        call.id = id;
        RecordId(id, position);
      }
      const json::object* function = MemberObject(element, "function");
      call.name += ResultString(function, "name");
      call.arguments += ResultString(function, "arguments");
    }
  }
}

void StreamingAgentParser::ConsumeClaudeEvent(const json::object& event) {
  std::string type = ResultString(&event, "type");
  if (type == "error") {
    std::string message = ResultString(MemberObject(&event, "error"), "message");
    error_ = Error::New(Trim(message).empty() ? std::string("Claude 上游返回失败") : message);
  } else if (type == "content_block_start") {
    int64_t position = IntField(StreamMember(&event, "index"), int64_t(tool_calls_.size()));
    const json::object* block = MemberObject(&event, "content_block");
    std::string block_type = ResultString(block, "type");
    if (block_type == "text") {
      AppendText(ResultString(block, "text"));
    } else if (block_type == "thinking") {
      AppendReasoning(
          FirstNonEmptyOf(ResultString(block, "thinking"), ResultString(block, "text")));
    } else if (block_type == "tool_use") {
      std::string arguments;
      if (const json::value* input = StreamMember(block, "input");
          input != nullptr && !input->is_null()) {
        arguments = WriteJson(*input);
        // Fragments sent later are appended to this text. Keeping the empty object would turn
        // {"a":2} into {}{"a":2}, which is not JSON; Result puts "{}" back if no fragment comes.
        if (arguments == "{}") arguments.clear();
      }
      std::string id = ResultString(block, "id");
      RecordId(id, position);
      SetToolCall(position, id, ResultString(block, "name"), std::move(arguments));
    }
  } else if (type == "content_block_delta") {
    // Without "index" a started block takes the next number, while a delta takes the one before
    // it. With no call yet that is -1, which ToolCall turns into 0.
    int64_t position = IntField(StreamMember(&event, "index"), int64_t(tool_calls_.size()) - 1);
    const json::object* delta = MemberObject(&event, "delta");
    std::string delta_type = ResultString(delta, "type");
    if (delta_type == "text_delta") {
      AppendText(ResultString(delta, "text"));
    } else if (delta_type == "thinking_delta") {
      AppendReasoning(
          FirstNonEmptyOf(ResultString(delta, "thinking"), ResultString(delta, "text")));
    } else if (delta_type == "input_json_delta") {
      ToolCall(position).arguments += ResultString(delta, "partial_json");
    }
  }
}

zolvex::Result<json::object> StreamingAgentParser::Result() const {
  // An error wins over everything gathered, even if text has been shown through the callbacks.
  if (error_) return Fail(*error_);
  if (completed_) {
    auto payload = ParseAgentToolPayload(*completed_.get(), "responses");
    // With a completed response the tool calls come from it and not from tool_calls_. Streamed
    // text and reasoning then replace the response's own, so the result agrees with what the
    // callbacks handed out.
    if (!payload) return payload;
    if (!text_.empty()) (*payload)["text"] = text_;
    if (!reasoning_.empty()) (*payload)["reasoning"] = reasoning_;
    return payload;
  }
  json::array calls;
  // The map is ordered by position, so calls that arrived as 2 and then 0 come out as 0 and 2.
  for (const auto& [position, call] : tool_calls_) {
    // Skipped before its arguments are parsed, so a nameless call with broken arguments does not
    // fail the result.
    if (Trim(call.id).empty() || Trim(call.name).empty()) continue;
    std::string_view arguments = call.arguments;
    if (Trim(arguments).empty()) arguments = "{}";
    // Parsed only to prove that the text is complete; the entry gets the text as received.
    if (auto parsed = ParseJson(arguments); !parsed) {
      return Fail(WithCauseText("Agent 工具参数不是完整 JSON：", parsed.error()));
    }
    calls.push_back(ToolCallEntry(call.id, call.name, arguments));
  }
  // Reasoning alone does not count as content.
  if (text_.empty() && calls.empty()) return Fail("画布 Agent 接口没有返回内容");
  json::object payload;
  payload["mode"] = "text";
  payload["text"] = text_;
  payload["toolCalls"] = std::move(calls);
  if (!reasoning_.empty()) payload["reasoning"] = reasoning_;
  return payload;
}

Status ApplyAgentStreamOptions(json::object& body, std::string_view protocol) {
  body["stream"] = true;
  if (protocol != "chat-completion") return Ok();
  json::object options;
  if (const json::value* existing = body.if_contains("stream_options")) {
    // A null member is present and therefore fails as well. "stream" has already been set in the
    // body by then.
    if (!existing->is_object()) return Fail("stream_options 必须是 JSON 对象");
    options = existing->get_object();
  }
  // Members already there stay: {"keep":1} becomes {"keep":1,"include_usage":true}.
  options["include_usage"] = true;
  body["stream_options"] = std::move(options);
  return Ok();
}

zolvex::Result<json::object> PostStreamingAgent(const Context& ctx,
                                                const StreamingBinaryPoster* post,
                                                std::string_view path, json::object body,
                                                std::string_view protocol,
                                                TextDeltaCallback on_text, const Config& config,
                                                TextDeltaCallback on_reasoning) {
  // Runs before the post, so a body with unusable options is never sent.
  ZX_RETURN_IF_ERROR(ApplyAgentStreamOptions(body, protocol));
  if (!post) return Fail("provider streaming transport is not available");
  StreamingAgentParser parser(std::string(protocol), std::move(on_text), std::move(on_reasoning));
  auto reply =
      post->PostStreaming(ctx, config, path, WriteJson(body), "text/event-stream",
                          [&parser](std::string_view content_type, std::string_view chunk) {
                            parser.Consume(content_type, chunk);
                          });
  // A transport error wins over one recorded by the parser, and the unfinished frame is not
  // flushed.
  if (!reply) return Fail(reply.error());
  // Uses the same test as Consume, so a reply is either read by the parser or parsed here from its
  // body. In the second case the callbacks are not called.
  if (IsEventStream(reply->content_type)) {
    parser.Flush();
    return parser.Result();
  }
  auto decoded = ParseJsonObject(reply->body);
  if (!decoded) return Fail(WithCauseText("Agent 接口返回格式无效：", decoded.error()));
  return ParseAgentToolPayload(*decoded, protocol);
}

zolvex::Result<StreamedText> PostStreamingTextResult(
    const Context& ctx, const StreamingBinaryPoster* post, std::string_view path, json::object body,
    std::string_view protocol, TextDeltaCallback on_text, const Config& config) {
  auto payload =
      PostStreamingAgent(ctx, post, path, std::move(body), protocol, std::move(on_text), config);
  if (!payload) return Fail(payload.error());
  StreamedText result{ResultString(&*payload, "text"), ResultString(&*payload, "reasoning")};
  // A reply with nothing but tool calls passes PostStreamingAgent and fails here.
  if (result.text.empty()) return Fail("流式文本接口没有返回内容");
  return result;
}

}  // namespace zolvex::generation
