/*
 * Takes the deletion job queue through claim, complete, retry and wake time on a test store whose
 * clock is advanced by hand, so lease ends and due times can be hit to the millisecond. The
 * fixture builds jobs with times relative to the current clock, stores them and reads them back.
 * Most checks compare the stored row, because a call by the wrong owner reports success and only
 * the row shows that nothing happened. The last test runs several claimers at once to show that
 * they divide the jobs between them.
 */
#include "store/repository/resources/resource_deletion_jobs.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

using namespace std::chrono_literals;
using model::ResourceDeletionJob;

// The lease for the claims below; tests advance the clock by this value to land exactly on the end
// of a lease.
constexpr Duration kJobLease = 120s;

class ResourceDeletionJobsTest : public StoreTest {
 protected:
  // A pending job due at now + `due_in`, created at now + `age`.
  ResourceDeletionJob NewJob(std::string id, Duration due_in = Duration::zero(),
                             Duration age = Duration::zero()) {
    ResourceDeletionJob j;
    j.id = std::move(id);
    j.user_id = "u1";
    // Resource id and object key are derived from the job id, so jobs with different ids also
    // differ in what they point to.
    j.resource_id = "r-" + j.id;
    j.provider = "local";
    j.endpoint = "https://objects.example";
    j.bucket = "media";
    j.storage_setting_id = "s1";
    j.object_key = "u1/" + j.id + ".png";
    j.status = std::string(model::kResourceDeletionStatusPending);
    // A negative `due_in` makes the job overdue, and zero makes it due at this very moment, which
    // already counts as claimable.
    j.next_attempt_at = clock_.Now() + due_in;
    j.created_at = clock_.Now() + age;
    j.updated_at = j.created_at;
    return j;
  }
  // The job held by `owner` under a lease ending at now + `lease_left`.
  ResourceDeletionJob Processing(std::string id, std::string owner,
                                 std::optional<Duration> lease_left, int attempts = 1) {
    // Due one second ago, so that by default the lease alone decides whether the job can be
    // claimed. One attempt is the default because a job gets to "processing" through a claim,
    // which counts one.
    ResourceDeletionJob j = NewJob(std::move(id), -1s, -2s);
    j.status = std::string(model::kResourceDeletionStatusProcessing);
    j.lease_owner = std::move(owner);
    // Without a value the lease end stays NULL, the case of a processing job whose lease is
    // missing.
    if (lease_left) j.lease_expires_at = clock_.Now() + *lease_left;
    j.attempts = attempts;
    return j;
  }
  void Put(ResourceDeletionJob j) {
    auto st = Create(repo_, j);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A missing row gives nullopt without failing the test, so callers can use it to check that a
  // job is gone. A query error does fail the test.
  std::optional<ResourceDeletionJob> Load(std::string_view id) {
    auto rows =
        QueryRecords<ResourceDeletionJob>(repo_,
                                          "SELECT " + ResourceDeletionJob::Table().select_list() +
                                              " FROM resource_deletion_jobs WHERE id = ?",
                                          std::vector<sqldb::Value>{std::string(id)});
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // Folds "nothing due" and an error into nullopt, but the error also fails the test. Tests that
  // need the whole claimed row call the queue function directly.
  std::optional<std::string> Claim(std::string_view owner) {
    auto got = ClaimNextResourceDeletionJob(repo_, owner, kJobLease);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got || !got->has_value()) return std::nullopt;
    return (*got)->id;
  }
};

TEST_F(ResourceDeletionJobsTest, NothingDueGivesNoJobAndNoError) {
  auto none = ClaimNextResourceDeletionJob(repo_, "w1", kJobLease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

TEST_F(ResourceDeletionJobsTest, ClaimableJobsAreDecidedAtTheBoundOfNow) {
  struct Case {
    const char* name;
    ResourceDeletionJob job;
    bool claimable;
  };
  // The lease has run out but the attempt time is one second ahead. The due condition holds for
  // processing jobs too, so this one must wait.
  ResourceDeletionJob expired_but_later = Processing("j", "old", -1s);
  expired_but_later.next_attempt_at = clock_.Now() + 1s;
  ResourceDeletionJob other_status = NewJob("j");
  other_status.status = "done";
  const Case cases[] = {
      {"pending due now", NewJob("j"), true},
      {"pending due earlier", NewJob("j", -1h), true},
      {"pending 1ms ahead", NewJob("j", 1ms), false},
      {"processing without lease", Processing("j", "old", std::nullopt), true},
      {"processing lease ends now", Processing("j", "old", 0ms), true},
      {"processing lease 1ms left", Processing("j", "old", 1ms), false},
      {"processing expired, attempt later", expired_but_later, false},
      {"unknown status", other_status, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id "j", so the row of the previous case has to go first. The clock
    // stands still during the loop, which keeps offsets such as 1 ms exact.
    Exec("DELETE FROM resource_deletion_jobs");
    Put(c.job);
    EXPECT_EQ(Claim("w1").has_value(), c.claimable);
    // A refused claim must also leave no trace: a changed owner or a counted attempt would show
    // that the update ran although no job was returned.
    if (!c.claimable) {
      auto stored = Load("j");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, c.job.status);
      EXPECT_EQ(stored->lease_owner, c.job.lease_owner);
      EXPECT_EQ(stored->attempts, c.job.attempts);
    }
  }
}

TEST_F(ResourceDeletionJobsTest, ClaimWritesTheLeaseAndReturnsTheStoredRow) {
  ResourceDeletionJob j = NewJob("j1", -5s, -10s);
  j.last_error = "previous failure";
  j.attempts = 2;
  Put(j);
  // Moves now away from the time the job was built. Counted from that time, the claim must write
  // updated_at at 3 s and a lease end at 123 s, and a value left over from the insert would be
  // noticed.
  clock_.Advance(3s);
  const TimePoint now = clock_.Now();

  auto got = ClaimNextResourceDeletionJob(repo_, "w1", kJobLease);
  ASSERT_TRUE(got && got->has_value());
  const ResourceDeletionJob& c = **got;
  EXPECT_EQ(c.id, "j1");
  EXPECT_EQ(c.status, model::kResourceDeletionStatusProcessing);
  // Two attempts were stored before, and the claim counts its own on top at once, not when the
  // work ends.
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(c.lease_owner, "w1");
  EXPECT_EQ(c.lease_expires_at, now + kJobLease);
  EXPECT_EQ(c.updated_at, now);
  EXPECT_EQ(c.created_at, j.created_at);
  EXPECT_EQ(c.next_attempt_at, j.next_attempt_at);
  // A claim does not clear the error of the earlier attempt, nor does it move next_attempt_at or
  // created_at.
  EXPECT_EQ(c.last_error, "previous failure");
  EXPECT_EQ(c.object_key, j.object_key);
  EXPECT_EQ(c.bucket, j.bucket);
  EXPECT_EQ(c.storage_setting_id, j.storage_setting_id);

  // Compares with a second read, so the returned row is shown to be the stored one and not a copy
  // patched in memory.
  auto stored = Load("j1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lease_expires_at, c.lease_expires_at);
  EXPECT_EQ(stored->attempts, 3);
}

TEST_F(ResourceDeletionJobsTest, EarliestAttemptFirstThenOldestThenId) {
  Put(NewJob("late", -1s, -20s));
  Put(NewJob("b", -10s, -1s));
  Put(NewJob("a", -10s, -2s));
  Put(NewJob("d", -10s, -1s));  // same times as "b": the id decides
  Put(NewJob("future", 1s, -30s));
  // The loop ends because each claimed job is under a live lease while the clock stands still, so
  // no job comes up twice.
  std::vector<std::string> order;
  while (auto id = Claim("w1")) order.push_back(*id);
  // Attempt time outranks age: "late" was created before the other due jobs but has the latest
  // attempt time of them. "a" precedes "b" because it is one second older, and "future" is the
  // oldest of all but not yet due.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "late"}));
}

TEST_F(ResourceDeletionJobsTest, ExpiredLeaseIsTakenOverLiveLeaseIsNot) {
  Put(NewJob("j1"));
  ASSERT_EQ(Claim("w1"), "j1");
  EXPECT_FALSE(Claim("w2"));  // w1's lease is live
  // Stops at 119.999 s of the 120 s lease, the last moment it is still live. The next step of 1 ms
  // reaches the end itself, where the takeover is allowed.
  clock_.Advance(kJobLease - 1ms);
  EXPECT_FALSE(Claim("w2"));
  clock_.Advance(1ms);
  auto got = ClaimNextResourceDeletionJob(repo_, "w2", kJobLease);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->lease_owner, "w2");
  // One attempt from w1 and one from w2: a takeover counts like a first claim, even though w1
  // never reported a failure.
  EXPECT_EQ((*got)->attempts, 2);
  EXPECT_EQ((*got)->lease_expires_at, clock_.Now() + kJobLease);
}

TEST_F(ResourceDeletionJobsTest, CompleteDeletesOnlyTheOwnersJob) {
  Put(NewJob("j1"));
  // Due in an hour, so the claim below can take only j1 and this job stays pending for the check
  // with an empty owner.
  Put(NewJob("pending", 1h));
  ASSERT_EQ(Claim("w1"), "j1");

  for (std::string_view other : {"w2", ""}) {
    SCOPED_TRACE(other);
    auto st = CompleteResourceDeletionJob(repo_, "j1", other);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(Load("j1"));
  }
  // A pending job has no owner; an empty owner must not complete it.
  ASSERT_TRUE(CompleteResourceDeletionJob(repo_, "pending", ""));
  EXPECT_TRUE(Load("pending"));
  // An id that was never stored matches no row, which is the same quiet success as a job completed
  // earlier.
  ASSERT_TRUE(CompleteResourceDeletionJob(repo_, "missing", "w1"));

  auto st = CompleteResourceDeletionJob(repo_, "j1", "w1");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(Load("j1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs"), 1);
}

TEST_F(ResourceDeletionJobsTest, RetryPutsTheJobBackAndKeepsTheAttempts) {
  Put(NewJob("j1", -1s));
  ASSERT_EQ(Claim("w1"), "j1");
  const ResourceDeletionJob claimed = *Load("j1");
  clock_.Advance(7s);
  // 7 s after the claim plus 15 s. The claim stays possible from that moment on and not before.
  const TimePoint next = clock_.Now() + 15s;

  // w2 does not hold the job. The call returns Ok, and the row must still show w1, an empty error
  // and the updated_at of the claim, although the clock has moved 7 s since.
  auto st = RetryResourceDeletionJob(repo_, "j1", "w2", "not mine", next);
  ASSERT_TRUE(st) << st.error().Text();
  ResourceDeletionJob stored = *Load("j1");
  EXPECT_EQ(stored.status, model::kResourceDeletionStatusProcessing);
  EXPECT_EQ(stored.lease_owner, "w1");
  EXPECT_EQ(stored.last_error, "");
  EXPECT_EQ(stored.updated_at, claimed.updated_at);

  st = RetryResourceDeletionJob(repo_, "j1", "w1", "object store said 503", next);
  ASSERT_TRUE(st) << st.error().Text();
  stored = *Load("j1");
  EXPECT_EQ(stored.status, model::kResourceDeletionStatusPending);
  EXPECT_EQ(stored.lease_owner, "");
  EXPECT_FALSE(stored.lease_expires_at.has_value());
  EXPECT_EQ(stored.last_error, "object store said 503");
  EXPECT_EQ(stored.next_attempt_at, next);
  EXPECT_EQ(stored.updated_at, clock_.Now());
  // Putting the job back does not count an attempt; the next claim does, which is why the last
  // line expects one more than `claimed`.
  EXPECT_EQ(stored.attempts, claimed.attempts);

  // Now pending and ownerless: neither the old owner nor an empty owner
  // can touch it, and it is not due before its new time.
  ASSERT_TRUE(RetryResourceDeletionJob(repo_, "j1", "", "blank", clock_.Now()));
  // w1 is the right name but the job is no longer "processing" and has no owner, so the delete
  // matches nothing.
  ASSERT_TRUE(CompleteResourceDeletionJob(repo_, "j1", "w1"));
  stored = *Load("j1");
  EXPECT_EQ(stored.last_error, "object store said 503");
  EXPECT_EQ(stored.next_attempt_at, next);
  EXPECT_FALSE(Claim("w1"));
  // Lands exactly on the new attempt time, where the same claim that was refused just before goes
  // through.
  clock_.Advance(15s);
  auto again = ClaimNextResourceDeletionJob(repo_, "w1", kJobLease);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->attempts, claimed.attempts + 1);
}

TEST_F(ResourceDeletionJobsTest, WorkerThatLostItsLeaseChangesNothing) {
  Put(NewJob("j1"));
  ASSERT_EQ(Claim("w1"), "j1");
  // w1's lease has ended but its name stays in the row until someone claims the job. It is the
  // claim by w2 that shuts w1 out.
  clock_.Advance(kJobLease);
  ASSERT_EQ(Claim("w2"), "j1");
  const ResourceDeletionJob taken = *Load("j1");

  // Had this reached the row, w2's job would turn pending under its hands and move an hour ahead;
  // the complete after it would delete the job while w2 still works on it.
  ASSERT_TRUE(RetryResourceDeletionJob(repo_, "j1", "w1", "late", clock_.Now() + 1h));
  ASSERT_TRUE(CompleteResourceDeletionJob(repo_, "j1", "w1"));
  const ResourceDeletionJob after = *Load("j1");
  EXPECT_EQ(after.lease_owner, "w2");
  EXPECT_EQ(after.status, taken.status);
  EXPECT_EQ(after.next_attempt_at, taken.next_attempt_at);
  EXPECT_EQ(after.last_error, "");

  // The late calls did not disturb the new owner, who can still finish the job.
  ASSERT_TRUE(CompleteResourceDeletionJob(repo_, "j1", "w2"));
  EXPECT_FALSE(Load("j1"));
}

TEST_F(ResourceDeletionJobsTest, ClaimThatUpdatesNoRowGivesNoJob) {
  // The row is found but its update is skipped, as when another claimer
  // changed it between the select and the update.
  Put(NewJob("j1"));
  // RAISE(IGNORE) in a BEFORE UPDATE trigger makes SQLite skip the row without an error, so the
  // update reports zero changes. That reaches the branch for a lost job without a second claimer.
  Exec(
      "CREATE TRIGGER skip_claim BEFORE UPDATE ON resource_deletion_jobs "
      "BEGIN SELECT RAISE(IGNORE); END");
  auto got = ClaimNextResourceDeletionJob(repo_, "w1", kJobLease);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(Load("j1")->status, model::kResourceDeletionStatusPending);
}

TEST_F(ResourceDeletionJobsTest, WakeTime) {
  struct Case {
    const char* name;
    std::vector<ResourceDeletionJob> jobs;
    std::optional<Duration> want;  // relative to now
  };
  // Sets lease end and attempt time independently, because the wake time depends on which of the
  // two is later.
  auto lease_past_attempt = [&](std::string id, std::optional<Duration> lease_left,
                                Duration due_in) {
    ResourceDeletionJob j = Processing(std::move(id), "w", lease_left);
    j.next_attempt_at = clock_.Now() + due_in;
    return j;
  };
  // An hour overdue, yet it must not produce a wake time: neither query asks for this status.
  ResourceDeletionJob unknown = NewJob("x", -1h);
  unknown.status = "done";
  // For a processing job the later of its two times counts, then the earliest job wins. In the
  // last case p1 gives 100 s and p2 gives 50 s, the later of 50 and 30, so the answer is 50 s.
  const Case cases[] = {
      {"no jobs", {}, std::nullopt},
      {"unknown status only", {unknown}, std::nullopt},
      {"pending earliest", {NewJob("a", 30s), NewJob("b", 10s)}, 10s},
      {"pending already due", {NewJob("a", -5s)}, -5s},
      {"lease ends after attempt", {lease_past_attempt("p", 90s, -1s)}, 90s},
      {"lease ends before attempt", {lease_past_attempt("p", 5s, 20s)}, 20s},
      {"processing without lease", {lease_past_attempt("p", std::nullopt, 40s)}, 40s},
      {"pending before processing", {NewJob("a", 10s), lease_past_attempt("p", 60s, 0s)}, 10s},
      {"processing before pending", {NewJob("a", 90s), lease_past_attempt("p", 60s, 0s)}, 60s},
      {"earliest of two leases",
       {lease_past_attempt("p1", 100s, -5s), lease_past_attempt("p2", 50s, 30s)},
       50s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM resource_deletion_jobs");
    for (const ResourceDeletionJob& j : c.jobs) Put(j);
    auto got = NextResourceDeletionWakeAt(repo_);
    ASSERT_TRUE(got) << got.error().Text();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      // Exact equality works because the clock is not advanced after the cases are built. A past
      // time such as -5 s is returned as it is and not raised to now.
      EXPECT_EQ(**got, clock_.Now() + *c.want);
    }
  }
}

TEST_F(ResourceDeletionJobsTest, ConcurrentClaimersNeverShareAJob) {
  constexpr int kJobs = 60;
  constexpr int kWorkers = 4;
  // Stores the jobs in one transaction before any claimer starts, so each worker finds the whole
  // set in place.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    for (int i = 0; i < kJobs; ++i) {
      // Equal attempt times with creation times 1 ms apart: the claimers all aim at the same
      // oldest job, which makes them collide as often as possible.
      ResourceDeletionJob j = NewJob("j" + std::to_string(i), -1s, std::chrono::milliseconds(i));
      ZX_RETURN_IF_ERROR(Create(tx, j));
    }
    return Ok();
  }));
  auto owner_of = ClaimConcurrently(
      kWorkers, [&](const std::string& owner) -> Result<std::optional<std::string>> {
        ZX_ASSIGN_OR_RETURN(auto job, ClaimNextResourceDeletionJob(repo_, owner, kJobLease));
        if (!job) return std::nullopt;
        return job->id;
      });
  EXPECT_EQ(owner_of.size(), static_cast<size_t>(kJobs));
  // An attempt count of 1 on all 60 rows shows that no job was claimed twice, which the number of
  // distinct ids alone might hide.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_deletion_jobs WHERE status = 'processing' AND "
                  "attempts = 1"),
            kJobs);
  // The owner stored in the row must be the worker that was handed the job, so no later claim
  // overwrote the lease.
  for (const auto& [id, owner] : owner_of) {
    EXPECT_EQ(Load(id)->lease_owner, owner) << id;
  }
}

}  // namespace
}  // namespace zolvex::repository
