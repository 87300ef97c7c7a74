#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/tasks/task_rows.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "system/outbound/transport.h"
#include "tasks/task/result_recovery.h"
#include "tasks/task/service.h"
#include "tasks/task/task_scope.h"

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

class StopRecordingRuntime final : public RuntimePort {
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

// Records which recovery step a request reached; `answer` is what each
// gives.
class RecordingRecovery final : public ResultRecovery {
 public:
  RecordingRecovery(ResultRecovery::Deps deps, const repository::Repository& repo)
      : ResultRecovery(std::move(deps)), repo_(repo) {}
  Status ResetBackoff(std::string_view, std::string_view task_id) const override {
    calls.push_back("reset " + std::string(task_id));
    return Ok();
  }
  Result<model::Task> RecoverImage(const Context&, std::string_view,
                                   std::string_view task_id) const override {
    return Answer("image", task_id);
  }
  Result<model::Task> RecoverVideoOrUpscale(const Context&, std::string_view,
                                            std::string_view task_id) const override {
    return Answer("video", task_id);
  }
  Result<model::Task> ResumeDelivery(const Context& ctx, std::string_view,
                                     std::string_view task_id) const override {
    manual = IsManualRecovery(ctx);
    return Answer("delivery", task_id);
  }
  std::optional<Error> answer;
  mutable std::vector<std::string> calls;
  mutable bool manual = false;

 private:
  Result<model::Task> Answer(std::string_view what, std::string_view task_id) const {
    calls.push_back(std::string(what) + " " + std::string(task_id));
    if (answer) return Fail(*answer);
    return repository::LoadTaskByID(repo_, task_id);
  }
  repository::Repository repo_;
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
  // The user's recovery over this fixture's store, worker and views.
  std::unique_ptr<RecordingRecovery> MakeRecovery() const {
    ResultRecovery::Deps d;
    d.repo = repo_;
    d.store = std::make_shared<RepoStore>(repo_);
    d.runtime = deps_.runtime;
    d.present = deps_.present;
    return std::make_unique<RecordingRecovery>(std::move(d), repo_);
  }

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

// The loser of a double click that reads the row only after the winner
// re-queued it finds it queued (or already taken by a worker) in a later
// route run: it is told the task was re-queued, not that its status forbids
// a retry. A row in its first run, or one finished, keeps the status text.
TEST_F(RetryCancelTest, ALoserThatFindsTheRowRequeuedIsToldSo) {
  struct Case {
    const char* id;
    std::string_view status;
    int route_run;
    bool requeued;
  } cases[] = {
      {"queued-again", model::kTaskStatusQueued, 2, true},
      {"running-again", model::kTaskStatusRunning, 3, true},
      {"queued-first", model::kTaskStatusQueued, 1, false},
      {"running-first", model::kTaskStatusRunning, 1, false},
      {"succeeded-again", model::kTaskStatusSucceeded, 2, false},
  };
  for (const Case& c : cases) {
    model::Task t = Failed(c.id);
    t.status = std::string(c.status);
    t.route_run = c.route_run;
    Put(t);
  }
  Service service = MakeService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.requeued) {
      ExpectAppError(service.Retry("u1", c.id), 409, "conflict",
                     "任务已被其他请求重新入队，请勿重复重试");
    } else {
      ExpectPlainError(service.Retry("u1", c.id), "只有失败或已取消的任务可以重试");
    }
    EXPECT_EQ(Load(c.id).route_run, c.route_run);
  }

  // The second of two retries made one after the other.
  Put(Failed("t2"));
  ASSERT_TRUE(service.Retry("u1", "t2"));
  ExpectAppError(service.Retry("u1", "t2"), 409, "conflict",
                 "任务已被其他请求重新入队，请勿重复重试");
  EXPECT_EQ(Load("t2").route_run, 2);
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
  accepted.type = std::string(model::kTaskTypeCanvasVideo);
  accepted.provider_request_id = "cgt-2026-accepted";
  Put(accepted);
  model::Task unknown = Failed("unknown");
  unknown.stage = "submission_unknown";
  Put(unknown);

  Service service = MakeService();
  ExpectPlainError(service.Retry("u1", "ok"), "只有失败或已取消的任务可以重试");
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
  running.type = std::string(model::kTaskTypeCanvasVideo);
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

// A refresh may change the channel's credentials and nothing else, and only
// while the row is exactly as the caller last saw it and never reached the
// provider.
TEST_F(RetryCancelTest, ACredentialRefreshChangesOnlyTheCredentials) {
  const std::string stored =
      R"({"prompt":"a fox","config":{"model":"m1","apiKey":"sk-old","baseUrl":"https://a"}})";
  struct Case {
    const char* name;
    std::string expected;
    std::string refreshed;
    std::string provider_request_id;
    const char* message;  // nullptr: re-queued
  };
  const Case cases[] = {
      {"new key", stored,
       R"({"config":{"apiKey":"sk-new","model":"m1","baseUrl":"https://a"},"prompt":"a fox"})", "",
       nullptr},
      {"new key and prompt", stored,
       R"({"prompt":"a cat","config":{"model":"m1","apiKey":"sk-new","baseUrl":"https://a"}})", "",
       "凭据刷新不能更改原任务内容，请重新运行工作流"},
      {"nothing new", stored, stored, "", "连接凭据尚未更新，请先在设置中修正后重试"},
      {"row changed since", R"({"prompt":"a fox"})", stored, "",
       "原任务已被接纳或状态发生变化，请先查询原任务，避免重复生成"},
      {"accepted job", stored,
       R"({"prompt":"a fox","config":{"model":"m1","apiKey":"sk-new","baseUrl":"https://a"}})",
       "job-1", "原任务已被接纳或状态发生变化，请先查询原任务，避免重复生成"},
      {"no config", stored, R"({"prompt":"a fox"})", "", "原任务缺少渠道配置"},
      {"not an object", stored, "[1]", "", "原任务配方格式无效"},
  };
  Service service = MakeService();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cr-" + std::to_string(n++);
    model::Task t = Failed(id, "API key invalid: 401 Unauthorized");
    t.error_code = "auth";
    t.input_json = stored;
    t.provider_request_id = c.provider_request_id;
    Put(t);
    auto got = service.RetryWithCredentialRefresh("u1", id, c.expected, c.refreshed);
    if (c.message == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      model::Task row = Load(id);
      EXPECT_EQ(row.status, model::kTaskStatusQueued);
      EXPECT_NE(row.input_json.find("sk-new"), std::string::npos) << row.input_json;
      EXPECT_NE(row.input_json.find("a fox"), std::string::npos) << row.input_json;
    } else {
      ExpectAppError(got, 400, "invalid_argument", c.message);
      EXPECT_EQ(Load(id).status, model::kTaskStatusFailed);
      EXPECT_EQ(Load(id).input_json, stored);
    }
  }
}

// The credentials were what failed: with new ones the failure no longer
// blocks the retry; without them it does.
TEST_F(RetryCancelTest, AnAuthenticationFailureRetriesOnlyWithNewCredentials) {
  const std::string stored = R"({"config":{"apiKey":"sk-old"}})";
  const std::string refreshed = R"({"config":{"apiKey":"sk-new"}})";
  model::Task t = Failed("auth", "API key invalid: 401 Unauthorized");
  t.error_code = "auth";
  t.input_json = stored;
  Put(t);
  Service service = MakeService();
  auto plain = service.Retry("u1", "auth");
  ASSERT_FALSE(plain);
  EXPECT_EQ(Load("auth").status, model::kTaskStatusFailed);
  auto got = service.RetryWithCredentialRefresh("u1", "auth", stored, refreshed);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Load("auth").input_json, refreshed);
}

class RecordingReplay final : public TextReplay {
 public:
  bool IsRequest(const json::object&) const override { return false; }
  Status Finalize(std::string_view task_id, std::string_view final_status) const override {
    calls.push_back(std::string(task_id) + " " + std::string(final_status));
    if (fail) return Fail(Error::New("disk full"));
    return Ok();
  }
  bool fail = false;
  mutable std::vector<std::string> calls;
};

TEST_F(RetryCancelTest, CancelMergesTheStreamedTextAndLogsAMergeThatFailed) {
  auto replay = std::make_shared<RecordingReplay>();
  deps_.text_replay = replay;
  Put(NewTask("q1", model::kTaskStatusQueued));
  Put(NewTask("q2", model::kTaskStatusQueued));
  Service service = MakeService();
  ASSERT_TRUE(service.Cancel(Context::Background(), "u1", "q1"));
  replay->fail = true;
  ASSERT_TRUE(service.Cancel(Context::Background(), "u1", "q2"));
  EXPECT_EQ(Load("q2").status, model::kTaskStatusCancelled);
  EXPECT_EQ(replay->calls, (std::vector<std::string>{"q1 cancelled", "q2 cancelled"}));
  EXPECT_EQ(logs_->lines(),
            (std::vector<std::string>{"q1 warn 用户主动取消任务|",
                                      "q2 error 取消任务后归并文本回放失败|disk full",
                                      "q2 warn 用户主动取消任务|"}));
}

TEST_F(RetryCancelTest, RecoveryGoesByStatusAndType) {
  auto recovery = MakeRecovery();
  struct Case {
    const char* id;
    std::string_view status;
    std::string_view type;
    std::vector<std::string> calls;
    const char* message;  // nullptr: answered
  };
  const Case cases[] = {
      {"queued", model::kTaskStatusQueued, model::kTaskTypeCanvasVideo, {}, nullptr},
      {"image",
       model::kTaskStatusFailed,
       model::kTaskTypeCanvasImage,
       {"reset image", "image image"},
       nullptr},
      {"video",
       model::kTaskStatusFailed,
       model::kTaskTypeCanvasVideo,
       {"reset video", "video video"},
       nullptr},
      {"audio",
       model::kTaskStatusFailed,
       model::kTaskTypeCanvasAudio,
       {"reset audio", "video audio"},
       nullptr},
      {"text",
       model::kTaskStatusFailed,
       model::kTaskTypeCanvasText,
       {"reset text"},
       "该任务类型不支持免费结果取回"},
      {"done",
       model::kTaskStatusSucceeded,
       model::kTaskTypeCanvasImage,
       {"delivery done"},
       nullptr},
      {"stopped",
       model::kTaskStatusCancelled,
       model::kTaskTypeCanvasVideo,
       {},
       "仅支持对失败或待入库任务执行结果取回"},
  };
  const Context manual = WithManualRecovery(Context::Background());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    model::Task t = NewTask(c.id, c.status);
    t.type = std::string(c.type);
    Put(t);
    recovery->calls.clear();
    auto got = recovery->RecoverTask(manual, "u1", c.id);
    EXPECT_EQ(recovery->calls, c.calls);
    if (c.message == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->status, c.status);
    } else {
      ExpectAppError(got, 400, "invalid_argument", c.message);
    }
  }
  EXPECT_TRUE(recovery->manual);
  EXPECT_FALSE(IsManualRecovery(Context::Background()));
}

TEST_F(RetryCancelTest, RecoveryRefusalsAndACutDownload) {
  auto recovery = MakeRecovery();
  model::Task t = NewTask("video", model::kTaskStatusFailed);
  t.type = std::string(model::kTaskTypeCanvasVideo);
  Put(t);

  recovery->answer = Error::Wrap("read body", outbound::kErrUnexpectedEOF);
  auto cut = recovery->RecoverTask(Context::Background(), "u1", "video");
  ExpectAppError(cut, 502, "bad_gateway",
                 "生成结果下载失败：连接意外中断，请检查网络或代理设置后重试取回");
  EXPECT_TRUE(FindAppError(cut.error())->retryable);
  EXPECT_TRUE(cut.error().Is(outbound::kErrUnexpectedEOF));
  // Anything else comes back as it was.
  recovery->answer = Error::New("provider said no");
  auto other = recovery->RecoverTask(Context::Background(), "u1", "video");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "provider said no");

  auto missing = recovery->RecoverTask(Context::Background(), "u1", "nope");
  ASSERT_FALSE(missing);
  runtime_->draining = true;
  auto drained = recovery->RecoverTask(Context::Background(), "u1", "video");
  ExpectAppError(drained, 503, "", "服务正在重启，暂不执行结果取回");
  EXPECT_TRUE(FindAppError(drained.error())->retryable);
  runtime_->draining = false;
  const ResultRecovery bare(ResultRecovery::Deps{});
  ExpectAppError(bare.RecoverTask(Context::Background(), "u1", "video"), 500, "internal",
                 "任务服务不可用");
}

}  // namespace
}  // namespace zolvex::task
