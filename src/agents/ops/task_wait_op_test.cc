/*
 * Drives the task wait operation through an in-memory domain that is also its pacer, so time
 * passes only when a test advances the fake clock. Tasks go in with `Put`, `WaitFor` runs the
 * operation, and `WaitRefusal` turns its outcome into one comparable string. Most tests use a zero
 * timeout and finish on the calling thread after one pass. The last one runs the wait on a second
 * thread, which is why the task table has a mutex and why the test waits for a sleeper before each
 * clock step.
 */
#include "agents/ops/task_wait_op.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// Tasks the wait reads, a canvas for the node check, and the fake clock
// that paces the passes.
class WaitTasksDomain : public Domain, public TaskWaitPacer {
 public:
  testing::FakeClock clock;
  // Guards `tasks` and `reads`: a waiter on another thread reads the table while the test changes
  // it.
  std::mutex mu;
  std::map<std::string, model::Task> tasks;
  // The canvas document as JSON text; empty stands for a canvas that does not exist.
  std::string canvas;
  int reads = 0;

  // Offers this object as the pacer, so the operation takes its clock and pauses from here and no
  // test sleeps in real time.
  Ports OfferedPorts() override { return {.task_wait = this}; }

  void Put(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu);
    tasks[id].id = id;
    tasks[id].type = "image_generation";
    tasks[id].status = status;
  }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    if (canvas.empty()) return zolvex::Fail(sqldb::kErrNoRows);
    return canvas;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  // An unknown id is a successful read of nothing, not an error. That keeps "not found" apart from
  // the failed reads injected through `broken`.
  Result<std::optional<model::Task>> UserTask(std::string_view, std::string_view id) override {
    std::lock_guard lock(mu);
    ++reads;
    auto it = tasks.find(std::string(id));
    if (it == tasks.end()) return std::optional<model::Task>();
    return std::optional<model::Task>(it->second);
  }
  // The batched read of a pass; `broken` ids answer a read error.
  int passes = 0;
  std::set<std::string> broken;
  std::vector<Result<std::optional<model::Task>>> UserTasks(
      std::string_view user_id, const std::vector<std::string>& ids) override {
    ++passes;
    // The base class produces the answers, then the broken ones are overwritten by position, so
    // `out[i]` has to belong to `ids[i]`.
    auto out = Domain::UserTasks(user_id, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (broken.contains(ids[i])) out[i] = zolvex::Fail(std::string("read failed"));
    }
    return out;
  }
  const Clock& TaskWaitClock() override { return clock; }
  bool PauseTaskWait(const Context& ctx, TimePoint until) override {
    return clock.SleepUntil(ctx, until);
  }
};

Result<boost::json::value> WaitFor(WaitTasksDomain& d, std::string params) {
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  return OpTaskWait(ctx, params);
}

// "ok" for success, "reason message" for an operation error, and the plain error text for anything
// else, so an unexpected error shows up in the failed comparison.
std::string WaitRefusal(const Result<boost::json::value>& r) {
  if (r) return "ok";
  const Error* e = FindOpError(r.error());
  return e ? e->reason + " " + e->message : r.error().Text();
}

// A zero timeout still makes one pass: the queued task is read once and reported as pending and
// timed out together.
TEST(TaskWaitTest, ParametersAndTheZeroTimeout) {
  WaitTasksDomain d;
  d.Put("a", "queued");
  auto zero = WaitFor(d, R"({"taskId":"a","timeoutMs":0})");
  ASSERT_TRUE(zero) << WaitRefusal(zero);
  EXPECT_EQ(zero->at("pending"), true);
  EXPECT_EQ(zero->at("timedOut"), true);
  EXPECT_EQ(zero->at("tasks").at(0).at("state"), "queued");
  EXPECT_EQ(d.reads, 1);

  EXPECT_EQ(WaitRefusal(WaitFor(d, R"({"taskId":"a","timeoutMs":-1})")),
            "invalid_timeout timeoutMs 不能小于 0");
  // Blank ids are dropped before the list is judged, so this list counts as naming no task at all.
  EXPECT_EQ(WaitRefusal(WaitFor(d, R"({"taskIds":[" ",""]})")),
            "invalid_params taskId 或 taskIds 必填");
  EXPECT_EQ(WaitRefusal(WaitFor(d, R"({"taskIds":["1","2","3","4","5","6","7","8","9"]})")),
            "invalid_batch 一次最多等待 8 个任务");
  // Nine entries pass the limit of eight because " a " and "a" trim to one id, leaving a to h.
  // Only "a" exists, so the refusal lists the other seven.
  auto nine = WaitFor(d, R"({"taskIds":[" a ","a","b","c","d","e","f","g","h"],"timeoutMs":0})");
  EXPECT_EQ(WaitRefusal(nine).substr(0, 14), "task_not_found");
  EXPECT_EQ(FindOpError(nine.error())->details.at("taskIds").as_array().size(), 7u);
  // When both members are given, `taskId` wins and `taskIds` is ignored; "b" does not exist and
  // would otherwise be refused.
  auto only_a = WaitFor(d, R"({"taskId":"a","taskIds":["b"],"timeoutMs":0})");
  ASSERT_TRUE(only_a) << WaitRefusal(only_a);
  EXPECT_EQ(only_a->at("taskIds"), (boost::json::array{"a"}));
}

// A pass reads its tasks together, answers them in the asked order, and a
// task whose read failed leaves the others answered.
TEST(TaskWaitTest, APassReadsItsTasksTogether) {
  WaitTasksDomain d;
  d.Put("a", "queued");
  d.Put("b", "cancelled");
  d.Put("c", "running");
  // The repeated "a" collapses into its first position, so four ids give three answers in the
  // order c, a, b.
  auto r = WaitFor(d, R"({"taskIds":["c","a","b","a"],"timeoutMs":0})");
  ASSERT_TRUE(r) << WaitRefusal(r);
  EXPECT_EQ(d.passes, 1);
  const auto& tasks = r->at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].at("taskId"), "c");
  EXPECT_EQ(tasks[1].at("taskId"), "a");
  EXPECT_EQ(tasks[2].at("taskId"), "b");
  EXPECT_EQ(tasks[2].at("state"), "failed");
  EXPECT_FALSE(r->as_object().contains("observationFailed"));

  // A failed read is not a failed task: "a" vanishes from `tasks` and sets `observationFailed`,
  // while `failedTaskIds` still holds only the cancelled "b".
  d.broken = {"a"};
  auto partial = WaitFor(d, R"({"taskIds":["c","a","b"],"timeoutMs":0})");
  ASSERT_TRUE(partial) << WaitRefusal(partial);
  EXPECT_EQ(d.passes, 2);
  EXPECT_EQ(partial->at("observationFailed"), true);
  EXPECT_EQ(partial->at("pending"), true);
  ASSERT_EQ(partial->at("tasks").as_array().size(), 2u);
  EXPECT_EQ(partial->at("tasks").at(1).at("taskId"), "b");
  EXPECT_EQ(partial->at("failedTaskIds"), (boost::json::array{"b"}));
}

TEST(TaskWaitTest, StatesOfTheTableDecideTheEndOfTheWait) {
  struct Case {
    std::string status, phase, result_state, resource_id, error_code, result_json;
    std::string want;  // state/reason
  };
  // A failed status is not final while the phase says the result can still be fetched, as the
  // "retrievable" and "fetching" rows show. In the other direction, a failed phase or an output
  // error code turns a succeeded task into a failure, even when a resource id is present. A status
  // the table does not know, such as "text_replay", counts as running.
  const std::vector<Case> cases = {
      {"cancelled", "", "", "", "", "", "failed/cancelled"},
      {"failed", "retrievable", "", "", "", "", "downloading/result_retrievable"},
      {"failed", "fetching", "", "", "", "", "saving/result_pending"},
      {"failed", "", "", "", "", "", "failed/task_failed"},
      {"succeeded", "", "", "r1", "", "", "completed/saved"},
      {"succeeded", "", "", "", "", R"({"text":"好的"})", "completed/no_outputs"},
      {"succeeded", "failed", "", "r1", "", "", "failed/materialization_failed"},
      {"succeeded", "", "", "", "download_failed", "", "failed/materialization_failed"},
      {"succeeded", "fetching", "", "", "", "", "saving/saving"},
      {"queued", "", "", "", "", "", "queued/queued"},
      {"text_replay", "", "", "", "", "", "running/running"},
  };
  for (const auto& c : cases) {
    model::Task t;
    t.status = c.status;
    // The outcome stays unset when a row names no phase, so those rows exercise a task without an
    // outcome and not one with an empty phase.
    if (!c.phase.empty()) t.outcome = model::TaskOutcome{.phase = c.phase};
    t.result_state = c.result_state;
    t.result_json = c.result_json;
    // An output is added only for a resource id or an error code; the `no_outputs` row therefore
    // has an empty output list.
    if (!c.resource_id.empty() || !c.error_code.empty()) {
      model::TaskOutput o;
      o.resource_id = c.resource_id;
      o.materialization_error_code = c.error_code;
      t.outputs.push_back(o);
    }
    const auto [state, reason] = TaskWaitStateOf(t);
    EXPECT_EQ(state + "/" + reason, c.want) << c.status << " " << c.phase;
  }
  // The output has no resource yet, so the state comes from the delivery progress recorded beside
  // it.
  model::Task downloading;
  downloading.status = "succeeded";
  downloading.outputs.push_back({});
  downloading.delivery = model::TaskDeliveryProgress{};
  downloading.delivery->outputs.push_back({});
  downloading.delivery->outputs.back().state = "downloading";
  EXPECT_EQ(TaskWaitStateOf(downloading).first, "downloading");
}

TEST(TaskWaitTest, AWaiterSeesTheTaskEndOnALaterPassAndTheNodeBound) {
  WaitTasksDomain d;
  d.Put("a", "running");
  d.Put("b", "cancelled");
  // The node names task "a", reports success and points at the resource the task will end with,
  // which is what the `bound` answer at the end rests on.
  d.canvas = R"({"nodes":[{"id":"n1","metadata":{"taskId":"a","status":"success",
    "storageKey":"resource:r1"}}]})";
  auto waiter = std::async(std::launch::async, [&] {
    return WaitFor(d, R"({"taskIds":["a","b"],"zadavuId":"c1","nodeId":" n1 ","timeoutMs":90000})");
  });
  // Once the waiter sleeps, its first pass is over and has seen "a" running. Changing the task
  // earlier could let that first pass finish the wait, and no later pass would be tested.
  ASSERT_TRUE(d.clock.WaitForSleepers(1));
  {
    std::lock_guard lock(d.mu);
    d.tasks["a"].status = "succeeded";
    d.tasks["a"].outputs.push_back({});
    d.tasks["a"].outputs.back().resource_id = "r1";
  }
  // Half a second is enough to wake the waiter for its next pass, far short of the 90 s asked for.
  d.clock.Advance(std::chrono::milliseconds(500));
  auto r = waiter.get();
  ASSERT_TRUE(r) << WaitRefusal(r);
  EXPECT_EQ(r->at("pending"), false);
  // One cancelled task makes the whole wait failed and not completed, though "a" was saved. It did
  // not end the wait early either: the first pass already saw "b" cancelled and went on for "a".
  EXPECT_EQ(r->at("completed"), false);
  EXPECT_EQ(r->at("failed"), true);
  EXPECT_EQ(r->at("failedTaskIds"), (boost::json::array{"b"}));
  EXPECT_EQ(r->at("tasks").at(0).at("reason"), "saved");
  EXPECT_EQ(r->at("bound"), true);

  // However long a caller asks, the wait ends 25 s after it began.
  WaitTasksDomain slow;
  slow.Put("a", "queued");
  auto capped = std::async(std::launch::async,
                           [&] { return WaitFor(slow, R"({"taskId":"a","timeoutMs":90000})"); });
  // Fifty steps of 500 ms make 25 s. Each step first waits for a sleeper, so the clock never runs
  // ahead of a pass still in progress.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(slow.clock.WaitForSleepers(1));
    slow.clock.Advance(std::chrono::milliseconds(500));
  }
  auto timed = capped.get();
  ASSERT_TRUE(timed) << WaitRefusal(timed);
  EXPECT_EQ(timed->at("timedOut"), true);
  // No node was named in this call, so the answer leaves `bound` out instead of setting it to
  // false.
  EXPECT_FALSE(timed->as_object().contains("bound"));
}

}  // namespace
}  // namespace zolvex::ops
