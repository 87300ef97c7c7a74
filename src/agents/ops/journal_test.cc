/*
 * Drives Store::Run through replay, refusal, rollback and take-over, and reads the outcome from
 * two traces: runs_ counts the counting step's calls, while the marks table keeps only writes that
 * were committed. The operation name in a request picks the path, since task.cancel,
 * zadavu.external.write.undo and skill.script.run run under a claim and the default name runs in a
 * transaction. The claim tests stop a step half-way with gates or a child process and move clock_
 * by hand, so leases run out without real waiting.
 */
#include "agents/ops/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/ops/error.h"
#include "base/kernel/time_text.h"
#include "base/testing/child_process.h"
#include "base/testing/gate.h"
#include "store/repository/core/test_store.h"

namespace zolvex::ops {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class JournalTest : public repository::StoreTest {
 protected:
  // The defaults describe one fixed payload, so two calls with the same id count as a repeat. The
  // blanks around the caller kind are deliberate: the first test expects the row to hold it
  // trimmed.
  RunRequest Request(std::string op_id, std::string op = "zadavu.node.update",
                     std::string hash = "h1") {
    RunRequest r;
    r.user_id = "u1";
    r.op_id = std::move(op_id);
    r.op = std::move(op);
    r.payload_hash = std::move(hash);
    r.caller_kind = " external ";
    r.client_label = "codex";
    return r;
  }
  // A step that counts its runs and writes one mark in its transaction.
  Step Counting(std::string result = R"({"ok":true})") {
    // Copies the result text because the step is called after this function has returned.
    return [this, result](const repository::Repository& handle) -> Result<std::string> {
      // Counted before the insert, and not undone by a rollback, so it shows that the step was
      // entered even when its write is lost.
      ++runs_;
      ZX_RETURN_IF_ERROR(handle.conn().Exec("INSERT INTO marks (v) VALUES ('m')"));
      return result;
    };
  }
  void SetUp() override {
    // The base class goes first because the table and the store are built on the repository it
    // prepares.
    StoreTest::SetUp();
    Exec("CREATE TABLE marks (v TEXT)");
    store_ = Store(repo_);
  }
  std::string RowStatus(std::string_view op_id) {
    auto v = db_->QueryValue("SELECT status FROM agent_op_records WHERE op_id = ?",
                             {std::string(op_id)});
    // A failed query and an absent row both give empty text, which equals no real status.
    return v && *v ? (*v)->AsText() : "";
  }
  std::string Reason(const zolvex::Error& e) {
    const Error* op = FindOpError(e);
    // An error of the wrong kind becomes a text that matches no reason, so the failed comparison
    // prints what really arrived.
    return op ? op->reason : "<not an operation error: " + e.Text() + ">";
  }

  Store store_;
  // Atomic because steps also run on threads the tests start.
  std::atomic<int> runs_{0};
};

TEST_F(JournalTest, RepeatReplaysTheStoredResultAndRunsOnce) {
  auto first = store_.Run(Context::Background(), Counting(), Request("op-1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->replayed);
  // This step would return something else, so getting the first text back proves that the answer
  // came from the row.
  auto second = store_.Run(Context::Background(), Counting(R"({"other":1})"), Request("op-1"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->result, R"({"ok":true})");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records WHERE op_id = 'op-1' AND status = "
                  "'succeeded' AND caller_kind = 'external' AND client_label = 'codex'"),
            1);
}

TEST_F(JournalTest, AlternateHashMatchesARowWrittenUnderTheRawHash) {
  ASSERT_TRUE(
      store_.Run(Context::Background(), Counting(), Request("op-1", "zadavu.node.update", "raw")));
  RunRequest again = Request("op-1", "zadavu.node.update", "canonical");
  // The stored row carries "raw" while the request's main hash is "canonical", so only the
  // alternate can make them match.
  again.alternate_payload_hash = "raw";
  auto got = store_.Run(Context::Background(), Counting(), again);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->replayed);
  EXPECT_EQ(runs_, 1);
}

TEST_F(JournalTest, SameIdWithOtherPayloadOrOpIsRefusedAndWritesNothing) {
  ASSERT_TRUE(store_.Run(Context::Background(), Counting(), Request("op-1")));
  // The first request changes only the hash, the second only the operation; either difference
  // alone must be refused.
  for (const RunRequest& r :
       {Request("op-1", "zadavu.node.update", "h2"), Request("op-1", "zadavu.edge.create", "h1")}) {
    auto got = store_.Run(Context::Background(), Counting(), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "conflict: 同一操作 ID 已用于不同的请求内容；请换用新的操作 ID "
              "(operation_id_reused_with_different_payload)");
    // Names the operation stored in the row, not the one just requested, so the caller can see
    // what the id was used for.
    EXPECT_EQ(FindOpError(got.error())->details.at("existingOp"), "zadavu.node.update");
  }
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 1);
}

TEST_F(JournalTest, FailedStepRollsBackItsWritesAndLeavesNoRow) {
  auto failing = [&](const repository::Repository& handle) -> Result<std::string> {
    // The write succeeds before the step fails, so an empty marks table afterwards shows a
    // rollback and not a step that never wrote.
    ZX_RETURN_IF_ERROR(handle.conn().Exec("INSERT INTO marks (v) VALUES ('lost')"));
    return zolvex::Fail(MakeError(kConflict, "stale_revision", "画布已变化"));
  };
  auto got = store_.Run(Context::Background(), failing, Request("op-1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "stale_revision");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
  // With no row left behind, the same id may run afresh.
  auto retry = store_.Run(Context::Background(), Counting(), Request("op-1"));
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_FALSE(retry->replayed);
}

TEST_F(JournalTest, AfterCommitFailureAndOnErrorStepShapeTheOutcome) {
  RunRequest r = Request("op-1");
  // The step has written and the row is marked by the time this fails. Both counts are zero below,
  // so the hook still runs ahead of the commit.
  r.after_commit_in_tx = [](const repository::Repository&) -> zolvex::Status {
    return zolvex::Fail("record store failed");
  };
  auto got = store_.Run(Context::Background(), Counting(), r);
  ASSERT_FALSE(got);
  // The hook returned a plain error, and the journal reports it as an operation error with the
  // general reason.
  EXPECT_EQ(Reason(got.error()), "operation_failed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);

  RunRequest e = Request("op-2");
  // Ignores the step's own "x" and returns another error, which is the one the caller must see.
  e.on_error_in_tx = [](const repository::Repository&, const zolvex::Error&) {
    return MakeError(kConflict, "enriched", "画布已变化");
  };
  auto failed = store_.Run(
      Context::Background(),
      [](const repository::Repository&) -> Result<std::string> { return zolvex::Fail("x"); }, e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "enriched");
}

TEST_F(JournalTest, WithoutOpIdTheStepRunsBareAndItsErrorIsUntouched) {
  const zolvex::Error own = zolvex::Error::New("own failure");
  // An id of blanks alone counts as no id.
  auto ok = store_.Run(Context::Background(), Counting(), Request(" "));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->replayed);
  auto failed = store_.Run(
      Context::Background(),
      [&](const repository::Repository& h) -> Result<std::string> {
        EXPECT_FALSE(h.HoldsTransaction());
        return zolvex::Fail(own);
      },
      Request(""));
  ASSERT_FALSE(failed);
  // Compares identity and not just wording: without an operation id the journal must not wrap the
  // step's error.
  EXPECT_TRUE(failed.error().SameAs(own));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

TEST_F(JournalTest, UnavailableStoreAndTurnWithoutGuardAreRefused) {
  auto none = Store().Run(Context::Background(), Counting(), Request("op-1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "internal: 操作记录存储不可用 (op_store_unavailable)");

  RunRequest turn = Request("op-1");
  // The request names a turn but leaves the guard null. No step runs and no row stays, since the
  // check comes before the step and its failure rolls the insert back.
  turn.turn_id = "turn-1";
  auto got = store_.Run(Context::Background(), Counting(), turn);
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "turn_guard_unavailable");
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
}

TEST_F(JournalTest, RowsOfOtherKindsAreNotReplayed) {
  // Operation and payload hash equal the request's, so the foreign status alone must prevent both
  // a replay and a new run.
  Exec(
      "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json) "
      "VALUES ('u1', 'external-write:op-0', 'zadavu.node.update', 'h1', 'write:external', '{}')");
  auto got = store_.Run(Context::Background(), Counting(), Request("external-write:op-0"));
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "operation_in_progress");
  EXPECT_EQ(runs_, 0);
}

TEST_F(JournalTest, TwoThreadsWithOneOpIdRunTheStepOnce) {
  std::atomic<int> replayed{0}, in_progress{0}, failed{0};
  {
    // The threads are joined at the end of this inner scope, so the counters are final before they
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        auto got = store_.Run(Context::Background(), Counting(), Request("op-1"));
        if (got) {
          if (got->replayed) ++replayed;
        } else if (Reason(got.error()) == "operation_in_progress") {
          ++in_progress;
        } else {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(failed, 0);
  // One thread runs the step. The other may find the finished row or an unfinished one, and either
  // answer is accepted, but exactly one of them must occur.
  EXPECT_EQ(replayed + in_progress, 1);
}

TEST_F(JournalTest, ClaimedRunWhileAnotherHoldsItIsInProgress) {
  testing::Gate entered, release;
  std::jthread holder([&] {
    auto got = store_.Run(
        Context::Background(),
        [&](const repository::Repository&) -> Result<std::string> {
          // Opened from inside the step, so the claim is already committed when the main thread
          // gets past its wait.
          entered.Open();
          EXPECT_TRUE(release.Wait());
          return std::string("{}");
        },
        Request("cancel-1", "task.cancel"));
    EXPECT_TRUE(got) << got.error().Text();
  });
  ASSERT_TRUE(entered.Wait());
  auto second = store_.Run(Context::Background(), Counting(), Request("cancel-1", "task.cancel"));
  ASSERT_FALSE(second);
  EXPECT_EQ(Reason(second.error()), "operation_in_progress");
  // The claim is still running, yet the answer names the payload: in the claim path a different
  // request is recognised before the status is looked at.
  auto other =
      store_.Run(Context::Background(), Counting(), Request("cancel-1", "task.cancel", "h2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(Reason(other.error()), "operation_id_reused_with_different_payload");
  release.Open();
  // The success mark is written after the step returns, so the status can be checked only once the
  // holder's call has ended.
  holder.join();
  EXPECT_EQ(RowStatus("cancel-1"), "succeeded");
  auto replay = store_.Run(Context::Background(), Counting(), Request("cancel-1", "task.cancel"));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  // The holder's step does not count itself, so zero means that none of the three counting steps
  // ran.
  EXPECT_EQ(runs_, 0);
}

TEST_F(JournalTest, ClaimedFailureGivesTheClaimBack) {
  auto failed = store_.Run(
      Context::Background(),
      [](const repository::Repository&) -> Result<std::string> { return zolvex::Fail("upstream"); },
      Request("cancel-1", "task.cancel"));
  ASSERT_FALSE(failed);
  // The claim was committed before the step began, so no rollback could remove it; the failed run
  // deleted it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_op_records"), 0);
  auto retry = store_.Run(Context::Background(), Counting(), Request("cancel-1", "task.cancel"));
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_FALSE(retry->replayed);
}

TEST_F(JournalTest, SupersededRunRecordsNothingOverTheTakeOver) {
  // A claim time with nanoseconds: a mark that lost precision on the way
  // through the database would make the first run's own success look like
  // a take-over.
  clock_.Advance(std::chrono::nanoseconds(123456789));
  testing::Gate entered, release;
  // Starts as a failure and is assigned on the holder's thread. It is read only after the join, so
  // the two threads never touch it at once.
  Result<RunOutcome> slow = zolvex::Fail("not run");
  std::jthread holder([&] {
    slow = store_.Run(
        Context::Background(),
        [&](const repository::Repository&) -> Result<std::string> {
          entered.Open();
          EXPECT_TRUE(release.Wait());
          return std::string(R"({"run":"first"})");
        },
        Request("cancel-1", "task.cancel"));
  });
  ASSERT_TRUE(entered.Wait());
  // Exactly the lease of task.cancel: a claim aged 2:00 is no longer younger than its lease, so
  // the next call may take it.
  clock_.Advance(minutes(2));
  auto takeover = store_.Run(Context::Background(), Counting(R"({"run":"second"})"),
                             Request("cancel-1", "task.cancel"));
  ASSERT_TRUE(takeover) << takeover.error().Text();
  // The first step returns only now, after the second run has finished, so its late success meets
  // a row that carries another mark.
  release.Open();
  holder.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(Reason(slow.error()), "operation_superseded");
  auto row = db_->QueryValue("SELECT result_json FROM agent_op_records WHERE op_id = 'cancel-1'");
  ASSERT_TRUE(row && *row);
  // The late result must not replace the one recorded by the run that took over.
  EXPECT_EQ((*row)->AsText(), R"({"run":"second"})");
}

TEST_F(JournalTest, FinishedClaimWithNanosecondMarkIsRecorded) {
  clock_.Advance(std::chrono::nanoseconds(987654321));
  auto got = store_.Run(Context::Background(), Counting(),
                        Request("undo-1", "zadavu.external.write.undo"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(RowStatus("undo-1"), "succeeded");
  auto mark = db_->QueryValue("SELECT created_at FROM agent_op_records WHERE op_id = 'undo-1'");
  ASSERT_TRUE(mark && *mark);
  // Comparing the whole text shows that the mark survives the database unchanged. If it lost
  // digits, the success update would match no row and the run would fail as superseded.
  EXPECT_EQ((*mark)->AsText(), ClaimMarkText(clock_.Now()));
  EXPECT_EQ((*mark)->AsText().size(), std::string("2026-01-02 03:04:05.987654321+00:00").size());
}

// The child claims with user "u1" and hash "h1", the same as Request gives, so the later calls
// differ from it only in time.
TEST_F(JournalTest, ClaimOfAKilledProcessIsTakenOverOnlyAfterTheLease) {
  struct Case {
    std::string op;
    Duration lease;
  };
  for (const Case& c : {Case{"task.cancel", minutes(2)}, Case{"skill.script.run", minutes(45)}}) {
    SCOPED_TRACE(c.op);
    const std::string op_id = "claim-" + c.op;
    {
      // The child is given this clock's time, so the age of its claim is measured on the same
      // clock that the test advances.
      testing::ChildProcess child({ZX_OPS_JOURNAL_CHILD, dir_.path().string(),
                                   std::to_string(UnixNanos(clock_.Now())), c.op, op_id});
      // The child reports from inside its step, so the claim row is committed before the kill.
      ASSERT_EQ(child.Line(), "claimed");
      // A killed process runs no release, so the row stays running and only the lease can free the
      // id.
      child.Kill();
    }
    EXPECT_EQ(RowStatus(op_id), "running");
    // One second short: 1:59 for the cancel and 44:59 for the script run, both still refused.
    clock_.Advance(c.lease - seconds(1));
    auto early = store_.Run(Context::Background(), Counting(), Request(op_id, c.op));
    ASSERT_FALSE(early);
    EXPECT_EQ(Reason(early.error()), "operation_in_progress");
    EXPECT_EQ(runs_, 0);
    // Now the age equals the lease exactly, the first moment at which a take-over is allowed.
    clock_.Advance(seconds(1));
    auto taken = store_.Run(Context::Background(), Counting(), Request(op_id, c.op));
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_FALSE(taken->replayed);
    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(RowStatus(op_id), "succeeded");
    // Both cases share one fixture, so the counter has to start again from zero.
    runs_ = 0;
  }
}

TEST(IsDuplicateKeyTest, RecognisesConstraintReports) {
  // Built from text alone and in mixed case, so it exercises the comparison by message.
  EXPECT_TRUE(
      IsDuplicateKey(zolvex::Error::New("UNIQUE constraint failed: agent_op_records.op_id")));
  // Also a constraint failure, but not a duplicate: taking it for one would hide a real insert
  // error behind an existing-row answer.
  EXPECT_FALSE(IsDuplicateKey(zolvex::Error::New("NOT NULL constraint failed: x")));
}

}  // namespace
}  // namespace zolvex::ops
