// The media attempts on the task worker's road: a claimed canvas image task
// whose provider announces replay by key is frozen under its route
// attempt's key, sent once and completed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/project/task_outcomes.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "app/app/task_road.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/executor.h"
#include "providers/generation/runners/provider_runners.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/image_replay.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/runtime_port_bodies.h"
#include "providers/generation/transport/transport.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/mediaattempt/service.h"
#include "tasks/mediaattempt/submission_key.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;

using testsupport::kPngBase64;

// The service's image port as the program binds it: replayable image
// requests go through the service's media attempts.
class DurableImages final : public generation::ImageSubmissionPort {
 public:
  explicit DurableImages(Application* s) : s_(s) {}
  Result<generation::InterceptedImageRequest> Intercept(
      const Context& ctx, const outbound::HttpRequest& request) const override {
    return generation::InterceptImageRequest(ctx, request, true, &s_->Generation().MediaAttempts(),
                                             generation::TaskFromContext);
  }

 private:
  Application* s_;
};
class NoReceipts final : public generation::ReceiptPort {
 public:
  void Observe(const generation::TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};

// Every link of the chain, for a failure message.
std::string ChainText(const Error& err) {
  std::string out;
  err.Walk([&](const Error& link) {
    out += link.Text() + " | ";
    return false;
  });
  return out;
}

class OpenLimits final : public generation::LimitsPort {
 public:
  Result<generation::ChannelSlot> AcquireChannelSlot(const Context&, std::string_view,
                                                     std::string_view,
                                                     std::chrono::nanoseconds) const override {
    return generation::ChannelSlot{};
  }
  Result<bool> CircuitOpen(const Context&, std::string_view) const override { return false; }
  Result<int64_t> GeneratedFileBytes(const Context&) const override { return 8 << 20; }
  Status RecordChannelResult(const Context&, std::string_view, bool) const override { return Ok(); }
  Result<int64_t> ResourceUploadBytes(const Context&) const override { return 8 << 20; }
};

class MediaAttemptsRoadTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    const std::string ca = provider_.EnableTestTls(dir_.path() / "tls");
    ASSERT_FALSE(ca.empty());
    network_ = generation::LoopbackNetwork(&ports_, ca);
    // The endpoint announces that it answers a repeated key with the first
    // result.
    provider_.Handle("/v1/models", [](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, R"({"data":[]})");
      r.headers = {{"X-Image-Submission-Protocol", "idempotency-key-v1"}};
      return r;
    });
    provider_.Handle("/v1/images/generations", [](const FakeRequest&) {
      return FakeResponse::Text(200,
                                std::string(R"({"data":[{"b64_json":")") + kPngBase64 + R"("}]})");
    });
  }

  // The service with its road's image runner swapped for the executor
  // against the loopback provider, which the run trusts as its test
  // authority, with the image submissions of the service a worker runs
  // over.
  std::unique_ptr<Application> Make(std::function<void(ServiceOptions&)> tune = {}) {
    return AppServiceTest::Make([this, tune](ServiceOptions& o) {
      o.image_runner = &executed_;
      if (tune) tune(o);
    });
  }

  // A worker over the service; the project outputs are registered.
  std::unique_ptr<TaskWorker> Worker(Application& svc) {
    s_ = &svc;
    outputs_.register_output = [outcomes = svc.Options().project_outcomes](const model::Task& t) {
      return outcomes != nullptr ? outcomes->RegisterTaskOutput(t) : Status(Ok());
    };
    TaskWorkerRoad road{.generation = svc.Generation(),
                        .outputs = &outputs_,
                        .completions = svc.Completions(),
                        .depth_capture = svc.DepthCapture().get()};
    return std::make_unique<TaskWorker>(svc.Options(), runtime(), repo_, road,
                                        [](std::string_view) {});
  }

  // The claim's context: every provider call of its run, the resumed
  // submission's included, goes to the loopback provider.
  Context OnLoopback() const {
    return generation::WithProviderTransportEnv(Context::Background(),
                                                {.network = network_.get(), .clock = &clock_});
  }

  void PutImageTask() {
    generation::Input in;
    in.mode = "image";
    in.prompt = "a red fox";
    in.config.base_url = provider_.URL("");
    in.config.api_key = "sk-road";
    in.config.api_format = "openai";
    in.config.model = "gpt-image-1";
    in.config.image_capabilities_version = "1";
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusQueued);
    t.prompt = in.prompt;
    t.input_json = generation::EncodeInput(in);
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }

  outbound::OwnPorts ports_;
  testing::FakeHttpServer provider_;
  std::unique_ptr<outbound::Network> network_;
  const generation::ProviderRunners runners_{generation::ProtocolTaskDeps{}};
  taskruntime::FunctionOutputs outputs_;
  Application* s_ = nullptr;
  // The executor over the test's own runners, with the durable image
  // submissions of the service `s_`.
  class ExecutedImages final : public generation::ImageRunner {
   public:
    ExecutedImages(Application* const& s, const generation::Runners& runners)
        : s_(s), runners_(runners) {}
    Result<generation::JsonMap> RunImage(const Context& ctx,
                                         generation::Input& input) const override {
      generation::CallRuntime rt;
      rt.images = std::make_shared<DurableImages>(s_);
      rt.receipts = std::make_shared<NoReceipts>();
      rt.limits = std::make_shared<OpenLimits>();
      rt.call = generation::RuntimeFromContext(ctx).first.call;
      rt.call.task_id = "t1";
      return generation::Execute(ctx, rt, input, runners_);
    }

   private:
    Application* const& s_;
    const generation::Runners& runners_;
  } executed_{s_, runners_.Table()};
};

TEST_F(MediaAttemptsRoadTest, AClaimedImageIsFrozenUnderItsAttemptKeyAndSentOnce) {
  auto svc = Make(WithoutDispatcher);
  PutImageTask();
  auto worker = Worker(*svc);
  Status done = worker->ProcessNextTask(OnLoopback());
  ASSERT_TRUE(done) << ChainText(done.error());

  auto row = repository::LoadTaskByID(repo_, "t1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "succeeded") << row->error;
  auto attempt = db_->QueryValue("SELECT id FROM route_attempts WHERE task_id = 't1'", {});
  ASSERT_TRUE(attempt && *attempt);
  const std::string attempt_id = (*attempt)->AsText();

  size_t creates = 0;
  for (const FakeRequest& r : provider_.Requests()) {
    if (r.path != "/v1/images/generations") continue;
    ++creates;
    EXPECT_EQ(r.Header("Idempotency-Key"), mediaattempt::SubmissionKey("t1", attempt_id));
    EXPECT_FALSE(r.HasHeader("X-Idempotency-Key"));
  }
  EXPECT_EQ(creates, 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions WHERE attempt_id = ? AND task_id = 't1' "
                  "AND send_count = 1 AND response_accepted = 1",
                  {attempt_id}),
            1);
}

// What a kill right after the send claim leaves: the request frozen, one
// dispatch claimed, the attempt's outcome unknown and the run's lease left
// to run out. The next claim resends the same bytes under the same key.
TEST_F(MediaAttemptsRoadTest, ARunCutAfterItsSendClaimResendsTheFrozenRequestOnce) {
  auto svc = Make(WithoutDispatcher);
  // The channel the request was frozen for, as the settings page saves it:
  // a resend must still reach the same origin with the same key.
  ASSERT_TRUE(SaveLocalModelConfig(R"({"channels":[{"id":"c1","name":"Images","baseUrl":")" +
                                   provider_.URL("") +
                                   R"(","apiKey":"sk-road","apiFormat":"openai"}]})"));
  PutImageTask();
  Exec(
      "UPDATE tasks SET status = 'running', attempts = 1, lease_owner = 'gone', "
      "lease_expires_at = ?, route_run = 1",
      {clock_.Now() - 1s});
  Exec(
      "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, status, "
      "dispatch_state, started_at) VALUES ('ATTEMPT-1', 't1', 1, 1, 'running', "
      "'submission_unknown', ?)",
      {clock_.Now() - 5s});
  auto task = repository::LoadTaskByID(repo_, "t1");
  ASSERT_TRUE(task);
  task->lease_owner = "gone";
  model::RouteAttempt attempt;
  attempt.id = "ATTEMPT-1";
  attempt.task_id = "t1";
  Context ctx = generation::WithImageReplayProtocol(
      generation::WithTaskContext(Context::Background(), *task), generation::kImageReplayProtocol);
  ctx = mediaattempt::WithAttempt(ctx, attempt);
  outbound::HttpRequest request;
  request.method = "POST";
  request.url = provider_.URL("/v1/images/generations");
  request.headers.Set("Authorization", "Bearer sk-road");
  request.headers.Set("Content-Type", "application/json");
  request.body = R"({"model":"gpt-image-1","prompt":"a red fox"})";
  auto frozen = svc->Generation().MediaAttempts().PrepareImageSubmission(ctx, request);
  ASSERT_TRUE(frozen && frozen->durable) << (frozen ? "" : frozen.error().Text());
  Exec("UPDATE tasks SET lease_expires_at = ? WHERE id = 't1'", {clock_.Now() + 1min});
  ASSERT_TRUE(repository::ClaimImageSubmissionSend(repo_, frozen->submission, "gone", 12));
  Exec("UPDATE tasks SET lease_expires_at = ? WHERE id = 't1'", {clock_.Now() - 1s});

  auto worker = Worker(*svc);
  Status done = worker->ProcessNextTask(OnLoopback());
  ASSERT_TRUE(done) << ChainText(done.error());
  auto row = repository::LoadTaskByID(repo_, "t1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "succeeded") << row->stage << " " << row->error;
  std::vector<FakeRequest> creates;
  for (const FakeRequest& r : provider_.Requests()) {
    if (r.path == "/v1/images/generations") creates.push_back(r);
  }
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("Idempotency-Key"), mediaattempt::SubmissionKey("t1", "ATTEMPT-1"));
  EXPECT_EQ(creates[0].body, request.body);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions WHERE task_id = 't1'"), 1);
  EXPECT_EQ(Count("SELECT send_count FROM image_submissions WHERE task_id = 't1'"), 2);
}

}  // namespace
}  // namespace zolvex::app
