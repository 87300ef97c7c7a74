/*
 * Runs the creation store against the fixture's database, with a clock that the tests move by hand
 * so that stored times can be compared exactly. The tests cover repeated creation, the transaction
 * around a mutation, the order and limit of the list, the byte count and revocation. Row counts
 * are read with plain SQL, apart from the functions under test.
 */
#include "repository/creation_store.h"

#include <gtest/gtest.h>

#include "repository/test_store.h"

namespace zolvex::repository {
namespace {

class CreationStoreTest : public StoreTest {
 protected:
  // Gives an idle run with the smallest JSON state. The arguments are the id, the owner and the
  // two values that decide whether a creation is a repeat.
  model::CreationRun NewRun(std::string id, std::string user, std::string key, std::string hash) {
    model::CreationRun run;
    run.id = std::move(id);
    run.user_id = std::move(user);
    run.client_key = std::move(key);
    run.create_hash = std::move(hash);
    run.status = std::string(model::kCreationIdle);
    run.state_json = "{}";
    return run;
  }
};

TEST_F(CreationStoreTest, RepeatedCreateWithSameHashReturnsStoredRun) {
  model::CreationRun first = NewRun("r1", "u1", "k1", "h1");
  first.state_json = R"({"step":1})";
  ASSERT_TRUE(CreateCreationRun(repo_, first));

  // The id differs on purpose: only a run replaced by the stored row can come back as r1.
  model::CreationRun again = NewRun("r2", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, again));
  EXPECT_EQ(again.id, "r1");
  EXPECT_EQ(again.state_json, R"({"step":1})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 1);
}

TEST_F(CreationStoreTest, SameClientKeyWithAnotherHashIsRefused) {
  model::CreationRun first = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, first));

  // Same user and key but another hash, so this is a different request under a used key, and no
  // second row may appear.
  model::CreationRun other = NewRun("r2", "u1", "k1", "h2");
  auto st = CreateCreationRun(repo_, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCreationStateChanged));
  EXPECT_EQ(st.error().Text(), "creation state changed; reload before continuing");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 1);

  // The same key of another user is another run.
  model::CreationRun stranger = NewRun("r3", "u2", "k1", "h2");
  ASSERT_TRUE(CreateCreationRun(repo_, stranger));
  EXPECT_EQ(stranger.id, "r3");
}

TEST_F(CreationStoreTest, InsertErrorOtherThanLostRaceIsReturned) {
  model::CreationRun first = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, first));
  // Another key but a taken id: the reload finds no row under the new key.
  model::CreationRun clash = NewRun("r1", "u1", "k2", "h1");
  auto st = CreateCreationRun(repo_, clash);
  ASSERT_FALSE(st);
  // The caller must see the constraint failure of the insert, not the "not found" of the lookup
  // that follows it.
  EXPECT_TRUE(IsUniqueConstraint(&st.error())) << st.error().Text();
}

TEST_F(CreationStoreTest, MutationSavesChangedRun) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // Moves time on, so that the updated_at of the mutation differs from that of the creation.
  clock_.Advance(std::chrono::seconds(5));
  auto st = MutateCreationRun(repo_, "u1", "r1",
                              [](model::CreationRun& r, const Repository& tx) -> Status {
                                EXPECT_TRUE(tx.HoldsTransaction());
                                // The callback raises the revision itself. The locking write
                                // before it sets the revision to its own value, so the result is
                                // 1, not 2.
                                r.revision++;
                                r.status = std::string(model::kCreationRunning);
                                return Ok();
                              });
  ASSERT_TRUE(st) << st.error().Text();
  auto loaded = CreationRun(repo_, "u1", "r1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 1);
  EXPECT_EQ(loaded->status, model::kCreationRunning);
  EXPECT_EQ(loaded->updated_at, clock_.Now());
}

// The callback makes two real writes, a submission and the run, before it fails. Both must be gone
// afterwards, and the caller must get the callback's own error.
TEST_F(CreationStoreTest, FailedMutationRollsBackCallbackWrites) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  const Error boom = Error::New("boom");
  auto st = MutateCreationRun(repo_, "u1", "r1",
                              [&](model::CreationRun& r, const Repository& tx) -> Status {
                                r.status = std::string(model::kCreationCancelled);
                                model::CreationSubmission sub;
                                sub.id = "s1";
                                sub.user_id = "u1";
                                sub.run_id = "r1";
                                ZX_RETURN_IF_ERROR(SaveCreationSubmission(tx, sub));
                                // Saved here by hand, because MutateCreationRun would save only
                                // after a success; without this there would be no changed run to
                                // roll back.
                                ZX_RETURN_IF_ERROR(Save(tx, r));
                                return Fail(boom);
                              });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions"), 0);
  EXPECT_EQ(CreationRun(repo_, "u1", "r1")->status, model::kCreationIdle);
}

TEST_F(CreationStoreTest, MutationOfAnotherUsersRunIsNotFound) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // An existing run with the wrong user, then the right user with an unknown run: both must give
  // the same error.
  for (auto [user, id] : {std::pair{"u2", "r1"}, std::pair{"u1", "missing"}}) {
    // Shows that the refusal comes before the callback, which therefore never sees a run it may
    // not change.
    bool called = false;
    auto st = MutateCreationRun(repo_, user, id, [&](model::CreationRun&, const Repository&) {
      called = true;
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound)) << user << " " << id;
    EXPECT_FALSE(called);
  }
}

TEST_F(CreationStoreTest, ListsNewestHundredRunsOfTheUser) {
  // The runs are one second apart, so no two share an updated_at and the order is certain.
  for (int i = 0; i < 150; ++i) {
    model::CreationRun run = NewRun("r" + std::to_string(i), "u1", "k" + std::to_string(i), "h");
    ASSERT_TRUE(CreateCreationRun(repo_, run));
    clock_.Advance(std::chrono::seconds(1));
  }
  // This run is newer than all the others and would come first if the user filter were lost.
  model::CreationRun other = NewRun("x", "u2", "k", "h");
  ASSERT_TRUE(CreateCreationRun(repo_, other));
  auto runs = CreationRuns(repo_, "u1");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ(runs->front().id, "r149");
  // The newest is r149, and a hundred runs reach back to 149 - 99 = 50.
  EXPECT_EQ(runs->back().id, "r50");
}

TEST_F(CreationStoreTest, StorageUsageCountsBytesAndTreatsNullAsEmpty) {
  auto empty = CreationStorageUsage(repo_, "u1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
  EXPECT_EQ(empty->bytes, 0);

  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  run.state_json = "创作";  // two characters, six bytes
  run.approved_operations_json = "ab";
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // Puts a real NULL into the column, which must count as no bytes and must not spoil the sum of
  // the other columns in the row.
  Exec("UPDATE creation_runs SET approved_zadavu_json = NULL");
  model::CreationSubmission sub;
  sub.id = "s1";
  sub.user_id = "u1";
  sub.run_id = "r1";
  sub.request_json = "xyz";
  sub.config_signature = "é";  // two bytes
  ASSERT_TRUE(SaveCreationSubmission(repo_, sub));
  Exec("UPDATE creation_submissions SET execution_json = NULL");
  // Another user's run, whose text must not enter the count.
  model::CreationRun stranger = NewRun("r2", "u2", "k1", "h1");
  stranger.state_json = "lots of bytes";
  ASSERT_TRUE(CreateCreationRun(repo_, stranger));

  auto usage = CreationStorageUsage(repo_, "u1");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->count, 1);
  // Six bytes of state, two of approved operations, three of request and two of signature.
  // Counting characters would give 2 + 2 + 3 + 1 = 8.
  EXPECT_EQ(usage->bytes, 6 + 2 + 3 + 2);
}

TEST_F(CreationStoreTest, RevokeLeavesExecutedAndRevokedSubmissions) {
  TimePoint earlier = clock_.Now();
  // The ASSERT inside leaves only this lambda, so a failed save is reported but does not stop the
  // test.
  auto add = [&](std::string id, std::optional<std::string> task, bool revoked) {
    model::CreationSubmission sub;
    sub.id = id;
    sub.user_id = "u1";
    sub.run_id = "r1";
    sub.item_key = id;
    sub.task_id = std::move(task);
    if (revoked) sub.revoked_at = earlier;
    ASSERT_TRUE(SaveCreationSubmission(repo_, sub));
  };
  add("open", std::nullopt, false);
  add("executed", "t1", false);
  add("revoked", std::nullopt, true);
  // One minute separates the time of the revocation from earlier, so a row touched by mistake
  // shows in its updated_at.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(RevokeCreationSubmissions(repo_, "r1"));
  // A run without submissions is not an error.
  ASSERT_TRUE(RevokeCreationSubmissions(repo_, "no such run"));

  auto subs = CreationSubmissions(repo_, "u1", "r1");
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 3u);
  // All three were saved at the same clock time, so the rows are told apart by id and not by their
  // position.
  for (const auto& s : *subs) {
    if (s.id == "open") {
      EXPECT_EQ(s.revoked_at, clock_.Now());
      EXPECT_EQ(s.updated_at, clock_.Now());
    } else if (s.id == "executed") {
      EXPECT_FALSE(s.revoked_at);
      EXPECT_EQ(s.updated_at, earlier);
    } else {
      EXPECT_EQ(s.revoked_at, earlier);
      EXPECT_EQ(s.updated_at, earlier);
    }
  }
  EXPECT_TRUE(CreationSubmission(repo_, "u1", "r1", "open"));
  EXPECT_TRUE(CreationSubmission(repo_, "u2", "r1", "open").error().Is(kErrNotFound));
}

}  // namespace
}  // namespace zolvex::repository
