// One claimed canvas image task on the whole provider road: the dispatcher
// claims it on a real workspace file, the claimed run runs its route
// attempts, the generation executor sends it to an OpenAI-style image
// provider on loopback, and the terminal writer ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/platform/runtime_policy.h"
#include "base/testing/fake_http_server.h"
#include "library/resource/task_quota.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"
#include "providers/generation/executor.h"
#include "providers/generation/runners/provider_runners.h"
#include "providers/generation/runtime.h"
#include "providers/modelcatalog/routing/route_catalog.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/claimed_run.h"
#include "tasks/task/claimed_run_test_support.h"
#include "tasks/task/generation_task.h"
#include "tasks/task/route_attempt_loop.h"
#include "tasks/taskruntime/adapters.h"
#include "tasks/taskruntime/dispatcher.h"
#include "tasks/taskruntime/ports_test_support.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::task {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// A 1x1 PNG.
constexpr char kRoadPngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Answers each call with a default request and keeps nothing, so no submission is on record that a
// later attempt could resend.
class RoadImages final : public generation::ImageSubmissionPort {
 public:
  Result<generation::InterceptedImageRequest> Intercept(
      const zolvex::Context&, const outbound::HttpRequest&) const override {
    return generation::InterceptedImageRequest{};
  }
};
// Discards transport observations, poll notices and progress, so the tests judge a run only by its
// outcome, its rows and the requests the server saw.
class RoadReceipts final : public generation::ReceiptPort {
 public:
  void Observe(const generation::TransportObservation&) const override {}
  void NotifyPoll(const zolvex::Context&, std::string_view,
                  const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};
// Keeps limits out of the way: a slot is granted at once, the circuit is reported closed and
// channel results are dropped. A failure in these tests therefore comes from the provider's answer
// and not from a local limit.
class RoadLimits final : public generation::LimitsPort {
 public:
  Result<generation::ChannelSlot> AcquireChannelSlot(const zolvex::Context&, std::string_view,
                                                     std::string_view,
                                                     std::chrono::nanoseconds) const override {
    return generation::ChannelSlot{};
  }
  Result<bool> CircuitOpen(const zolvex::Context&, std::string_view) const override {
    return false;
  }
  // 8 << 20 is 8 * 1,048,576 = 8,388,608 bytes, or 8 MiB, far more than the tiny test image needs.
  Result<int64_t> GeneratedFileBytes(const zolvex::Context&) const override { return 8 << 20; }
  Status RecordChannelResult(const zolvex::Context&, std::string_view, bool) const override {
    return Ok();
  }
  Result<int64_t> ResourceUploadBytes(const zolvex::Context&) const override { return 8 << 20; }
};

class ProviderRoadTest : public repository::TaskStoreTest {
 protected:
  // Builds the road from its end to its start: the terminal writer, the generation call, the route
  // attempts and the completion save, then the claimed run that joins them. The parts share repo_
  // and clock_, so what one step stores the next one reads, and a test can move time for the whole
  // road.
  void SetUp() override {
    TaskStoreTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server_.ok());
    router_ = std::make_shared<modelcatalog::Router>(
        std::make_shared<modelcatalog::RepoCatalogLoader>(repo_), clock_, nullptr);
    store_ = std::make_shared<modelcatalog::RepoRouteStore>(repo_);

    taskruntime::TerminalDependencies td;
    td.repository = repo_;
    logger_.log = TaskLogRows();
    td.logger = &logger_;
    outputs_.deliver = [this](const model::Task& t) -> Status {
      // Delivery only notes the id. The lock is needed because ProcessOne may run on a thread
      // other than the test's.
      std::lock_guard lock(mu_);
      delivered_.push_back(t.id);
      return Ok();
    };
    td.outputs = &outputs_;
    // Message and code come from the program's own failure classification rather than fixed
    // strings, so the error codes the tests read back are the ones real errors would give.
    failures_.user_facing_message = [](const Error& e) { return TaskFailureMessage(e); };
    failures_.failure_error_code = [](const Error& e) {
      return failure::ClassifyTaskFailure(e).category;
    };
    td.failures = &failures_;
    td.clock = &clock_;
    terminal_ = std::make_unique<taskruntime::Terminal>(std::move(td));

    // Stands between the claimed run and the real executor: it parses the stored input JSON back
    // into an Input, builds a fresh runtime with the stub ports and sends the call through the
    // provider runners. Input that does not parse returns its error before anything is sent.
    gen_.generate = [this](const zolvex::Context& ctx, std::string_view user_id,
                           std::string_view project_id, std::string_view type, std::string_view,
                           std::string_view input_json) -> Result<generation::JsonMap> {
      ZX_ASSIGN_OR_RETURN(generation::Input input, generation::ParseInput(input_json));
      generation::CallRuntime rt;
      rt.images = std::make_shared<RoadImages>();
      rt.receipts = std::make_shared<RoadReceipts>();
      rt.limits = std::make_shared<RoadLimits>();
      rt.call.user_id = std::string(user_id);
      // Fixed, because PutImageTask stores the one task "t1" and the callback names no task id
      // parameter.
      rt.call.task_id = "t1";
      rt.call.project_id = std::string(project_id);
      rt.call.task_type = std::string(type);
      return generation::Execute(ctx, rt, std::move(input), runners_.Table());
    };
    gen_.log = TaskLogRows();
    routes_ = std::make_unique<StoredRouteAttempts>(
        RouteBookkeeping{.repo = repo_, .router = router_, .store = store_, .clock = &clock_});
    // Saves through the real quota-checked completion path, so the result JSON that a test loads
    // has gone through the same code as in production.
    completions_.save = [this](model::Task& t, std::string_view result_json, std::string_view,
                               bool) -> Status {
      platform::RuntimePolicySetting policy;
      // Without a limit the quota check cannot turn the save down, which keeps storage settings
      // out of these tests.
      policy.resource.unlimited = true;
      resource::CompletionSave save;
      save.result_json = std::string(result_json);
      save.clock = &clock_;
      return resource::SaveTaskCompletionWithinStorageQuota(repo_, nullptr, t, save, policy);
    };
    // Comes last because it dereferences terminal_ and routes_, which must exist by now.
    run_ = std::make_unique<ClaimedRun>(ClaimedRunParts{.repo = repo_,
                                                        .terminal = *terminal_,
                                                        .generation = gen_,
                                                        .routes = *routes_,
                                                        .completions = completions_,
                                                        .clock = clock_});
  }

  // A queued canvas image task on the fake provider.
  void PutImageTask() {
    generation::Input in;
    in.mode = "image";
    in.prompt = "a red fox";
    // Just the server's base address; the path /v1/images/generations is added along the road, and
    // ImagePosts checks it.
    in.config.base_url = server_.URL("");
    in.config.api_key = "sk-road";
    in.config.api_format = "openai";
    in.config.model = "gpt-image-1";
    in.config.image_capabilities_version = "1";
    model::Task t = NewTask("t1", model::kTaskStatusQueued, -10s);
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.prompt = in.prompt;
    t.project_id = "canvas-1";
    // The encoded text is what the generation callback parses later, so a change to the input
    // after this line would not reach the provider.
    t.input_json = generation::EncodeInput(in);
    Put(t);
  }

  // The dispatcher gets pointers to policy_, run_ and clock_, so it must not outlive the fixture;
  // the tests hold it as a local.
  std::unique_ptr<taskruntime::Dispatcher> NewRuntime() {
    taskruntime::Dependencies d;
    d.repository = taskruntime::RepositoryAdapter(repo_);
    policy_.worker_concurrency = [](const zolvex::Context&) -> Result<int> { return 3; };
    // Ten minutes on the fake clock, well above the 2 s that the throttling test advances, so no
    // run here ends by timeout.
    policy_.execution_timeout = [](const zolvex::Context&, std::string_view) -> Result<Duration> {
      return Duration(10min);
    };
    d.policy = &policy_;
    d.executor = run_.get();
    d.config.worker_id = "worker";
    // Sharing the clock makes the dispatcher's own timers count as sleepers, which the throttling
    // test relies on.
    d.clock = &clock_;
    d.log = [](std::string_view) {};
    return std::make_unique<taskruntime::Dispatcher>(std::move(d));
  }

  // Paths of the POST requests in the order the server lists them. The size shows how often an
  // image was sent, which is the main thing the failure tests guard.
  std::vector<std::string> ImagePosts() {
    std::vector<std::string> out;
    for (const FakeRequest& r : server_.Requests()) {
      if (r.method == "POST") out.push_back(r.path);
    }
    return out;
  }

  struct AttemptRow {
    std::string status, dispatch_state, failure_code;
  };
  // Reads the attempt rows straight from the database, oldest attempt first, so the checks do not
  // depend on the bookkeeping code under test.
  std::vector<AttemptRow> Attempts() {
    std::vector<AttemptRow> out;
    auto rows = db_->QueryRows(
        "SELECT status, dispatch_state, failure_code FROM route_attempts WHERE task_id = 't1' "
        "ORDER BY attempt_number",
        {});
    // A fatal assertion cannot be used in a function that returns a value, so the failure is noted
    // here and the if below skips the rows. The error text is evaluated only when the check fails.
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const auto& r : rows->rows) out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText()});
    }
    return out;
  }

  FakeHttpServer server_;
  const generation::ProviderRunners runners_{generation::ProtocolTaskDeps{}};
  std::shared_ptr<modelcatalog::Router> router_;
  std::shared_ptr<modelcatalog::RepoRouteStore> store_;
  taskruntime::FunctionOutputs outputs_;
  taskruntime::FunctionLogger logger_;
  taskruntime::FunctionFailures failures_;
  // Declared after the outputs, logger and failures it was given pointers to; members are
  // destroyed in reverse order, so those outlive it.
  std::unique_ptr<taskruntime::Terminal> terminal_;
  FunctionGeneration gen_;
  std::unique_ptr<StoredRouteAttempts> routes_;
  FunctionCompletions completions_;
  std::unique_ptr<ClaimedRun> run_;
  taskruntime::FunctionPolicy policy_;
  // Guards delivered_.
  std::mutex mu_;
  std::vector<std::string> delivered_;
};

// The plain success path: one request, one accepted attempt, one delivery and one completion log
// line, with the image stored in the task's result.
TEST_F(ProviderRoadTest, AnImageTaskEndsSucceededThroughTheTerminalWriter) {
  server_.Handle("/v1/images/generations", [](const FakeRequest&) {
    // The raw strings close around the image text, so the body reads
    // {"data":[{"b64_json":"..."}],"usage":{"total_tokens":3}}.
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kRoadPngBase64 +
                                       R"("}],"usage":{"total_tokens":3}})");
  });
  PutImageTask();
  auto rt = NewRuntime();
  // Runs the task to its end on this thread, so the rows can be read right after it returns.
  taskruntime::Outcome out = rt->ProcessOne(zolvex::Context::Background());

  EXPECT_EQ(out.kind, taskruntime::kOutcomeCompleted);
  EXPECT_FALSE(out.err.has_value()) << out.err->Text();
  EXPECT_TRUE(out.applied);
  EXPECT_TRUE(out.provider_accepted);
  model::Task row = Load("t1");
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.progress, 100);
  auto result = ParseJsonObject(row.result_json);
  ASSERT_TRUE(result) << row.result_json;
  // The provider sent bare base64; the stored result carries the same characters behind a data URL
  // prefix, so the image was neither altered nor left as a link.
  EXPECT_EQ(StringValue(JsonFind(result->at("images").as_array().at(0).as_object(), "dataUrl")),
            std::string("data:image/png;base64,") + kRoadPngBase64);
  EXPECT_EQ(ImagePosts(), (std::vector<std::string>{"/v1/images/generations"}));
  // Fatal, because the next lines index the first row.
  ASSERT_EQ(Attempts().size(), 1u);
  EXPECT_EQ(Attempts()[0].status, "succeeded");
  EXPECT_EQ(Attempts()[0].dispatch_state, "accepted");
  EXPECT_EQ(delivered_, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE task_id = 't1' AND message = "
                  "'任务完成，结果已持久化'"),
            1);
}

// A throttled image request waits 2 s on the clock before the route
// bookkeeping is asked for another attempt; without a frozen submission to
// resend there is none, and the task fails as throttled with nothing left
// upstream.
TEST_F(ProviderRoadTest, AThrottledImageWaitsThenFailsWithoutAnotherSend) {
  server_.Handle("/v1/images/generations", [](const FakeRequest&) {
    return FakeResponse::Text(
        429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})");
  });
  PutImageTask();
  auto rt = NewRuntime();
  // Atomic because the test reads it while the run is still going. out is a plain object and is
  // read only after join.
  std::atomic<bool> done{false};
  taskruntime::Outcome out;
  // On a thread of its own, since ProcessOne blocks in the throttle wait until this thread
  // advances the clock.
  std::jthread run([&] {
    out = rt->ProcessOne(zolvex::Context::Background());
    done = true;
  });
  // The renewal timer and the throttle wait sleep on the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Still running with one request sent: the run is held in the wait and has neither failed at
  // once nor sent again.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(server_.RequestCount(), 1u);
  clock_.Advance(2s);
  run.join();

  EXPECT_EQ(out.kind, taskruntime::kOutcomeFailed);
  EXPECT_TRUE(out.applied);
  EXPECT_FALSE(out.provider_accepted);
  // The refusal left no job upstream, so a new submission cannot produce a second image. The
  // dropped connection below gives the opposite answer.
  EXPECT_TRUE(taskruntime::Resubmittable(out));
  EXPECT_EQ(ImagePosts().size(), 1u);
  model::Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "任务失败");
  EXPECT_EQ(row.error_code, "throttled");
  ASSERT_EQ(Attempts().size(), 1u);
  EXPECT_EQ(Attempts()[0].dispatch_state, "rejected_no_job");
  // The two rows name the failure at different levels: the task stores "throttled", the attempt
  // the narrower "image_throttled".
  EXPECT_EQ(Attempts()[0].failure_code, "image_throttled");
  EXPECT_TRUE(delivered_.empty());
}

// The provider took the request and the connection ended before any
// answer: the image may exist upstream, so it is never sent again and the
// task ends uncertain with stage "submission_unknown".
TEST_F(ProviderRoadTest, AConnectionDroppedAfterTheRequestEndsUncertain) {
  server_.Handle("/v1/images/generations", [](const FakeRequest&) {
    FakeResponse r;
    r.drop = true;
    return r;
  });
  PutImageTask();
  auto rt = NewRuntime();
  // No second thread is needed here, as this path ends without waiting on the clock.
  taskruntime::Outcome out = rt->ProcessOne(zolvex::Context::Background());

  // The uncertain outcome has no task status of its own: the row below says "failed", and only its
  // stage and error code set it apart from an ordinary failure.
  EXPECT_EQ(out.kind, taskruntime::kOutcomeUncertain);
  EXPECT_TRUE(out.applied);
  EXPECT_FALSE(taskruntime::Resubmittable(out));
  ASSERT_TRUE(out.err);
  // The error keeps its concrete type up to the outcome, so a caller can recognise it without
  // comparing texts.
  EXPECT_NE(out.err->As<failure::ImageRecoveryError>(), nullptr);
  EXPECT_EQ(ImagePosts().size(), 1u);
  model::Task row = Load("t1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "submission_unknown");
  EXPECT_EQ(row.error_code, "submission_uncertain");
  ASSERT_EQ(Attempts().size(), 1u);
  EXPECT_EQ(Attempts()[0].dispatch_state, "submission_unknown");
}

}  // namespace
}  // namespace zolvex::task
