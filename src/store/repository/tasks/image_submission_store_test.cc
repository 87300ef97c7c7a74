/*
 * Runs the submission store against a test database with one running task, t1, leased to w1 for an
 * hour on route run 2. The tests freeze a submission, reload it, then claim, accept, settle or
 * expire it, checking the returned status and what was stored. Lease end and request age are
 * crossed by advancing the fixture's clock. A claim compares the count in the caller's copy with
 * the row, so the copy a test passes on decides whether its next claim can win.
 */
#include "store/repository/tasks/image_submission_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using Submission = model::ImageSubmission;
using std::chrono::hours;

class ImageSubmissionStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Route run 2, not 1, leaves room for an attempt of an earlier run, which one of the recovery
    // cases needs.
    Exec(
        "INSERT INTO tasks (id, user_id, status, lease_owner, lease_expires_at, route_run) "
        "VALUES ('t1', 'u1', 'running', 'w1', ?, 2)",
        {clock_.Now() + hours(1)});
  }
  Submission Frozen(const std::string& attempt = "a1") {
    Submission s;
    s.attempt_id = attempt;
    s.task_id = "t1";
    s.user_id = "u1";
    s.request_cipher = "enc:v1:request";
    return s;
  }
  // Reads the row back through the store, so the request is found wherever it is kept. A failed
  // read is reported and yields an empty submission, so the caller's later checks run on a value.
  Submission Stored(const std::string& attempt = "a1") {
    auto s = repository::ImageSubmission(repo_, attempt, "t1", "u1");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : Submission{};
  }
  // The fatal assert leaves only this helper, not the calling test; it keeps error() from being
  // read on a success.
  void ExpectLost(const Status& st) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrTaskStateChanged)) << st.error().Text();
  }
};

TEST_F(ImageSubmissionStoreTest, RepeatedCreateKeepsTheFirstRow) {
  auto created = CreateImageSubmission(repo_, Frozen());
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  // The clock has not moved since the create, so this is the time the store filled in for the
  // unset created_at.
  const TimePoint first = clock_.Now();
  clock_.Advance(hours(1));
  Submission again = Frozen();
  again.request_cipher = "enc:v1:other";
  auto repeated = CreateImageSubmission(repo_, again);
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(*repeated);
  Submission s = Stored();
  EXPECT_EQ(s.request_cipher, "enc:v1:request");
  EXPECT_EQ(s.created_at, first);

  // Attempt and task are right and only the user differs, yet the row reads as absent.
  auto foreign = repository::ImageSubmission(repo_, "a1", "t1", "u2");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
}

TEST_F(ImageSubmissionStoreTest, RetryCreateIsAllOrNothing) {
  model::RouteAttempt attempt;
  attempt.id = "a2";
  attempt.task_id = "t1";
  attempt.route_run = 2;
  ASSERT_TRUE(CreateImageRetry(repo_, attempt, Frozen("a2")));
  // a3 gets a submission but no route attempt, so the retry below clashes on the submission alone.
  // Its attempt must be rolled back with it: one attempt (a2) and two submissions (a2, a3) remain.
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen("a3")));
  attempt.id = "a3";
  EXPECT_FALSE(CreateImageRetry(repo_, attempt, Frozen("a3")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM route_attempts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions"), 2);
}

TEST_F(ImageSubmissionStoreTest, SendBudgetHoldsUntilTheProviderAccepts) {
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen()));
  Submission s = Stored();
  // Both claims go through the same object: the first raises its count from 0 to 1, and the second
  // has to present that 1 to match the row.
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, s, "w1", 2));
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, s, "w1", 2));
  EXPECT_EQ(s.send_count, 2);
  // Two sends of two are spent and nothing is accepted, so the claim loses and the caller's count
  // stays at 2.
  ExpectLost(ClaimImageSubmissionSend(repo_, s, "w1", 2));
  EXPECT_EQ(s.send_count, 2);

  ASSERT_TRUE(MarkImageSubmissionAccepted(repo_, s));
  EXPECT_TRUE(s.response_accepted);
  // Marking again is no error, since the row is still there to be matched.
  ASSERT_TRUE(MarkImageSubmissionAccepted(repo_, s));
  // Acceptance lifts the budget: sends 3 and 4 pass although the limit is still 2.
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, s, "w1", 2));
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, s, "w1", 2));
  EXPECT_EQ(Stored().send_count, 4);

  Submission missing = Frozen("nope");
  ExpectLost(MarkImageSubmissionAccepted(repo_, missing));
  EXPECT_FALSE(missing.response_accepted);
}

TEST_F(ImageSubmissionStoreTest, StaleCountOrForeignLeaseLosesTheClaim) {
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen()));
  // Two copies read at count 0. Once the first has claimed, the row holds 1 and the other copy's 0
  // no longer matches, so one count cannot be claimed twice.
  Submission mine = Stored();
  Submission stale = Stored();
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, mine, "w1", 5));
  ExpectLost(ClaimImageSubmissionSend(repo_, stale, "w1", 5));
  EXPECT_EQ(stale.send_count, 0);

  // mine carries the current count of 1 here, so the owner alone makes these two claims lose.
  ExpectLost(ClaimImageSubmissionSend(repo_, mine, "w2", 5));
  ExpectLost(ClaimImageSubmissionSend(repo_, mine, "", 5));

  clock_.Advance(hours(2));  // the lease ran out
  ExpectLost(ClaimImageSubmissionSend(repo_, mine, "w1", 5));
  // The mode is set on a copy, leaving repo_ as it was. In single-process mode the expired lease
  // no longer stops its owner, and the count goes from 1 to 2.
  Repository single = repo_;
  single.SetSingleProcess(true);
  ASSERT_TRUE(ClaimImageSubmissionSend(single, mine, "w1", 5));
  EXPECT_EQ(Stored().send_count, 2);
}

TEST_F(ImageSubmissionStoreTest, RecoverySendNeedsAManualLeaseOnTheCurrentAcceptedAttempt) {
  struct Case {
    const char* name;
    std::string status, owner, outcome, dispatch;
    int attempt_run;
    bool claimed;
  };
  // Each later row changes one field of the first, so a wrong result points at a single condition.
  // An attempt on run 1 is old because the task stands on run 2.
  const std::vector<Case> cases = {
      {"accepted", "failed", "manual-recovery:x", "", "accepted", 2, true},
      {"unknown", "failed", "manual-recovery:x", "", "submission_unknown", 2, true},
      {"not dispatched", "failed", "manual-recovery:x", "", "failed", 2, false},
      {"old route run", "failed", "manual-recovery:x", "", "accepted", 1, false},
      {"has outcome", "failed", "manual-recovery:x", "recovered", "accepted", 2, false},
      {"worker lease", "failed", "w1", "", "accepted", 2, false},
      {"running", "running", "manual-recovery:x", "", "accepted", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share attempt id a1, so leftovers of the previous case would make the create fail
    // as a duplicate.
    Exec("DELETE FROM route_attempts");
    Exec("DELETE FROM image_submissions");
    Exec(
        "UPDATE tasks SET status = ?, lease_owner = ?, recovery_outcome = ?, lease_expires_at = ? "
        "WHERE id = 't1'",
        {c.status, c.owner, c.outcome.empty() ? sqldb::Value() : sqldb::Value(c.outcome),
         clock_.Now() + hours(1)});
    model::RouteAttempt attempt;
    attempt.id = "a1";
    attempt.task_id = "t1";
    attempt.route_run = c.attempt_run;
    attempt.dispatch_state = c.dispatch;
    ASSERT_TRUE(CreateImageRetry(repo_, attempt, Frozen()));
    Submission s = Stored();
    // The 0 selects the recovery guard. The owner passed is the one just stored, so the
    // worker-lease case loses over the kind of lease, not over a mismatch.
    Status st = ClaimImageSubmissionSend(repo_, s, c.owner, 0);
    EXPECT_EQ(static_cast<bool>(st), c.claimed) << (st ? "" : st.error().Text());
  }
}

TEST_F(ImageSubmissionStoreTest, QueryCipherSettlementAndExpiry) {
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen("old")));
  clock_.Advance(hours(2));
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen("young")));
  clock_.Advance(hours(23));  // "old" is 25 hours old, "young" 23

  ASSERT_TRUE(SaveImageQueryCipher(repo_, Frozen("old"), "enc:v1:q1"));
  // Succeeds without storing anything: the first cipher stays.
  ASSERT_TRUE(SaveImageQueryCipher(repo_, Frozen("old"), "enc:v1:q2"));
  EXPECT_EQ(Stored("old").query_cipher, "enc:v1:q1");

  model::Task other;
  other.id = "t1";
  other.user_id = "u2";
  // With another owner no row matches and the call still succeeds, so only the stored value shows
  // that nothing was settled.
  ASSERT_TRUE(RecordMediaSettlement(repo_, "old", other, 7));
  EXPECT_FALSE(Stored("old").settled_quota);
  other.user_id = "u1";
  ASSERT_TRUE(RecordMediaSettlement(repo_, "old", other, 7));
  EXPECT_EQ(Stored("old").settled_quota, 7);

  auto expired = ExpiredImageSubmissionRequests(repo_);
  ASSERT_TRUE(expired) << expired.error().Text();
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(expired->front().attempt_id, "old");
  EXPECT_EQ(expired->front().query_cipher, "enc:v1:q1");
  // Empty because the listing leaves the request out, not because it is gone; the row still holds
  // it until the expiry below.
  EXPECT_EQ(expired->front().request_cipher, "");

  // Unlike SaveImageQueryCipher, expiry replaces a cipher already stored: q1 becomes q3.
  ASSERT_TRUE(ExpireImageSubmissionRequest(repo_, expired->front(), "enc:v1:q3"));
  Submission done = Stored("old");
  EXPECT_EQ(done.request_cipher, "");
  EXPECT_EQ(done.query_cipher, "enc:v1:q3");
  auto again = ExpiredImageSubmissionRequests(repo_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// The sealed request is written once, as a BLOB, beside the short row the claims
// rewrite; a row frozen before the requests moved out still gives its own,
// and expiry drops the request wherever it is.
TEST_F(ImageSubmissionStoreTest, TheSealedRequestLivesApartFromItsCounters) {
  ASSERT_TRUE(CreateImageSubmission(repo_, Frozen("a1")));
  // a0 is inserted by hand with its request inline and no row in image_submission_requests.
  Exec(
      "INSERT INTO image_submissions (attempt_id, task_id, user_id, request_cipher, send_count, "
      "response_accepted, created_at) VALUES ('a0', 't1', 'u1', 'enc:v1:inline', 1, 0, ?)",
      {clock_.Now()});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submissions WHERE attempt_id = 'a1' AND "
                  "request_cipher = ''"),
            1);
  // Kept as bytes: a sealed request is binary.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submission_requests WHERE attempt_id = 'a1' AND "
                  "typeof(request_cipher) = 'blob' AND CAST(request_cipher AS TEXT) = "
                  "'enc:v1:request'"),
            1);
  Submission a1 = Stored("a1");
  ASSERT_TRUE(ClaimImageSubmissionSend(repo_, a1, "w1", 12));
  ASSERT_TRUE(MarkImageSubmissionAccepted(repo_, a1));
  EXPECT_EQ(Stored("a1").request_cipher, "enc:v1:request");
  EXPECT_EQ(Stored("a1").send_count, 1);
  EXPECT_EQ(Stored("a0").request_cipher, "enc:v1:inline");
  // A request stored as text before requests were kept as bytes reads the same.
  Exec(
      "UPDATE image_submission_requests SET request_cipher = 'enc:v1:as-text' WHERE attempt_id = "
      "'a1'");
  EXPECT_EQ(Stored("a1").request_cipher, "enc:v1:as-text");

  clock_.Advance(hours(25));
  auto expired = ExpiredImageSubmissionRequests(repo_);
  ASSERT_TRUE(expired) << expired.error().Text();
  ASSERT_EQ(expired->size(), 2u);
  // The two rows keep their requests in different places and both must lose them. The final count
  // shows that a separate request row is deleted, not blanked.
  for (const Submission& old : *expired) ASSERT_TRUE(ExpireImageSubmissionRequest(repo_, old, ""));
  EXPECT_EQ(Stored("a0").request_cipher, "");
  EXPECT_EQ(Stored("a1").request_cipher, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM image_submission_requests"), 0);
  auto again = ExpiredImageSubmissionRequests(repo_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace zolvex::repository
