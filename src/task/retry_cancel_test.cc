#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/app_error.h"
#include "kernel/json.h"
#include "repository/tasks/task_test_fixture.h"
#include "task/service.h"
#include "task/task_scope.h"

namespace zolvex::task {
namespace {

class RetryCatalog final : public Catalog {
 public:
  Result<SelectResult> Select(std::string_view, const SelectRequest&) const override {
    return Fail(Error::New("not used"));
  }
  bool HasExecutableVideoConfig(const json::object&) const override { return true; }
  Status RequireCustomChannels(const json::object&) const override { return Ok(); }
  Status ValidateCapability(json::object&) const override { return Ok(); }
  Status PrepareRetry(model::Task&, json::object&) const override { return Ok(); }
};

class PlainSecrets final : public Secrets {
 public:
  Status ResolveManaged(json::object&) const override { return Ok(); }
  Status Protect(json::object&) const override { return Ok(); }
  Result<std::string> DecryptInputJSON(std::string_view text) const override {
    return std::string(text.empty() ? "{}" : text);
  }
};

class PassMedia final : public Media {
 public:
  bool ContainsInlineData(const json::object&) const override { return false; }
  Status ValidateTransport(std::string_view, const json::object&) const override { return Ok(); }
};

class FivePolicy final : public Policy {
 public:
  Result<int> ActiveTaskLimit() const override { return 5; }
};

class StopRecordingRuntime final : public Runtime {
 public:
  bool IsDraining() const override { return draining; }
  void StopLocalWait(std::string_view task_id) const override {
    std::lock_guard lock(mu);
    stopped.emplace_back(task_id);
  }
  std::atomic<bool> draining = false;
  mutable std::mutex mu;
  mutable std::vector<std::string> stopped;
};

class PassImages final : public Images {
 public:
  Status ValidateRetry(const model::Task&) const override { return Ok(); }
};

class SamePresenter final : public Presenter {
 public:
  std::optional<model::Task> Task(const model::Task& task) const override { return task; }
};

class LineLog final : public Logger {
 public:
  Status Log(std::string_view, std::string_view task_id, std::string_view level,
             std::string_view message, std::string_view payload) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(task_id) + " " + std::string(level) + " " + std::string(message) +
                     "|" + std::string(payload));
    return Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// Stands for a provider that answers the first cancel with a server error
// whose text echoes the request's key.
class FlakyProviderControl final : public ProviderControl {
 public:
  Status RequestCancel(const Context& ctx, const model::Task& task) const override {
    std::lock_guard lock(mu);
    calls.push_back(task.provider_request_id);
    had_deadline = ctx.Deadline().has_value();
    if (calls.size() == 1) {
      return Fail(Error::New(
          "HTTP 500: upstream failed for Authorization: Bearer sk-live-SECRET0123456789abcd"));
    }
    return Ok();
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  mutable bool had_deadline = false;
};

// Holds each caller at the last check before the store's write until
// `parties` callers got there, so racing retries both pass every read.
class MeetingProjects final : public Projects {
 public:
  explicit MeetingProjects(std::ptrdiff_t parties) : meet_(parties) {}
  Status EnsureActive(std::string_view, std::string_view) const override {
    meet_.arrive_and_wait();
    return Ok();
  }

 private:
  mutable std::latch meet_;
};

class RetryCancelTest : public repository::TaskStoreTest {
 protected:
  void SetUp() override {
    TaskStoreTest::SetUp();
    runtime_ = std::make_shared<StopRecordingRuntime>();
    logs_ = std::make_shared<LineLog>();
    provider_ = std::make_shared<FlakyProviderControl>();
    deps_.catalog = std::make_shared<RetryCatalog>();
    deps_.secrets = std::make_shared<PlainSecrets>();
    deps_.media = std::make_shared<PassMedia>();
    deps_.projects = std::make_shared<ScopeProjects>(repo_);
    deps_.policy = std::make_shared<FivePolicy>();
    deps_.runtime = runtime_;
    deps_.images = std::make_shared<PassImages>();
    deps_.present = std::make_shared<SamePresenter>();
    deps_.logs = logs_;
    deps_.provider = provider_;
    deps_.clock = &clock_;
  }

  Service MakeService() const { return Service(std::make_shared<RepoStore>(repo_), deps_); }

  // A throttled failure: nothing about it stops a retry.
  model::Task Failed(std::string id, std::string error = "请求过于频繁，请稍后重试") {
    model::Task t = NewTask(std::move(id), model::kTaskStatusFailed);
    t.type = "zadavu_image";
    t.stage = "失败";
    t.error = std::move(error);
    t.error_code = "throttled";
    t.input_json = R"({"prompt":"a fox"})";
    t.route_run = 1;
    return t;
  }

  static void ExpectAppError(const Result<model::Task>& got, int status, std::string_view reason,
                             std::string_view message) {
    ASSERT_FALSE(got) << "answered " << got->id << " " << got->status;
    const AppError* e = FindAppError(got.error());
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->status, status) << message;
    EXPECT_EQ(e->reason, reason) << message;
    EXPECT_EQ(e->message, message);
  }
  static void ExpectPlainError(const Result<model::Task>& got, std::string_view text) {
    ASSERT_FALSE(got) << "answered " << got->id << " " << got->status;
    EXPECT_EQ(FindAppError(got.error()), nullptr) << got.error().Text();
    EXPECT_EQ(got.error().Text(), text);
    EXPECT_TRUE(got.error().Is(kErrTaskRequestRefused));
  }

  Dependencies deps_;
  std::shared_ptr<StopRecordingRuntime> runtime_;
  std::shared_ptr<LineLog> logs_;
  std::shared_ptr<FlakyProviderControl> provider_;
};

TEST_F(RetryCancelTest, OfTwoRacingRetriesExactlyOneRequeues) {
  Put(Failed("t1"));
  deps_.projects = std::make_shared<MeetingProjects>(2);
  Service service = MakeService();
  std::vector<Result<model::Task>> got(2, Fail(Error::New("not run")));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = service.Retry("u1", "t1"); });
    }
  }
  const int won = (got[0] ? 1 : 0) + (got[1] ? 1 : 0);
  ASSERT_EQ(won, 1);
  const Result<model::Task>& lost = got[0] ? got[1] : got[0];
  ExpectAppError(lost, 409, "conflict", "任务已被其他请求重新入队，请勿重复重试");

  model::Task stored = Load("t1");
  EXPECT_EQ(stored.status, model::kTaskStatusQueued);
  EXPECT_EQ(stored.stage, "等待队列调度");
  EXPECT_EQ(stored.progress, 5);
  EXPECT_EQ(stored.route_run, 2);
  EXPECT_EQ(stored.error, "");
  EXPECT_EQ(logs_->lines(), std::vector<std::string>{"t1 info 任务已重新入队|"});
}

TEST_F(RetryCancelTest, RetryRefusalsWriteNothing) {
  model::Task succeeded = Failed("ok");
  succeeded.status = std::string(model::kTaskStatusSucceeded);
  Put(succeeded);
  model::Task moderated = Failed("mod", "the output looked fine");
  moderated.error_code = "moderation_output";
  Put(moderated);
  model::Task cancelling = Failed("cancelling");
  cancelling.provider_cancel_status = "requested";
  Put(cancelling);
  // A video the provider accepted may still produce its result: a second
  // paid job must not start from a retry.
  model::Task accepted = Failed("video");
  accepted.type = std::string(model::kTaskTypeZadavuVideo);
  accepted.provider_request_id = "cgt-2026-accepted";
  Put(accepted);
  model::Task unknown = Failed("unknown");
  unknown.stage = "submission_unknown";
  Put(unknown);

  Service service = MakeService();
  ExpectPlainError(service.Retry("u1", "ok"), "only failed or cancelled tasks can be retried");
  ExpectAppError(service.Retry("u1", "mod"), 400, "invalid_argument",
                 "内容未通过安全审核，请修改提示词或参考图后重新生成；原任务不能直接重试");
  ExpectAppError(service.Retry("u1", "cancelling"), 400, "invalid_argument",
                 "上一次取消请求仍在确认中，请稍后重试");
  ExpectAppError(service.Retry("u1", "video"), 400, "invalid_argument",
                 "提交结果尚未确认，请先查询原任务，不要立即重新提交");
  ExpectAppError(service.Retry("u1", "unknown"), 400, "invalid_argument",
                 "提交结果尚未确认，请先查询原任务，不要立即重新提交");

  runtime_->draining = true;
  auto drained = service.Retry("u1", "mod");
  ExpectAppError(drained, 503, "", "服务正在维护，暂不接受任务重试");
  EXPECT_TRUE(FindAppError(drained.error())->retryable);

  for (const char* id : {"ok", "mod", "cancelling", "video", "unknown"}) {
    EXPECT_NE(Load(id).status, model::kTaskStatusQueued) << id;
  }
  EXPECT_TRUE(logs_->lines().empty());
}

TEST_F(RetryCancelTest, ANoResultRecoveryLetsAnUnknownSubmissionRetry) {
  model::Task t = Failed("settled");
  t.stage = "submission_unknown";
  t.recovery_outcome = std::string(model::kRecoveryOutcomeNoResult);
  Put(t);
  auto got = MakeService().Retry("u1", "settled");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Load("settled").status, model::kTaskStatusQueued);
}

TEST_F(RetryCancelTest, CancelOfAQueuedTaskAndTheStatusRefusals) {
  Put(NewTask("q1", model::kTaskStatusQueued));
  Put(Failed("f1"));
  Service service = MakeService();

  auto got = service.Cancel(Context::Background(), "u1", "q1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, model::kTaskStatusCancelled);
  model::Task stored = Load("q1");
  EXPECT_EQ(stored.status, model::kTaskStatusCancelled);
  EXPECT_EQ(stored.stage, "任务已取消");
  EXPECT_EQ(stored.lease_owner, "");
  EXPECT_EQ(runtime_->stopped, std::vector<std::string>{"q1"});

  // A second cancel answers the row and writes nothing more.
  auto again = service.Cancel(Context::Background(), "u1", "q1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(logs_->lines(), std::vector<std::string>{"q1 warn 用户主动取消任务|"});

  ExpectPlainError(service.Cancel(Context::Background(), "u1", "f1"),
                   "任务当前状态为 failed，无法取消");
  EXPECT_EQ(Load("f1").status, model::kTaskStatusFailed);
  EXPECT_TRUE(provider_->calls.empty());
}

TEST_F(RetryCancelTest, CancelOfARunningVideoAsksTheProviderAndLogsItsFailureRedacted) {
  model::Task running = NewTask("v1", model::kTaskStatusRunning);
  running.type = std::string(model::kTaskTypeZadavuVideo);
  running.provider_request_id = "cgt-2026-running";
  running.lease_owner = "worker-1";
  Put(running);

  auto got = MakeService().Cancel(Context::Background(), "u1", "v1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Load("v1").status, model::kTaskStatusCancelled);
  EXPECT_EQ(Load("v1").lease_owner, "");
  EXPECT_EQ(provider_->calls, std::vector<std::string>{"cgt-2026-running"});
  EXPECT_TRUE(provider_->had_deadline);

  const std::vector<std::string> lines = logs_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "v1 warn 用户主动取消任务|");
  EXPECT_TRUE(lines[1].starts_with("v1 error 发送上游取消请求失败|")) << lines[1];
  EXPECT_EQ(lines[1].find("SECRET0123456789"), std::string::npos) << lines[1];
}

TEST_F(RetryCancelTest, ACancelRacingATerminalWriteEitherWinsOrAnswersTheNewState) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    Put(NewTask(id, model::kTaskStatusRunning));
    Service service = MakeService();
    Result<model::Task> cancelled = Fail(Error::New("not run"));
    {
      std::latch start(2);
      std::jthread canceller([&] {
        start.arrive_and_wait();
        cancelled = service.Cancel(Context::Background(), "u1", id);
      });
      std::jthread writer([&] {
        start.arrive_and_wait();
        Exec("UPDATE tasks SET status = 'succeeded' WHERE id = ? AND status = 'running'",
             {sqldb::Value(id)});
      });
    }
    const std::string status = Load(id).status;
    if (cancelled) {
      EXPECT_EQ(status, model::kTaskStatusCancelled) << id;
    } else {
      EXPECT_EQ(status, model::kTaskStatusSucceeded) << id;
      const std::string text = cancelled.error().Text();
      EXPECT_TRUE(text == "任务当前状态为 succeeded，无法取消" ||
                  text == "任务状态已变化，请刷新后重试")
          << text;
    }
  }
}

}  // namespace
}  // namespace zolvex::task
