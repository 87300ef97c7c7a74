/*
 * Exercises the check and expansion of canonical agent requests and the replacement of resource
 * placeholders, without any network. RequestWith builds a canonical request from JSON fragments,
 * ExpandCanonicalAgentRequest turns it into wire bodies, and the tests look at the error text or
 * at the bodies produced. The placeholder tests instead fill an Input with ready bodies and
 * reference images and run ResolveAgentResourcePlaceholders on it. Each test builds its own data,
 * so no order between them matters.
 */
#include "providers/generation/text/agent_request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/generation/text/text_test_support.h"

namespace zolvex::generation {
namespace {

json::object RequestObj(std::string_view text) { return ParseJsonObject(text).value(); }

// The arguments are spliced in as raw JSON, so a string choice must bring its own quotes:
// R"("auto")" is the word auto, while "null" is a JSON null. With "[]" as messages the text
// becomes {"messages":[],"tools":[],"toolChoice":"auto"}.
json::object RequestWith(std::string_view messages, std::string_view choice = R"("auto")",
                         std::string_view tools = "[]") {
  return RequestObj(std::string(R"({"messages":)") + std::string(messages) + R"(,"tools":)" +
                    std::string(tools) + R"(,"toolChoice":)" + std::string(choice) + "}");
}

// Each row is meant to break one rule, and the whole error text is compared, so a row stopped by a
// different check fails the test.
TEST(AgentRequestTest, RefusalsOfTheCanonicalRequest) {
  struct Case {
    std::string messages;
    std::string choice;
    std::string tools;
    std::string want;
  };
  const std::string user = R"([{"role":"user","content":"hi"}])";
  // The rows also pin how strict the checks are: roles and the word auto are case-sensitive, an
  // item typed "message" is refused even with a good role and content, and function call arguments
  // must be a string, not an object.
  const Case cases[] = {
      {"[]", R"("auto")", "[]", "画布 Agent 请求缺少会话内容"},
      {R"([{"type":"function_call","call_id":"","name":"f","arguments":"{}"}])", R"("auto")", "[]",
       "画布 Agent 工具调用缺少标识或名称"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":{}}])", R"("auto")", "[]",
       "画布 Agent 工具调用参数无效"},
      {R"([{"type":"message","role":"user","content":"x"}])", R"("auto")", "[]",
       "画布 Agent 会话条目类型无效"},
      {R"([{"role":"System","content":"x"}])", R"("auto")", "[]", "画布 Agent 会话角色无效"},
      {R"([{"content":"x"}])", R"("auto")", "[]", "画布 Agent 会话角色无效"},
      {R"([{"role":"tool","content":"x"}])", R"("auto")", "[]", "画布 Agent 工具结果缺少调用标识"},
      {R"([{"role":"tool","tool_call_id":"c","content":[]}])", R"("auto")", "[]",
       "画布 Agent 工具结果内容无效"},
      {R"([{"role":"user"}])", R"("auto")", "[]", "画布 Agent 消息内容无效"},
      {R"([{"role":"user","content":[{"type":"text","text":1}]}])", R"("auto")", "[]",
       "画布 Agent 文本内容无效"},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":""}}]}])", R"("auto")",
       "[]", "画布 Agent 素材地址为空"},
      {R"([{"role":"user","content":[{"type":"file_url","file_url":{"url":"u","name":"n"}}]}])",
       R"("auto")", "[]", "画布 Agent 文件缺少名称或类型"},
      {R"([{"role":"user","content":[{"type":"video_url"}]}])", R"("auto")", "[]",
       "画布 Agent 消息内容类型无效"},
      {user, R"("auto")", R"([{"function":{"description":"d"}}])", "画布 Agent 工具定义缺少名称"},
      {user, "null", "[]", "画布 Agent 请求缺少工具选择"},
      {user, "true", "[]", "画布 Agent 请求缺少工具选择"},
      {user, R"("AUTO")", "[]", "画布 Agent 工具选择无效"},
      {user, R"({"type":"tool","name":"f"})", "[]", "画布 Agent 工具选择缺少名称"},
  };
  for (const Case& c : cases) {
    // An empty config with the flag off asks for a single body; the refusals are expected
    // whichever body is wanted.
    auto got = ExpandCanonicalAgentRequest(RequestWith(c.messages, c.choice, c.tools), false, {});
    ASSERT_FALSE(got) << c.messages << " " << c.choice;
    EXPECT_EQ(got.error().Text(), c.want) << c.messages << " " << c.choice;
  }
}

// These shapes look doubtful but must pass. A user message may have an empty content list although
// a tool result may not, call arguments need only be a string ("x" is not JSON), and a "resource:"
// address is accepted here without knowing the task's images.
TEST(AgentRequestTest, PassingShapes) {
  const std::string passing[] = {
      R"([{"role":"user","content":[]}])",
      R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"resource:r1"}}]}])",
      R"([{"type":"function_call","call_id":"c","name":"f","arguments":"x"},{"role":"tool","tool_call_id":"c","content":"ok"}])",
  };
  for (const std::string& messages : passing) {
    EXPECT_TRUE(ExpandCanonicalAgentRequest(RequestWith(messages), false, {})) << messages;
  }
}

// The prompt is trimmed before use. A blank one adds nothing, so the count stays 1. " rules "
// matches the later system message "rules  " once both are trimmed, so the two messages stay two.
// Against "other" it is new and goes in front, giving 1 + 2 = 3.
TEST(AgentRequestTest, SystemPromptMergesOnceInFront) {
  struct Case {
    std::string system_prompt;
    std::string messages;
    size_t want_count;
    std::string want_first;
  };
  const Case cases[] = {
      {"  ", R"([{"role":"user","content":"hi"}])", 1, "hi"},
      {" rules ", R"([{"role":"user","content":"hi"},{"role":"system","content":"rules  "}])", 2,
       "hi"},
      {" rules ", R"([{"role":"system","content":"other"},{"role":"user","content":"hi"}])", 3,
       "rules"},
  };
  for (const Case& c : cases) {
    json::object request = RequestWith(c.messages);
    request["systemPrompt"] = c.system_prompt;
    auto got = ExpandCanonicalAgentRequest(request, false, {});
    ASSERT_TRUE(got) << got.error().Text();
    const json::array& messages = got->chat_completion.get()->at("messages").as_array();
    EXPECT_EQ(messages.size(), c.want_count) << c.messages;
    EXPECT_EQ(messages[0].at("content"), c.want_first.c_str()) << c.messages;
  }
}

// The flag wins over the interface type: with it on, all four bodies appear even for "claude-api".
// With it off the type is compared exactly, so "claude-api " with a trailing space gets the Chat
// Completions body, as an empty type does.
TEST(AgentRequestTest, BodiesChosenByFlagAndInterfaceType) {
  json::object request = RequestWith(R"([{"role":"user","content":"hi"}])");
  Config config;
  config.model = "m1";
  struct Case {
    bool all;
    std::string interface_type;
    bool chat, responses, claude, gemini;
  };
  const Case cases[] = {
      {true, "claude-api", true, true, true, true},
      {false, "openai-response", false, true, false, false},
      {false, "claude-api", false, false, true, false},
      {false, "claude-api ", true, false, false, false},
      {false, "", true, false, false, false},
  };
  for (const Case& c : cases) {
    config.interface_type = c.interface_type;
    auto got = ExpandCanonicalAgentRequest(request, c.all, config);
    ASSERT_TRUE(got);
    EXPECT_EQ(bool(got->chat_completion), c.chat) << c.interface_type;
    EXPECT_EQ(bool(got->responses), c.responses) << c.interface_type;
    EXPECT_EQ(bool(got->claude), c.claude) << c.interface_type;
    EXPECT_EQ(bool(got->gemini), c.gemini) << c.interface_type;
    EXPECT_FALSE(got->canonical);
    // A Messages body made alone carries no model, because RunAgentToolTask writes the model into
    // its copy before posting. Only the expansion into all bodies names it here.
    if (got->claude) {
      EXPECT_EQ(got->claude.get()->contains("model"), c.all);
    }
    if (got->chat_completion) {
      EXPECT_FALSE(got->chat_completion.get()->contains("model"));
    }
  }
  // The request itself is left as it came.
  EXPECT_FALSE(request.contains("model"));
  EXPECT_EQ(request.at("messages").as_array().size(), 1u);
}

// Walks one placeholder through three cases: checked only, replaced, and refused because no
// reference image carries its name.
TEST(AgentRequestTest, PlaceholdersResolveOnlyToTheTasksImages) {
  Input in;
  // The last argument is the key the placeholder must match, and the first is the data that takes
  // its place.
  in.reference_images = {MediaWith("data:image/png;base64,QUJD", "", "resource:r1")};
  AgentToolRequests requests;
  requests.chat_completion = JsonMap(RequestObj(
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"resource:r1"}}]}]})"));
  in.agent_requests = requests;

  // The check without substitution runs on a copy and must leave the body text exactly as it was,
  // so `in` still holds the placeholder for the next step.
  Input check = in;
  ASSERT_TRUE(ResolveAgentResourcePlaceholders(check, false));
  EXPECT_EQ(WriteJson(*check.agent_requests->chat_completion.get()),
            WriteJson(*requests.chat_completion.get()));

  ASSERT_TRUE(ResolveAgentResourcePlaceholders(in, true));
  EXPECT_EQ(in.agent_requests->chat_completion.get()
                ->at("messages")
                .as_array()[0]
                .at("content")
                .as_array()[0]
                .at("image_url")
                .at("url"),
            "data:image/png;base64,QUJD");
  // Resolving does not create bodies that were absent before.
  EXPECT_FALSE(in.agent_requests->claude);

  // This copy is taken after the replacement, so the unresolved requests are put back first.
  // Renaming the image's key to r2 then leaves "resource:r1" without an owner.
  Input foreign = in;
  foreign.agent_requests = requests;
  foreign.reference_images[0].storage_key = "resource:r2";
  auto refused = ResolveAgentResourcePlaceholders(foreign, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("模型协议引用了未获准的图片"), std::string::npos);
  // A refusal must leave the placeholder in place even though substitution was asked for.
  EXPECT_EQ(WriteJson(*foreign.agent_requests->chat_completion.get()),
            WriteJson(*requests.chat_completion.get()));
}

// An image with neither key nor data is no reason to refuse when no text refers to it; images
// matter only through placeholders.
TEST(AgentRequestTest, RequestsWithoutPlaceholdersPassWhateverTheImages) {
  Input in;
  in.reference_images = {Media{}};  // no storage key, no data
  AgentToolRequests requests;
  requests.responses = JsonMap(RequestObj(R"({"input":"plain"})"));
  in.agent_requests = requests;
  ASSERT_TRUE(ResolveAgentResourcePlaceholders(in, true));
  EXPECT_EQ(in.agent_requests->responses.get()->at("input"), "plain");
}

}  // namespace
}  // namespace zolvex::generation
