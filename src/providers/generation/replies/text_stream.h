// The reader of streamed text and agent replies (server-sent events) of the
// three built-in text protocols: "chat-completion", "responses" and
// "claude-api" (any other name reads Chat Completions events).
//
// A StreamingAgentParser is fed the reply as it arrives (Consume, shaped
// like the transport's stream consumer), hands each text and reasoning piece
// to its callbacks at once, gathers tool calls by position and, after Flush,
// yields the same tool payload a one-piece reply gives (tool_payload.h).
// It keeps a scan offset into the unfinished frame, so a long frame arriving
// in small chunks is never searched again from its start, and gathers text
// in growing buffers.
//
// PostStreamingAgent and PostStreamingTextResult post a request with such a
// parser attached through a StreamingBinaryPoster: the provider transport's
// streaming post, supplied by the caller.
//
// Threads: a parser belongs to one request and one thread; its callbacks
// run on that thread, in event order, before the next event is read.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

using TextDeltaCallback = std::function<void(std::string_view piece)>;

struct StreamingAgentToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as received so far
};

class StreamingAgentParser {
 public:
  StreamingAgentParser(std::string protocol, TextDeltaCallback on_text,
                       TextDeltaCallback on_reasoning);

  // Ignored once an error is recorded, for a content type without
  // "event-stream" (any letter case) and for an empty chunk.
  void Consume(std::string_view content_type, std::string_view chunk);
  // Handles a last frame that ended without a blank line.
  void Flush();
  // The tool payload, or the first recorded error.
  zolvex::Result<boost::json::object> Result() const;

  const std::string& text() const { return text_; }
  const std::string& reasoning() const { return reasoning_; }

 private:
  void ConsumeFrames(bool final);
  void ConsumeFrame(std::string_view frame);
  void ConsumeResponsesEvent(std::string_view event_name, const boost::json::object& event);
  void ConsumeChatCompletionEvent(const boost::json::object& event);
  void ConsumeClaudeEvent(const boost::json::object& event);
  int64_t ResponseToolCallIndex(const boost::json::object& event) const;
  StreamingAgentToolCall& ToolCall(int64_t position);
  void SetToolCall(int64_t position, std::string id, std::string name, std::string arguments);
  void RecordId(const std::string& id, int64_t position);
  void AppendText(std::string_view piece);
  void AppendReasoning(std::string_view piece);

  std::string protocol_;
  TextDeltaCallback on_text_;
  TextDeltaCallback on_reasoning_;
  std::string pending_;
  // Where the search for the next separator resumes in pending_.
  size_t scan_ = 0;
  std::string text_;
  std::string reasoning_;
  std::map<int64_t, StreamingAgentToolCall> tool_calls_;
  std::map<std::string, int64_t, std::less<>> positions_by_id_;
  JsonMap completed_;  // the final response object of a Responses stream
  std::optional<Error> error_;
};

StreamingAgentParser NewStreamingAgentParser(std::string protocol, TextDeltaCallback on_text,
                                             TextDeltaCallback on_reasoning = {});

// A JSON number that is finite, truncated towards zero; else fallback.
int64_t IntField(const boost::json::value* value, int64_t fallback);
// A string unchanged; a list gives the concatenated "text" strings of its
// object elements; anything else "".
std::string StreamContentText(const boost::json::value* value);

// The whole reply and its content type, as the streaming post returns them.
struct StreamedReply {
  std::string body;
  std::string content_type;
};
using StreamChunkConsumer =
    std::function<void(std::string_view content_type, std::string_view chunk)>;
// Posts `body` to the channel's base address joined with `path`, asking for
// `accept`, and calls the consumer with each chunk of the reply as it is
// read. Status errors, transport failures and the size cap come back as the
// error.
class StreamingBinaryPoster {
 public:
  virtual ~StreamingBinaryPoster() = default;
  virtual zolvex::Result<StreamedReply> PostStreaming(
      const Context& ctx, const Config& config, std::string_view path, std::string body,
      std::string_view accept, const StreamChunkConsumer& consumer) const = 0;
};

// Sets "stream": true and, for "chat-completion", "include_usage" in the
// body's "stream_options" object (made when absent); a "stream_options"
// that is not an object fails "stream_options 必须是 JSON 对象".
Status ApplyAgentStreamOptions(boost::json::object& body, std::string_view protocol);

// Sends body with "stream": true (Chat Completions also asks for usage) and
// reads the reply with a parser; a reply that is not an event stream is
// read in one piece.
zolvex::Result<boost::json::object> PostStreamingAgent(
    const Context& ctx, const StreamingBinaryPoster* post, std::string_view path,
    boost::json::object body, std::string_view protocol, TextDeltaCallback on_text,
    const Config& config, TextDeltaCallback on_reasoning = {});

struct StreamedText {
  std::string text;
  std::string reasoning;
};
// PostStreamingAgent for plain text tasks: fails "流式文本接口没有返回内容"
// when the reply has no text.
zolvex::Result<StreamedText> PostStreamingTextResult(
    const Context& ctx, const StreamingBinaryPoster* post, std::string_view path,
    boost::json::object body, std::string_view protocol, TextDeltaCallback on_text,
    const Config& config);

}  // namespace zolvex::generation
