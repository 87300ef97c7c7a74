// The keys of a routed channel of the user's configuration: a route switch
// and a retry name the next channel by id, and the input they store takes
// the channel's address and key from the sealed configuration, sealed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/app/service_test_support.h"
#include "app/app/task_road.h"
#include "base/kernel/json.h"
#include "base/localcrypto/task_codec.h"
#include "tasks/task/route_attempt_loop.h"

namespace zolvex::app {
namespace {

namespace bj = boost::json;

class RoutedLocalChannelTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    ASSERT_TRUE(SaveLocalModelConfig(
        R"({"channels":[{"id":"a","name":"A","baseUrl":"http://127.0.0.1:9/v1",)"
        R"("apiKey":"sk-routed","apiFormat":"openai","models":["t"]}]})"));
  }
};

TEST_F(RoutedLocalChannelTest, ASwitchedInputTakesTheChannelsKeysAndSealsThem) {
  auto svc = Make();
  task::RouteBookkeeping b = ServiceRouteBookkeeping(svc->Options(), svc->Generation(), repo_);
  bj::value input = {{"mode", "text"}, {"config", {{"channelId", "a"}, {"model", "t"}}}};
  ASSERT_TRUE(b.hooks.codec.ProtectSecrets(input));
  const bj::object& config = input.at("config").as_object();
  EXPECT_FALSE(config.contains("channelId"));
  EXPECT_EQ(StringValue(config.if_contains("baseUrl")), "http://127.0.0.1:9/v1");
  EXPECT_EQ(StringValue(config.if_contains("model")), "t");
  // Stored sealed; opened, the key is the configuration's.
  EXPECT_EQ(WriteJson(input).find("sk-routed"), std::string::npos);
  auto opened = localcrypto::TaskCodec{dir_.path().string()}.DecryptInputJSON(WriteJson(input));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_NE(opened->find("sk-routed"), std::string::npos);
}

// A route to a MiniMax model on a channel set up as OpenAI-style goes to
// MiniMax's own API: the model's interface comes with the channel's keys.
TEST_F(RoutedLocalChannelTest, ASwitchedInputTakesTheModelsOwnInterface) {
  ASSERT_TRUE(SaveLocalModelConfig(
      R"({"channels":[{"id":"mm","name":"MiniMax","baseUrl":"http://127.0.0.1:9",)"
      R"("apiKey":"sk-mm","apiFormat":"openai","models":["MiniMax-Hailuo-02"],)"
      R"("modelProfiles":[{"model":"MiniMax-Hailuo-02","capability":"video",)"
      R"("protocol":"minimax-video"}]}]})"));
  auto svc = Make();
  bj::object input =
      ParseJsonObject(R"({"mode":"video","config":{"channelId":"mm",)"
                      R"("model":"MiniMax-Hailuo-02","channelModelKey":"MiniMax-Hailuo-02"}})")
          .value();
  ASSERT_TRUE(ApplyRoutedLocalChannel(svc->Generation(), input));
  const bj::object& config = input.at("config").as_object();
  EXPECT_EQ(StringValue(config.if_contains("interfaceType")), "minimax-video");
  EXPECT_EQ(StringValue(config.if_contains("baseUrl")), "http://127.0.0.1:9");
}

TEST_F(RoutedLocalChannelTest, AnInputOfNoConfiguredChannelIsLeftAsItIs) {
  auto svc = Make();
  for (const char* text :
       {R"({"mode":"text","config":{"model":"t"}})",
        R"({"mode":"text","config":{"channelId":"gone","model":"t"}})", R"({"mode":"text"})"}) {
    SCOPED_TRACE(text);
    bj::object input = ParseJsonObject(text).value();
    const bj::object before = input;
    ASSERT_TRUE(ApplyRoutedLocalChannel(svc->Generation(), input));
    EXPECT_EQ(input, before);
  }
}

}  // namespace
}  // namespace zolvex::app
