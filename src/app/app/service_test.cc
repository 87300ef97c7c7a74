#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"
#include "base/testing/gate.h"
#include "providers/workspace/owner.h"
#include "store/repository/tasks/task_log_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::app {
namespace {

using std::chrono::seconds;

using testsupport::Eventually;

class ServiceTest : public testsupport::AppServiceTest {};

TEST_F(ServiceTest, TaskLogPayloadsAreCutOnCharacterBoundaries) {
  const std::string note4001 = "\n...（日志内容已截断，原始长度 4001 字符）";
  struct Case {
    std::string name;
    std::string payload;
    std::string stored;
  };
  const std::string a3999(3999, 'a');
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(4000, 'a'), std::string(4000, 'a')},
      {"one byte over", std::string(4001, 'b'), std::string(4000, 'b') + note4001},
      // Byte 4000 is the second byte of a three-byte character.
      {"inside a character", a3999 + "中", a3999 + "\n...（日志内容已截断，原始长度 4002 字符）"},
  };
  auto svc = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repository::TruncateTaskLogPayload(c.payload), c.stored);
    ASSERT_TRUE(svc->Generation().Log("user-1", "", model::kTaskLogInfo, c.name, c.payload));
    auto stored = db_->QueryValue("SELECT payload FROM task_logs WHERE message = ?", {c.name});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->AsText(), c.stored);
  }
}

TEST_F(ServiceTest, TaskLogRowTakesTheTasksIdsAndSurvivesAnUnknownTask) {
  model::Task task;
  task.id = "task-1";
  task.user_id = "user-1";
  task.type = "image";
  task.status = "running";
  task.trace_id = "trace-1";
  task.request_id = "req-1";
  ASSERT_TRUE(repository::Create(repo_, task));
  auto svc = Make();
  ASSERT_TRUE(svc->Generation().Log("user-1", "task-1", "warn", "known", "p"));
  ASSERT_TRUE(svc->Generation().Log("user-1", "missing", "error", "unknown", "p"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE message = 'known' AND trace_id = "
                  "'trace-1' AND request_id = 'req-1' AND level = 'warn'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs WHERE message = 'unknown' AND trace_id = '' "
                  "AND request_id = '' AND task_id = 'missing'"),
            1);
}

TEST_F(ServiceTest, LogAPICallMovesTheTaskOnARealFile) {
  model::Task task;
  task.id = "task-1";
  task.user_id = "user-1";
  task.type = "image";
  task.status = "running";
  ASSERT_TRUE(repository::Create(repo_, task));
  auto svc = Make();
  model::ApiCallLog row;
  row.user_id = "user-1";
  row.task_id = "task-1";
  row.capability = "image";
  row.request_kind = "create";
  row.status = "succeeded";
  row.provider_request_id = "job-1";
  ASSERT_TRUE(svc->Generation().LogAPICall(row));
  auto stored = repository::LoadTaskByID(repo_, "task-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->poll_stage, "accepted");
  ASSERT_TRUE(stored->next_poll_at);
  EXPECT_EQ(*stored->next_poll_at, clock_.Now() + seconds(2));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs"), 1);
}

TEST_F(ServiceTest, WorkspaceOwnersComeFromTheWorkspaceRows) {
  const workspace::Owners owners(repo_);
  auto none = owners.LocalWorkspaceOwner(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(repository::kErrNotFound)) << none.error().Text();

  model::Workspace w;
  w.id = "ws-1";
  w.name = "Studio";
  w.created_at = w.updated_at = clock_.Now();
  ASSERT_TRUE(repository::Create(repo_, w));
  auto owner = owners.LocalWorkspaceOwner(Context::Background());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->id, "ws-1");
  EXPECT_EQ(owner->role, "admin");
  auto by_id = owners.WorkspaceOwner(Context::Background(), "ws-1");
  ASSERT_TRUE(by_id) << by_id.error().Text();
  EXPECT_EQ(by_id->display_name, "Studio");

  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  auto cancelled = owners.LocalWorkspaceOwner(gone);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kErrCanceled));
}

TEST_F(ServiceTest, IdentityAndSeamsAnswerClearErrors) {
  auto svc = Make();
  model::User owner;
  owner.id = "u1";
  std::optional<model::User> dest = owner;
  auto none = PublicAuthUser(nullptr, dest);
  ASSERT_FALSE(none);
  EXPECT_FALSE(dest.has_value());
  ASSERT_NE(FindAppError(none.error()), nullptr);
  EXPECT_EQ(FindAppError(none.error())->status, 401);
  EXPECT_EQ(FindAppError(none.error())->message, "本地工作区尚未初始化");
  ASSERT_TRUE(PublicAuthUser(&owner, dest));
  EXPECT_EQ(dest->id, "u1");

  // A service built without the text replay store answers NotBuilt.
  auto replay = svc->Generation().TextReplay();
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().Is(kErrNotBuilt)) << replay.error().Text();
  ASSERT_NE(FindAppError(replay.error()), nullptr);
  EXPECT_EQ(FindAppError(replay.error())->status, 503);
}

}  // namespace
}  // namespace zolvex::app
