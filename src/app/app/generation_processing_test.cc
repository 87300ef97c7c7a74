// One canvas generation through the service's runtime and runner table,
// against OpenAI-style providers on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_binding.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/json_map.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/request_evidence.h"
#include "providers/generation/transport/runtime_binding.h"
#include "providers/generation/types.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/textreplay/service.h"

namespace zolvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Never written to any log, row or error text.
constexpr char kProviderCanaryKey[] = "canary-7Qx2-provider-key";
using testsupport::kPngBase64;

// Each test registers a handler on the loopback server, has Claimed store and bind a running task,
// then gives the returned context to Run with a JSON input, usually from Input. Posts, Streamed
// and recorder_ show afterwards what was sent, streamed and recorded. The base class supplies
// repo_, clock_ and db_.
class GenerationProcessingTest : public testsupport::AppServiceTest {
 protected:
  // The order matters: the server must be listening before the configuration is written, because
  // its address goes into the JSON, and replay_ must be engaged before Make takes its address.
  void SetUp() override {
    AppServiceTest::SetUp();
    // A fatal failure leaves SetUp at once and googletest then skips the test body, so no test
    // runs with svc_ still null.
    ASSERT_TRUE(server_.ok());
    replay_.emplace(repo_);
    svc_ = Make([this](ServiceOptions& o) { o.text_replay = &*replay_; });
    // The channel the canvas chose, saved in the workspace's local provider
    // configuration.
    Status saved = SaveLocalModelConfig(
        std::string(R"({"imageModel":"c1::gpt-image-1","textModel":"c1::gpt-4o","channels":[)") +
        R"({"id":"c1","name":"Loopback","baseUrl":")" + BaseURL() + R"(","apiKey":")" +
        kProviderCanaryKey + R"(","enabled":true,"models":["gpt-image-1","gpt-4o"],)" +
        R"("modelProfiles":[{"model":"gpt-image-1","capability":"image"},)" +
        R"({"model":"gpt-4o","capability":"text"}]}]})");
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // Ends in "/v1" because providers append only the endpoint: "/images/generations" arrives at the
  // server as "/v1/images/generations", the path the handlers are registered under.
  std::string BaseURL() const { return server_.URL("/v1"); }

  // The stored input of a canvas task on channel c1, as admission leaves it.
  std::string Input(std::string mode, std::string model, std::string prompt = "a red fox") {
    generation::Input in;
    in.mode = std::move(mode);
    in.prompt = std::move(prompt);
    in.config.base_url = BaseURL();
    in.config.api_key = kProviderCanaryKey;
    in.config.api_format = "openai";
    in.config.model = std::move(model);
    return generation::EncodeInput(in);
  }

  // A task claimed by "worker-1", bound as claimed execution binds it.
  Context Claimed(std::string id, std::string_view type, int attempts = 1) {
    // The user, project and task type here must agree with what Run passes, since the context is
    // bound to this row while Run names them again.
    model::Task t;
    t.attempts = attempts;
    t.id = std::move(id);
    t.user_id = "u1";
    t.project_id = "canvas-1";
    t.type = std::string(type);
    t.status = std::string(model::kTaskStatusRunning);
    t.lease_owner = "worker-1";
    // Counted from the fixture's clock, so the lease still has 45 seconds left when the run
    // starts.
    t.lease_expires_at = clock_.Now() + std::chrono::seconds(45);
    t.created_at = clock_.Now();
    t.updated_at = clock_.Now();
    auto st = repository::Create(repo_, t);
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and this function
    // returns a Context.
    EXPECT_TRUE(st) << st.error().Text();
    auto [ctx, cleanup] = svc_->Generation().Binding().BindTask(Context::Background(), t);
    // Kept until TearDown: calling the cleanup here would close the binding before the test has
    // used its context.
    cleanups_.push_back(std::move(cleanup));
    // Wraps the context that is already bound, so the one returned carries both the task's runtime
    // and the recorder.
    auto [evidence, recorder] = generation::WithTaskRequestEvidence(ctx);
    // Each claim replaces the recorder of the one before, so recorder_ speaks for the last claimed
    // task only.
    recorder_ = recorder;
    return evidence;
  }

  // Calls the road below the level of a claimed run, so nothing opens a sealed input first:
  // `input` has to be plain JSON.
  zolvex::Result<generation::JsonMap> Run(const Context& ctx, std::string_view type,
                                          std::string_view input, std::string_view prompt = "") {
    return svc_->Generation().ProcessZadavuGenerationTask(ctx, "u1", "canvas-1", type, prompt,
                                                          input);
  }

  // Filters by method so that a count of submissions is not disturbed by other requests. The
  // requests are copies, so a caller that keeps references should store the vector first.
  std::vector<FakeRequest> Posts() {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server_.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  void TearDown() override {
    // Runs while svc_ and replay_ still exist, as members are destroyed only after TearDown.
    for (auto& c : cleanups_) c();
  }

  FakeHttpServer server_;
  // The streamed text the runs write, read back as the page reads it.
  std::string Streamed(const std::string& task_id) {
    auto read = replay_->Read("u1", task_id, 0);
    // A failed read is recorded as a test failure and gives an empty text, so the error is never
    // dereferenced.
    EXPECT_TRUE(read) << read.error().Text();
    std::string text;
    if (read) {
      for (const model::TaskTextDelta& d : read->deltas) text += d.content;
    }
    return text;
  }

  // Declared before svc_, which holds a raw pointer to it: members are destroyed in reverse order,
  // so the service goes first.
  std::optional<textreplay::Service> replay_;
  std::unique_ptr<Application> svc_;
  std::vector<std::function<void()>> cleanups_;
  std::shared_ptr<generation::RequestEvidenceRecorder> recorder_;
};

TEST_F(GenerationProcessingTest, AnImageTaskGetsTheProvidersImage) {
  server_.Handle("/v1/images/generations", [](const FakeRequest&) {
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kPngBase64 +
                                       R"("}],"usage":{"total_tokens":3}})");
  });
  // A blank prompt in the input takes the task's prompt.
  auto result = Run(Claimed("t1", model::kTaskTypeCanvasImage), model::kTaskTypeCanvasImage,
                    Input("image", "gpt-image-1", "   "), "a red fox");
  ASSERT_TRUE(result) << result.error().Text();

  // A reference into `result`, which therefore has to stay alive and unmoved for the checks below.
  const boost::json::object& images = *result->get();
  // The provider answers with bare base64; the result carries it as a data URL with the PNG media
  // type put in front.
  EXPECT_EQ(StringValue(JsonFind(images.at("images").as_array().at(0).as_object(), "dataUrl")),
            std::string("data:image/png;base64,") + kPngBase64);
  std::vector<FakeRequest> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/images/generations");
  EXPECT_EQ(posts[0].Header("Authorization"), std::string("Bearer ") + kProviderCanaryKey);
  auto body = ParseJsonObject(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(StringValue(JsonFind(*body, "prompt")), "a red fox");
  EXPECT_EQ(StringValue(JsonFind(*body, "model")), "gpt-image-1");
  // The exchange reached the call log of the task, and its evidence the
  // task's diagnostics.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs WHERE task_id = 't1'"), 1);
  model::TaskFailureDiagnostics diagnostics = recorder_->Snapshot(true);
  EXPECT_EQ(diagnostics.requests.size(), 1u);
  ASSERT_TRUE(diagnostics.input);
  EXPECT_EQ(diagnostics.input->model, "gpt-image-1");
  // "a red fox" has 9 characters while the input's blank prompt has 3, so this also shows that the
  // evidence describes the prompt actually used.
  EXPECT_EQ(diagnostics.input->prompt_chars, 9);
}

TEST_F(GenerationProcessingTest, APlainTextTaskStreamsItsDeltasIntoTheReplay) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    FakeResponse r =
        FakeResponse::Text(200,
                           "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n"
                           "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
                           "data: [DONE]\n\n");
    // Replaces the whole header list, so the body is announced as an event stream; each blank line
    // in it ends one event.
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  auto result = Run(Claimed("t2", model::kTaskTypeCanvasText), model::kTaskTypeCanvasText,
                    Input("text", "gpt-4o", "say hello"));
  ASSERT_TRUE(result) << result.error().Text();
  // Searches the serialized result, so the check holds wherever the text sits in it. "He" and
  // "llo" must have been joined, since neither delta contains "Hello".
  EXPECT_NE(boost::json::serialize(*result->get()).find("Hello"), std::string::npos)
      << boost::json::serialize(*result->get());
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].path, "/v1/chat/completions");

  // Closed with the call: what was buffered is in the replay already.
  EXPECT_EQ(Streamed("t2"), "Hello");
}

// An attempt count of 2 marks the task as claimed before, which separates this run from a first
// one whose replay starts empty.
TEST_F(GenerationProcessingTest, ATextTaskClaimedAgainDropsTheFirstRunsTextBeforeItsOwn) {
  server_.Handle("/v1/chat/completions", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(
        200, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
  Context claimed = Claimed("t3", model::kTaskTypeCanvasText, 2);
  // What the first run streamed before the crash.
  ASSERT_TRUE(replay_->Append("u1", "t3", "Hel"));
  auto result = Run(claimed, model::kTaskTypeCanvasText, Input("text", "gpt-4o", "say hi"));
  ASSERT_TRUE(result) << result.error().Text();
  // Had the old text been kept, this would read "HelHi".
  EXPECT_EQ(Streamed("t3"), "Hi");
}

TEST_F(GenerationProcessingTest, ProviderFailuresAreClassifiedAsTheGenerationRoadDoes) {
  // The prompt travels in the request body, so its wording picks the answer: "throttled fox" gets
  // the 429 and "dropped fox" a connection closed without a response.
  server_.Handle("/v1/images/generations", [](const FakeRequest& r) {
    if (r.body.find("throttled") != std::string::npos) {
      return FakeResponse::Text(
          429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})");
    }
    FakeResponse drop;
    drop.drop = true;
    return drop;
  });

  auto throttled = Run(Claimed("t3", model::kTaskTypeCanvasImage), model::kTaskTypeCanvasImage,
                       Input("image", "gpt-image-1", "throttled fox"));
  ASSERT_FALSE(throttled);
  // The typed error has to survive the way up through the road, because the status code is read
  // from it and not from the text.
  const auto* http = throttled.error().As<failure::HTTPError>();
  ASSERT_NE(http, nullptr) << throttled.error().Text();
  EXPECT_EQ(http->status_code, 429);
  EXPECT_EQ(TaskFailureErrorCode(throttled.error()), "throttled");

  // The connection ended after the request went out: a job may exist
  // upstream, so the outcome is unknown, not a failure to resend.
  auto dropped = Run(Claimed("t4", model::kTaskTypeCanvasImage), model::kTaskTypeCanvasImage,
                     Input("image", "gpt-image-1", "dropped fox"));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().As<failure::SubmissionUnknownError>(), nullptr)
      << dropped.error().Text();
  EXPECT_EQ(TaskFailureErrorCode(dropped.error()), "submission_uncertain");
  // Two runs and two posts in total: neither the 429 nor the lost connection led to a second
  // submission.
  EXPECT_EQ(Posts().size(), 2u);

  // No log, row or error text holds the provider key.
  for (const std::string& line : Lines())
    EXPECT_EQ(line.find(kProviderCanaryKey), std::string::npos) << line;
  EXPECT_EQ(throttled.error().Text().find(kProviderCanaryKey), std::string::npos);
  EXPECT_EQ(dropped.error().Text().find(kProviderCanaryKey), std::string::npos);
  // The percent signs match the key anywhere in a column; the key holds no LIKE wildcard of its
  // own, so it is matched literally.
  const std::string like = std::string("%") + kProviderCanaryKey + "%";
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM task_logs WHERE message LIKE ? OR payload LIKE ?", {like, like}),
      0);
  // Without at least one row the loop below would pass while checking nothing.
  EXPECT_GT(Count("SELECT COUNT(*) FROM api_call_logs"), 0);
  auto rows = db_->QueryRows("SELECT * FROM api_call_logs", {});
  ASSERT_TRUE(rows);
  // Goes through every text cell of every column, so a column added to the table later is covered
  // without changing the test.
  for (const auto& row : rows->rows) {
    for (const auto& v : row) {
      if (v.text()) {
        EXPECT_EQ(v.text()->find(kProviderCanaryKey), std::string::npos) << *v.text();
      }
    }
  }
}

TEST_F(GenerationProcessingTest, TheTaskTypeGivesAVideoRequestWithoutAModeItsMode) {
  // Every path is refused with a 400, so each run fails after its request has been recorded; only
  // the path it chose matters.
  server_.SetDefault([](const FakeRequest&) {
    return FakeResponse::Text(400, R"({"error":{"message":"refused","code":"invalid_request"}})");
  });
  struct Case {
    std::string type;
    std::string mode;
    // With an empty mode the type "video_clip" leads to the video endpoint; an explicit "image"
    // mode wins over the same type.
    std::string path;
  } cases[] = {
      {"video_clip", "", "/v1/videos"},
      {"video_clip", "image", "/v1/images/generations"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The increment happens here, so the first case has id "tv0" and n is 1 when the posts are
    // counted, the second "tv1" and 2.
    const std::string id = "tv" + std::to_string(n++);
    auto result = Run(Claimed(id, c.type), c.type, Input(c.mode, "m1", "a slow pan"));
    ASSERT_FALSE(result) << c.mode;
    ASSERT_EQ(Posts().size(), static_cast<size_t>(n)) << c.mode << ": " << result.error().Text();
    // The count above has just grown by one, so the last post belongs to this case.
    EXPECT_EQ(Posts().back().path, c.path) << c.mode;
  }
}

// The number 5 stands where the prompt's string belongs: the JSON itself is well formed, and it is
// the decoding into an input that fails.
TEST_F(GenerationProcessingTest, AnUnreadableInputIsRefusedBeforeAnythingIsSent) {
  auto result = Run(Claimed("t5", model::kTaskTypeCanvasImage), model::kTaskTypeCanvasImage,
                    R"({"mode":"image","prompt":5})");
  ASSERT_FALSE(result);
  // Only the prefix is compared, as the rest carries the decoder's detail; the underlying error
  // must also remain reachable as the cause.
  EXPECT_TRUE(result.error().Text().starts_with("任务输入解析失败：")) << result.error().Text();
  EXPECT_NE(result.error().Cause(), nullptr);
  // Counts requests of any method, so not even a preliminary call may have gone out.
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The diagnostics still hold the shape of what was read.
  EXPECT_TRUE(recorder_->Snapshot(false).input);
}

}  // namespace
}  // namespace zolvex::app
