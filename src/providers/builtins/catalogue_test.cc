/*
 * Checks the built-in registry as callers see it: the ids it lists, the aliases it resolves, the
 * errors for absent steps, the descriptions and the sharing between threads. The tests read one
 * process-wide registry and change nothing in it, so their order does not matter. Ids, counts and
 * error texts are compared exactly, so adding a protocol or changing a shared default means
 * updating the expectations here.
 */
#include "providers/builtins/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "providers/builtins/test_requests.h"
#include "providers/protocol/adapter.h"

namespace zolvex::builtins {
namespace {

using test::Adapter;

TEST(CatalogueTest, ListsTheThirteenProtocols) {
  std::vector<std::string> ids;
  for (const protocol::Metadata& m : Builtins()->List("", "", true)) ids.push_back(m.id);
  std::vector<std::string> want = {
      "chat-completion", "openai-response",      "claude-api",
      "newapi",          "newapi-channel-1",     "newapi-channel-2",
      "xai-video",       "volcengine-ark-video", "volcengine-jimeng-video",
      "gemini-veo",      "novita-video",         "minimax-video",
      "agnes-video"};
  // Sorting both sides makes the test independent of catalogue order, while a missing, extra or
  // repeated id still fails.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  EXPECT_EQ(Builtins()->List(protocol::kSurfaceAgent, protocol::kCapabilityText, false).size(), 3u);
  EXPECT_EQ(Builtins()->List(protocol::kSurfaceCreation, protocol::kCapabilityVideo, false).size(),
            10u);
}

TEST(CatalogueTest, ResolvesLegacyAliases) {
  struct Case {
    const char* alias;
    const char* id;
  };
  // One alias has blanks around it, so Resolve has to accept untrimmed input.
  const Case cases[] = {{"openai-video", "newapi"},
                        {"openai-videos", "newapi"},
                        {"anthropic-messages", "claude-api"},
                        {" claude-messages ", "claude-api"},
                        {"newapi-video-generations", "newapi-channel-2"}};
  for (const Case& c : cases) {
    protocol::AdapterPtr a = Builtins()->Resolve(c.alias);
    // Must be an ASSERT, since the next line dereferences the adapter.
    ASSERT_TRUE(a) << c.alias;
    EXPECT_EQ(a->Metadata().id, c.id);
  }
  // An alias is passed here, so IsCapability has to resolve aliases as well as ids.
  EXPECT_TRUE(Builtins()->IsCapability("anthropic-messages", protocol::kCapabilityText));
  EXPECT_FALSE(Builtins()->IsCapability("gemini-veo", protocol::kCapabilityText));
}

TEST(CatalogueTest, MissingStepsAnswerTheirOwnErrors) {
  Context ctx = Context::Background();
  protocol::PollContext poll;
  poll.task_id = "t";

  auto no_poll = Adapter("chat-completion")->BuildPoll(ctx, poll);
  ASSERT_FALSE(no_poll);
  EXPECT_EQ(no_poll.error().Text(), "protocol chat-completion is unavailable");
  // The typed error must survive the conversion to Error, so that callers can recognise it by type
  // and not by its text.
  ASSERT_NE(no_poll.error().As<protocol::UnavailableError>(), nullptr);
  // The body is deliberately not JSON: decoding it before checking for the step would give a
  // different error.
  auto no_parse = Adapter("claude-api")->ParsePoll(ctx, poll, "not even JSON");
  ASSERT_FALSE(no_parse);
  EXPECT_EQ(no_parse.error().Text(), "protocol claude-api is unavailable");

  for (const char* id : {"agnes-video", "chat-completion", "gemini-veo", "newapi"}) {
    auto cancel = Adapter(id)->BuildCancel(ctx, poll);
    ASSERT_FALSE(cancel) << id;
    EXPECT_EQ(cancel.error().Text(),
              std::string("protocol ") + id + " does not support cancellation");
  }
}

TEST(CatalogueTest, DescriptionsFollowTheSharedDefaults) {
  // Agnes departs from the shared defaults in version and parameter count, while ark below still
  // shows 1.0.0 and ten parameters, so one protocol's changes do not leak into another.
  protocol::Metadata agnes = Adapter("agnes-video")->Metadata();
  EXPECT_EQ(agnes.version, "1.2.0");
  EXPECT_TRUE(agnes.requires_public_media_urls);
  EXPECT_EQ(agnes.media_transport.at("image"), "inline");
  EXPECT_EQ(agnes.parameters.size(), 8u);

  protocol::Metadata ark = Adapter("volcengine-ark-video")->Metadata();
  EXPECT_EQ(ark.version, "1.0.0");
  EXPECT_TRUE(ark.enabled && ark.installable);
  EXPECT_FALSE(ark.requires_public_media_urls);
  EXPECT_EQ(ark.scopes, (std::vector<std::string>{"admin.system-channel", "user.custom-channel",
                                                  "zadavu", "creation", "agent"}));
  ASSERT_EQ(ark.parameters.size(), 10u);
  EXPECT_EQ(ark.parameters[9].name, "watermark");
  EXPECT_EQ(Adapter("newapi")->Metadata().parameters[2].mapping, "input_reference");
  EXPECT_EQ(Adapter("claude-api")->Metadata().parameters[0].description, "Anthropic 模型标识。");
}

TEST(CatalogueTest, EveryThreadSeesOneRegistry) {
  std::vector<const protocol::Registry*> seen(4);
  {
    // The inner scope joins the threads before the results are read. Each thread writes its own
    // element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = Builtins().get(); });
    }
  }
  for (const protocol::Registry* r : seen) EXPECT_EQ(r, Builtins().get());
}

}  // namespace
}  // namespace zolvex::builtins
