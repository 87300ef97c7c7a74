/*
 * Runs agent turns against a fake HTTP server on the loopback and checks what was sent as well as
 * what came back. The first group goes through the agent tool runner and covers the tool-choice
 * retries, the conversion between wire forms, streaming and the refusals made before sending. The
 * second calls RunDeclarativeAgentTask directly with a small echo adapter. Tests share the
 * fixture's `input_` and `server_`, fill the input, install a reply, call Run or RunWith, and then
 * read the recorded bodies by index, starting at 0 for the first request.
 */
#include "providers/generation/text/agent_tool_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/runtime.h"
#include "providers/generation/text/text_runners.h"
#include "providers/generation/text/text_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/value.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

json::object TurnObj(std::string_view text) { return ParseJsonObject(text).value(); }

// Lets a test put the tool-choice wording in the HTTP body alone.
failure::HTTPError Refusal400(std::string body) {
  failure::HTTPError e;
  e.status_code = 400;
  e.body = std::move(body);
  return e;
}

// The content is empty, so a turn answered with this succeeds by its one tool call.
constexpr char kAgentToolReply[] =
    R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"move","arguments":"{}"}}]}}]})";
// Holds "tool_choice", one of the phrases that make a Chat Completions turn eligible for another
// attempt.
constexpr char kAgentRefusal[] =
    R"({"error":{"message":"tool_choice \"required\" is not supported"}})";

// Agent turns against a loopback provider through the provider transport.
class AgentToolTaskTest : public LoopbackTextTest {
 protected:
  // Uses `input_` as it stands, so a test that runs twice keeps all the settings it does not
  // overwrite.
  zolvex::Result<JsonMap> Run() { return agent_tool_.RunAgentTool(Call(), input_); }

  // Answers the first `refusals` requests with a 400 naming the tool
  // choice, then the tool reply.
  void RefuseThenAnswer(const std::string& path, int refusals,
                        std::string refusal = kAgentRefusal) {
    // The handler outlives this call, so it shares ownership of the counter; it is atomic because
    // the handler need not run on the test's thread. With one refusal the count goes 0, 1: the
    // first request gets the 400, the second the tool reply.
    auto count = std::make_shared<std::atomic<int>>(0);
    server_.Handle(path, [count, refusals, refusal](const FakeRequest&) {
      FakeResponse r = (*count)++ < refusals ? FakeResponse::Text(400, refusal)
                                             : FakeResponse::Text(200, kAgentToolReply);
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
  }

  void WithChatBody(std::string_view body) {
    // Starts from an empty set, so the other wire forms and the canonical request are absent after
    // this call.
    AgentToolRequests requests;
    requests.chat_completion = JsonMap(TurnObj(body));
    input_.agent_requests = requests;
  }
};

// The server would refuse five times, more than the three requests a turn may make, so a missing
// limit would show up as a higher request count.
TEST_F(AgentToolTaskTest, RefusedToolChoiceIsRelaxedTwiceThenLeftAlone) {
  WithChatBody(
      R"({"messages":[{"role":"user","content":"hi"}],"tool_choice":"required","stream":true})");
  RefuseThenAnswer("/v1/chat/completions", 5);
  auto result = Run();
  ASSERT_FALSE(result);
  ASSERT_EQ(server_.RequestCount(), 3u);
  // The choice loosens step by step: as given, then "auto", then no choice at all.
  EXPECT_EQ(SentBody(0).at("tool_choice"), "required");
  EXPECT_EQ(SentBody(1).at("tool_choice"), "auto");
  EXPECT_FALSE(SentBody(2).contains("tool_choice"));
  // The settings common to all attempts have to be on each copy. "stream" came with the body but
  // is removed because the input does not ask for streaming.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(SentBody(i).at("model"), "m1");
    EXPECT_FALSE(SentBody(i).contains("stream"));
  }
  // The caller's body never saw what the attempts set.
  EXPECT_FALSE(input_.agent_requests->chat_completion.get()->contains("model"));
  EXPECT_EQ(input_.agent_requests->chat_completion.get()->at("tool_choice"), "required");
}

// The object form naming a function is not auto, so it is sent unchanged first. One refusal then
// leads to "auto", and the success ends the turn after two requests.
TEST_F(AgentToolTaskTest, SecondAttemptWithAutoSucceeds) {
  WithChatBody(R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"move"}}})");
  RefuseThenAnswer("/v1/chat/completions", 1);
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(SentBody(0).at("tool_choice"),
            TurnObj(R"({"type":"function","function":{"name":"move"}})"));
  EXPECT_EQ(WriteJson(result->get()->at("toolCalls")),
            R"([{"id":"c1","type":"function","function":{"name":"move","arguments":"{}"}}])");
}

// Thinking removes "required" before the first request, yet the retries still follow: no choice,
// "auto", no choice. The refusal here never mentions the tool choice; the words "thinking mode"
// are enough to go on.
TEST_F(AgentToolTaskTest, ThinkingDropsTheToolChoiceFirst) {
  WithChatBody(R"({"messages":[],"tool_choice":"required"})");
  input_.text_options.thinking = true;
  RefuseThenAnswer("/v1/chat/completions", 5,
                   R"({"error":{"message":"not available in thinking mode"}})");
  ASSERT_FALSE(Run());
  ASSERT_EQ(server_.RequestCount(), 3u);
  EXPECT_FALSE(SentBody(0).contains("tool_choice"));
  // No effort was set in this test, so this is the level used when only thinking is switched on.
  EXPECT_EQ(SentBody(0).at("reasoning_effort"), "medium");
  EXPECT_EQ(SentBody(1).at("tool_choice"), "auto");
  EXPECT_FALSE(SentBody(2).contains("tool_choice"));
}

// Two reasons stop a retry. "bad key" holds none of the known phrases, and the Responses and
// Messages channels are not retried even when the refusal names the tool choice.
TEST_F(AgentToolTaskTest, OtherRefusalsAndOtherProtocolsAreNotRetried) {
  struct Case {
    std::string interface_type;
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {"", "/v1/chat/completions", R"({"error":{"message":"bad key"}})"},
      {"openai-response", "/v1/responses", kAgentRefusal},
      {"claude-api", "/v1/messages", kAgentRefusal},
  };
  for (const Case& c : cases) {
    // A new server for each row starts the request count at zero, so each row can expect exactly
    // one.
    FakeHttpServer server;
    input_.config.base_url = "http://provider.test:" + std::to_string(server.port()) + "/v1";
    input_.config.interface_type = c.interface_type;
    AgentToolRequests requests;
    // No row sets a Messages body, so the "claude-api" row sends the converted Chat Completions
    // body.
    requests.chat_completion = JsonMap(TurnObj(R"({"messages":[],"tool_choice":"required"})"));
    requests.responses = JsonMap(TurnObj(R"({"input":[],"tool_choice":"required"})"));
    input_.agent_requests = requests;
    server.Handle(c.path, [&c](const FakeRequest&) { return FakeResponse::Text(400, c.refusal); });
    EXPECT_FALSE(Run());
    EXPECT_EQ(server.RequestCount(), 1u) << c.interface_type;
  }
}

// Covers the fallback from an absent Messages body to a converted Chat Completions one, on the
// request and on the reply side.
TEST_F(AgentToolTaskTest, ClaudeChannelWithOnlyAChatBodySendsTheConvertedBody) {
  input_.config.interface_type = "claude-api";
  WithChatBody(
      R"({"messages":[{"role":"system","content":"rules"},{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"move","parameters":{}}}],"tool_choice":"required","parallel_tool_calls":false})");
  server_.Handle("/v1/messages", [](const FakeRequest&) {
    return TypedFakeReply(
        200, R"({"content":[{"type":"tool_use","id":"u1","name":"move","input":{"a":1}}]})",
        "application/json");
  });
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(server_.RequestCount(), 1u);
  json::object sent = SentBody(0);
  EXPECT_EQ(sent.at("model"), "m1");
  // The chat body gave no limit, so this value is added on the way.
  EXPECT_EQ(sent.at("max_tokens"), 4096);
  // The Messages form writes "required" as an object of type "any".
  EXPECT_EQ(sent.at("tool_choice"), TurnObj(R"({"type":"any"})"));
  // The system message must leave the list, which keeps only the user's turn.
  EXPECT_EQ(sent.at("messages"), ParseJson(R"([{"role":"user","content":"hi"}])").value());
  EXPECT_FALSE(sent.contains("parallel_tool_calls"));
  EXPECT_EQ(result->get()->at("toolCalls").as_array().size(), 1u);
}

// No handler is installed, and the count at the end must be 0, so each row has to fail before
// anything goes out.
TEST_F(AgentToolTaskTest, RefusalsBeforeSending) {
  struct Case {
    std::string interface_type;
    std::string name;
    bool stream;
    std::optional<AgentToolRequests> requests;
    std::string want;
  };
  // The canonical check takes only the exact word "auto", unlike IsAutoAgentToolChoice, which
  // ignores letter case in ready bodies.
  AgentToolRequests upper_auto;
  upper_auto.canonical = JsonMap(
      TurnObj(R"({"messages":[{"role":"user","content":"hi"}],"tools":[],"toolChoice":"AUTO"})"));
  // The bad "stream_options" is refused on the streamed path, which is why its row turns streaming
  // on.
  AgentToolRequests string_options;
  string_options.chat_completion = JsonMap(TurnObj(R"({"messages":[],"stream_options":"yes"})"));
  AgentToolRequests chat_only;
  chat_only.chat_completion = JsonMap(TurnObj(R"({"messages":[]})"));
  // Requests that are present but hold no body must give the same error as having no requests at
  // all, which is the last row.
  AgentToolRequests none;
  const Case cases[] = {
      {"", "upper-case auto", false, upper_auto, "画布 Agent 工具选择无效"},
      {"", "string stream options", true, string_options, "stream_options 必须是 JSON 对象"},
      {"openai-response", "no responses body", false, chat_only, "画布 Agent 工具请求缺少协议参数"},
      {"claude-api", "no body at all", false, none, "画布 Agent 工具请求缺少协议参数"},
      {"", "no agent requests", false, std::nullopt, "画布 Agent 工具请求缺少协议参数"},
  };
  for (const Case& c : cases) {
    // Each row sets all three fields, so nothing is carried over from the row before.
    input_.config.interface_type = c.interface_type;
    input_.stream_text = c.stream;
    input_.agent_requests = c.requests;
    auto result = Run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The channel type selects the Responses form, and the reply is in that form too, so this follows
// one canonical request from expansion to tool payload.
TEST_F(AgentToolTaskTest, CanonicalRequestIsExpandedForTheChannel) {
  input_.config.interface_type = "openai-response";
  AgentToolRequests requests;
  requests.canonical = JsonMap(TurnObj(
      R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"function":{"name":"move"}}],"toolChoice":"auto","systemPrompt":"be kind","promptCacheKey":"k"})"));
  input_.agent_requests = requests;
  server_.Handle("/v1/responses", [](const FakeRequest&) {
    return TypedFakeReply(
        200,
        R"({"output":[{"type":"function_call","call_id":"c9","name":"move","arguments":"{}"}]})",
        "application/json");
  });
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  json::object sent = SentBody(0);
  // The system prompt becomes the first input item, ahead of the user's message.
  EXPECT_EQ(sent.at("input"),
            ParseJson(R"([{"role":"system","content":"be kind"},{"role":"user","content":"hi"}])")
                .value());
  EXPECT_EQ(sent.at("tool_choice"), "auto");  // only Chat Completions drops it
  EXPECT_EQ(sent.at("prompt_cache_key"), "k");
  // The reply's "call_id" becomes the "id" of the payload's tool call.
  EXPECT_EQ(result->get()->at("toolCalls").as_array()[0].at("id"), "c9");
}

// Also checks two body rules on the way: " Auto " counts as auto despite its spaces and capital,
// and existing stream options are extended, not replaced.
TEST_F(AgentToolTaskTest, StreamedTurnReadsTextAndReasoning) {
  WithChatBody(R"({"messages":[],"tool_choice":" Auto ","stream_options":{"keep":1}})");
  input_.stream_text = true;
  std::string text, reasoning;
  // The callbacks append to locals of this test, which is fine because the deltas arrive before
  // Run returns.
  input_.on_text_delta = [&text](std::string_view p) { text += p; };
  input_.on_reasoning_delta = [&reasoning](std::string_view p) { reasoning += p; };
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    // One event carries only reasoning and the other only content, so text reaching the wrong
    // callback would show in either string.
    FakeResponse r =
        FakeResponse::Text(200,
                           "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\"}}]}\n\n"
                           "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(reasoning, "hmm");
  json::object sent = SentBody(0);
  EXPECT_FALSE(sent.contains("tool_choice"));
  EXPECT_EQ(sent.at("stream_options"), TurnObj(R"({"keep":1,"include_usage":true})"));
}

// The rows cover each place the phrase may be found: the error text, the HTTP body and the raw
// payload, whose error message says something else. Letter case and the space, hyphen or
// underscore between the words make no difference.
TEST(AgentToolChoiceTest, CompatibilityErrors) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::New("Tool Choice unsupported"), true},
      {Error::New("tool-choice"), true},
      {Error::New("bad key"), false},
      {failure::NewHTTPError(Refusal400(R"({"error":"Tool_Choice is not supported"})")), true},
      {failure::NewHTTPError(Refusal400("nope")), false},
      {failure::PayloadError(R"({"msg":"THINKING MODE only"})", "上游失败").ToError(), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsAgentToolChoiceCompatibilityError(&c.err), c.want) << c.err.Text();
  EXPECT_FALSE(IsAgentToolChoiceCompatibilityError(nullptr));
  // Spaces and letter case are ignored for auto, while another word, a number and a null pointer
  // are all not auto.
  json::value auto_choice = " AuTo ", required = "required", number = 1;
  EXPECT_TRUE(IsAutoAgentToolChoice(&auto_choice));
  EXPECT_FALSE(IsAutoAgentToolChoice(&required));
  EXPECT_FALSE(IsAutoAgentToolChoice(&number));
  EXPECT_FALSE(IsAutoAgentToolChoice(nullptr));
}

// A declared agent adapter: the body is the request's Chat Completions
// (or Responses) body as built, the reply's "text" and "calls" its result.
class EchoAgentAdapter final : public protocol::AgentAdapter {
 public:
  // `body_key` names the entry of the request context to echo, such as "chatCompletion". With
  // `object_body` false the adapter builds a text body instead, to reach the refusal of bodies
  // that are not objects.
  explicit EchoAgentAdapter(std::string body_key, bool object_body = true)
      : body_key_(std::move(body_key)), object_body_(object_body) {}

  zolvex::Result<protocol::RequestSpec> BuildAgent(
      const Context&, const protocol::AgentRequestContext& request) const override {
    protocol::RequestSpec spec;
    spec.method = "POST";
    spec.path = "/agent";
    if (!object_body_) {
      spec.body = protocol::Value::Text("raw");
      return spec;
    }
    // The lookup needs no test for the key, since the task fills in all the wire forms and uses
    // null for an absent one.
    ZX_ASSIGN_OR_RETURN(spec.body, protocol::ValueFromJson(request.request.at(body_key_)));
    return spec;
  }
  // The reply must have a "text" string, while "calls" may be missing. A streamed Chat Completions
  // reply has no such "text", so these tests also show whether the adapter or a built-in reader
  // was used.
  zolvex::Result<protocol::AgentResult> ParseAgent(const Context&,
                                                   std::string_view body) const override {
    ZX_ASSIGN_OR_RETURN(json::object reply, ParseJsonObject(body));
    protocol::AgentResult result;
    result.text = std::string(reply.at("text").as_string());
    if (const json::value* calls = reply.if_contains("calls")) {
      for (const json::value& c : calls->as_array()) {
        // Only the id comes from the reply; name, arguments and signature are fixed, so the
        // expected payloads can be written out in full.
        result.tool_calls.push_back({std::string(c.at("id").as_string()), "f", "{}", "sig"});
      }
    }
    return result;
  }

 private:
  std::string body_key_;
  bool object_body_;
};

class DeclarativeAgentTest : public AgentToolTaskTest {
 protected:
  // Skips RunAgentToolTask, so there is no adapter lookup and no expansion of a canonical request:
  // tests have to supply ready bodies.
  zolvex::Result<JsonMap> RunWith(const protocol::AgentAdapter& adapter) {
    AgentTaskPorts ports{&ProviderStreamingPoster(), ProviderProtocolTransport()};
    return RunDeclarativeAgentTask(Call(), adapter, input_, ports);
  }
  // Answers on any path, and a later call replaces the reply. The strings are captured by copy
  // because the handler is used after this function returns.
  void Answer(std::string body, std::string type = "application/json") {
    server_.SetDefault([body, type](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, body);
      r.headers = {{"Content-Type", type}};
      return r;
    });
  }
};

// Runs the same adapter under two built-in protocols with thinking on, to show that the rules
// follow the interface type and not the adapter.
TEST_F(DeclarativeAgentTest, BuiltInProtocolsGetThinkingAndToolChoiceRules) {
  input_.config.interface_type = "openai-response";
  input_.text_options.thinking = true;
  AgentToolRequests requests;
  requests.responses = JsonMap(TurnObj(R"({"input":[],"tool_choice":"auto"})"));
  input_.agent_requests = requests;
  // The text is empty but there is one call, which is enough to pass the content check.
  Answer(R"({"text":"","calls":[{"id":"c1"}]})");
  auto result = RunWith(EchoAgentAdapter("responses"));
  ASSERT_TRUE(result) << result.error().Text();
  // Comparing the written JSON also fixes the order of the keys. "reasoning" is missing because
  // the adapter returned none.
  EXPECT_EQ(
      WriteJson(*result->get()),
      R"({"mode":"text","text":"","toolCalls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"},"thoughtSignature":"sig"}]})");
  json::object sent = SentBody(0);
  EXPECT_EQ(sent.at("reasoning"), TurnObj(R"({"effort":"medium","summary":"auto"})"));
  EXPECT_EQ(sent.at("tool_choice"), "auto");  // only Chat Completions drops it

  // Thinking is still on and the server still gives the earlier reply. Under Chat Completions that
  // setting drops "required" and is sent as "reasoning_effort" instead of a "reasoning" object.
  input_.config.interface_type = "chat-completion";
  requests.chat_completion = JsonMap(TurnObj(R"({"messages":[],"tool_choice":"required"})"));
  input_.agent_requests = requests;
  ASSERT_TRUE(RunWith(EchoAgentAdapter("chatCompletion")));
  EXPECT_FALSE(SentBody(1).contains("tool_choice"));
  EXPECT_EQ(SentBody(1).at("reasoning_effort"), "medium");
}

// The rows stop at successive points: the thinking check, the missing requests, the adapter's
// finished body, and the stream options applied to it.
TEST_F(DeclarativeAgentTest, RefusalsBeforeSending) {
  AgentToolRequests chat;
  chat.chat_completion = JsonMap(TurnObj(R"({"messages":[],"stream_options":"on"})"));
  struct Case {
    std::string name;
    std::string interface_type;
    bool thinking;
    bool stream;
    bool object_body;
    std::optional<AgentToolRequests> requests;
    std::string want;
  };
  // The first row has no agent requests either, so its expected text also proves that the thinking
  // mode is checked before them.
  const Case cases[] = {
      {"thinking on a foreign protocol", "gemini-agent", true, false, true, std::nullopt,
       "当前声明式 Agent 渠道尚不支持思考模式，请关闭思考模式或切换内置协议渠道"},
      {"no agent requests", "gemini-agent", false, false, true, std::nullopt,
       "画布 Agent 工具请求缺少协议参数"},
      {"body not an object", "chat-completion", false, false, false, chat,
       "声明式 Agent 请求体必须是 JSON 对象"},
      {"string stream options", "chat-completion", false, true, true, chat,
       "stream_options 必须是 JSON 对象"},
  };
  for (const Case& c : cases) {
    input_.config.interface_type = c.interface_type;
    input_.text_options.thinking = c.thinking;
    input_.stream_text = c.stream;
    input_.agent_requests = c.requests;
    auto result = RunWith(EchoAgentAdapter("chatCompletion", c.object_body));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.want) << c.name;
  }
  // The last two rows fail after the adapter has built its request, and still nothing may be sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The same input is used for four turns in a row; streaming is switched on after the first and
// stays on for the rest.
TEST_F(DeclarativeAgentTest, RepliesWithoutContentAndStreamedReplies) {
  input_.config.interface_type = "chat-completion";
  AgentToolRequests requests;
  requests.chat_completion = JsonMap(TurnObj(R"({"messages":[]})"));
  input_.agent_requests = requests;
  // The text is trimmed before the check, so spaces alone count as no content when there are no
  // calls.
  Answer(R"({"text":"  "})");
  auto empty = RunWith(EchoAgentAdapter("chatCompletion"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "声明式 Agent 接口没有返回内容");

  input_.stream_text = true;
  // The event-stream content type sends this reply to the streaming parser, not to the adapter.
  Answer("data: {\"choices\":[{\"delta\":{\"content\":\"流\"}}]}\n\n", "text/event-stream");
  auto streamed = RunWith(EchoAgentAdapter("chatCompletion"));
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ(streamed->get()->at("text"), "流");
  // Index 1, because the turn with the blank reply was request 0. The body had no stream settings
  // of its own, so both keys were added by the task.
  EXPECT_EQ(SentBody(1).at("stream"), true);
  EXPECT_EQ(SentBody(1).at("stream_options"), TurnObj(R"({"include_usage":true})"));

  // A streamed request answered in one piece is read by the built-in reader.
  Answer(R"({"choices":[{"message":{"content":"整"}}]})");
  auto whole = RunWith(EchoAgentAdapter("chatCompletion"));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->get()->at("text"), "整");
  Answer("not json");
  auto broken = RunWith(EchoAgentAdapter("chatCompletion"));
  ASSERT_FALSE(broken);
  // Only the start is compared, since the rest is the JSON parser's own message.
  EXPECT_TRUE(broken.error().Text().starts_with("Agent 接口返回格式无效："))
      << broken.error().Text();
}

}  // namespace
}  // namespace zolvex::generation
