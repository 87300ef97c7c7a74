/*
 * Runs ProcessGenerationTask against scripted ports and checks both its answer and the order in
 * which it calls them. Each port installed by SetUp appends a word to the shared steps_ list when
 * it is called, and the two scopes append one more when they end. The expected lists therefore
 * read as a timeline: trace opened, input decrypted, runtime built, generation run, runtime
 * cleaned up, trace ended. Failing cases show how far that line gets before it turns back.
 */
#include "tasks/task/generation_task.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tasks/task/claimed_run_test_support.h"

namespace zolvex::task {
namespace {

class GenerationTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.start_trace = [this](const zolvex::Context& ctx,
                                const model::Task&) -> std::unique_ptr<GenerationScope> {
      steps_.push_back("trace");
      // The trace's closing word carries the outcome: "end:" after a success,
      // "end:operation_failed" after any error. The error's own text is not recorded here, so
      // tests read it from the returned result.
      return std::make_unique<FunctionScope>(ctx, [this](const std::optional<Error>& e) {
        steps_.push_back(std::string("end:") + (e ? "operation_failed" : ""));
      });
    };
    // Three kinds of input: "sealed" opens to a fixed image request, "broken" fails, and anything
    // else comes back unchanged. The last lets a test pass plain JSON and find the same text again
    // in the generate step.
    ports_.decrypt_input_json = [this](std::string_view in) -> Result<std::string> {
      steps_.push_back("decrypt");
      if (in == "sealed") return std::string(R"({"mode":"image","prompt":"p"})");
      if (in == "broken") return Fail("enc:v1 值无法打开");
      return std::string(in);
    };
    ports_.build_runtime = [this](const zolvex::Context& ctx,
                                  const model::Task&) -> std::unique_ptr<GenerationScope> {
      steps_.push_back("runtime");
      // "cleanup" is recorded whether or not an error is handed in, so its place in the list shows
      // only when the runtime scope ended.
      return std::make_unique<FunctionScope>(
          ctx, [this](const std::optional<Error>&) { steps_.push_back("cleanup"); });
    };
    ports_.generate = [this](const zolvex::Context&, std::string_view user, std::string_view,
                             std::string_view type, std::string_view prompt,
                             std::string_view input) -> Result<generation::JsonMap> {
      // The step holds the type and the opened input, which proves that generation receives the
      // decrypted text and not the stored one.
      steps_.push_back("generate:" + std::string(type) + ":" + std::string(input));
      EXPECT_EQ(user, "u1");
      EXPECT_EQ(prompt, "a fox");
      if (generate_fails_) return Fail("上游返回 500");
      return generation::JsonMap(json::object{{"mode", "image"}});
    };
  }
  model::Task TaskOf(std::string type, std::string input = "sealed") {
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = std::move(type);
    t.prompt = "a fox";
    t.input_json = std::move(input);
    return t;
  }

  FunctionGeneration ports_;
  std::vector<std::string> steps_;
  bool generate_fails_ = false;
};

TEST_F(GenerationTaskTest, ACanvasTaskGeneratesFromItsOpenedInput) {
  auto out = ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf("zadavu_image"));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->result);
  EXPECT_TRUE(out->zadavu_ops.empty());
  // "cleanup" comes before "end:" because the runtime scope closes inside the trace scope.
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"trace", "decrypt", "runtime",
                                      R"(generate:zadavu_image:{"mode":"image","prompt":"p"})",
                                      "cleanup", "end:"}));
}

TEST_F(GenerationTaskTest, TypesWithoutABranchFailAfterTheRuntimeWasBuilt) {
  struct Case {
    const char* type;
    const char* input;
    const char* want;
  };
  // Both inputs open without trouble and still fail: "text" has no branch to run it, and the video
  // config names a model but no channelId.
  const Case cases[] = {
      {"text", "{}", "任务类型没有可用的执行分支"},
      {"video_seedance", R"({"mode":"video","config":{"model":"m"}})",
       "视频任务缺少可执行的模型配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // steps_ lives as long as the fixture, so without this the second case would be compared with
    // ten entries instead of five.
    steps_.clear();
    auto out =
        ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf(c.type, c.input));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_EQ(steps_, (std::vector<std::string>{"trace", "decrypt", "runtime", "cleanup",
                                                "end:operation_failed"}));
  }
  steps_.clear();
  // With a channelId added to the config, a video type does reach generation. Index 3 below is the
  // generate step, after trace, decrypt and runtime.
  const char* runnable = R"({"mode":"video","config":{"model":"m","channelId":"c1"}})";
  ASSERT_TRUE(
      ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf("video_x", runnable)));
  EXPECT_EQ(steps_[3], std::string("generate:video_x:") + runnable);
}

TEST_F(GenerationTaskTest, AnUnopenableInputOrABadTypeStopsBeforeTheRuntime) {
  auto out = ProcessGenerationTask(zolvex::Context::Background(), ports_,
                                   TaskOf("zadavu_image", "broken"));
  ASSERT_FALSE(out);
  EXPECT_EQ(steps_, (std::vector<std::string>{"trace", "decrypt", "end:operation_failed"}));

  // The type rule of admission.
  steps_.clear();
  // The input is the default "sealed", which would open, so the absent "decrypt" step shows that
  // the type is refused before the input is touched.
  out = ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf("zadavu_pdf"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "不支持的任务类型：zadavu_pdf");
  EXPECT_EQ(steps_, (std::vector<std::string>{"trace", "end:operation_failed"}));
}

TEST_F(GenerationTaskTest, ARecoveredImageSubmissionStandsInForANewGeneration) {
  // A handled recovery settles the task either way: its result becomes the task's result, and its
  // failure, in the second half, becomes the task's error.
  ports_.recover_image_submission = [](const zolvex::Context&, const model::Task&) {
    return RecoveredImage{.handled = true,
                          .result = generation::JsonMap(json::object{{"recovered", true}})};
  };
  auto out = ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf("zadavu_image"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->result.get()->contains("recovered"));
  for (const std::string& s : steps_) EXPECT_FALSE(s.starts_with("generate")) << s;

  ports_.recover_image_submission = [](const zolvex::Context&, const model::Task&) {
    return RecoveredImage{.handled = true, .result = Fail("图片结果尚未确认")};
  };
  out = ProcessGenerationTask(zolvex::Context::Background(), ports_, TaskOf("zadavu_image"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "图片结果尚未确认");
}

}  // namespace
}  // namespace zolvex::task
