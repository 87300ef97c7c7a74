#include "tasks/taskdelivery/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <functional>
#include <string>

#include "base/kernel/json.h"
#include "providers/failure/stored.h"
#include "store/model/catalogue_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/service.h"
#include "tasks/taskdelivery/delivery_stages.h"
#include "tasks/taskdelivery/delivery_store.h"
#include "tasks/taskdelivery/view_presenter.h"

namespace zolvex::taskdelivery {
namespace {

using std::chrono::seconds;

constexpr char kRemoteImage[] = R"({"images":[{"url":"https://cdn.example.test/a.png"}]})";
constexpr char kCanvasInput[] = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})";

// The helpers are public: the case table seeds through them.
class ProjectionTest : public repository::TaskStoreTest {
 public:
  using TaskStoreTest::Put;

  void SetUp() override {
    TaskStoreTest::SetUp();
    store_ = std::make_shared<RepoStore>(repo_);
    deliverer_ = std::make_shared<Deliverer>(store_, nullptr, &clock_);
    presenter_ = std::make_shared<ViewPresenter>(
        repo_, deliverer_, [] { return std::string("https://managed.example.test"); });
    task::Dependencies deps;
    deps.present = presenter_;
    service_ = std::make_unique<task::Service>(std::make_shared<task::RepoStore>(repo_), deps);
  }

  model::Task Row(std::string id, std::string status, std::string type, std::string stage,
                  std::string result = "", int age_s = 0) {
    model::Task t = NewTask(std::move(id), status, -seconds(age_s));
    t.type = std::move(type);
    t.stage = std::move(stage);
    t.result_json = std::move(result);
    t.input_json = kCanvasInput;
    t.route_run = 1;
    return t;
  }
  // The "generation_output" row delivery keeps for output 0.
  void StoredOutput(const model::Task& t, std::string asset_id, std::string code) {
    task::CanonicalOutput o{.output_index = 0,
                            .media_type = "image",
                            .provider_artifact_ref = "https://cdn.example.test/a.png",
                            .materialized_asset_id = std::move(asset_id),
                            .materialization_error_code = std::move(code)};
    StoredPayload(t, task::EncodeCanonicalOutput(o));
  }
  void StoredPayload(const model::Task& t, std::string payload) {
    model::Result r;
    r.id = task::OutputResultID(t.id, 0);
    r.user_id = t.user_id;
    r.task_id = t.id;
    r.kind = std::string(model::kResultKindGenerationOutput);
    r.payload = std::move(payload);
    ASSERT_TRUE(repository::Create(repo_, r));
  }
  void Attempt(const model::Task& t, std::string state, bool reply_accepted) {
    model::RouteAttempt a;
    a.id = t.id + "-a1";
    a.task_id = t.id;
    a.route_run = t.route_run;
    a.attempt_number = 1;
    a.status = "selected";
    a.dispatch_state = std::move(state);
    a.started_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, a));
    model::ImageSubmission s;
    s.attempt_id = a.id;
    s.task_id = t.id;
    s.user_id = t.user_id;
    s.response_accepted = reply_accepted;
    s.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, s));
  }
  void CallLog(const model::Task& t, std::string provider_request_id) {
    model::ApiCallLog l;
    l.id = "log-" + t.id;
    l.user_id = t.user_id;
    l.task_id = t.id;
    l.capability = "video";
    l.request_kind = "query";
    l.method = "GET";
    l.status = "succeeded";
    l.provider_request_id = std::move(provider_request_id);
    l.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, l));
  }

  std::shared_ptr<RepoStore> store_;
  std::shared_ptr<Deliverer> deliverer_;
  std::shared_ptr<ViewPresenter> presenter_;
  std::unique_ptr<task::Service> service_;
};

struct ViewCase {
  std::string name;
  // Seeds the row (and what belongs to it) and returns it.
  std::function<model::Task(ProjectionTest&)> seed;
  std::string phase, regenerate, reason, result_state, stage;
  std::string output_code = "";  // of output 0, when the view has one
};

TEST_F(ProjectionTest, EveryStatusAndDeliveryStateShowsItsOutcome) {
  using T = ProjectionTest;
  const std::vector<ViewCase> cases = {
      {"queued", [](T& f) { return f.Row("queued", "queued", "zadavu_image", "等待队列调度"); },
       "running", "blocked", "task_running", "NOT_AVAILABLE", "等待队列调度"},
      {"running", [](T& f) { return f.Row("running", "running", "zadavu_video", "后端接管任务"); },
       "running", "blocked", "task_running", "NOT_AVAILABLE", "后端接管任务"},
      {"succeeded, results being retrieved",
       [](T& f) {
         return f.Row("fetching", "succeeded", "zadavu_image", "正在取回结果", kRemoteImage);
       },
       "fetching", "blocked", "result_fetching", "PENDING_MATERIALIZATION", "正在取回结果"},
      {"succeeded and delivered",
       [](T& f) {
         model::Task t = f.Row("delivered", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
         f.StoredOutput(t, task::MaterializedAssetID(t.id, 0), "");
         return t;
       },
       "ready", "allowed", "result_ready", "READY", "生成完成"},
      {"delivered while the stored stage still fetches",
       [](T& f) {
         model::Task t =
             f.Row("late-stage", "succeeded", "zadavu_image", "正在取回结果", kRemoteImage);
         f.StoredOutput(t, task::MaterializedAssetID(t.id, 0), "");
         return t;
       },
       "ready", "allowed", "result_ready", "READY", "生成完成"},
      {"paused before any output arrived",
       [](T& f) {
         return f.Row("paused", "succeeded", "zadavu_image", "delivery_paused", kRemoteImage);
       },
       "retrievable", "blocked", "delivery_pending", "FAILED_RETRYABLE", "delivery_paused",
       "delivery_paused"},
      {"timed out after the delivery completed",
       [](T& f) {
         model::Task t =
             f.Row("timed-out", "succeeded", "zadavu_image", "delivery_timed_out", kRemoteImage);
         f.StoredOutput(t, task::MaterializedAssetID(t.id, 0), "");
         return t;
       },
       "ready", "allowed", "result_ready", "READY", "生成完成"},
      {"a download that failed waits for its back-off",
       [](T& f) {
         model::Task t =
             f.Row("persist-failed", "succeeded", "zadavu_image", "正在取回结果", kRemoteImage);
         f.StoredOutput(t, "", "persist_failed");
         EXPECT_TRUE(f.store_->RecordDeliveryAttemptFailure(t.user_id, t.id, "download failed"));
         return t;
       },
       "retrievable", "blocked", "delivery_pending", "FAILED_RETRYABLE", "正在取回结果",
       "persist_failed"},
      {"another user's resource",
       [](T& f) {
         model::Task t = f.Row("foreign", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
         f.StoredOutput(t, "", "resource_foreign");
         EXPECT_TRUE(f.store_->MarkDeliverySettled(t.user_id, t.id));
         return t;
       },
       "failed", "confirm", "result_unrecoverable", "FAILED_PERMANENT", "生成完成",
       "resource_foreign"},
      {"an empty result before its delivery ran",
       [](T& f) { return f.Row("empty-early", "succeeded", "zadavu_image", "正在取回结果", "{}"); },
       "failed", "confirm", "result_unrecoverable", "FAILED_PERMANENT", "正在取回结果"},
      {"an empty result after its delivery ran",
       [](T& f) {
         model::Task t = f.Row("empty-late", "succeeded", "zadavu_image", "正在取回结果", "{}");
         f.Put(t);
         EXPECT_TRUE(f.deliverer_->Deliver(t));
         return t;
       },
       // The committed unsupported output finished the delivery.
       "failed", "confirm", "result_unrecoverable", "FAILED_PERMANENT", "生成完成",
       "unsupported_result_shape"},
      {"stored outputs that cannot be read",
       [](T& f) {
         model::Task t = f.Row("unreadable", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
         f.StoredPayload(t, R"({"outputIndex":"zero"})");
         return t;
       },
       "retrievable", "blocked", "delivery_pending", "FAILED_RETRYABLE", "生成完成",
       "delivery_unreadable"},
      {"a failed depth capture",
       [](T& f) {
         model::Task t = f.Row("depth", "failed", "depth_capture", "任务失败");
         t.error = "请求过于频繁";
         t.error_code = "throttled";
         return t;
       },
       "failed", "allowed", "task_failed", "FAILED_RETRYABLE", "任务失败"},
      {"a failed image accepted upstream",
       [](T& f) {
         model::Task t = f.Row("accepted", "failed", "zadavu_image", "submission_unknown");
         t.error = "提交结果未确认";
         f.Put(t);
         f.Attempt(t, "accepted", true);
         return t;
       },
       "retrievable", "blocked", "image_recovery_pending", "FAILED_PERMANENT",
       "submission_unknown"},
      {"the same image cancelled",
       [](T& f) {
         model::Task t = f.Row("accepted-cancelled", "cancelled", "zadavu_image", "任务已取消");
         f.Put(t);
         f.Attempt(t, "accepted", true);
         return t;
       },
       "failed", "confirm", "cancelled_result_unconfirmed", "NOT_AVAILABLE", "任务已取消"},
      {"a failed video whose call log names its job",
       [](T& f) {
         model::Task t = f.Row("video-job", "failed", "zadavu_video", "任务失败");
         t.error = "请求过于频繁";
         t.error_code = "throttled";
         f.Put(t);
         f.CallLog(t, "cgt-20260101");
         return t;
       },
       "retrievable", "blocked", "provider_result_pending", "FAILED_RETRYABLE", "任务失败"},
  };

  std::map<std::string, const ViewCase*> by_id;
  for (const ViewCase& c : cases) {
    model::Task t = c.seed(*this);
    if (!repository::LoadTaskByID(repo_, t.id)) Put(t);
    by_id[t.id] = &c;
  }
  auto list = service_->TasksWithOptions("u1", {.limit = 100});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), cases.size());
  std::vector<std::string> ids;
  for (const task::Summary& s : *list) ids.push_back(s.id);
  const std::vector<Result<model::Task>> each = service_->GetEach("u1", ids);
  ASSERT_EQ(each.size(), ids.size());
  for (size_t i = 0; i < list->size(); ++i) {
    const task::Summary& s = (*list)[i];
    const ViewCase& c = *by_id.at(s.id);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->phase, c.phase);
    EXPECT_EQ(s.outcome->regenerate, c.regenerate);
    EXPECT_EQ(s.outcome->reason, c.reason);
    EXPECT_EQ(s.result_state, c.result_state);
    EXPECT_EQ(s.stage, c.stage);
    EXPECT_EQ(s.outputs.empty() ? "" : s.outputs[0].materialization_error_code, c.output_code);

    // The single view says the same.
    auto one = service_->Get("u1", s.id);
    ASSERT_TRUE(one) << one.error().Text();
    ASSERT_TRUE(one->outcome);
    EXPECT_EQ(one->outcome->reason, c.reason);
    EXPECT_EQ(one->outcome->regenerate, c.regenerate);
    EXPECT_EQ(one->result_state, c.result_state);
    EXPECT_EQ(one->stage, c.stage);
    EXPECT_EQ(one->outputs.size(), s.outputs.size());

    // And so does the view read together with the others.
    const Result<model::Task>& together = each[i];
    ASSERT_TRUE(together) << together.error().Text();
    ASSERT_TRUE(together->outcome);
    EXPECT_EQ(together->outcome->phase, one->outcome->phase);
    EXPECT_EQ(together->outcome->reason, c.reason);
    EXPECT_EQ(together->outcome->regenerate, c.regenerate);
    EXPECT_EQ(together->result_state, c.result_state);
    EXPECT_EQ(together->stage, c.stage);
    EXPECT_EQ(together->provider_request_id, one->provider_request_id);
    EXPECT_EQ(boost::json::value_from(together->outputs), boost::json::value_from(one->outputs));
    EXPECT_EQ(together->input_json, one->input_json);
  }
}

TEST_F(ProjectionTest, TheActiveListFollowsTheOutcomes) {
  model::Task retrievable =
      Row("image-retrievable", "failed", "zadavu_image", "submission_unknown", "", 1);
  Put(retrievable);
  Attempt(retrievable, "accepted", true);
  model::Task gave_up = Row("image-gave-up", "failed", "zadavu_image", "submission_unknown", "", 2);
  gave_up.recovery_outcome = "unrecoverable";
  Put(gave_up);
  Attempt(gave_up, "accepted", true);
  Put(Row("text-done", "succeeded", "zadavu_text", "已完成", R"({"text":"hi"})", 3));
  Put(Row("video-fetching", "succeeded", "zadavu_video", "正在取回结果",
          R"({"video":{"url":"https://cdn.example.test/v.mp4"}})", 4));
  Put(Row("image-ready", "succeeded", "zadavu_image", "生成完成", kRemoteImage, 5));
  StoredOutput(*repository::LoadTaskByID(repo_, "image-ready"),
               task::MaterializedAssetID("image-ready", 0), "");
  Put(Row("queued", "queued", "zadavu_image", "等待队列调度", "", 6));

  auto list = service_->TasksWithOptions("u1", {.active_only = true});
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const task::Summary& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"image-retrievable", "video-fetching", "queued"}));
}

TEST_F(ProjectionTest, AListIsProjectedInAFixedNumberOfStatements) {
  auto statements = [&](int n) {
    std::vector<model::Task> tasks;
    for (int i = 0; i < n; ++i) {
      model::Task t =
          Row("n" + std::to_string(n) + "-" + std::to_string(i), i % 2 ? "failed" : "succeeded",
              "zadavu_image", "正在取回结果", kRemoteImage);
      Put(t);
      if (i % 2) {
        Attempt(t, "accepted", true);
      } else {
        StoredOutput(t, task::MaterializedAssetID(t.id, 0), "");
      }
      tasks.push_back(t);
    }
    std::vector<task::Summary> summaries;
    for (const model::Task& t : tasks) summaries.push_back(task::SummaryForOutput(t));
    repository::StatementRecorder recorder(*db_, "");
    AttachTaskSummaryDeliveries(*deliverer_, tasks, summaries, DispatchEvidenceFacts(repo_),
                                &failure::PersistedFailureBlocksRetry, nullptr, nullptr);
    EXPECT_EQ(summaries[0].result_state, "READY");
    EXPECT_EQ(summaries[1].outcome->reason, "image_recovery_pending");
    return recorder.statements().size();
  };
  const size_t few = statements(4);
  EXPECT_EQ(statements(40), few);
  // The stored outputs, then the attempts with their submissions and
  // receipts.
  EXPECT_EQ(few, 2u);
}

TEST_F(ProjectionTest, SummariesWithoutTheirTaskAreLeftAsTheyAre) {
  model::Task a = Row("a", "succeeded", "zadavu_image", "正在取回结果", kRemoteImage);
  model::Task c = Row("c", "queued", "zadavu_image", "等待队列调度");
  Put(a);
  Put(c);
  std::vector<task::Summary> summaries = {task::SummaryForOutput(a), task::Summary{.id = "b"},
                                          task::SummaryForOutput(c)};
  summaries[1].stage = "untouched";
  std::vector<std::pair<size_t, std::string>> seen;
  AttachTaskSummaryDeliveries(
      *deliverer_, {a, c}, summaries, DispatchEvidenceFacts(repo_), nullptr,
      [](std::string_view id) -> std::optional<model::TaskDeliveryProgress> {
        if (id != "a") return std::nullopt;
        return model::TaskDeliveryProgress{.outputs = {{.output_index = 0, .downloaded_bytes = 7}}};
      },
      [&](size_t i, std::string_view id) { seen.emplace_back(i, std::string(id)); });
  EXPECT_EQ(summaries[0].result_state, "PENDING_MATERIALIZATION");
  ASSERT_TRUE(summaries[0].delivery);
  EXPECT_EQ(summaries[0].delivery->outputs[0].downloaded_bytes, 7);
  EXPECT_FALSE(summaries[1].outcome);
  EXPECT_EQ(summaries[1].stage, "untouched");
  EXPECT_EQ(summaries[2].outcome->reason, "task_running");
  EXPECT_FALSE(summaries[2].delivery);
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, std::string>>{{0, "a"}, {2, "c"}}));
}

// A list projects its summaries over the reads their view made of each
// row's input and result; the answer is the one the projection gives from
// the rows alone, for a Seedream task's nodes and unreadable outputs too.
TEST_F(ProjectionTest, TheViewsReadsProjectAsTheRowsDo) {
  constexpr char kTwoImages[] =
      R"({"images":[{"url":"https://cdn.example.test/a.png"},{"url":"https://cdn.example.test/b.png"}]})";
  model::Task seedream = Row("seedream", "succeeded", "zadavu_image", "正在取回结果", kTwoImages);
  seedream.model = "managed::doubao-seedream-4-5-251128";
  seedream.input_json =
      R"({"metadata":{"nodeId":" n-root ","source":"zadavu","conversationId":"c","messageId":"m"}})";
  model::Task frozen = Row("frozen", "succeeded", "zadavu_image", "正在取回结果", kTwoImages);
  frozen.input_json = R"({"metadata":{"nodeId":"n1","outputNodeIds":["o1","o2"],"source":7}})";
  model::Task unreadable = Row("unreadable", "succeeded", "zadavu_image", "生成完成", kTwoImages);
  model::Task odd = Row("odd", "succeeded", "zadavu_video", "正在取回结果", "[1]");
  odd.input_json = "not json";
  model::Task failed = Row("failed", "failed", "zadavu_image", "submission_unknown");
  failed.input_json = R"({"metadata":{"nodeId":"a"},"metadata":{"messageId":"m2"}})";
  const std::vector<model::Task> tasks = {seedream, frozen, unreadable, odd, failed};
  for (const model::Task& t : tasks) Put(t);
  StoredPayload(unreadable, R"({"outputIndex":"zero"})");
  Attempt(failed, "accepted", true);

  auto answer = [&](bool with_reads) {
    std::vector<task::SummaryReads> reads(tasks.size());
    std::vector<task::Summary> summaries;
    for (size_t i = 0; i < tasks.size(); ++i) {
      summaries.push_back(task::SummaryForOutput(tasks[i], "", with_reads ? &reads[i] : nullptr));
    }
    AttachTaskSummaryDeliveries(*deliverer_, tasks, summaries, DispatchEvidenceFacts(repo_),
                                &failure::PersistedFailureBlocksRetry, nullptr, nullptr,
                                with_reads ? &reads : nullptr);
    std::string out;
    task::AppendSummariesJson(out, summaries);
    return out;
  };
  const std::string want = answer(false);
  EXPECT_EQ(answer(true), want);
  // The Seedream task's second image goes to a node named after the task.
  EXPECT_NE(
      want.find(
          R"("targetBinding":{"conversationId":"c","messageId":"m","nodeId":"image-output-seedream-1","source":"zadavu"})"),
      std::string::npos)
      << want;
}

TEST_F(ProjectionTest, OutputsAreBoundToTheirTargetsAndYieldBindingIntents) {
  model::Task t = Row("bound", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
  Put(t);
  StoredOutput(t, task::MaterializedAssetID(t.id, 0), "");
  const std::vector<task::ZadavuBindingIntent> intents =
      ZadavuBindingIntents(*deliverer_, false, t);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].asset_id, task::MaterializedAssetID(t.id, 0));
  ASSERT_TRUE(intents[0].target_binding);
  EXPECT_EQ(intents[0].target_binding->node_id, "n1");
  EXPECT_EQ(intents[0].materialize_effect_key, task::MaterializeEffectKey(t.id, 0));

  // An unreadable store shows the canonical outputs, unreadable, and the
  // outcome of unreadable evidence; a result without outputs one image.
  model::Task failed = Row("failed", "failed", "zadavu_image", "submission_unknown");
  const Projection p = Project({}, Error::New("disk I/O error"), true, failed);
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(p.outputs[0].media_type, "image");
  EXPECT_EQ(p.outputs[0].materialization_error_code, "delivery_unreadable");
  EXPECT_EQ(p.result_state, "FAILED_RETRYABLE");
  EXPECT_EQ(p.outcome.reason, "evidence_unavailable");
  ASSERT_TRUE(p.err);

  model::Task one = t;
  AttachTaskDelivery(*deliverer_, &one, nullptr, nullptr, false,
                     model::TaskDeliveryProgress{.outputs = {{.output_index = 0}}});
  EXPECT_EQ(one.result_state, "READY");
  ASSERT_EQ(one.outputs.size(), 1u);
  EXPECT_EQ(one.outputs[0].materialized_asset_id, task::MaterializedAssetID(t.id, 0));
  EXPECT_TRUE(one.delivery);
  AttachTaskDelivery(*deliverer_, nullptr, nullptr, nullptr, false, std::nullopt);

  // Only an ended task without a provider request id is handed to the
  // hydrator, before its outcome is computed.
  std::vector<std::string> hydrated;
  const ProviderRequestHydrator hydrate = [&](model::Task& x) {
    hydrated.push_back(x.id);
    x.provider_request_id = "cgt-from-log";
  };
  model::Task video = Row("video", "failed", "zadavu_video", "任务失败");
  AttachTaskDelivery(*deliverer_, &video, hydrate, nullptr, false, std::nullopt);
  EXPECT_EQ(video.outcome->reason, "provider_result_pending");
  model::Task known = Row("known", "failed", "zadavu_video", "任务失败");
  known.provider_request_id = "cgt-known";
  AttachTaskDelivery(*deliverer_, &known, hydrate, nullptr, false, std::nullopt);
  AttachTaskDelivery(*deliverer_, &one, hydrate, nullptr, false, std::nullopt);
  EXPECT_EQ(hydrated, std::vector<std::string>{"video"});
}

// The list's answer, byte for byte, over rows in every state a client can
// see: the store's reads, the projection and the JSON must together give
// exactly this, however they are arranged.
TEST_F(ProjectionTest, TheListAnswersAreWrittenExactly) {
  int age = 0;
  auto row = [&](std::string id, std::string status, std::string type, std::string stage,
                 std::string result = "") {
    return Row(std::move(id), std::move(status), std::move(type), std::move(stage),
               std::move(result), ++age);
  };
  model::Task queued = row("queued", "queued", "zadavu_image", "等待队列调度");
  queued.input_json =
      R"({"metadata":{"nodeId":"n7","source":"chat","conversationId":"c1","messageId":"m1",)"
      R"("batchIndex":2,"batchCount":4,"clientOperationId":"op-1"},"mode":"image"})";
  queued.project_id = "canvas-1";
  queued.progress = 5;
  Put(queued);
  model::Task running = row("running", "running", "zadavu_video", "后端接管任务");
  running.prompt = std::string(520, 'a') + "狐狸";
  running.progress = 40;
  running.attempts = 2;
  running.started_at = clock_.Now() - seconds(30);
  running.operation = "generate";
  running.provider = "managed";
  running.model = "vid-1";
  Put(running);
  Put(row("fetching", "succeeded", "zadavu_image", "正在取回结果", kRemoteImage));
  model::Task delivered = row("delivered", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
  delivered.completed_at = clock_.Now() - seconds(1);
  Put(delivered);
  StoredOutput(delivered, task::MaterializedAssetID(delivered.id, 0), "");
  Put(row("paused", "succeeded", "zadavu_image", "delivery_paused", kRemoteImage));
  model::Task accepted = row("accepted", "failed", "zadavu_image", "submission_unknown");
  accepted.error = "提交结果未确认";
  Put(accepted);
  Attempt(accepted, "accepted", true);
  model::Task throttled = row("throttled", "failed", "depth_capture", "任务失败");
  throttled.error = "请求过于频繁";
  throttled.error_code = "throttled";
  throttled.failure_diagnostics = model::TaskFailureDiagnostics{
      .execution_result = "failed", .summary = "provider answered 429", .stage = "任务失败"};
  Put(throttled);
  model::Task own = row("own-channel", "failed", "zadavu_image", "生成失败");
  own.input_json =
      R"({"config":{"apiKey":"sk-live-1","baseUrl":"https://img.example.test/v1"},"mode":"image"})";
  own.error = "上游服务暂时不可用。如仍失败请联系支持。";
  Put(own);
  model::Task video_job = row("video-job", "failed", "zadavu_video", "任务失败");
  video_job.error = "请求过于频繁";
  video_job.error_code = "throttled";
  Put(video_job);
  CallLog(video_job, "cgt-20260101");
  model::Task cancelled = row("cancelled", "cancelled", "zadavu_video", "任务已取消");
  cancelled.error = "任务已取消";
  cancelled.provider_cancel_status = "requested";
  cancelled.provider_cancel_error = "timeout";
  cancelled.provider_cancel_attempts = 1;
  cancelled.provider_cancel_requested_at = clock_.Now() - seconds(20);
  Put(cancelled);
  model::Task gave_up = row("gave-up", "failed", "zadavu_image", "submission_unknown");
  gave_up.recovery_outcome = "unrecoverable";
  Put(gave_up);
  Attempt(gave_up, "accepted", true);
  Put(row("text-done", "succeeded", "zadavu_text", "已完成", R"({"text":"hi"})"));
  Put(row(
      "video-ready", "succeeded", "zadavu_video", "正在取回结果",
      R"({"video":{"url":"https://cdn.example.test/v.mp4","posterUrl":"https://cdn.example.test/v.jpg"}})"));
  model::Task unreadable = row("unreadable", "succeeded", "zadavu_image", "生成完成", kRemoteImage);
  Put(unreadable);
  StoredPayload(unreadable, R"({"outputIndex":"zero"})");

  auto answer = [&](const task::ListOptions& options) {
    auto list = service_->TasksWithOptions("u1", options);
    EXPECT_TRUE(list) << list.error().Text();
    std::string lines;
    if (!list) return lines;
    std::string joined = "[";
    for (const task::Summary& s : *list) {
      const std::string one = WriteJson(boost::json::value_from(s), {.sort_keys = true});
      lines += one + "\n";
      joined += (joined.size() > 1 ? "," : "") + one;
    }
    // The route writes the list without building its value first.
    std::string written;
    task::AppendSummariesJson(written, *list);
    EXPECT_EQ(written, joined + "]");
    return lines;
  };
  EXPECT_EQ(
      answer({.limit = 100}),
      R"json({"attempts":0,"clientContext":{"nodeId":"n7"},"completedAt":null,"createdAt":"2026-01-02T03:04:04Z","id":"queued","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":5,"projectId":"canvas-1","prompt":"","resultState":"NOT_AVAILABLE","stage":"等待队列调度","startedAt":null,"status":"queued","type":"zadavu_image","updatedAt":"2026-01-02T03:04:04Z"}
{"attempts":2,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:03Z","id":"running","model":"vid-1","operation":"generate","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":40,"prompt":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...","provider":"managed","resultState":"NOT_AVAILABLE","stage":"后端接管任务","startedAt":"2026-01-02T03:03:35Z","status":"running","type":"zadavu_video","updatedAt":"2026-01-02T03:04:03Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:02Z","id":"fetching","outcome":{"phase":"fetching","reason":"result_fetching","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:fetching:0","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"PENDING_MATERIALIZATION","stage":"正在取回结果","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:02Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":"2026-01-02T03:04:04Z","createdAt":"2026-01-02T03:04:01Z","id":"delivered","outcome":{"phase":"ready","reason":"result_ready","regenerate":"allowed"},"outputs":[{"effectKey":"materialize:delivered:0","materializedAssetId":"generation_b7880bc3ffbbf2da05e0d0ef6d1919d825e524265d0b17f0f324d8dbe627f328","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"READY","stage":"生成完成","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:01Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:00Z","id":"paused","outcome":{"phase":"retrievable","reason":"delivery_pending","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:paused:0","materializationErrorCode":"delivery_paused","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"FAILED_RETRYABLE","stage":"delivery_paused","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:00Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:59Z","error":"提交结果尚未确认，上游任务可能仍在执行。请先查询原任务状态，不要立即重新提交。","errorCode":"submission_uncertain","id":"accepted","outcome":{"phase":"retrievable","reason":"image_recovery_pending","regenerate":"blocked"},"progress":0,"prompt":"","resultState":"FAILED_PERMANENT","stage":"submission_unknown","startedAt":null,"status":"failed","type":"zadavu_image","updatedAt":"2026-01-02T03:03:59Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:58Z","error":"请求过于频繁","errorCode":"throttled","failureDiagnostics":{"executionResult":"failed","source":"unknown","stage":"任务失败","summary":"provider answered 429"},"id":"throttled","outcome":{"phase":"failed","reason":"task_failed","regenerate":"allowed"},"progress":0,"prompt":"","resultState":"FAILED_RETRYABLE","stage":"任务失败","startedAt":null,"status":"failed","type":"depth_capture","updatedAt":"2026-01-02T03:03:58Z"}
{"attempts":0,"completedAt":null,"createdAt":"2026-01-02T03:03:57Z","error":"上游服务暂时不可用。请到该模型服务商的控制台查看这次请求是否已生成结果或产生费用。","id":"own-channel","outcome":{"phase":"failed","reason":"task_failed","regenerate":"confirm"},"progress":0,"prompt":"","resultState":"FAILED_PERMANENT","stage":"生成失败","startedAt":null,"status":"failed","type":"zadavu_image","updatedAt":"2026-01-02T03:03:57Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:56Z","error":"请求过于频繁","errorCode":"throttled","id":"video-job","outcome":{"phase":"retrievable","reason":"provider_result_pending","regenerate":"blocked"},"progress":0,"prompt":"","providerRequestId":"cgt-20260101","resultState":"FAILED_RETRYABLE","stage":"任务失败","startedAt":null,"status":"failed","type":"zadavu_video","updatedAt":"2026-01-02T03:03:56Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:55Z","error":"任务已取消。请核对原任务的结果与扣费状态。","errorCode":"cancelled","id":"cancelled","outcome":{"phase":"failed","reason":"task_failed","regenerate":"confirm"},"progress":0,"prompt":"","providerCancelAttempts":1,"providerCancelError":"timeout","providerCancelRequestedAt":"2026-01-02T03:03:45Z","providerCancelStatus":"requested","resultState":"NOT_AVAILABLE","stage":"任务已取消","startedAt":null,"status":"cancelled","type":"zadavu_video","updatedAt":"2026-01-02T03:03:55Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:54Z","errorCode":"submission_uncertain","id":"gave-up","outcome":{"phase":"failed","reason":"result_unrecoverable","regenerate":"confirm"},"progress":0,"prompt":"","resultState":"FAILED_PERMANENT","stage":"submission_unknown","startedAt":null,"status":"failed","type":"zadavu_image","updatedAt":"2026-01-02T03:03:54Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:53Z","id":"text-done","outcome":{"phase":"ready","reason":"result_ready","regenerate":"allowed"},"progress":0,"prompt":"","resultState":"READY","stage":"已完成","startedAt":null,"status":"succeeded","type":"zadavu_text","updatedAt":"2026-01-02T03:03:53Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:52Z","id":"video-ready","outcome":{"phase":"fetching","reason":"result_fetching","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:video-ready:0","mediaType":"video","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/v.mp4","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"video","previewPosterUrl":"https://cdn.example.test/v.jpg","previewUrl":"https://cdn.example.test/v.mp4","progress":0,"prompt":"","resultState":"PENDING_MATERIALIZATION","stage":"正在取回结果","startedAt":null,"status":"succeeded","type":"zadavu_video","updatedAt":"2026-01-02T03:03:52Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:51Z","id":"unreadable","outcome":{"phase":"retrievable","reason":"delivery_pending","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:unreadable:0","materializationErrorCode":"delivery_unreadable","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"FAILED_RETRYABLE","stage":"生成完成","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:03:51Z"}
)json");
  EXPECT_EQ(
      answer({.active_only = true}),
      R"json({"attempts":0,"clientContext":{"nodeId":"n7"},"completedAt":null,"createdAt":"2026-01-02T03:04:04Z","id":"queued","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":5,"projectId":"canvas-1","prompt":"","resultState":"NOT_AVAILABLE","stage":"等待队列调度","startedAt":null,"status":"queued","type":"zadavu_image","updatedAt":"2026-01-02T03:04:04Z"}
{"attempts":2,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:03Z","id":"running","model":"vid-1","operation":"generate","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":40,"prompt":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...","provider":"managed","resultState":"NOT_AVAILABLE","stage":"后端接管任务","startedAt":"2026-01-02T03:03:35Z","status":"running","type":"zadavu_video","updatedAt":"2026-01-02T03:04:03Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:02Z","id":"fetching","outcome":{"phase":"fetching","reason":"result_fetching","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:fetching:0","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"PENDING_MATERIALIZATION","stage":"正在取回结果","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:02Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:00Z","id":"paused","outcome":{"phase":"retrievable","reason":"delivery_pending","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:paused:0","materializationErrorCode":"delivery_paused","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"FAILED_RETRYABLE","stage":"delivery_paused","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:00Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:59Z","error":"提交结果尚未确认，上游任务可能仍在执行。请先查询原任务状态，不要立即重新提交。","errorCode":"submission_uncertain","id":"accepted","outcome":{"phase":"retrievable","reason":"image_recovery_pending","regenerate":"blocked"},"progress":0,"prompt":"","resultState":"FAILED_PERMANENT","stage":"submission_unknown","startedAt":null,"status":"failed","type":"zadavu_image","updatedAt":"2026-01-02T03:03:59Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:56Z","error":"请求过于频繁","errorCode":"throttled","id":"video-job","outcome":{"phase":"retrievable","reason":"provider_result_pending","regenerate":"blocked"},"progress":0,"prompt":"","providerRequestId":"cgt-20260101","resultState":"FAILED_RETRYABLE","stage":"任务失败","startedAt":null,"status":"failed","type":"zadavu_video","updatedAt":"2026-01-02T03:03:56Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:52Z","id":"video-ready","outcome":{"phase":"fetching","reason":"result_fetching","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:video-ready:0","mediaType":"video","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/v.mp4","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"video","previewPosterUrl":"https://cdn.example.test/v.jpg","previewUrl":"https://cdn.example.test/v.mp4","progress":0,"prompt":"","resultState":"PENDING_MATERIALIZATION","stage":"正在取回结果","startedAt":null,"status":"succeeded","type":"zadavu_video","updatedAt":"2026-01-02T03:03:52Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:03:51Z","id":"unreadable","outcome":{"phase":"retrievable","reason":"delivery_pending","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:unreadable:0","materializationErrorCode":"delivery_unreadable","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"FAILED_RETRYABLE","stage":"生成完成","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:03:51Z"}
)json");
  // A short active list stops where it is full.
  EXPECT_EQ(
      answer({.limit = 3, .active_only = true}),
      R"json({"attempts":0,"clientContext":{"nodeId":"n7"},"completedAt":null,"createdAt":"2026-01-02T03:04:04Z","id":"queued","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":5,"projectId":"canvas-1","prompt":"","resultState":"NOT_AVAILABLE","stage":"等待队列调度","startedAt":null,"status":"queued","type":"zadavu_image","updatedAt":"2026-01-02T03:04:04Z"}
{"attempts":2,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:03Z","id":"running","model":"vid-1","operation":"generate","outcome":{"phase":"running","reason":"task_running","regenerate":"blocked"},"progress":40,"prompt":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...","provider":"managed","resultState":"NOT_AVAILABLE","stage":"后端接管任务","startedAt":"2026-01-02T03:03:35Z","status":"running","type":"zadavu_video","updatedAt":"2026-01-02T03:04:03Z"}
{"attempts":0,"clientContext":{"nodeId":"n1"},"completedAt":null,"createdAt":"2026-01-02T03:04:02Z","id":"fetching","outcome":{"phase":"fetching","reason":"result_fetching","regenerate":"blocked"},"outputs":[{"effectKey":"materialize:fetching:0","mediaType":"image","outputIndex":0,"providerArtifactRef":"https://cdn.example.test/a.png","targetBinding":{"nodeId":"n1","source":"zadavu"}}],"previewKind":"image","previewPosterUrl":"https://cdn.example.test/a.png","previewUrl":"https://cdn.example.test/a.png","progress":0,"prompt":"","resultState":"PENDING_MATERIALIZATION","stage":"正在取回结果","startedAt":null,"status":"succeeded","type":"zadavu_image","updatedAt":"2026-01-02T03:04:02Z"}
)json");
}

// Every list the route answers is written as its value with sorted keys,
// both from the summaries and straight from the rows, over rows of every
// status and type, with and without stored outputs (readable or not),
// dispatch evidence, request ids from the call log, delivery progress,
// full failure diagnostics, corrected image failures, own-channel advice,
// inputs and results that do not parse or are blank, texts that need
// escaping and bytes that are no UTF-8, in runs of equal times that the
// pages and the active list's cursor pages cut through. The rows are read
// twice, so the kept readings of the second pass are checked too.
TEST_F(ProjectionTest, EveryListIsWrittenAsItsValueOverVariedRows) {
  const std::vector<std::string> statuses = {"queued", "running",   "succeeded",
                                             "failed", "cancelled", "text_replay"};
  const std::vector<std::string> types = {
      "zadavu_image",  "zadavu_video",           "zadavu_text",  "zadavu_audio",
      "depth_capture", "timeline_render",        "zadavu_image", "zadavu_media_transform",
      "zadavu_video",  "timeline_transcription",
  };
  const std::vector<std::string> odd = {"引号 \"q\" 与 \\ 反斜杠", "line\nbreak\ttab",
                                        "ctl \x01\x1f <b>&amp;", "请求过于频繁",
                                        "bytes \xff\xfe cut \xe4\xb8"};
  // Inputs and results beside the usual ones: not parsing, of the wrong
  // shapes, blank, naming the user's own channel, a video with its poster.
  const std::vector<std::string> inputs = {
      R"({"metadata":)",
      R"({"metadata":5,"mode":"image"})",
      "",
      R"({"config":{"apiKey":"sk-1","baseUrl":"https://img.example.test/v1"},"mode":"image"})",
      R"({"metadata":{"source":"create-page","conversationId":"c\u00e9","messageId":"m1","batchCount":3}})",
  };
  const std::vector<std::string> results = {
      "  ",
      "{",
      R"({"video":{"url":"https://cdn.example.test/v.mp4","posterUrl":"https://cdn.example.test/v.jpg"}})",
      R"({"text":"done"})",
  };
  // Delivery progress for some of the rows.
  auto presenter = std::make_shared<ViewPresenter>(
      repo_, deliverer_, [] { return std::string("https://managed.example.test"); },
      [](std::string_view id) -> std::optional<model::TaskDeliveryProgress> {
        if (id.back() % 3 != 0) return std::nullopt;
        return model::TaskDeliveryProgress{
            .outputs = {{.output_index = 0, .downloaded_bytes = 10, .state = "downloading"}}};
      });
  task::Dependencies deps;
  deps.present = presenter;
  task::Service service(std::make_shared<task::RepoStore>(repo_), deps);
  for (int i = 0; i < 230; ++i) {
    const std::string& status = statuses[static_cast<size_t>(i) % statuses.size()];
    const std::string& type = types[static_cast<size_t>(i / 6) % types.size()];
    // Two rows share each time, so pages end inside runs of equal times.
    model::Task t = Row("t-" + std::to_string(1000 + i), status, type, "生成失败",
                        status == "succeeded" ? kRemoteImage : "", i / 2);
    t.project_id = i % 5 == 0 ? "canvas-2" : "canvas-1";
    t.prompt = odd[static_cast<size_t>(i) % odd.size()] + std::to_string(i);
    if (i % 7 == 0) {
      t.input_json = R"({"metadata":{"nodeId":"n\"7","source":"chat","batchIndex":)" +
                     std::to_string(i % 3) + R"(},"mode":"image"})";
    }
    if (status == "failed" || status == "cancelled") {
      t.error = odd[static_cast<size_t>(i / 3) % odd.size()];
      t.error_code = i % 4 == 0 ? "throttled" : "";
      t.completed_at = clock_.Now() - seconds(i);
    }
    if (status == "failed" && i % 3 == 0) {
      t.failure_diagnostics = model::TaskFailureDiagnostics{
          .version = "0.1.0+abc",
          .platform = "linux/amd64",
          .execution_result = "failed",
          .requests = {model::TaskRequestEvidence{.operation = "submit",
                                                  .method = "POST",
                                                  .dispatched = true,
                                                  .transport_phase = "response",
                                                  .attempt = 1,
                                                  .outcome = "http_error",
                                                  .http_status = 502,
                                                  .request_id = "req-" + std::to_string(i),
                                                  .summary = odd[1],
                                                  .started_at = "2026-01-01T00:00:00Z",
                                                  .duration_ms = 1200}},
          .input =
              model::TaskDiagnosticInput{
                  .model = "img-1", .prompt_chars = i, .images = {{.bytes = 5, .width = 6}}},
          .source = i % 2 == 0 ? "upstream_http" : "local_validation",
          .summary = odd[static_cast<size_t>(i) % odd.size()],
          .provider_code = "rate_limit",
          .http_status = 429,
          .stage = "正在连接上游",
          .captured_at = "2026-01-01T00:00:01Z"};
    }
    // Prompts over the summary's length in characters, and under it in
    // characters but over it in bytes.
    if (i % 29 == 4) t.prompt = std::string(600, 'b');
    if (i % 31 == 5) {
      t.prompt.clear();
      for (int k = 0; k < 400; ++k) t.prompt += "狐";
    }
    if (i % 11 == 0) t.provider_request_id = "named-" + std::to_string(i);
    if (i % 13 == 0) t.recovery_outcome = i % 2 == 0 ? "unrecoverable" : "no_result";
    if (i % 17 == 3) t.input_json = inputs[static_cast<size_t>(i / 17) % inputs.size()];
    if (i % 19 == 2) t.result_json = results[static_cast<size_t>(i / 19) % results.size()];
    if (i % 23 == 3 && status == "failed") t.error = "上游服务暂时不可用。如仍失败请联系支持。";
    // An image failure stored as uncertain that the provider had refused.
    if (status == "failed" && type == "zadavu_image" && i % 4 == 3) {
      t.stage = std::string(model::kTaskStageSubmissionUnknown);
      t.failure_diagnostics = model::TaskFailureDiagnostics{
          .execution_result = "failed",
          .requests = {model::TaskRequestEvidence{.operation = "submit",
                                                  .method = "POST",
                                                  .dispatched = true,
                                                  .outcome = "http_error",
                                                  .http_status = 400,
                                                  .provider_code = "vod_image_invalid_params"}},
          .provider_code = "vod_image_invalid_params",
          .http_status = 400};
    }
    Put(t);
    if (status == "succeeded" && i % 9 == 8) {
      StoredPayload(t, R"({"outputIndex":"zero"})");
    } else if (status == "succeeded" && i % 2 == 0) {
      StoredOutput(t, i % 4 == 0 ? task::MaterializedAssetID(t.id, 0) : "",
                   i % 4 == 0 ? "" : "delivery_paused");
    }
    if (status == "failed" && i % 4 == 1) Attempt(t, i % 8 == 1 ? "accepted" : "sent", i % 8 == 1);
    if ((status == "failed" || status == "cancelled") && i % 5 == 2) {
      CallLog(t, "cgt-" + std::to_string(i));
    }
  }
  const std::vector<task::ListOptions> lists = {
      {.limit = 50},
      {.limit = 100},
      {.limit = 7},
      {.limit = 3, .project_id = "canvas-2"},
      {.limit = 100, .project_id = "canvas-1"},
      {.limit = 50, .active_only = true},
      {.limit = 100, .active_only = true},
      {.limit = 3, .active_only = true},
      {.limit = 100, .project_id = "canvas-2", .active_only = true},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const task::ListOptions& options : lists) {
      SCOPED_TRACE(std::to_string(options.limit) + " " + options.project_id +
                   (options.active_only ? " active" : ""));
      auto list = service.TasksWithOptions("u1", options);
      ASSERT_TRUE(list) << list.error().Text();
      ASSERT_FALSE(list->empty());
      const std::string value = WriteJson(boost::json::value_from(*list), {.sort_keys = true});
      std::string written;
      task::AppendSummariesJson(written, *list);
      EXPECT_EQ(written, value);
      if (options.limit == 100 && options.project_id.empty() && !options.active_only) {
        // The table reaches the rarer roads: a corrected image failure,
        // delivery progress, stored outputs that do not read.
        auto any = [&](auto pred) { return std::any_of(list->begin(), list->end(), pred); };
        EXPECT_TRUE(any([](const task::Summary& x) {
          return x.failure_diagnostics &&
                 x.failure_diagnostics->stage == task::kStageGenerationFailed;
        }));
        EXPECT_TRUE(any([](const task::Summary& x) { return x.delivery.has_value(); }));
        EXPECT_TRUE(any([](const task::Summary& x) {
          return !x.outputs.empty() &&
                 x.outputs[0].materialization_error_code == kMaterializationDeliveryUnreadable;
        }));
      }
      // The route's text, the entries written from the rows.
      std::string straight = "before";
      ASSERT_TRUE(service.AppendTasksWithOptions(straight, "u1", options));
      EXPECT_EQ(straight, "before" + value);
    }
  }
}

}  // namespace
}  // namespace zolvex::taskdelivery
