#include "agents/ops/task_cancel_op.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "agents/ops/error.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// Tasks by id; the controller runs the case's cancel against them.
class CancelTasksDomain : public Domain, public TaskController {
 public:
  std::map<std::string, model::Task> tasks;
  std::function<Result<model::Task>(model::Task&)> cancel;
  // Counts the calls that reach the controller, so a test can tell a refusal made before the
  // cancel from one made after it.
  int cancels = 0;

  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view id) override {
    auto it = tasks.find(std::string(id));
    if (it == tasks.end()) return zolvex::Fail(sqldb::kErrNoRows);
    return it->second;
  }
  Result<model::Task> CancelTask(const Context&, std::string_view, std::string_view id) override {
    ++cancels;
    // The case gets a reference to the stored task, not a copy: what it changes is what the
    // handler's second read returns.
    return cancel(tasks.at(std::string(id)));
  }
};

struct CancelCase {
  std::string name;
  std::string status;
  std::function<Result<model::Task>(model::Task&)> cancel;
  std::string want;  // "ok <status> <note start>" or "<code>/<reason> <message>"
  std::string detail_status;
};

Result<model::Task> MarkCancelled(model::Task& t) {
  t.status = "cancelled";
  return t;
}

TEST(TaskCancelTest, OutcomesFollowTheStatusReadAndTheRaceAfterIt) {
  const std::vector<CancelCase> cases = {
      {"queued", "queued", MarkCancelled, "ok cancelled 已请求取消。", ""},
      {"already", "cancelled", [](model::Task& t) -> Result<model::Task> { return t; },
       "ok cancelled 任务此前已经取消，没有再次提交取消请求。", ""},
      {"fetching", "succeeded", [](model::Task& t) -> Result<model::Task> { return t; },
       "ok succeeded 任务已经完成，已停止继续取回产物。", ""},
      {"fetched", "succeeded",
       [](model::Task&) -> Result<model::Task> {
         // The status stays "succeeded", so the second read shows no race and the controller's
         // message must come through, with its 400 turned into a conflict.
         return zolvex::Fail(NewAppError(400, "生成结果已取回"));
       },
       "conflict/task_not_cancellable 生成结果已取回", "succeeded"},
      {"failed", "failed", MarkCancelled,
       "conflict/task_not_cancellable 任务当前状态为 failed，无法取消", "failed"},
      {"race-succeeded", "running",
       [](model::Task& t) -> Result<model::Task> {
         // Changing the stored status before failing plays the racing writer: the first read saw
         // "running", the second sees "succeeded".
         t.status = "succeeded";
         return zolvex::Fail(NewAppError(409, "任务状态已变化"));
       },
       "conflict/task_cancel_race 任务状态在取消时发生变化，请重新查询任务状态后重试", "succeeded"},
      {"race-cancelled", "running",
       [](model::Task& t) -> Result<model::Task> {
         t.status = "cancelled";
         return zolvex::Fail(NewAppError(409, "任务状态已变化"));
       },
       "ok cancelled 任务此前已经取消，没有再次提交取消请求。", ""},
      {"race-failed", "running",
       [](model::Task& t) -> Result<model::Task> {
         t.status = "failed";
         return zolvex::Fail(NewAppError(409, "任务状态已变化"));
       },
       "conflict/task_not_cancellable 任务当前状态为 failed，无法取消", "failed"},
  };
  for (const auto& c : cases) {
    CancelTasksDomain d;
    model::Task t;
    t.id = "t1";
    t.status = c.status;
    d.tasks["t1"] = t;
    d.cancel = c.cancel;
    OpContext ctx;
    ctx.user_id = "u1";
    ctx.domain = &d;
    ctx.task_control = &d;
    // The blanks around the id check that it is trimmed before the lookup; the map knows only
    // "t1".
    auto r = OpTaskCancel(ctx, R"({"taskId":" t1 "})");
    std::string got;
    if (r) {
      got = "ok " + std::string(r->at("status").as_string()) + " " +
            std::string(r->at("note").as_string());
      EXPECT_EQ(r->at("previousStatus").as_string(), c.status) << c.name;
      EXPECT_EQ(r->at("taskId"), "t1") << c.name;
    } else {
      const Error* e = FindOpError(r.error());
      ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Text();
      got = e->code + "/" + e->reason + " " + e->message;
      // The detail status is the one the refusal was based on: the new one after a race, the
      // unchanged one otherwise. Cases that end in success leave it empty.
      if (!c.detail_status.empty()) {
        EXPECT_EQ(e->details.at("status").as_string(), c.detail_status) << c.name;
        EXPECT_EQ(e->details.at("taskId"), "t1") << c.name;
      }
    }
    // A prefix is compared, so a case may give just the start of a long note.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(d.cancels, c.status == "failed" ? 0 : 1) << c.name;
  }
}

TEST(TaskCancelTest, RefusesBeforeAnyRead) {
  CancelTasksDomain d;
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  // The controller is still unset here, so this also fixes the order of the checks: a blank id is
  // reported before a missing controller.
  auto blank = OpTaskCancel(ctx, R"({"taskId":"  "})");
  EXPECT_EQ(FindOpError(blank.error())->message, "taskId 必填");
  auto no_control = OpTaskCancel(ctx, R"({"taskId":"t1"})");
  EXPECT_EQ(FindOpError(no_control.error())->reason, "task_control_unavailable");
  ctx.task_control = &d;
  auto missing = OpTaskCancel(ctx, R"({"taskId":"t9"})");
  EXPECT_EQ(FindOpError(missing.error())->reason, "task_not_found");
  EXPECT_EQ(d.cancels, 0);
}

}  // namespace
}  // namespace zolvex::ops
