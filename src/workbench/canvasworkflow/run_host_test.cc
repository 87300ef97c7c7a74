/*
 * Tests the run port over fake functions that record each call as a line of text. The assertions
 * therefore cover which function was reached and in what order, as well as the result. The fixture
 * seals recipes with the same compile host that later decodes them, so generation and retry run
 * through real decoding and request building, and only the admission and task functions are faked.
 */
#include "workbench/canvasworkflow/run_host.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

class RunHostTest : public HostTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the fake configuration is built on the inherited host_.
    HostTest::SetUp();
    auto run = NewRunHost(FakeRunHostConfig(host_, &calls_));
    ASSERT_TRUE(run) << run.error().Text();
    run_ = *run;
  }
  std::string Seal(const RecipesByNode& recipes) {
    return host_->EncryptSetting(EncodeRecipes(recipes)).value_or("");
  }
  // The row meets what ReadyResource asks for: owned by u1, ready and of kind video. Without any
  // of these the video would be missing from the failure text.
  void PutVideo(std::string id, int64_t ms) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = "video";
    r.mime_type = "video/mp4";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/" + id;
    r.duration_ms = ms;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }

  // The fakes in run_ write to this list through a pointer. It is declared before run_, so it is
  // destroyed after it.
  std::vector<std::string> calls_;
  std::shared_ptr<const RunHost> run_;
};

TEST(NewRunHostTest, NamesTheFirstMissingFunction) {
  std::vector<std::string> calls;
  RunHostConfig c = FakeRunHostConfig(nullptr, &calls);
  EXPECT_NE(NewRunHost(c).error().Text().find("Compile"), std::string::npos);
  auto host = NewCompileHost(WorkspaceHostConfig(repository::Repository{}, "/nonexistent"));
  ASSERT_TRUE(host);
  // Compile has the first row in the check, so it must be filled before a later gap can be
  // reported. Two functions are then emptied to show that the earlier row, RetryTask, wins over
  // RunLoop.
  c.compile = *host;
  c.retry_task = nullptr;
  c.run_loop = nullptr;
  EXPECT_NE(NewRunHost(c).error().Text().find("RetryTask"), std::string::npos);
}

TEST_F(RunHostTest, GenerateNeedsTheNodesRecipeAndReadableBlobs) {
  Node g;
  g.id = "g";
  // The blob decodes, but its only recipe belongs to another node.
  EXPECT_EQ(run_->Generate("u1", "op", Seal({{"other", Recipe{}}}), g, {}, {}).error().Text(),
            "生成配方缺失");
  // A RecipeError tells two failures apart: decrypt is true when the blob cannot be opened, and
  // false for "[1]", which is readable but is not a set of recipes.
  auto closed =
      run_->Generate("u1", "op", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", g, {}, {});
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().As<RecipeError>(), nullptr);
  EXPECT_TRUE(closed.error().As<RecipeError>()->decrypt);
  auto wrong = run_->Generate("u1", "op", "[1]", g, {}, {});
  ASSERT_FALSE(wrong);
  ASSERT_NE(wrong.error().As<RecipeError>(), nullptr);
  EXPECT_FALSE(wrong.error().As<RecipeError>()->decrypt);
  // None of the three failures got as far as a fake function.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunHostTest, AFailedGenerationNamesItsModelAndReferenceVideos) {
  PutVideo("v1", 8'040);
  Recipe r;
  r.request.model = "vid-model";
  r.request.input = json::object{
      {"mode", "video"},
      {"referenceVideos", json::array{json::object{{"id", "a"}}, json::object{{"id", "b"}}}}};
  // Both slots are bound to the same node, so the expected text names its video once, with 8040 ms
  // shown as 8.04 seconds.
  r.bindings = {{"ref", "referenceVideos", 0, "", ""}, {"ref", "referenceVideos", 1, "", ""}};
  Node g;
  g.id = "g";
  Node ref;
  ref.id = "ref";
  ref.title = "舞蹈";
  ref.media_type = "video";
  Step done;
  done.status = kStepSucceeded;
  done.resource_id = "v1";
  auto got = run_->Generate("u1", "op", Seal({{"g", r}}), g, {{"ref", ref}}, {{"ref", done}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "模型 vid-model；参考视频：舞蹈（8.04 秒）；模型拒绝了参考视频");
  ASSERT_NE(FindAppError(got.error()), nullptr);
  // The recorded call shows that the request was built and that the refusal came from create_task,
  // whose AppError can still be found behind the reworded text.
  EXPECT_EQ(calls_, std::vector<std::string>{"create vid-model"});

  // A bound node without a step is left out of the list; here it also
  // keeps the request from being made.
  r.bindings.push_back({"gone", "referenceVideos", 1, "", ""});
  auto early = run_->Generate("u1", "op", Seal({{"g", r}}), g, {{"ref", ref}}, {{"ref", done}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(),
            "模型 vid-model；参考视频：舞蹈（8.04 秒）；执行步骤的输入尚未就绪");
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(RunHostTest, RetriesGoTheirWay) {
  model::ZadavuWorkflowRun run;
  run.user_id = "u1";
  model::Task upscale;
  upscale.id = "up-1";
  upscale.type = "media.upscale.image";
  upscale.operation = "media.upscale.image";
  upscale.status = "failed";
  model::Task plain;
  plain.id = "t-1";
  plain.type = "zadavu_video";
  plain.status = "failed";
  ASSERT_TRUE(run_->RetryStep(run, "g", upscale));
  ASSERT_TRUE(run_->RetryStep(run, "g", plain));  // not local: no credentials refreshed
  // One entry per retry shows that the upscale went only to recovery and the other task only to
  // the plain retry.
  EXPECT_EQ(calls_, (std::vector<std::string>{"recover up-1", "retry t-1"}));
}

TEST_F(RunHostTest, ALocalRetryCarriesTheChannelsNewKey) {
  SaveProviderConfig(R"({"channels":[{"id":"mine","baseUrl":"https://api.example.test",
    "apiKey":"sk-new","models":["vid-a"],
    "modelProfiles":[{"model":"vid-a","capability":"video","protocol":"seedance"}]}]})");
  // Credentials are refreshed in local mode, so this test needs its own host and port instead of
  // run_.
  std::shared_ptr<const CompileHost> local =
      HostWith([](CompileHostConfig& c) { c.local_mode = true; });
  std::vector<std::string> calls;
  std::string retried_with;
  RunHostConfig functions = FakeRunHostConfig(local, &calls);
  // Replaces the fake to capture the fourth argument, the refreshed input. It must be set before
  // the record is moved into NewRunHost.
  functions.retry_refresh = [&](std::string_view, std::string_view id, std::string_view,
                                std::string_view input) -> Result<model::Task> {
    calls.push_back("refresh " + std::string(id));
    retried_with = std::string(input);
    return model::Task{};
  };
  auto port = NewRunHost(std::move(functions));
  ASSERT_TRUE(port) << port.error().Text();

  Recipe recipe;
  // The recipe leads to the channel "mine", whose saved key is sk-new, while the failed task below
  // still carries sk-old. That difference is what makes the retry refresh.
  recipe.channel_id = "mine";
  recipe.request.input = json::object{{"mode", "video"}};
  model::ZadavuWorkflowRun run;
  run.user_id = "u1";
  run.recipe_cipher = Seal({{"g", recipe}});
  json::value input =
      json::object{{"mode", "video"},
                   {"config", json::object{{"model", "vid-a"},
                                           {"interfaceType", "seedance"},
                                           {"apiKey", "sk-old"},
                                           {"baseUrl", "https://api.example.test"}}}};
  // Seals the old key first, so that input_json has the form of a stored task input.
  ASSERT_TRUE(local->ProtectTaskSecrets(input));
  model::Task failed;
  failed.id = "t-2";
  failed.type = "zadavu_video";
  failed.status = "failed";
  failed.error = "API Key 无效";
  failed.error_code = "auth";
  failed.input_json = WriteJson(input);
  ASSERT_TRUE((*port)->RetryStep(run, "g", failed));
  EXPECT_EQ(calls, std::vector<std::string>{"refresh t-2"});
  EXPECT_EQ(retried_with.find("sk-new"), std::string::npos);  // sealed for admission's store
  auto opened = local->DecryptTaskInput(retried_with);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(ParseJson(*opened)->at("config").at("apiKey"), "sk-new");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
