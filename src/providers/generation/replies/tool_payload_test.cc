/*
 * Runs literal JSON replies through ParseAgentToolPayload and compares the outcome with an
 * expected payload or error text. Table-driven cases cover the normal shapes and the empty ones,
 * and separate tests cover business failures and the string lookup. Payloads are compared as
 * decoded JSON, not as strings.
 */
#include "providers/generation/replies/tool_payload.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

// Unwraps the parse result unchecked, so each literal passed in has to be a valid JSON object.
json::object PayloadObj(std::string_view text) { return ParseJsonObject(text).value(); }

TEST(ToolPayloadTest, ReadsEachProtocol) {
  struct Case {
    std::string name;
    std::string protocol;
    std::string reply;
    std::string want;  // the payload as compact JSON
  };
  // In the first case the blank output_text is passed over, the parts join to "  AB  " and the
  // outer spaces are dropped, giving "AB". In the second, the empty call_id falls back to "fc_1",
  // while "call_2" wins over "fc_2". The Claude case skips the bare string "junk" and joins "A "
  // and "B" untrimmed. The last case uses an unknown protocol name to reach the chat reader, where
  // a missing message still succeeds.
  const std::vector<Case> cases = {
      {"responses text trimmed from the message item", "responses",
       R"({"output_text":"   ","output":[{"type":"message","content":[{"text":"  A"},{"text":"B  "}]}]})",
       R"({"mode":"text","text":"AB","toolCalls":[]})"},
      {"responses reasoning and calls", "responses",
       R"({"output_text":"hi","output":[
           {"type":"reasoning","summary":[{"text":" s1 "}],"content":[{"text":"c1"},{"text":"  "}]},
           {"type":"function_call","call_id":"","id":"fc_1","name":"look","arguments":"{\"q\":1}"},
           {"type":"function_call","call_id":"call_2","id":"fc_2","name":"go","arguments":""}]})",
       R"({"mode":"text","text":"hi","toolCalls":[)"
       R"({"id":"fc_1","type":"function","function":{"name":"look","arguments":"{\"q\":1}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"go","arguments":""}}],"reasoning":"s1\nc1"})"},
      {"claude text blocks join, thinking kept, tool without input is null", "claude-api",
       R"({"content":[{"type":"text","text":"A "},{"type":"thinking","thinking":"","text":"why"},
                      "junk",{"type":"text","text":"B"},{"type":"tool_use","id":"t1","name":"n"},
                      {"type":"tool_use","id":"t2","name":"m","input":{"x":[1,2]}}]})",
       R"({"mode":"text","text":"A B","toolCalls":[)"
       R"({"id":"t1","type":"function","function":{"name":"n","arguments":"null"}},)"
       R"({"id":"t2","type":"function","function":{"name":"m","arguments":"{\"x\":[1,2]}"}}],"reasoning":"why"})"},
      {"chat first choice only, content untrimmed", "chat-completion",
       R"({"choices":[{"message":{"content":" hi ","reasoning_content":" ","reasoning":"r",
           "tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}},{"function":{}}]}},
           {"message":{"content":"second"}}]})",
       R"({"mode":"text","text":" hi ","toolCalls":[)"
       R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"","type":"function","function":{"name":"","arguments":""}}],"reasoning":"r"})"},
      {"chat first choice without message", "anything", R"({"choices":[{"finish_reason":"stop"}]})",
       R"({"mode":"text","text":"","toolCalls":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = ParseAgentToolPayload(PayloadObj(c.reply), c.protocol);
    // Guards the dereference below. A failed ASSERT leaves the whole test, so the remaining cases
    // do not run, whereas the EXPECT after it lets the loop go on.
    ASSERT_TRUE(payload) << payload.error().Text();
    EXPECT_TRUE(JsonDeepEqual(*payload, PayloadObj(c.want))) << WriteJson(*payload);
  }
}

// An object under "choices" gives the same error as an empty list, because the array lookup
// returns null for it. The Claude case shows that thinking without text or a tool call is still an
// empty reply.
TEST(ToolPayloadTest, EmptyRepliesFailPerProtocol) {
  struct Case {
    std::string protocol;
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chat-completion", R"({"choices":[]})", "画布 Agent 接口没有返回 choices"},
      {"chat-completion", R"({"choices":{}})", "画布 Agent 接口没有返回 choices"},
      {"claude-api", R"({"content":[{"type":"thinking","thinking":"only"}]})",
       "Claude Agent 接口没有返回内容"},
  };
  for (const Case& c : cases) {
    auto payload = ParseAgentToolPayload(PayloadObj(c.reply), c.protocol);
    ASSERT_FALSE(payload) << c.reply;
    EXPECT_EQ(payload.error().Text(), c.want);
  }
}

TEST(ToolPayloadTest, BusinessFailureIsRefusedBeforeReading) {
  // The reply also has valid choices: the failure must win.
  json::object reply = PayloadObj(
      R"({"error":{"code":"quota_exceeded","message":"余额不足"},"choices":[{"message":{"content":"x"}}]})");
  auto payload = ParseAgentToolPayload(reply, "chat-completion");
  ASSERT_FALSE(payload);
  // The typed detail has to survive the trip through ParseAgentToolPayload, which rewraps the
  // error from ValidateTextPayload; a null here would mean it was lost.
  const auto* detail = payload.error().As<failure::PayloadError>();
  ASSERT_NE(detail, nullptr);
  // Parsing the raw text back shows the complete reply is kept, choices included, without
  // depending on its exact formatting.
  EXPECT_TRUE(JsonDeepEqual(ParseJson(detail->Raw()).value(), reply));
  EXPECT_EQ(detail->Message(), failure::NewRawPayloadError(WriteJson(reply)).Message());
  // An empty choices list passes this check although the chat reader refuses it: validation looks
  // for business failures, not for content.
  EXPECT_TRUE(ValidateTextPayload(PayloadObj(R"({"choices":[]})")));
}

// A number and a null read as "", just like a missing key or a null map, so callers cannot tell
// these apart.
TEST(ToolPayloadTest, ResultStringReadsOnlyStrings) {
  json::object o = PayloadObj(R"({"s":"v","n":1,"z":null})");
  EXPECT_EQ(ResultString(&o, "s"), "v");
  EXPECT_EQ(ResultString(&o, "n"), "");
  EXPECT_EQ(ResultString(&o, "z"), "");
  EXPECT_EQ(ResultString(&o, "missing"), "");
  EXPECT_EQ(ResultString(nullptr, "s"), "");
}

}  // namespace
}  // namespace zolvex::generation
