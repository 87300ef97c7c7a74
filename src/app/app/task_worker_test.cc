// The application service's task road on a real workspace file: the
// dispatcher in its loop slot, claims and their lease, claimed execution
// with the service's functions, the terminal writer and the run-error
// hook. Where a test needs a generation that answers, it swaps the road's
// image runner for the executor against an OpenAI-style image provider on
// loopback, or for a provider call that is still running when the lease
// goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/project/task_outcomes.h"
#include "app/app/service_test_support.h"
#include "app/app/task_road.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/gate.h"
#include "providers/generation/executor.h"
#include "providers/generation/runners/provider_runners.h"
#include "providers/generation/runtime.h"
#include "store/model/project_records.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/tasks/task_queue.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/create_request.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::app {
namespace {

// A provider call that answers only once its run was stopped (at most
// 10 s, so a failing test does not hang).
void WaitForTheStop(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(
      cv, lock, [] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testsupport::Eventually;

// A 1x1 PNG.
constexpr char kWorkerPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

class WorkerImages final : public generation::ImageSubmissionPort {
 public:
  Result<generation::InterceptedImageRequest> Intercept(
      const Context&, const outbound::HttpRequest&) const override {
    return generation::InterceptedImageRequest{};
  }
};
class WorkerReceipts final : public generation::ReceiptPort {
 public:
  void Observe(const generation::TransportObservation&) const override {}
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
};
class WorkerLimits final : public generation::LimitsPort {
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

// A provider call in place of the road's image runner.
using ImageFn = std::function<Result<generation::JsonMap>(const Context&, generation::Input&)>;

class TaskWorkerTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    AppServiceTest::SetUp();
    ASSERT_TRUE(server_.ok());
  }

  // The service whose road runs image requests through the test's `image_`,
  // which a worker sets.
  std::unique_ptr<Application> Make(std::function<void(ServiceOptions&)> tune = {}) {
    return AppServiceTest::Make([this, tune](ServiceOptions& o) {
      o.image_runner = &test_image_;
      if (tune) tune(o);
    });
  }

  // A worker over the service whose road's image runner is `image`; the
  // delivery of a succeeded task is recorded.
  std::unique_ptr<TaskWorker> Worker(Application& svc, ImageFn image) {
    image_ = std::move(image);
    outputs_.deliver = [this](const model::Task& t) -> Status {
      std::lock_guard lock(mu_);
      delivered_.push_back(t.id);
      return Ok();
    };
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

  // The executor itself against the fake provider, with the call the road
  // bound and the ports a provider call needs, for the task `task_id`.
  ImageFn ProviderGenerate(std::string task_id) {
    return [this, task_id](const Context& ctx,
                           generation::Input& input) -> Result<generation::JsonMap> {
      generation::CallRuntime rt;
      rt.images = std::make_shared<WorkerImages>();
      rt.receipts = std::make_shared<WorkerReceipts>();
      rt.limits = std::make_shared<WorkerLimits>();
      rt.call = generation::RuntimeFromContext(ctx).first.call;
      rt.call.task_id = task_id;
      return generation::Execute(ctx, rt, input, runners_.Table());
    };
  }

  // A queued canvas image task of user "u1" on the fake provider, created
  // ten seconds ago.
  void PutImageTask(const std::string& id) {
    generation::Input in;
    in.mode = "image";
    in.prompt = "a red fox";
    in.config.base_url = server_.URL("");
    in.config.api_key = "sk-worker";
    in.config.api_format = "openai";
    in.config.model = "gpt-image-1";
    in.config.image_capabilities_version = "1";
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = std::string(model::kTaskTypeCanvasImage);
    t.status = std::string(model::kTaskStatusQueued);
    t.prompt = in.prompt;
    t.input_json = generation::EncodeInput(in);
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }

  model::Task Row(std::string_view id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << id;
    return t ? *t : model::Task{};
  }
  int64_t Logs(std::string_view task_id, std::string_view level, std::string_view message) {
    return Count("SELECT COUNT(*) FROM task_logs WHERE task_id = ? AND level = ? AND message = ?",
                 {std::string(task_id), std::string(level), std::string(message)});
  }
  size_t ImagePosts() {
    size_t n = 0;
    for (const FakeRequest& r : server_.Requests()) n += r.method == "POST";
    return n;
  }
  void StorePolicy(std::string value_json) {
    model::SystemSetting s;
    s.key = platform::kRuntimePolicySettingKey;
    s.value_json = std::move(value_json);
    ASSERT_TRUE(repository::SaveSystemSetting(repo_, s));
  }

  FakeHttpServer server_;
  const generation::ProviderRunners runners_{generation::ProtocolTaskDeps{}};
  std::mutex mu_;
  std::vector<std::string> delivered_;
  taskruntime::FunctionOutputs outputs_;
  ImageFn image_;
  // The road's image runner: the test's `image_`.
  class TestImageRunner final : public generation::ImageRunner {
   public:
    explicit TestImageRunner(const ImageFn& image) : image_(image) {}
    Result<generation::JsonMap> RunImage(const Context& ctx,
                                         generation::Input& input) const override {
      if (!image_) return Fail("the test set no image runner");
      return image_(ctx, input);
    }

   private:
    const ImageFn& image_;
  } test_image_{image_};
};

// The claim is the store's: "running", "后端接管任务", 15 and a lease 45 s
// ahead, owned by the worker. When the run's time limit cannot be read
// (an unreadable runtime policy) nothing runs and the lease is kept, so
// the task is not claimed again before it runs out; the third such claim
// ends it "failed" with the policy's error, so its attempts stop at 3.
TEST_F(TaskWorkerTest, AClaimKeepsItsLeaseWhileThePolicyCannotBeReadAndEndsAtTheCap) {
  auto svc = Make([](ServiceOptions& o) { o.mode = ""; });
  StorePolicy("{not json");
  PutImageTask("t1");
  const TimePoint t0 = clock_.Now();

  Status first = svc->Worker()->ProcessNextTask();
  ASSERT_FALSE(first);
  model::Task row = Row("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.stage, "后端接管任务");
  EXPECT_EQ(row.progress, 15);
  EXPECT_EQ(row.lease_expires_at, t0 + 45s);
  EXPECT_EQ(row.attempts, 1);
  EXPECT_TRUE(row.lease_owner.starts_with(runtime().WorkerID() + ":")) << row.lease_owner;

  // The lease holds: no claim in a spin.
  EXPECT_TRUE(svc->Worker()->ProcessNextTask());
  EXPECT_EQ(Row("t1").attempts, 1);

  clock_.Set(t0 + 46s);
  EXPECT_FALSE(svc->Worker()->ProcessNextTask());
  EXPECT_EQ(Row("t1").attempts, 2);
  EXPECT_EQ(Row("t1").status, "running");

  clock_.Set(t0 + 92s);
  EXPECT_FALSE(svc->Worker()->ProcessNextTask());
  row = Row("t1");
  EXPECT_EQ(row.attempts, 3);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.stage, "任务失败");
  EXPECT_EQ(row.error, first.error().Text());
  EXPECT_FALSE(row.error.empty());

  clock_.Set(t0 + 200s);
  EXPECT_TRUE(svc->Worker()->ProcessNextTask());
  EXPECT_EQ(Row("t1").attempts, 3);
  EXPECT_EQ(ImagePosts(), 0u);
}

TEST_F(TaskWorkerTest, TheTimeLimitOfARunFollowsItsTypeAndTheStoredMinutes) {
  auto svc = Make([](ServiceOptions& o) { o.mode = ""; });
  StorePolicy(
      R"({"task":{"workerConcurrency":7,"videoTimeoutMinutes":1,"imageTimeoutMinutes":3,"audioTimeoutMinutes":4,)"
      R"("textTimeoutMinutes":6,"defaultTimeoutMinutes":8,"storyboardTimeoutMinutes":9}})");
  auto worker = Worker(*svc, ProviderGenerate("t1"));
  const struct {
    const char* type;
    Duration want;
  } cases[] = {
      {"video_seedance", 5min},  // never below five minutes
      {"zadavu_video", 5min},
      {"zadavu_image", 3min},
      {"zadavu_audio", 4min},
      {"zadavu_text", 6min},
      {"timeline_render", 60min},  // whatever the policy says
      {"timeline_transcription", 20min},
      {"depth_capture", 120min},
      {"zadavu_storyboard", 8min},
  };
  for (const auto& c : cases) {
    auto limit = worker->ExecutionTimeout(Context::Background(), c.type);
    ASSERT_TRUE(limit) << c.type;
    EXPECT_EQ(*limit, c.want) << c.type;
  }
  EXPECT_EQ(worker->WorkerConcurrency(Context::Background()), 7);
  StorePolicy("{not json");
  EXPECT_FALSE(worker->ExecutionTimeout(Context::Background(), "zadavu_image"));
}

// Local media tasks run as the program's local jobs, never through route
// preparation: each writes its own failure for an unusable input.
TEST_F(TaskWorkerTest, LocalMediaTasksNeverReachRoutePreparation) {
  auto svc = Make();
  struct Case {
    const char* type;
    std::string stage;
    std::string error;
  };
  const Case cases[] = {
      {"zadavu_media_transform", "处理失败", "媒体处理参数无效"},
      {"timeline_render", "渲染失败", "任务缺少有效的时间线快照"},
      {"timeline_transcription", "转写失败", "任务缺少有效的资源引用"},
      {"depth_capture", "深度处理失败", "任务缺少有效的视频资源引用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    model::Task t;
    t.id = std::string("local-") + c.type;
    t.user_id = "u1";
    t.type = c.type;
    t.status = std::string(model::kTaskStatusQueued);
    t.created_at = clock_.Now() - 10s;
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
    Status out = svc->Worker()->ProcessNextTask();
    auto row = repository::LoadTaskByID(repo_, t.id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(out) << out.error().Text();
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->stage, c.stage);
    EXPECT_EQ(row->error, c.error);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM route_attempts"), 0);
}

// Loop slot 5 is the dispatcher: a started worker claims the due task on
// its first pass and runs it as a worker job. The run fails here (the task
// names no usable provider), so the terminal writer ends it and the
// run-error hook writes its row.
TEST_F(TaskWorkerTest, TheDispatcherSlotRunsADueTaskAsAWorkerJob) {
  auto svc = Make();
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.type = std::string(model::kTaskTypeCanvasImage);
  t.status = std::string(model::kTaskStatusQueued);
  t.prompt = "a red fox";
  t.input_json = R"({"mode":"image","prompt":"a red fox"})";
  t.created_at = clock_.Now() - 10s;
  t.updated_at = t.created_at;
  ASSERT_TRUE(repository::Create(repo_, t));

  runtime().StartWorker();
  ASSERT_TRUE(Eventually([&] { return Row("t1").status == "failed"; })) << Row("t1").status;
  ASSERT_TRUE(Eventually([&] { return Logs("t1", "error", "后台任务处理失败") == 1; }));
  model::Task row = Row("t1");
  EXPECT_FALSE(row.error.empty());
  EXPECT_TRUE(row.completed_at.has_value());
  EXPECT_EQ(row.attempts, 1);
  EXPECT_TRUE(runtime().StopWorker(Context::Background().WithTimeout(10s)));
}

TEST_F(TaskWorkerTest, TheRunErrorRowIsWrittenUnlessTheTaskSucceededMeanwhile) {
  auto svc = Make();
  auto worker = Worker(*svc, ProviderGenerate("t1"));
  struct Case {
    std::string_view status;
    int64_t rows;
  };
  const Case cases[] = {{model::kTaskStatusSucceeded, 0},
                        {model::kTaskStatusRunning, 1},
                        {model::kTaskStatusFailed, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    model::Task t;
    t.id = NewID();
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(c.status);
    ASSERT_TRUE(repository::Create(repo_, t));
    worker->Run().OnExecutionError(t, Error::New("上游断开 [GET https://example.test/x?sig=abc]"));
    EXPECT_EQ(Logs(t.id, "error", "后台任务处理失败"), c.rows);
  }
  // The payload is the error's one-line summary, which keeps no signed
  // address.
  auto payload = db_->QueryValue(
      "SELECT payload FROM task_logs WHERE message = '后台任务处理失败' LIMIT 1", {});
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ((*payload)->AsText().find("sig=abc"), std::string::npos) << (*payload)->AsText();
}

// The whole claimed road with the service's functions: the provider's
// inline image becomes a stored resource before the result is saved, the
// terminal writer ends the task and hands it to delivery.
TEST_F(TaskWorkerTest, AnImageTaskSucceedsThroughTheProviderAndIsHandedToDelivery) {
  server_.Handle("/v1/images/generations", [](const FakeRequest&) {
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kWorkerPng +
                                       R"("}],"usage":{"total_tokens":3}})");
  });
  auto svc = Make();
  PutImageTask("t1");
  auto worker = Worker(*svc, ProviderGenerate("t1"));

  Status done = worker->ProcessNextTask();
  ASSERT_TRUE(done) << done.error().Text();
  model::Task row = Row("t1");
  EXPECT_EQ(row.status, "succeeded");
  EXPECT_EQ(row.progress, 100);
  EXPECT_EQ(row.result_json.find("data:image"), std::string::npos) << row.result_json;
  auto resource = db_->QueryValue("SELECT id FROM resources WHERE user_id = 'u1'", {});
  ASSERT_TRUE(resource && *resource);
  EXPECT_NE(row.result_json.find((*resource)->AsText()), std::string::npos) << row.result_json;
  EXPECT_EQ(ImagePosts(), 1u);
  EXPECT_EQ(delivered_, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(Logs("t1", "info", "任务完成，结果已持久化"), 1);
}

// Renewal cannot extend a lease that has run out on the clock: the run is
// stopped, the result that still arrives is not saved and the row stays
// as the run left it, for the next claim to follow up.
TEST_F(TaskWorkerTest, ARunThatLostItsLeaseSavesNothing) {
  auto svc = Make();
  PutImageTask("t1");
  testing::Gate started;
  auto worker =
      Worker(*svc, [&](const Context& ctx, generation::Input&) -> Result<generation::JsonMap> {
        started.Open();
        // The provider answers only after the run was stopped.
        WaitForTheStop(ctx);
        return generation::JsonMap(boost::json::object{{"mode", "image"}});
      });
  const TimePoint t0 = clock_.Now();
  Status out;
  std::jthread run([&] { out = worker->ProcessNextTask(); });
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the renewal timer
  clock_.Set(t0 + 46s);
  run.join();

  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(taskruntime::kErrLeaseLost));
  EXPECT_TRUE(out.error().Text().starts_with("任务租约失效，停止保存上游结果："))
      << out.error().Text();
  model::Task row = Row("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.lease_expires_at, t0 + 45s);
  EXPECT_FALSE(row.completed_at.has_value());
  EXPECT_TRUE(row.result_json.empty());
  EXPECT_TRUE(delivered_.empty());
}

// A run stopped through the service's registry of running tasks: after the
// user's cancel (which writes "cancelled" first) the run ends cancelled;
// stopped for any other reason it writes nothing, so the row keeps its
// lease and a result the provider may hold is claimed again, not lost.
TEST_F(TaskWorkerTest, AStoppedRunWritesOnlyAfterTheUsersCancel) {
  struct Case {
    const char* name;
    bool user_cancelled;
    const char* want_status;
  };
  const Case cases[] = {{"user's cancel", true, "cancelled"}, {"other stop", false, "running"}};
  auto svc = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.user_cancelled ? "t-cancelled" : "t-stopped";
    PutImageTask(id);
    testing::Gate started;
    auto worker =
        Worker(*svc, [&](const Context& ctx, generation::Input&) -> Result<generation::JsonMap> {
          started.Open();
          WaitForTheStop(ctx);
          return Fail(ctx.Err().error());
        });
    Status out;
    std::jthread run([&] { out = worker->ProcessNextTask(); });
    ASSERT_TRUE(started.Wait());
    const model::Task claimed = Row(id);
    if (c.user_cancelled) Exec("UPDATE tasks SET status = 'cancelled' WHERE id = ?", {id});
    runtime().CancelActiveTask(id);
    run.join();

    model::Task row = Row(id);
    EXPECT_EQ(row.status, c.want_status);
    EXPECT_TRUE(row.error.empty()) << row.error;
    if (c.user_cancelled) {
      EXPECT_TRUE(out) << out.error().Text();
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().Is(taskruntime::kErrRunStoppedWithoutWrite)) << out.error().Text();
      EXPECT_EQ(row.lease_owner, claimed.lease_owner);
      EXPECT_EQ(row.lease_expires_at, claimed.lease_expires_at);
      EXPECT_FALSE(row.completed_at.has_value());
    }
  }
}

// Closing while a provider holds a request it never answers: the stop
// gives the run the drain grace, then cancels it down to the open
// transfer, and ends well within its own bound. The run writes nothing,
// so the row keeps the claim and its lease for the next start to take
// over. A run that registers once the stop has begun is stopped at once;
// after the worker starts again runs are left alone.
TEST_F(TaskWorkerTest, StoppingTheWorkerCancelsARunWhoseProviderNeverAnswers) {
  testing::Gate never;
  server_.Handle("/v1/images/generations", [&never](const FakeRequest&) {
    never.Wait(120s);
    return FakeResponse::Text(500, R"({"error":{"message":"too late"}})");
  });
  auto svc = Make(WithoutDispatcher);
  PutImageTask("t1");
  auto worker = Worker(*svc, ProviderGenerate("t1"));
  runtime().StartWorker();
  worker->Dispatcher().Dispatch(Context::Background());
  ASSERT_TRUE(Eventually([&] { return ImagePosts() == 1; })) << Row("t1").status;
  const model::Task claimed = Row("t1");
  ASSERT_EQ(claimed.status, "running");

  Status stopped = runtime().StopWorker(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(runtime().ActiveWorkerTasks(), 0);
  model::Task row = Row("t1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.lease_owner, claimed.lease_owner);
  EXPECT_EQ(row.lease_expires_at, claimed.lease_expires_at);
  EXPECT_TRUE(row.error.empty()) << row.error;
  EXPECT_FALSE(row.completed_at.has_value());
  EXPECT_EQ(Logs("t1", "error", "任务处理失败"), 0);
  EXPECT_EQ(ImagePosts(), 1u);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("1 task run(s) still running after the drain grace, cancelled") !=
           std::string::npos;
  }));

  bool late_cancelled = false;
  runtime().RegisterActiveTask("late", [&] { late_cancelled = true; });
  runtime().UnregisterActiveTask("late");
  EXPECT_TRUE(late_cancelled);
  runtime().StartWorker();
  bool next_cancelled = false;
  runtime().RegisterActiveTask("next", [&] { next_cancelled = true; });
  runtime().UnregisterActiveTask("next");
  EXPECT_FALSE(next_cancelled);
  EXPECT_TRUE(runtime().StopWorker(Context::Background().WithTimeout(10s)));
}

// Another worker claimed the task after its lease ran out while this run
// was still at the provider: the run's terminal write matches no row and
// the other claim is left alone.
TEST_F(TaskWorkerTest, ATerminalWriteAfterAnotherClaimChangesNothing) {
  auto svc = Make();
  PutImageTask("t1");
  auto worker =
      Worker(*svc, [&](const Context&, generation::Input&) -> Result<generation::JsonMap> {
        Exec("UPDATE tasks SET lease_expires_at = created_at WHERE id = 't1'");
        auto other = repository::ClaimNextTask(repo_, "other-worker", 45s, {});
        EXPECT_TRUE(other && other->has_value());
        return Fail(NewAppError(400, "上游拒绝了请求"));
      });
  Status out = worker->ProcessNextTask();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(repository::kErrTaskStateChanged)) << out.error().Text();
  EXPECT_NE(out.error().Text().find("task state changed concurrently"), std::string::npos);
  model::Task row = Row("t1");
  EXPECT_EQ(row.lease_owner, "other-worker");
  EXPECT_EQ(row.status, "running");
  EXPECT_TRUE(row.error.empty());
  EXPECT_FALSE(row.completed_at.has_value());
}

// The active-task limit of the stored runtime policy (outside the
// self-use workspace, whose limit is 999).
TEST_F(TaskWorkerTest, AdmissionRefusesPastTheActiveTaskLimitAndStoresNothing) {
  auto svc = Make([](ServiceOptions& o) { o.mode = ""; });
  StorePolicy(R"({"task":{"activeTaskLimit":5}})");
  for (int i = 0; i < 5; ++i) PutImageTask("queued-" + std::to_string(i));
  task::CreateRequest request;
  request.type = "zadavu_image";
  request.prompt = "a red fox";
  auto input = ParseJsonObject(R"({"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
                               server_.URL("") +
                               R"(","apiKey":"sk-x","apiFormat":"openai","model":"gpt-image-1"},)"
                               R"("metadata":{"clientOperationId":"canvas-op-0042"}})");
  ASSERT_TRUE(input);
  request.input = generation::JsonMap(*input);
  auto refused = svc->TaskService().CreateTask("u1", request);
  ASSERT_FALSE(refused);
  const AppError* app = FindAppError(refused.error());
  ASSERT_NE(app, nullptr) << refused.error().Text();
  EXPECT_EQ(app->message, "同时排队或运行的任务最多 5 个，请等待已有任务完成");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 5);

  // Below the limit the same request is admitted, sealed and queued.
  Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'queued-0'");
  auto admitted = svc->TaskService().CreateTask("u1", request);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_EQ(admitted->status, "queued");
  EXPECT_EQ(Row(admitted->id).input_json.find("sk-x"), std::string::npos);
  EXPECT_EQ(Logs(admitted->id, "info", "任务已进入队列"), 1);
}

// The scope rule of the task store, worded for the user, decides before
// anything is stored.
TEST_F(TaskWorkerTest, AdmissionRefusesAnArchivedOrUnknownScope) {
  auto svc = Make();
  model::Project archived;
  archived.id = "p-archived";
  archived.user_id = "u1";
  archived.name = "旧项目";
  archived.status = "archived";
  ASSERT_TRUE(repository::Create(repo_, archived));
  const struct {
    const char* scope;
    const char* message;
  } cases[] = {{"p-archived", "项目已归档，无法创建生成任务"},
               {"nowhere", "当前画布或项目不可用，无法创建生成任务"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    task::CreateRequest request;
    request.project_id = c.scope;
    request.type = "zadavu_image";
    request.prompt = "a red fox";
    auto input = ParseJsonObject(R"({"mode":"image","config":{"baseUrl":")" + server_.URL("") +
                                 R"(","apiKey":"sk-x","apiFormat":"openai","model":"m"}})");
    ASSERT_TRUE(input);
    request.input = generation::JsonMap(*input);
    auto refused = svc->TaskService().CreateTask("u1", request);
    ASSERT_FALSE(refused);
    const AppError* app = FindAppError(refused.error());
    ASSERT_NE(app, nullptr) << refused.error().Text();
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
    EXPECT_EQ(app->message, c.message);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace zolvex::app
