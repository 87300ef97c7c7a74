/*
 * Drives whole text and agent tasks through Execute, from an Input to the JSON result, with a fake
 * HTTP server on loopback standing in for the provider. The fixture wires prompt compilation,
 * limits, receipts and media preparation into one runtime, and each test registers a handler
 * before it runs a task. The tests then look at both ends: the body the server received and the
 * result or error the caller gets. Request counts tell failures before sending from failures after
 * it.
 */
#include "providers/generation/text/text_runners.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/runtime.h"
#include "providers/generation/text/agent_request.h"
#include "providers/generation/text/prompt_port.h"
#include "providers/generation/text/text_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/core/test_store.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// Answers each interception with a default-constructed request, which fills the runtime's image
// port without adding behaviour to text tasks.
class UnhandledImages final : public ImageSubmissionPort {
 public:
  zolvex::Result<InterceptedImageRequest> Intercept(const Context&,
                                                    const outbound::HttpRequest&) const override {
    return InterceptedImageRequest{};
  }
};

// Limits that never stand in a task's way: a slot is granted at once with a callback that does
// nothing, the circuit reads as closed, and both byte limits are 1 << 20, that is 1,048,576.
class FreeSlots final : public LimitsPort {
 public:
  zolvex::Result<ChannelSlot> AcquireChannelSlot(const Context&, std::string_view, std::string_view,
                                                 std::chrono::nanoseconds) const override {
    return ChannelSlot{[] {}, 0};
  }
  zolvex::Result<bool> CircuitOpen(const Context&, std::string_view) const override {
    return false;
  }
  zolvex::Result<int64_t> GeneratedFileBytes(const Context&) const override { return 1 << 20; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  zolvex::Result<int64_t> ResourceUploadBytes(const Context&) const override { return 1 << 20; }
};

FakeResponse JsonReply(std::string body) {
  return TypedFakeReply(200, std::move(body), "application/json");
}

// Execute with the text runners filled in, the prompt port over the
// prompts service on a real workspace file, and a loopback provider.
class TextRunnersTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto service = std::make_shared<const prompts::Service>(repo_);
    Status seeded = service->EnsureDefaultPromptTemplates();
    ASSERT_TRUE(seeded) << seeded.error().Text();
    // The network is built from the address of ports_, so that member has to stay in place for as
    // long as the network lives.
    network_ = LoopbackNetwork(&ports_);
    runtime_.prompt = std::make_shared<ServicePromptPort>(service);
    runtime_.images = std::make_shared<UnhandledImages>();
    runtime_.limits = std::make_shared<FreeSlots>();
    runtime_.receipts = receipts_;
    // Prompts are compiled for this user, so a test that compiles the expected prompt itself must
    // pass the same id.
    runtime_.call.user_id = "u1";
    runtime_.call.task_id = "t1";
    runtime_.call.channel_id = "ch1";
    runtime_.call.request_kind = "create";
    // The runner table holds plain addresses of fixture members; they stay valid because the table
    // is a member of the same fixture.
    runners_.text = &text_;
    runners_.agent_tool = &agent_tool_;
    runners_.preparation = &inline_references_;
  }
  void TearDown() override { receipts_->Clear(); }

  // A minimal text task with no interface type or API format, so the default protocol is chosen.
  // The base address ends in /v1, which is why a post to /chat/completions reaches the handler
  // registered for /v1/chat/completions.
  Input Request() const {
    Input in;
    in.mode = "text";
    in.prompt = "P";
    in.config.base_url = "http://provider.test:" + std::to_string(server_.port()) + "/v1";
    in.config.api_key = "sk";
    in.config.model = "m1";
    return in;
  }

  // Takes the input by value and consumes it, so a test that runs twice builds a second input.
  zolvex::Result<JsonMap> Run(Input in) {
    return Execute(LoopbackProviderCall(network_.get(), runtime_), runtime_, std::move(in),
                   runners_);
  }

  // Declared ahead of network_, so it is destroyed after the network that was built on it.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<KeepingReceipts> receipts_ = std::make_shared<KeepingReceipts>();
  CallRuntime runtime_;
  // The references of these tasks are already inline; an agent turn's
  // placeholders are resolved as the program's preparation does.
  struct InlineReferences final : MediaPreparation {
    Status ValidateMediaTransport(const Context&, std::string_view, Input&) const override {
      return Ok();
    }
    Status HydrateMedia(const Context&, std::string_view, Input&) const override { return Ok(); }
    Status ResolveAgentPlaceholders(const Context&, std::string_view, Input& in) const override {
      return ResolveAgentResourcePlaceholders(in, true);
    }
  } inline_references_;
  // Must stay above the two runners: members are initialised in declaration order, and both
  // runners copy from this one in their constructors.
  const TextRunnerPorts text_ports_ = ProviderTextRunnerPorts();
  const ProviderTextRunner text_{text_ports_};
  const ProviderAgentToolRunner agent_tool_{text_ports_};
  Runners runners_;
};

TEST_F(TextRunnersTest, TemplatedTextTaskSendsTheCompiledPromptAndChecksTheAnswer) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    return JsonReply(R"({"choices":[{"message":{"content":"没有任何括号"}}]})");
  });
  Input in = Request();
  in.metadata.Mutable()["promptTemplateOperation"] = "storyboard_plan";
  in.metadata.Mutable()["promptTemplateVariables"] = json::object{{"项目名称", "雨夜归途"}};
  auto result = Run(std::move(in));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "分镜规划 返回内容不符合受保护 JSON 契约：模型返回的不是 JSON");
  // The refusal concerns the answer, so the request has already gone out once by then.
  ASSERT_EQ(server_.RequestCount(), 1u);
  json::object sent = ParseJsonObject(server_.Requests()[0].body).value();
  // The current prompt is the last message; a system prompt or earlier turns would come before it.
  std::string prompt(sent.at("messages").as_array().back().at("content").as_string());
  auto compiled = runtime_.prompt->Compile("u1", "storyboard_plan", {{"项目名称", "雨夜归途"}});
  ASSERT_TRUE(compiled);
  EXPECT_EQ(prompt, *compiled);
  EXPECT_NE(prompt, "P");
}

TEST_F(TextRunnersTest, APassingTemplatedAnswerKeepsItsTextBesideTheCheckedValue) {
  // The answer holds two JSON objects, a draft and a fenced one, and the expected value is the
  // fenced one. The doubled backslash leaves a JSON escape in the text, which parsing turns into
  // the full stop seen in the checked value.
  const std::string answer =
      "草稿 {\"a\":1}\n```json\n{\"title\":\"t\",\"synopsis\":\"s\",\"chapters\":"
      "[{\"title\":\"1\",\"content\":\"c\\u3002\"}]}\n``` ";
  server_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    json::object message{{"content", answer}};
    return JsonReply(
        WriteJson(json::object{{"choices", json::array{json::object{{"message", message}}}}}));
  });
  Input in = Request();
  in.metadata.Mutable()["promptTemplateOperation"] = "short_drama_outline";
  in.metadata.Mutable()["promptTemplateVariables"] = json::object{{"用户故事", "雨夜"}};
  auto result = Run(std::move(in));
  ASSERT_TRUE(result) << result.error().Text();
  // Exact equality also covers the trailing space after the fence: the stored text is not trimmed.
  EXPECT_EQ(result->get()->at("text").as_string(), answer);
  EXPECT_EQ(
      result->get()->at("checkedJson"),
      json::parse(R"({"title":"t","synopsis":"s","chapters":[{"title":"1","content":"c。"}]})"));
}

TEST_F(TextRunnersTest, AgentTurnCarriesTheTasksImageInPlaceOfItsPlaceholder) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    return JsonReply(R"({"choices":[{"message":{"content":"看到了"}}]})");
  });
  Input in = Request();
  Media image;
  // This key is what the placeholder in the message below refers to; the data URL is what must be
  // sent in its place.
  image.storage_key = "resource:r1";
  image.data_url = "data:image/png;base64,QUJD";
  in.reference_images = {image};
  AgentToolRequests requests;
  requests.canonical = JsonMap(ParseJsonObject(R"({
    "messages":[{"role":"user","content":[{"type":"text","text":"看"},{"type":"image_url","image_url":{"url":"resource:r1"}}]}],
    "tools":[],"toolChoice":"auto"})")
                                   .value());
  // Copied rather than moved, because the second half of the test reuses the same requests.
  in.agent_requests = requests;
  auto result = Run(std::move(in));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(WriteJson(*result->get()), R"({"mode":"text","text":"看到了","toolCalls":[]})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  json::object sent = ParseJsonObject(server_.Requests()[0].body).value();
  EXPECT_EQ(sent.at("messages").as_array()[0].at("content").as_array()[1].at("image_url").at("url"),
            "data:image/png;base64,QUJD");
  // The task asked for an automatic tool choice but offers no tools, so the choice is left out of
  // the body.
  EXPECT_FALSE(sent.contains("tool_choice"));

  Input foreign = Request();
  foreign.agent_requests = requests;  // the placeholder names no image of this task
  auto refused = Run(std::move(foreign));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("模型协议引用了未获准的图片"), std::string::npos);
  // The count has not moved from 1, so the unknown placeholder was refused before anything was
  // sent.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace zolvex::generation
