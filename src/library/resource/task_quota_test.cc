/*
 * Checks the storage limits of an account at two levels. The first tests hand a usage record and a
 * policy straight to the quota functions and probe both sides of each edge. The fixture tests
 * store tasks through the quota-aware create and completion calls, then look at the rows, the
 * caller's task object and the lock. Both levels take their figures from Limits() and read quota
 * refusals through ExpectQuota, so a changed limit or message text shows up across the tests.
 */
#include "library/resource/task_quota.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "store/model/project_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_reads.h"
#include "store/repository/tasks/task_rows.h"
#include "store/repository/tasks/text_replay_store.h"

namespace zolvex::resource {
namespace {

using repository::UserStorageUsage;

// The usage figures in the tests below are worked out from these limits, such as 200 MB + 56 MB
// for the 256 MB of structured data. Changing a value here moves the edge away from those figures.
platform::RuntimeResourcePolicy Limits() {
  platform::RuntimeResourcePolicy p;
  p.stored_file_gb = 20;
  p.structured_data_mb = 256;
  p.task_data_gb = 1;
  p.asset_count = 2000;
  p.zadavu_count = 500;
  p.task_count = 20000;
  p.api_call_log_count = 100;
  return p;
}

// A success and an error that holds no AppError both yield the empty static value, which outlives
// the call so that the returned reference stays valid. A caller comparing fields then gets a
// failed expectation instead of a null pointer.
const AppError& Refusal(const Status& st) {
  static const AppError none;
  if (st) return none;
  const AppError* app = FindAppError(st.error());
  return app ? *app : none;
}

// ASSERT_FALSE leaves only this helper, not the calling test, so later steps still run after an
// unexpected success.
void ExpectQuota(const Status& st, std::string_view message) {
  ASSERT_FALSE(st);
  const AppError& e = Refusal(st);
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.code, 40301);
  EXPECT_EQ(e.reason, "quota_exceeded");
  EXPECT_EQ(e.message, message);
}

TEST(StructuredQuotaTest, LimitsPassWhenReachedAndFailAbove) {
  const auto p = Limits();
  UserStorageUsage full;
  // 200 MB and 56 MB add up to exactly 256 MB. Zero growth still passes, while a single byte more
  // is refused, which shows that the comparison is "above" and not "at or above".
  full.asset_bytes = 200 << 20;
  full.zadavu_bytes = 56 << 20;
  EXPECT_TRUE(ValidateStructuredCountQuota(full, "asset", 0, 0, p));
  ExpectQuota(ValidateStructuredCountQuota(full, "asset", 0, 1, p),
              "账号画布和素材数据已达到 256MB 上限，请先删除不需要的内容");

  UserStorageUsage assets;
  // One more asset makes 2000 and passes; two make 2001 and fail. The other count already stands
  // at its limit of 500 without getting in the way, as a count is tested only for the kind being
  // added.
  assets.asset_count = 1999;
  assets.zadavu_count = 500;
  EXPECT_TRUE(ValidateStructuredCountQuota(assets, "asset", 1, 10, p));
  ExpectQuota(ValidateStructuredCountQuota(assets, "asset", 2, 10, p),
              "账号素材数量已达到 2000 个上限");
  EXPECT_TRUE(ValidateStructuredCountQuota(assets, "zadavu", 0, 10, p));
  ExpectQuota(ValidateStructuredCountQuota(assets, "zadavu", 1, 0, p),
              "账号画布数量已达到 500 个上限");
  // A kind that is neither of the two has no count limit, so even 100000 new items pass as long as
  // the bytes fit.
  EXPECT_TRUE(ValidateStructuredCountQuota(assets, "other", 100000, 0, p));
}

TEST(StructuredQuotaTest, ReplacementTestsTheNewTotals) {
  const auto p = Limits();
  UserStorageUsage u;
  u.asset_count = 10;
  u.asset_bytes = 250 << 20;
  u.zadavu_bytes = 6 << 20;
  // The arguments are the totals after the replacement, not an increase: 2001 is compared with the
  // limit of 2000 as it stands.
  ExpectQuota(ValidateStructuredReplacementQuota(u, "asset", 2001, 0, p),
              "账号素材数量不能超过 2000 个");
  ExpectQuota(ValidateStructuredReplacementQuota(u, "zadavu", 501, 0, p),
              "账号画布数量不能超过 500 个");
  // Fewer, smaller documents free bytes even though the account is full.
  EXPECT_TRUE(ValidateStructuredReplacementQuota(u, "asset", 5, 100 << 20, p));
  // The new asset bytes take the place of the old 250 MB, while the 6 MB of the other kind stays.
  // 250 MB + 1 byte + 6 MB is therefore one byte above the limit.
  ExpectQuota(ValidateStructuredReplacementQuota(u, "asset", 5, (250 << 20) + 1, p),
              "账号画布和素材数据已达到 256MB 上限，请先删除不需要的内容");
  // Another kind counts its new bytes whole.
  ExpectQuota(ValidateStructuredReplacementQuota(u, "other", 1, 1, p),
              "账号画布和素材数据已达到 256MB 上限，请先删除不需要的内容");
}

TEST(TaskQuotaTest, TaskCountDataAndCallLogLimits) {
  const auto p = Limits();
  UserStorageUsage u;
  u.task_count = 19999;
  // Ten bytes below 1 GiB: a growth of 10 lands on the limit and passes, 11 goes past it. The
  // count passes too, since 19999 and the new task make 20000.
  u.task_bytes = (int64_t{1} << 30) - 10;
  EXPECT_TRUE(ValidateTaskStorageQuota(u, 10, p));
  ExpectQuota(ValidateTaskStorageQuota(u, 11, p),
              "账号任务历史数据已达到 1GB 上限，请联系管理员归档");
  EXPECT_TRUE(ValidateTaskDataGrowthQuota(u, -(int64_t{1} << 20), p));
  // Even a task of zero bytes adds a row, so a count already at the limit is refused.
  u.task_count = 20000;
  ExpectQuota(ValidateTaskStorageQuota(u, 0, p),
              "账号任务历史已达到 20000 条上限，请联系管理员归档");
  u.api_call_count = 100;
  ExpectQuota(ValidateAPICallLogQuota(u, 0, p),
              "账号上游请求日志已达到 100 条上限，请联系管理员归档");
  // The check leaves room for one new log row: 99 + 1 fits into 100. task_count is still 20000
  // here, so a full task history does not block a log entry.
  u.api_call_count = 99;
  EXPECT_TRUE(ValidateAPICallLogQuota(u, 10, p));
}

TEST(TaskQuotaTest, StorageErrorsMapToTheTaskRoad) {
  struct Case {
    Error err;
    int status;
    std::string reason;
    std::string message;
  };
  // The first error is wrapped in another one and the rest are bare, so the mapping has to search
  // the chain of causes and not just the outermost error. The last row is the general case for an
  // error with no meaning of its own.
  const Case cases[] = {
      {Error::Wrap("save", repository::kErrTaskScopeArchived), 400, "invalid_argument",
       "项目已归档，无法创建生成任务"},
      {repository::kErrTaskScopeNotActive, 400, "invalid_argument",
       "当前画布或项目不可用，无法创建生成任务"},
      {repository::kErrResourceNotReadyForAdmission, 400, "invalid_argument",
       "参考素材还没准备好，请确认文件已上传完成后再试"},
      {repository::kErrTaskInputInvalid, 400, "invalid_argument", "任务输入无法解析，请重新提交"},
      {Error::FromErrno(ENOSPC, "write"), 500, "local_disk_full", kDiskFullMessage},
      {Error::New("database is locked"), 500, "local_storage_failed",
       "本地任务保存失败，尚未提交生成。请重启 Zolvex 后重试；若仍失败，请更新应用并联系支持"},
  };
  for (const Case& c : cases) {
    Error mapped = TaskStorageError(c.err);
    const AppError* app = FindAppError(mapped);
    ASSERT_NE(app, nullptr) << c.err.Text();
    EXPECT_EQ(app->status, c.status) << c.err.Text();
    EXPECT_EQ(app->reason, c.reason) << c.err.Text();
    EXPECT_EQ(app->message, c.message) << c.err.Text();
    EXPECT_TRUE(mapped.Is(c.err)) << "the cause stays reachable: " << c.err.Text();
  }
  // A plain database error is no admission refusal and gives no value, so it cannot be mistaken
  // for a 400.
  EXPECT_FALSE(AdmissionValidationError(Error::New("database is locked")).has_value());
}

class TaskStorageQuotaTest : public repository::StoreTest {
 protected:
  platform::RuntimePolicySetting Policy() {
    platform::RuntimePolicySetting s;
    s.resource = Limits();
    // Well above the handful of queued tasks a test creates, so this limit does not answer before
    // the storage limits do.
    s.task.active_task_limit = 50;
    return s;
  }
  // Prompt and input are the same for every id, so tasks made here take up equal bytes. The
  // byte-limit test relies on that.
  model::Task NewTask(std::string id) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = "image";
    t.status = std::string(model::kTaskStatusQueued);
    t.prompt = "a cat";
    t.input_json = R"({"prompt":"a cat"})";
    return t;
  }
  int64_t Rows() { return Count("SELECT COUNT(*) FROM tasks"); }
  std::mutex lock_;
};

TEST_F(TaskStorageQuotaTest, CreationStopsAtTheTaskCountAndWritesNoRow) {
  model::Task seed = NewTask("seed");
  // Finished tasks do not count as active. Copies of a queued seed would run into the limit of 50
  // active tasks long before the 20000 stored ones.
  seed.status = std::string(model::kTaskStatusSucceeded);
  ASSERT_TRUE(repository::Create(repo_, seed));
  // 19999 more finished tasks, copied from the seed row.
  Exec("CREATE TEMP TABLE one AS SELECT * FROM tasks");
  // The column list is read from the table itself, so the copy follows the schema. The id is left
  // out because each row needs its own.
  auto cols = db_->QueryValue(
      "SELECT group_concat(name, ', ') FROM pragma_table_info('tasks') WHERE name <> 'id'", {});
  ASSERT_TRUE(cols && *cols);
  const std::string list = (*cols)->AsText();
  // The sequence runs from 1 to 19998; with the seed row that makes 19999, one below the limit.
  Exec(
      "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 19998) "
      "INSERT INTO tasks (id, " +
      list + ") SELECT 't' || seq.n, " + list + " FROM one, seq");
  ASSERT_EQ(Rows(), 19999);

  model::Task t = NewTask("under");
  ASSERT_TRUE(CreateTaskWithinStorageQuota(repo_, lock_, t, Policy()));
  ASSERT_EQ(Rows(), 20000);

  model::Task over = NewTask("over");
  auto st = CreateTaskWithinStorageQuota(repo_, lock_, over, Policy());
  ExpectQuota(st, "账号任务历史已达到 20000 条上限，请联系管理员归档");
  EXPECT_EQ(Rows(), 20000);
  // The lock was released on the way out.
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();

  // The unlimited policy reads no usage but keeps the active-task limit.
  auto unlimited = Policy();
  unlimited.resource.unlimited = true;
  unlimited.task.active_task_limit = 1;
  // The queued row is "under", the only unfinished task. A limit of 1 is therefore already used
  // up, and a limit of 2 has room for one more.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'queued'"), 1);
  model::Task busy = NewTask("busy");
  st = CreateTaskWithStorageQuota(repo_, busy, unlimited);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(repository::kErrActiveTaskLimitReached));
  // This refusal comes back as the repository's own error without an AppError, so callers must
  // recognise it with Is.
  EXPECT_EQ(FindAppError(st.error()), nullptr);
  unlimited.task.active_task_limit = 2;
  model::Task fine = NewTask("fine");
  EXPECT_TRUE(CreateTaskWithStorageQuota(repo_, fine, unlimited));
}

// The stored bytes of the history count to the byte: a task that brings
// them exactly to the limit is admitted, one byte more is refused with the
// limit's text, and a cleanup of the history makes room again.
TEST_F(TaskStorageQuotaTest, CreationStopsAtTheByteLimitAndCleanupsMakeRoom) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  model::Task first = NewTask("t1");
  ASSERT_TRUE(CreateTaskWithinStorageQuota(repo_, lock_, first, Policy()));
  // 5 bytes of prompt and 18 of input make 23. The delta then claims 1 GiB - 46, which leaves 23
  // bytes free.
  const int64_t task_bytes =
      static_cast<int64_t>(first.prompt.size() + first.input_json.size() + first.error.size());
  // One streamed delta claims all but the room of one more such task.
  Exec(
      "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count) "
      "VALUES ('d1', 'u1', 't1', 1, '', ?)",
      {kGiB - 2 * task_bytes});

  // Usage goes by the delta's byte_count, not by its empty content, so no gigabyte has to be
  // written. This task brings the sum to exactly 1 GiB.
  model::Task at = NewTask("at-the-limit");
  ASSERT_TRUE(CreateTaskWithinStorageQuota(repo_, lock_, at, Policy()));
  model::Task over = NewTask("over");
  over.prompt += "s";
  ExpectQuota(CreateTaskWithinStorageQuota(repo_, lock_, over, Policy()),
              "账号任务历史数据已达到 1GB 上限，请联系管理员归档");
  EXPECT_EQ(Rows(), 2);
  // Another user's history is their own.
  model::Task other = NewTask("other");
  other.user_id = "u2";
  EXPECT_TRUE(CreateTaskWithinStorageQuota(repo_, lock_, other, Policy()));

  ASSERT_TRUE(repository::DeleteUserTaskTextDeltas(repo_, "u1"));
  EXPECT_TRUE(CreateTaskWithinStorageQuota(repo_, lock_, over, Policy()));
  auto usage = repository::TaskHistoryUsage(repo_, "u1");
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(usage->task_count, 3);
  // Two tasks of 23 bytes and one of 24 make 70; the deleted delta no longer counts.
  EXPECT_EQ(usage->task_bytes, 3 * task_bytes + 1);
}

TEST_F(TaskStorageQuotaTest, ArchivedScopeAndReplayKeepTheirMeaning) {
  model::Project p;
  p.id = "p1";
  p.user_id = "u1";
  p.name = "P1";
  p.status = "active";
  ASSERT_TRUE(repository::Create(repo_, p));
  model::Task first = NewTask("t1");
  first.project_id = "p1";
  first.client_operation_id = "op";
  ASSERT_TRUE(CreateTaskWithStorageQuota(repo_, first, Policy()));

  model::Task again = NewTask("t2");
  again.project_id = "p1";
  again.client_operation_id = "op";
  auto st = CreateTaskWithStorageQuota(repo_, again, Policy());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(repository::kErrClientOperationReplay));
  // The replay carries the task stored by the first request, so a repeated request can be answered
  // with t1 although it offered t2.
  const auto* replay = repository::FindClientOperationReplay(st.error());
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->task.id, "t1");
  // The replay error is also mapped to the general storage failure. Callers have to look for the
  // replay first, or a harmless repeat would be shown as a failed save.
  EXPECT_EQ(FindAppError(st.error())->reason, "local_storage_failed");

  Exec("UPDATE projects SET status = 'archived'");
  model::Task fresh = NewTask("t3");
  fresh.project_id = "p1";
  st = CreateTaskWithStorageQuota(repo_, fresh, Policy());
  ASSERT_FALSE(st);
  const AppError& e = Refusal(st);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, "项目已归档，无法创建生成任务");
  // Neither the replay nor the archived refusal left a row behind.
  EXPECT_EQ(Rows(), 1);
}

TEST_F(TaskStorageQuotaTest, CompletionGrowthLimitAndConcurrentChange) {
  model::Task t = NewTask("t1");
  t.status = std::string(model::kTaskStatusRunning);
  t.input_json = "{}";
  ASSERT_TRUE(repository::Create(repo_, t));
  auto policy = Policy();

  // Any growth above a limit already reached is refused and writes nothing.
  auto full = policy;
  // With a limit of 0 GB the stored task alone is already above it, so the two bytes of the result
  // are enough for a refusal.
  full.resource.task_data_gb = 0;
  CompletionSave save;
  save.clock = &clock_;
  save.result_json = "{}";
  model::Task copy = t;
  ExpectQuota(SaveTaskCompletionWithinStorageQuota(repo_, &lock_, copy, save, full),
              "账号任务历史数据已达到 0GB 上限，请联系管理员归档");
  EXPECT_EQ(copy.status, "running");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'running'"), 1);
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();
  save.store_payload = false;
  save.result_json = R"({"ok":true})";
  // The rewritten input must reach the caller's task only when the save goes through; the checks
  // after the failed and the successful save compare input_json for this.
  save.input = [](std::string_view, const model::Task&) -> Result<std::string> {
    return std::string("{\"rewritten\":1}");
  };

  // Another worker moved the task on: nothing is written and the caller's
  // task stays as it was.
  Exec("UPDATE tasks SET status = 'failed'");
  Status st = SaveTaskCompletionWithinStorageQuota(repo_, &lock_, copy, save, policy);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(repository::kErrTaskStateChanged));
  EXPECT_EQ(copy.status, "running");
  EXPECT_EQ(copy.input_json, "{}");

  // Back to the state the completion expects, so the same copy and save now succeed.
  Exec("UPDATE tasks SET status = 'running'");
  save.store_payload = true;
  save.payload = "ops";
  ASSERT_TRUE(SaveTaskCompletionWithinStorageQuota(repo_, &lock_, copy, save, policy));
  EXPECT_EQ(copy.status, "succeeded");
  EXPECT_EQ(copy.stage, "任务完成");
  EXPECT_EQ(copy.progress, 100);
  EXPECT_EQ(copy.input_json, "{\"rewritten\":1}");
  EXPECT_EQ(copy.completed_at, clock_.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE status = 'succeeded' AND input_json = "
                  "'{\"rewritten\":1}'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM results WHERE kind = 'zadavu_ops' AND payload = 'ops'"), 1);
}

TEST_F(TaskStorageQuotaTest, FileUsageReportsTheLimitInBytes) {
  auto u = FileStorageUsage(repo_, "u1", Policy());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->used_bytes, 0);
  // The 64-bit operand is needed because 20 << 30 does not fit into a 32-bit int.
  EXPECT_EQ(u->total_bytes, int64_t{20} << 30);
  RuntimePolicyLoader failing = []() -> Result<platform::RuntimePolicySetting> {
    return Fail("policy unreadable");
  };
  // An unreadable policy fails the call instead of reporting usage against some default limit.
  EXPECT_FALSE(FileStorageUsageWithLoader(repo_, failing, "u1"));
}

}  // namespace
}  // namespace zolvex::resource
