// Claims made while another process writes: two handles on one workspace
// file stand for two processes. The first holds the write lock; the claim
// runs on the second, and the first commits as soon as the claim asks for
// the write lock. A claim must then wait out the other writer within its
// busy time, not fail with "database is locked".

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/testing/gate.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_deletion_jobs.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/provider_cancellation.h"
#include "store/repository/tasks/task_queue.h"

namespace zolvex::repository {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Opens `asked` the first time the connection starts a statement that asks
// for the write lock.
class WriteLockWatch {
 public:
  WriteLockWatch(sqldb::Db& db, zolvex::testing::Gate& asked) : asked_(asked) {
    auto session = db.Acquire();
    EXPECT_TRUE(session);
    native_ = session->native();
    sqlite3_trace_v2(native_, SQLITE_TRACE_STMT, &WriteLockWatch::OnTrace, this);
  }
  ~WriteLockWatch() { sqlite3_trace_v2(native_, 0, nullptr, nullptr); }

 private:
  static int OnTrace(unsigned, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    std::string_view text = sql ? sql : "";
    if (text.starts_with("BEGIN IMMEDIATE") || text.starts_with("UPDATE") ||
        text.starts_with("INSERT") || text.starts_with("DELETE")) {
      static_cast<WriteLockWatch*>(self)->asked_.Open();
    }
    return 0;
  }
  sqlite3* native_ = nullptr;
  zolvex::testing::Gate& asked_;
};

class ClaimOverTwoConnectionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto other = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(other) << other.error().Text();
    other_db_ = std::move(*other);
    other_ = Repository::New(other_db_.get(), clock_);
  }

  // Runs claim on the second handle while the first holds the write lock,
  // released once the claim asks for it; returns the claim's status.
  Status ClaimWhileTheOtherWrites(const std::function<Status(const Repository&)>& claim) {
    auto hold = db_->Begin(sqldb::TxKind::kImmediate);
    EXPECT_TRUE(hold) << hold.error().Text();
    if (!hold) return Fail("no hold");
    // A real write, so the claimer's snapshot is older than the commit.
    auto wrote = (*hold)->Exec(
        "INSERT INTO id_sequences (name, value, updated_at) VALUES ('other-process', 1, ?)",
        {clock_.Now()});
    EXPECT_TRUE(wrote) << wrote.error().Text();

    zolvex::testing::Gate asked;
    Status result = Ok();
    {
      WriteLockWatch watch(*other_db_, asked);
      std::jthread claimer([&] {
        result = claim(other_);
        asked.Open();
      });
      EXPECT_TRUE(asked.Wait());
      Status committed = (*hold)->Commit();
      EXPECT_TRUE(committed) << committed.error().Text();
    }
    return result;
  }

  std::unique_ptr<sqldb::Db> other_db_;
  Repository other_;
};

TEST_F(ClaimOverTwoConnectionsTest, ClaimsWaitForTheOtherWriter) {
  const auto lease = minutes(5);
  Exec(
      "INSERT INTO tasks (id, user_id, type, status, created_at, updated_at) "
      "VALUES ('queued', 'u1', 'image', 'queued', ?, ?)",
      {clock_.Now(), clock_.Now()});
  Exec(
      "INSERT INTO tasks (id, user_id, type, status, provider_cancel_status, "
      "provider_cancel_requested_at, created_at, updated_at) "
      "VALUES ('cancelled', 'u1', 'image', 'cancelled', 'requested', ?, ?, ?)",
      {clock_.Now(), clock_.Now(), clock_.Now()});
  Exec(
      "INSERT INTO tasks (id, user_id, type, status, lease_owner, lease_expires_at, route_run) "
      "VALUES ('sending', 'u1', 'image', 'running', 'w1', ?, 1)",
      {clock_.Now() + hours(1)});
  model::ImageSubmission sub;
  sub.attempt_id = "a1";
  sub.task_id = "sending";
  sub.user_id = "u1";
  sub.request_cipher = "enc:v1:request";
  ASSERT_TRUE(CreateImageSubmission(repo_, sub));
  model::ResourceDeletionJob job;
  job.id = "job";
  job.user_id = "u1";
  job.resource_id = "r1";
  job.provider = "local";
  job.object_key = "u1/r1.png";
  job.status = std::string(model::kResourceDeletionStatusPending);
  job.next_attempt_at = clock_.Now();
  ASSERT_TRUE(Create(repo_, job));

  struct Case {
    const char* name;
    std::function<Status(const Repository&)> claim;
  } cases[] = {
      {"task",
       [&](const Repository& r) -> Status {
         ZX_ASSIGN_OR_RETURN(auto got, ClaimNextTask(r, "w2", lease));
         if (!got || got->id != "queued") return Fail("claimed no queued task");
         return Ok();
       }},
      {"provider cancellation",
       [&](const Repository& r) -> Status {
         ZX_ASSIGN_OR_RETURN(auto got, ClaimNextTaskProviderCancellation(r, "w2", lease));
         if (!got || got->id != "cancelled") return Fail("claimed no cancelled task");
         return Ok();
       }},
      {"resource deletion job",
       [&](const Repository& r) -> Status {
         ZX_ASSIGN_OR_RETURN(auto got, ClaimNextResourceDeletionJob(r, "w2", lease));
         if (!got || got->id != "job") return Fail("claimed no job");
         return Ok();
       }},
      {"image submission send",
       [&](const Repository& r) -> Status {
         model::ImageSubmission s = sub;
         ZX_RETURN_IF_ERROR(ClaimImageSubmissionSend(r, s, "w1", 3));
         if (s.send_count != 1) return Fail("send not counted");
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM id_sequences");
    Status st = ClaimWhileTheOtherWrites(c.claim);
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'queued' AND lease_owner = 'w2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'cancelled' AND lease_owner = 'w2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs WHERE lease_owner = 'w2'"), 1);
  EXPECT_EQ(Count("SELECT send_count FROM image_submissions WHERE attempt_id = 'a1'"), 1);
}

}  // namespace
}  // namespace zolvex::repository
