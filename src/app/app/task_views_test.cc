// What the workspace's task reads show: the task service the application
// builds projects each task's deliveries (with the live download progress
// of a running one) and presents it without its secrets, over a real
// workspace file and the service's own deliverer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "providers/generation/image/local_mask.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/task/progress.h"
#include "tasks/task/queries.h"
#include "tasks/task/service.h"
#include "tasks/taskbinding/task_output_delivery.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// Writes task and log rows straight into the workspace store, then reads them back through the
// task service's Get, TasksWithOptions and Logs, checking what a client would see. Rows belong to
// user "u1" and take their creation time from the test clock, which a test moves when list order
// matters. Delivery, download progress and running tasks are brought about by hand between reads,
// so each test decides exactly which state a read meets. The service has to be built before the
// reads, but rows can be added or changed after it.
class TaskViewsTest : public testsupport::AppServiceTest {
 protected:
  // Builds the image from 2 x 2 pixels at 4 bytes each, 16 bytes of value 120. A failed encoding
  // marks the test failed but returns "" instead of stopping, because a fatal assertion cannot be
  // used in a function that returns a value.
  static std::string PngDataURL() {
    generation::RgbaImage img{2, 2, std::vector<uint8_t>(2 * 2 * 4, 120)};
    auto url = generation::LocalMaskPNG(img);
    EXPECT_TRUE(url) << url.error().Text();
    return url ? *url : "";
  }
  // Stores the row through the repository and not through CreateTask, so the input is kept exactly
  // as given, clear secrets included. Progress follows from the status: 100 for a succeeded task,
  // 40 for any other. The returned copy lets a test hand the row to delivery or edit it and save
  // it again.
  model::Task Put(const std::string& id, std::string_view status, std::string stage,
                  std::string input, std::string result = "") {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(status);
    t.stage = std::move(stage);
    t.progress = status == model::kTaskStatusSucceeded ? 100 : 40;
    t.input_json = std::move(input);
    t.result_json = std::move(result);
    t.created_at = clock_.Now();
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // Serialises the whole view, so a text search over it covers each field the JSON form carries.
  static std::string Text(const model::Task& t) { return WriteJson(json::value_from(t)); }
};

// The stage a view shows is the stored one unless delivery has its own:
// a result still being fetched says so until its outputs are in the
// library, and then "生成完成"; an inline result, ingested before the
// completion was written, keeps the completion's stage throughout.
TEST_F(TaskViewsTest, ASucceededImageIsPendingUntilDeliveredAndThenReady) {
  auto svc = Make(WithoutDispatcher);
  struct Case {
    std::string stored_stage;
    std::string pending_stage, ready_stage;
  };
  const std::vector<Case> cases = {
      {"任务完成", "任务完成", "任务完成"},
      {"正在取回结果", "正在取回结果", "生成完成"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_stage);
    clock_.Advance(std::chrono::seconds(1));  // each case the newest
    const std::string id = "T-img-" + std::to_string(n++);
    const model::Task t = Put(id, model::kTaskStatusSucceeded, c.stored_stage,
                              R"({"metadata":{"nodeId":"n1","source":"zadavu"}})",
                              R"({"images":[{"url":")" + PngDataURL() + R"("}]})");
    // This read has to come before the delivery below: the status is already "succeeded" while the
    // result state is still pending, and only here can the two be seen apart.
    auto pending = svc->TaskService().Get("u1", id);
    ASSERT_TRUE(pending) << pending.error().Text();
    EXPECT_EQ(pending->status, "succeeded");
    EXPECT_EQ(pending->result_state, "PENDING_MATERIALIZATION");
    EXPECT_EQ(pending->stage, c.pending_stage);
    ASSERT_TRUE(pending->outcome);
    EXPECT_EQ(pending->outcome->phase, "fetching");
    auto listed = svc->TaskService().TasksWithOptions("u1", {.limit = 10});
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_FALSE(listed->empty());
    // On the second pass the list holds T-img-0 and T-img-1; the clock moved one second between
    // them, so T-img-1 must come first.
    EXPECT_EQ((*listed)[0].id, id);
    EXPECT_EQ((*listed)[0].result_state, "PENDING_MATERIALIZATION");
    EXPECT_EQ((*listed)[0].stage, c.pending_stage);

    // Delivery is called directly, so the change from pending to ready happens at this line. In
    // the second case the stage read goes from "正在取回结果" to "生成完成", while the first case keeps its
    // stored stage.
    ASSERT_TRUE(svc->TaskOutputs()->DeliverSucceededTask(t));
    auto ready = svc->TaskService().Get("u1", id);
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_EQ(ready->result_state, "READY");
    EXPECT_EQ(ready->progress, 100);
    EXPECT_EQ(ready->stage, c.ready_stage);
    ASSERT_TRUE(ready->outcome);
    EXPECT_EQ(ready->outcome->phase, "ready");
    ASSERT_EQ(ready->outputs.size(), 1u);
    listed = svc->TaskService().TasksWithOptions("u1", {.limit = 10});
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ((*listed)[0].result_state, "READY");
    EXPECT_EQ((*listed)[0].stage, c.ready_stage);
  }
}

// The outcome a client reads for ended tasks, computed on the read from the
// row, its outputs and the dispatch evidence.
TEST_F(TaskViewsTest, EndedTasksShowTheirComputedOutcome) {
  auto svc = Make(WithoutDispatcher);
  struct Case {
    std::string id, type, status, result;
    std::string phase, regenerate, reason, result_state;
  };
  // T-empty succeeded with "{}", which names no image to deliver, so its result is lost for good
  // and a new run needs confirming. T-depth failed with a passing error, so it may be run again
  // without that.
  const std::vector<Case> cases = {
      {"T-empty", "zadavu_image", "succeeded", "{}", "failed", "confirm", "result_unrecoverable",
       "FAILED_PERMANENT"},
      {"T-depth", "depth_capture", "failed", "", "failed", "allowed", "task_failed",
       "FAILED_RETRYABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Put fixes the type and knows no error fields, so the row is created first, then edited and
    // saved before the read.
    model::Task t =
        Put(c.id, c.status, c.status == "failed" ? "任务失败" : "任务完成", "{}", c.result);
    t.type = c.type;
    if (c.status == "failed") {
      // A passing failure: the local job may simply run again.
      t.error = "请求过于频繁";
      t.error_code = "throttled";
    }
    ASSERT_TRUE(repository::Save(repo_, t));
    auto view = svc->TaskService().Get("u1", c.id);
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->result_state, c.result_state);
    ASSERT_TRUE(view->outcome);
    EXPECT_EQ(view->outcome->phase, c.phase);
    EXPECT_EQ(view->outcome->regenerate, c.regenerate);
    EXPECT_EQ(view->outcome->reason, c.reason);
  }
}

TEST_F(TaskViewsTest, ARunningDownloadShowsItsLiveProgress) {
  auto svc = Make(WithoutDispatcher);
  Put("T-run", model::kTaskStatusRunning, "正在取回结果", "{}");
  // The key is the task id, a colon and the output index. The stored row holds no byte counts, so
  // the 7 of 70 seen below can only come from this record.
  svc->Generation().DeliveryProgress().Record(
      "T-run:0", {.output_index = 0, .downloaded_bytes = 7, .total_bytes = 70});
  auto view = svc->TaskService().Get("u1", "T-run");
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_TRUE(view->delivery);
  ASSERT_EQ(view->delivery->outputs.size(), 1u);
  EXPECT_EQ(view->delivery->outputs[0].downloaded_bytes, 7);
  auto listed = svc->TaskService().TasksWithOptions("u1", {.limit = 10});
  ASSERT_TRUE(listed && listed->size() == 1u);
  ASSERT_TRUE((*listed)[0].delivery);
  EXPECT_EQ((*listed)[0].delivery->outputs[0].total_bytes, 70);
}

TEST_F(TaskViewsTest, NoSecretOfTheStoredInputLeavesSealedOrClear) {
  auto svc = Make(WithoutDispatcher);
  // Sealed as admission seals them, plus clear copies an older row may hold.
  json::object sealed =
      ParseJsonObject(R"({"prompt":"a fox","config":{"apiKey":"sk-sealed-0001",)"
                      R"("headers":[{"name":"Authorization","value":"Bearer hdr-sealed-0002"}]}})")
          .value();
  // Protect changes the object in place, so the text written from it next is the sealed form.
  ASSERT_TRUE(svc->TaskService().deps().secrets->Protect(sealed));
  const std::string stored = WriteJson(sealed);
  // These two checks prove the stored input really is sealed; without them the searches at the end
  // could pass for the wrong reason.
  ASSERT_EQ(stored.find("sk-sealed-0001"), std::string::npos);
  ASSERT_NE(stored.find("enc:v1:"), std::string::npos) << stored;
  Put("T-sealed", model::kTaskStatusRunning, "生成中", stored);
  // Clear credentials sit in four places: two top-level keys, a headers object, and a headers list
  // inside config.
  Put("T-clear", model::kTaskStatusFailed, "生成失败",
      R"({"prompt":"a fox","apiKey":"sk-clear-0003","secretKey":"sk-clear-0004",)"
      R"("headers":{"Authorization":"Bearer hdr-clear-0005"},)"
      R"("config":{"headers":[{"name":"Authorization","value":"Bearer hdr-clear-0006"}]}})");
  model::TaskLog line;
  line.id = "log-1";
  line.user_id = "u1";
  line.task_id = "T-clear";
  line.level = "error";
  // Here the key stands in free text, with no field name to mark it as a secret.
  line.message = "provider refused key sk-clear-0003";
  line.payload = R"({"headers":{"Authorization":"Bearer hdr-clear-0005"}})";
  line.created_at = clock_.Now();
  ASSERT_TRUE(repository::Create(repo_, line));

  // Collects five answers: the view and the logs of each task, then the list.
  std::vector<std::string> answers;
  for (const char* id : {"T-sealed", "T-clear"}) {
    auto view = svc->TaskService().Get("u1", id);
    ASSERT_TRUE(view) << view.error().Text();
    answers.push_back(Text(*view));
    auto logs = svc->TaskService().Logs("u1", id);
    ASSERT_TRUE(logs) << logs.error().Text();
    answers.push_back(WriteJson(json::value_from(*logs)));
  }
  auto listed = svc->TaskService().TasksWithOptions("u1", {.limit = 10});
  ASSERT_TRUE(listed) << listed.error().Text();
  answers.push_back(WriteJson(json::value_from(*listed)));
  for (const std::string& a : answers) {
    // Prefixes match each numbered secret, so "sk-clear" covers both 0003 and 0004. The sealed
    // marker is searched for too, since even the encrypted form must stay out of an answer.
    for (const char* secret : {"sk-sealed", "hdr-sealed", "sk-clear", "hdr-clear", "enc:v1:"}) {
      EXPECT_EQ(a.find(secret), std::string::npos) << secret << " in " << a;
    }
  }
  // An empty answer would pass each search above, so this shows the first one, the view of
  // T-sealed, has real content.
  EXPECT_NE(answers[0].find(R"("status":"running")"), std::string::npos) << answers[0];
}

TEST_F(TaskViewsTest, TheReadsAreAnsweredNotRefused) {
  auto svc = Make(WithoutDispatcher);
  auto missing = svc->TaskService().Get("u1", "unknown");
  ASSERT_FALSE(missing);
  // Get returns the store's own error; TaskReadError turns it into the 404 a client receives.
  const Error answered = task::TaskReadError(missing.error());
  const AppError* e = FindAppError(answered);
  ASSERT_NE(e, nullptr) << missing.error().Text();
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->message, "record not found");
  // Logs of an unknown task are an empty list and not an error, unlike the task itself.
  auto none = svc->TaskService().Logs("u1", "unknown");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

// Cancelling a running task stops the run this process holds for it, and
// only that run.
TEST_F(TaskViewsTest, CancellingARunningTaskStopsItsRunHere) {
  auto svc = Make(WithoutDispatcher);
  Put("T-run", model::kTaskStatusRunning, "生成中", "{}");
  Put("T-other", model::kTaskStatusRunning, "生成中", "{}");
  std::atomic<int> stopped_run{0}, stopped_other{0};
  // No real run exists here; the registered callback stands in for one, and a counter shows it was
  // called exactly once, not just at least once.
  runtime().RegisterActiveTask("T-run", [&] { ++stopped_run; });
  runtime().RegisterActiveTask("T-other", [&] { ++stopped_other; });

  auto cancelled = svc->TaskService().Cancel(Context::Background(), "u1", "T-run");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->status, model::kTaskStatusCancelled);
  // Read without waiting, so the stop must already have been called when Cancel returns.
  EXPECT_EQ(stopped_run.load(), 1);
  EXPECT_EQ(stopped_other.load(), 0);
  runtime().UnregisterActiveTask("T-run");
  runtime().UnregisterActiveTask("T-other");
}

}  // namespace
}  // namespace zolvex::app
