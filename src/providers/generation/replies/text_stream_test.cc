/*
 * Tests the stream reader in two layers. The parser tests feed literal streams in chunks of chosen
 * sizes and compare the resulting payload as one line of JSON or error text. The post tests send
 * real requests through the outbound client to a fake server on loopback, and check the request
 * body, the pieces handed out and which error comes back. A wrapper around the poster notes the
 * transport's error, so that a test can tell whether it was passed on unchanged.
 */
#include "providers/generation/replies/text_stream.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/replies/stream_test_support.h"
#include "providers/generation/replies/tool_payload.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;
using zolvex::testing::ResponseWriter;

constexpr std::string_view kSse = "text/event-stream";

json::object StreamObj(std::string_view text) { return ParseJsonObject(text).value(); }

// Pieces are kept one by one, so a test sees where the callbacks were cut and not just the joined
// text.
struct ParseRun {
  std::vector<std::string> text_pieces;
  std::vector<std::string> reasoning_pieces;
  zolvex::Result<json::object> result;
};

// Feeds the stream in chunks of `chunk` bytes (0: all at once), then flushes.
ParseRun Parse(std::string_view protocol, std::string_view stream, size_t chunk = 0,
               std::string_view content_type = kSse) {
  ParseRun run;
  StreamingAgentParser parser = NewStreamingAgentParser(
      std::string(protocol), [&](std::string_view p) { run.text_pieces.emplace_back(p); },
      [&](std::string_view p) { run.reasoning_pieces.emplace_back(p); });
  // One step then covers the whole stream; a step of 0 would never advance.
  if (chunk == 0) chunk = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    parser.Consume(content_type, stream.substr(at, chunk));
  }
  // Needed before Result, since some streams end without a blank line.
  parser.Flush();
  run.result = parser.Result();
  return run;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Success and failure both become one string, so a table needs a single expected value per case.
std::string Compact(const zolvex::Result<json::object>& r) {
  return r ? WriteJson(*r) : "error: " + r.error().Text();
}

// A chat stream mixing separators, a comment, a [DONE] line, multi-byte text
// and a frame split over two data lines.
const std::string kChatStream =
    ": keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n\r\n"
    "data:{\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\n"
    "id: 7\nretry: 10\n\n"
    "data:   {\"choices\":[{\"delta\":\n"
    "data: {\"content\":[{\"text\":\", wor\"},{\"x\":1},\"s\"]}}]}\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"ld ✓\"}}]}\r\n\n"
    "data: [DONE]\n\n";

TEST(StreamingParserTest, ChunkBoundariesAnywhereGiveTheSameResult) {
  ParseRun whole = Parse("chat-completion", kChatStream);
  ASSERT_TRUE(whole.result) << whole.result.error().Text();
  // The object split over two data lines is joined again and gives ", wor"; its list parts {"x":1}
  // and "s" add nothing. The comment, the id and retry lines and "[DONE]" carry no event.
  EXPECT_EQ(Compact(whole.result),
            R"({"mode":"text","text":"你好, world ✓","toolCalls":[],"reasoning":"想"})");
  // One piece for each event with text. The blank line before "[DONE]" and the mixed separators
  // leave no empty pieces behind.
  EXPECT_EQ(whole.text_pieces, (std::vector<std::string>{"你好", ", wor", "ld ✓"}));
  EXPECT_EQ(whole.reasoning_pieces, (std::vector<std::string>{"想"}));
  // Size 1 puts the bytes of each separator and of each multi-byte character into separate calls,
  // so the parser has to wait after an LF and after LF CR. The pieces still match because a frame
  // is read only when complete.
  for (size_t chunk : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(chunk);
    ParseRun split = Parse("chat-completion", kChatStream, chunk);
    EXPECT_EQ(Compact(split.result), Compact(whole.result));
    EXPECT_EQ(split.text_pieces, whole.text_pieces);
  }
}

TEST(StreamingParserTest, FramesAndLastFrame) {
  struct Case {
    std::string name;
    std::string stream;
    std::string want;
  };
  // In the first case "b" comes out only through Flush. In the second, a blank, CR and LF are left
  // over and trimmed away. The line with a leading space is no data line, so that stream ends
  // without content.
  const std::vector<Case> cases = {
      {"last frame without blank line is flushed",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
       R"({"mode":"text","text":"ab","toolCalls":[]})"},
      {"trailing blanks are no frame",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n \r\n",
       R"({"mode":"text","text":"a","toolCalls":[]})"},
      {"data that is a list stops everything",
       "data: [1]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
       "error: Agent 流式事件解析失败："},
      {"prefix must start the line", " data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
       "error: 画布 Agent 接口没有返回内容"},
      {"reasoning alone is no content",
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"hmm\"}}]}\n\n",
       "error: 画布 Agent 接口没有返回内容"},
      {"business failure inside an event",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: "
       "{\"error\":{\"message\":\"bad key\"}}\n\n",
       "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Compact(Parse("chat-completion", c.stream).result);
    // Such wants are compared by their start only, because the cause's own text follows. The bare
    // "error: " of the last case accepts any error text.
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(StreamingParserTest, NonStreamContentTypeIsIgnored) {
  // The frame itself is valid; the content type alone keeps it from being read.
  ParseRun run =
      Parse("chat-completion", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0,
            "application/json");
  EXPECT_TRUE(run.text_pieces.empty());
  // Mixed case and a charset parameter must not hide the event stream type.
  ParseRun mixed =
      Parse("chat-completion", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0,
            "Text/Event-Stream; charset=utf-8");
  EXPECT_EQ(Joined(mixed.text_pieces), "a");
}

TEST(StreamingParserTest, ChatToolCalls) {
  struct Case {
    std::string name;
    std::string stream;
    std::string want;
  };
  auto frame = [](std::string calls) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":" + calls + "}}]}\n\n";
  };
  // In the first case the call at 2 is built from two frames around the one at 0, and "zero", sent
  // without arguments, gets "{}". In the second, "[1" and ",2]" meet at place 0 of their lists,
  // while "y" has no name and is left out. In the third the arguments stop after the colon.
  const std::vector<Case> cases = {
      {"positions 2 and 0 come out 0, 2",
       frame(R"([{"index":2,"id":"c2","function":{"name":"two","arguments":"{\"a\":"}}])") +
           frame(R"([{"index":0,"id":"c0","function":{"name":"zero"}}])") +
           frame(R"([{"index":2,"function":{"arguments":"1}"}}])"),
       R"({"mode":"text","text":"","toolCalls":[)"
       R"({"id":"c0","type":"function","function":{"name":"zero","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"two","arguments":"{\"a\":1}"}}]})"},
      {"without index a call takes its place in the list; nameless is dropped",
       frame(R"([{"id":"x","function":{"name":"f","arguments":"[1"}},{"id":"y","function":{}}])") +
           frame(R"([{"function":{"arguments":",2]"}}])"),
       R"({"mode":"text","text":"","toolCalls":[)"
       R"({"id":"x","type":"function","function":{"name":"f","arguments":"[1,2]"}}]})"},
      {"arguments cut in the middle fail the whole result",
       frame(R"([{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":"}}])"),
       "error: Agent 工具参数不是完整 JSON："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of five bytes cut through the frames, so these calls are also put together from a
    // buffer filled bit by bit.
    std::string got = Compact(Parse("chat-completion", c.stream, 5).result);
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(StreamingParserTest, ResponsesEvents) {
  // The first event has its type only on the "event:" line. The call is stored at index 1 under
  // "call_1", which the later events name as item_id or call_id and without an index. The delta
  // leaves {"x as arguments, the done event replaces that by {}, and the second done event, being
  // empty, changes nothing.
  const std::string stream =
      "event: response.output_text.delta\ndata: {\"delta\":\"He\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"llo\"}\n\n"
      "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"r\"}\n\n"
      "data: {\"type\":\"response.output_item.added\",\"output_index\":1,"
      "\"item\":{\"type\":\"function_call\",\"id\":\"fc\",\"call_id\":\"call_1\",\"name\":\"f\"}}"
      "\n\n"
      "data: "
      "{\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"call_1\",\"delta\":\"{"
      "\\\"x\"}\n\n"
      "data: "
      "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"call_1\",\"arguments\":\"{"
      "}\"}\n\n"
      "data: "
      "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"call_1\",\"arguments\":"
      "\"\"}\n\n";
  // The call sits at position 1 with none at 0, and the list still has no gap.
  EXPECT_EQ(
      Compact(Parse("responses", stream, 3).result),
      R"({"mode":"text","text":"Hello","toolCalls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning":"r"})");

  // With a completed response the calls come from its output and the text
  // from the deltas (or from the response when none streamed).
  const std::string completed =
      "data: {\"type\":\"response.completed\",\"response\":{\"output\":["
      "{\"type\":\"message\",\"content\":[{\"text\":\"final\"}]},"
      "{\"type\":\"function_call\",\"call_id\":\"k\",\"name\":\"g\",\"arguments\":\"{}\"}]}}\n\n";
  // The text "final" of the response gives way to the streamed text, while the call is taken from
  // the response.
  EXPECT_EQ(
      Compact(Parse("responses",
                    "data: {\"type\":\"output_text.delta\",\"delta\":\"streamed\"}\n\n" + completed)
                  .result),
      R"({"mode":"text","text":"streamed","toolCalls":[)"
      R"({"id":"k","type":"function","function":{"name":"g","arguments":"{}"}}]})");
  EXPECT_EQ(Compact(Parse("responses", completed).result),
            R"({"mode":"text","text":"final","toolCalls":[)"
            R"({"id":"k","type":"function","function":{"name":"g","arguments":"{}"}}]})");
}

TEST(StreamingParserTest, ClaudeEvents) {
  // Thinking text in a block start counts as reasoning, and a text delta needs no start event
  // before it. The empty input of the tool block is cleared, so the two fragments alone make up
  // {"a":2}. The message_start and message_stop events match no handler.
  const std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\","
      "\"thinking\":\"t\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"Hi\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"tu\",\"name\":\"f\",\"input\":{}}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"a\\\":\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"2}\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(
      Compact(Parse("claude-api", stream, 4).result),
      R"({"mode":"text","text":"Hi","toolCalls":[)"
      R"({"id":"tu","type":"function","function":{"name":"f","arguments":"{\"a\":2}"}}],"reasoning":"t"})");

  // A delta without index goes to (number of calls so far - 1), never
  // below 0: here position 0, although the started block sits at 3.
  const std::string unindexed =
      "data: "
      "{\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"a\",\"name\":\"f\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
      "\"{}\"}}\n\n";
  // The entry at 0 receives the fragment but has neither id nor name, so it is left out. The "{}"
  // in the result is the default for the call at 3, whose own arguments are empty.
  ParseRun run = Parse("claude-api", unindexed);
  EXPECT_EQ(Compact(run.result),
            R"({"mode":"text","text":"","toolCalls":[)"
            R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})");

  // The provider's message is the whole error text, without a prefix, and the delta after it is
  // not read.
  EXPECT_EQ(Compact(Parse("claude-api",
                          "data: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\"}}\n\n"
                          "data: "
                          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                          "\"text_delta\",\"text\":\"x\"}}\n\n")
                        .result),
            "error: overloaded");
  // A message of blanks counts as none, so the fixed text takes its place.
  EXPECT_EQ(
      Compact(Parse("claude-api", "data: {\"type\":\"error\",\"error\":{\"message\":\" \"}}\n\n")
                  .result),
      "error: Claude 上游返回失败");
}

TEST(StreamingParserTest, IntFieldTruncatesFiniteNumbers) {
  // The last number is the largest uint64, which takes the unsigned branch and saturates. The
  // string "3" is not converted and, like true, gives the fallback.
  json::value v = ParseJson(R"([2.9, -1.5, "3", true, 18446744073709551615])").value();
  const json::array& a = v.get_array();
  EXPECT_EQ(IntField(&a[0], 9), 2);
  EXPECT_EQ(IntField(&a[1], 9), -1);
  EXPECT_EQ(IntField(&a[2], 9), 9);
  EXPECT_EQ(IntField(&a[3], 9), 9);
  EXPECT_EQ(IntField(&a[4], 9), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(IntField(nullptr, 9), 9);
}

// The requests go to a loopback fake through the outbound client.
class StreamingPostTest : public ::testing::Test {
 protected:
  StreamingPostTest() {
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({}),
        [](const Context&, std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    // The proxy settings come from a fixed empty environment, so those of the machine running the
    // tests do not reroute requests.
    o.proxy.env = FixedEnv({});
    o.own_ports = &ports_;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    // The base address ends in "/v1" and the posted path is "/chat/completions"; joined they have
    // to match the route the tests register.
    config_.base_url = server_.URL("/v1");
    noting_ = std::make_unique<NotingPoster>(network_->OutboundHTTPClient(std::chrono::seconds(10)),
                                             transport_error_);
    poster_ = noting_.get();
  }

  // Serves the frames as separate chunked writes.
  void ServeStream(std::vector<std::string> pieces, std::optional<size_t> cut_after = {}) {
    // The pieces are captured by value, because the handler runs after ServeStream has returned.
    server_.Handle("/v1/chat/completions", [pieces, cut_after](const FakeRequest&) {
      FakeResponse r;
      r.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
      // A cut is counted over all pieces together, so they go out as one body here and not as
      // separate writes.
      if (cut_after) {
        std::string all;
        for (const auto& p : pieces) all += p;
        r.body = all;
        r.cut_after = *cut_after;
        return r;
      }
      r.chunked = true;
      r.stream = [pieces](ResponseWriter& w) {
        for (const auto& p : pieces) {
          // A failed write ends the stream, as the remaining pieces have no reader.
          if (!w.Write(p)) return;
        }
      };
      return r;
    });
  }

  // Members are destroyed in reverse order, so the declaration order matters: network_ is given a
  // pointer to ports_, and the noting poster holds a reference to transport_error_. Both targets
  // stand before their users.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  Config config_;
  std::optional<Error> transport_error_;
  // Keeps the transport's error of the last post.
  class NotingPoster final : public StreamingBinaryPoster {
   public:
    NotingPoster(outbound::HttpClient client, std::optional<Error>& error)
        : inner_(std::move(client)), error_(error) {}
    zolvex::Result<StreamedReply> PostStreaming(
        const Context& ctx, const Config& config, std::string_view path, std::string body,
        std::string_view accept, const StreamChunkConsumer& consumer) const override {
      auto reply = inner_.PostStreaming(ctx, config, path, std::move(body), accept, consumer);
      // A successful post does not clear an earlier error. Each test has its own fixture and so
      // starts with none.
      if (!reply) error_ = reply.error();
      return reply;
    }

   private:
    HttpClientStreamPoster inner_;
    std::optional<Error>& error_;
  };
  std::unique_ptr<NotingPoster> noting_;
  // Points into noting_ through the interface type that the posting functions take.
  const StreamingBinaryPoster* poster_ = nullptr;
};

TEST_F(StreamingPostTest, StreamsTextAndAsksForUsage) {
  // The blank line of the first frame is split over two writes, so its second LF is sent
  // separately from the frame.
  ServeStream({"data: {\"choices\":[{\"delta\":{\"content\":\"一\"}}]}\n", "\n",
               "data: {\"choices\":[{\"delta\":{\"content\":\"二\"}}]}\n\n", "data: [DONE]\n\n"});
  std::vector<std::string> pieces;
  auto result = PostStreamingTextResult(
      Context::Background(), poster_, "/chat/completions",
      StreamObj(R"({"model":"m","stream":false,"stream_options":{"keep":1}})"), "chat-completion",
      [&](std::string_view p) { pieces.emplace_back(p); }, config_);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->text, "一二");
  // Two pieces, not three: "[DONE]" hands out nothing.
  EXPECT_EQ(pieces, (std::vector<std::string>{"一", "二"}));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
  // The body's "stream":false is overwritten, and the "keep" option survives beside the added one.
  EXPECT_TRUE(JsonDeepEqual(
      ParseJson(requests[0].body).value(),
      StreamObj(
          R"({"model":"m","stream":true,"stream_options":{"keep":1,"include_usage":true}})")));
}

TEST_F(StreamingPostTest, StreamOptionsThatAreNoObjectSendNothing) {
  ServeStream({});
  // A null counts as present, so it fails like the list instead of being replaced by a new object.
  for (std::string_view body : {R"({"stream_options":null})", R"({"stream_options":[1]})"}) {
    auto result = PostStreamingAgent(Context::Background(), poster_, "/chat/completions",
                                     StreamObj(body), "chat-completion", {}, config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "stream_options 必须是 JSON 对象");
  }
  // Shows that the options are checked before anything is posted.
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Other protocols leave stream_options alone.
  server_.Handle("/v1/responses", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, R"({"output_text":"ok"})");
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  });
  // The reply is plain JSON, so this also goes through the one-piece path, where the text comes
  // from "output_text".
  auto ok = PostStreamingAgent(Context::Background(), poster_, "/responses",
                               StreamObj(R"({"stream_options":null})"), "responses", {}, config_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ResultString(&*ok, "text"), "ok");
  EXPECT_TRUE(JsonDeepEqual(ParseJson(server_.Requests().back().body).value(),
                            StreamObj(R"({"stream_options":null,"stream":true})")));
}

TEST_F(StreamingPostTest, OnePieceRepliesAndTheirFailures) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest& r) {
    // The request body picks the reply: {"bad":1} gets text that is no JSON, other bodies get a
    // message with an empty call list.
    FakeResponse resp =
        FakeResponse::Text(200, r.body.find("bad") != std::string::npos
                                    ? "not json"
                                    : R"({"choices":[{"message":{"tool_calls":[]}}]})");
    resp.headers.emplace_back("Content-Type", "application/json");
    return resp;
  });
  auto agent = PostStreamingAgent(Context::Background(), poster_, "/chat/completions",
                                  StreamObj(R"({"m":1})"), "chat-completion", {}, config_);
  ASSERT_TRUE(agent) << agent.error().Text();
  // A one-piece reply with neither text nor calls is accepted, while a stream without both fails
  // in the parser's Result.
  EXPECT_EQ(WriteJson(*agent), R"({"mode":"text","text":"","toolCalls":[]})");
  // The same reply as above, which fails here only because the text is empty.
  auto text = PostStreamingTextResult(Context::Background(), poster_, "/chat/completions",
                                      StreamObj(R"({"m":1})"), "chat-completion", {}, config_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "流式文本接口没有返回内容");
  auto bad = PostStreamingAgent(Context::Background(), poster_, "/chat/completions",
                                StreamObj(R"({"bad":1})"), "chat-completion", {}, config_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("Agent 接口返回格式无效：")) << bad.error().Text();
}

TEST_F(StreamingPostTest, StreamWithToolCallsButNoTextFailsAsText) {
  // The call has neither index nor arguments, so it lands at position 0 and its arguments become
  // "{}".
  ServeStream(
      {"data: "
       "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"f\"}}]}}]}"
       "\n\n"});
  auto agent = PostStreamingAgent(Context::Background(), poster_, "/chat/completions",
                                  StreamObj("{}"), "chat-completion", {}, config_);
  ASSERT_TRUE(agent) << agent.error().Text();
  EXPECT_EQ(agent->at("toolCalls").get_array().size(), 1u);
  auto text = PostStreamingTextResult(Context::Background(), poster_, "/chat/completions",
                                      StreamObj("{}"), "chat-completion", {}, config_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "流式文本接口没有返回内容");
}

TEST_F(StreamingPostTest, CutStreamFailsWithTheTransportError) {
  const std::string frame = "data: {\"choices\":[{\"delta\":{\"content\":\"abc\"}}]}\n\n";
  // The cut falls ten bytes into the second frame: one frame is complete, the next is left half
  // read.
  ServeStream({frame, frame, frame}, frame.size() + 10);
  std::string seen;
  auto result = PostStreamingTextResult(
      Context::Background(), poster_, "/chat/completions", StreamObj("{}"), "chat-completion",
      [&](std::string_view p) { seen += p; }, config_);
  ASSERT_FALSE(result);
  ASSERT_TRUE(transport_error_.has_value());
  // The error is the transport's own. The parser is not asked for a result, so the half frame does
  // not turn into a parse error.
  EXPECT_TRUE(result.error().SameAs(*transport_error_)) << result.error().Text();
  EXPECT_EQ(seen, "abc");  // the first frame was handed on while it arrived
}

TEST_F(StreamingPostTest, StatusErrorsPassUnchanged) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    // The body is a valid event stream, so only the status makes this reply a failure.
    FakeResponse r =
        FakeResponse::Text(401, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
    r.headers.emplace_back("Content-Type", "text/event-stream");
    return r;
  });
  auto result = PostStreamingAgent(Context::Background(), poster_, "/chat/completions",
                                   StreamObj("{}"), "chat-completion", {}, config_);
  ASSERT_FALSE(result);
  ASSERT_TRUE(transport_error_.has_value());
  // Compares the error's identity and not its text, so a wrapped copy with the same words would
  // not be enough.
  EXPECT_TRUE(result.error().SameAs(*transport_error_));
}

TEST_F(StreamingPostTest, MissingTransportIsAnError) {
  // The protocol is not "chat-completion", so no stream options are checked and the null poster is
  // what fails the call.
  auto result = PostStreamingAgent(Context::Background(), nullptr, "/chat/completions",
                                   StreamObj("{}"), "responses", {}, config_);
  ASSERT_FALSE(result);
}

}  // namespace
}  // namespace zolvex::generation
