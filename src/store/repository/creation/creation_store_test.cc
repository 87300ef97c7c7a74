/*
 * Checks the creation store in two groups, each on its own fixture over StoreTest. The first
 * covers runs and submissions: repeated and conflicting creation, mutation with commit and
 * rollback, listing, storage usage and revoking. The second seeds a channel, two channel models, a
 * logical model and a route, then examines the configuration signature as text, because its exact
 * bytes are what callers rely on. Time moves only where a test advances clock_, so timestamps can
 * be compared for equality.
 */
#include "store/repository/creation/creation_store.h"

#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class CreationStoreTest : public StoreTest {
 protected:
  // Leaves revision at its default of 0, which the mutation test counts from.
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

  // A different id under the same key and hash, as from a client that repeats its request with a
  // newly made id.
  model::CreationRun again = NewRun("r2", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, again));
  // The argument was overwritten with the stored row: the id r2 is gone and the state is that of
  // the first call.
  EXPECT_EQ(again.id, "r1");
  EXPECT_EQ(again.state_json, R"({"step":1})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 1);
}

TEST_F(CreationStoreTest, CreationCanvasIsSavedUnderItsRevision) {
  model::ZadavuProject canvas;
  canvas.id = "z1";
  canvas.user_id = "u1";
  // Revision 0 marks a canvas not stored yet; the save writes the new revision 1 back into the
  // argument.
  canvas.revision = 0;
  ASSERT_TRUE(CreateCreationZadavu(repo_, canvas));
  EXPECT_EQ(canvas.revision, 1);
  model::ZadavuProject stale = canvas;
  // The stored canvas is at 1, so a save based on 5 does not match and is refused.
  stale.revision = 5;
  auto st = CreateCreationZadavu(repo_, stale);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrZadavuRevisionChanged)) << st.error().Text();
}

TEST_F(CreationStoreTest, SameClientKeyWithAnotherHashIsRefused) {
  model::CreationRun first = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, first));

  // Only the hash tells a repeat from a conflict here: the key k1 is the same, while h2 stands
  // against the stored h1.
  model::CreationRun other = NewRun("r2", "u1", "k1", "h2");
  auto st = CreateCreationRun(repo_, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCreationStateChanged));
  // Pins the message text as well, so a rewording has to be made here too.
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
  // Two lookups under k2 find nothing, so the unique violation on the id comes back instead of
  // kErrNotFound from the second lookup.
  EXPECT_TRUE(IsUniqueConstraint(&st.error())) << st.error().Text();
}

TEST_F(CreationStoreTest, MutationSavesChangedRun) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // Separates the time of the creation from that of the save, so the updated_at check below can
  // tell them apart.
  clock_.Advance(std::chrono::seconds(5));
  auto st = MutateCreationRun(repo_, "u1", "r1",
                              [](model::CreationRun& r, const Repository& tx) -> Status {
                                EXPECT_TRUE(tx.HoldsTransaction());
                                // The callback raises the revision itself; the store's own first
                                // update leaves it unchanged, so 0 becomes exactly 1.
                                r.revision++;
                                r.status = std::string(model::kCreationRunning);
                                return Ok();
                              });
  ASSERT_TRUE(st) << st.error().Text();
  auto loaded = CreationRun(repo_, "u1", "r1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 1);
  EXPECT_EQ(loaded->status, model::kCreationRunning);
  // The callback never touched updated_at, so this value comes from the save.
  EXPECT_EQ(loaded->updated_at, clock_.Now());
}

TEST_F(CreationStoreTest, FailedMutationRollsBackCallbackWrites) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // Kept in a variable so the test can check that this very error, and not a general rollback
  // error, reaches the caller.
  const Error boom = Error::New("boom");
  auto st = MutateCreationRun(repo_, "u1", "r1",
                              [&](model::CreationRun& r, const Repository& tx) -> Status {
                                r.status = std::string(model::kCreationCancelled);
                                model::CreationSubmission sub;
                                sub.id = "s1";
                                sub.user_id = "u1";
                                sub.run_id = "r1";
                                ZX_RETURN_IF_ERROR(SaveCreationSubmission(tx, sub));
                                // Writes the run explicitly: the save after the callback never
                                // happens on failure, so without this line only the submission
                                // would be there to roll back.
                                ZX_RETURN_IF_ERROR(Save(tx, r));
                                return Fail(boom);
                              });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions"), 0);
  // The cancelled status had been written inside the transaction; reading idle shows that it was
  // undone.
  EXPECT_EQ(CreationRun(repo_, "u1", "r1")->status, model::kCreationIdle);
}

TEST_F(CreationStoreTest, MutationOfAnotherUsersRunIsNotFound) {
  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // The first pair names a run that exists but belongs to u1, the second an id that does not
  // exist. Both must look the same to the caller.
  for (auto [user, id] : {std::pair{"u2", "r1"}, std::pair{"u1", "missing"}}) {
    bool called = false;
    auto st = MutateCreationRun(repo_, user, id, [&](model::CreationRun&, const Repository&) {
      called = true;
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotFound)) << user << " " << id;
    // The same error could also come from a later step, so the flag is needed to show that the
    // callback did not run.
    EXPECT_FALSE(called);
  }
}

TEST_F(CreationStoreTest, ListsNewestHundredRunsOfTheUser) {
  for (int i = 0; i < 150; ++i) {
    model::CreationRun run = NewRun("r" + std::to_string(i), "u1", "k" + std::to_string(i), "h");
    ASSERT_TRUE(CreateCreationRun(repo_, run));
    // Gives the runs distinct update times; with equal ones the order of the list would not be
    // determined.
    clock_.Advance(std::chrono::seconds(1));
  }
  // Created last and thus the newest of all: a list that ignored the user would start with x.
  model::CreationRun other = NewRun("x", "u2", "k", "h");
  ASSERT_TRUE(CreateCreationRun(repo_, other));
  auto runs = CreationRuns(repo_, "u1");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 100u);
  EXPECT_EQ(runs->front().id, "r149");
  // Runs r50 to r149 make up the hundred; r0 to r49 fall outside the limit.
  EXPECT_EQ(runs->back().id, "r50");
}

TEST_F(CreationStoreTest, StorageUsageCountsBytesAndTreatsNullAsEmpty) {
  auto empty = CreationStorageUsage(repo_, "u1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
  // SUM over no rows is NULL in SQL, so this covers the outer COALESCE of the query.
  EXPECT_EQ(empty->bytes, 0);

  model::CreationRun run = NewRun("r1", "u1", "k1", "h1");
  run.state_json = "创作";  // two characters, six bytes
  run.approved_operations_json = "ab";
  ASSERT_TRUE(CreateCreationRun(repo_, run));
  // Set by SQL after the save, so that the column really holds NULL and not an empty string.
  Exec("UPDATE creation_runs SET approved_zadavu_json = NULL");
  model::CreationSubmission sub;
  sub.id = "s1";
  sub.user_id = "u1";
  sub.run_id = "r1";
  sub.request_json = "xyz";
  sub.config_signature = "é";  // two bytes
  ASSERT_TRUE(SaveCreationSubmission(repo_, sub));
  Exec("UPDATE creation_submissions SET execution_json = NULL");
  // Has the same key and hash as r1 but another user, so its bytes must not show up in the total.
  model::CreationRun stranger = NewRun("r2", "u2", "k1", "h1");
  stranger.state_json = "lots of bytes";
  ASSERT_TRUE(CreateCreationRun(repo_, stranger));

  auto usage = CreationStorageUsage(repo_, "u1");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->count, 1);
  // In order: six bytes of state, two of approved operations, three of the request and two of the
  // signature. The NULL columns add 0, for a total of 13. Counting characters would give 2 and 1
  // for the non-ASCII texts.
  EXPECT_EQ(usage->bytes, 6 + 2 + 3 + 2);
}

TEST_F(CreationStoreTest, RevokeLeavesExecutedAndRevokedSubmissions) {
  // The clock has not moved yet, so this is also the updated_at of the three rows saved below.
  TimePoint earlier = clock_.Now();
  // Both conditions of the revoke are covered: a row is skipped when it has a task id and also
  // when it already has a revoked_at.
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
  // Without this step a revoke that wrongly touched a row would write the same time it already
  // had, and the checks below could not see it.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(RevokeCreationSubmissions(repo_, "u1", "r1"));
  // A revoke that matches no row succeeds.
  ASSERT_TRUE(RevokeCreationSubmissions(repo_, "u1", "no such run"));

  auto subs = CreationSubmissions(repo_, "u1", "r1");
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 3u);
  for (const auto& s : *subs) {
    if (s.id == "open") {
      EXPECT_EQ(s.revoked_at, clock_.Now());
      EXPECT_EQ(s.updated_at, clock_.Now());
    } else if (s.id == "executed") {
      EXPECT_FALSE(s.revoked_at);
      EXPECT_EQ(s.updated_at, earlier);
    } else {
      // The first time of revoking is kept; a second revoke does not move it.
      EXPECT_EQ(s.revoked_at, earlier);
      EXPECT_EQ(s.updated_at, earlier);
    }
  }
  EXPECT_TRUE(CreationSubmission(repo_, "u1", "r1", "open"));
  // The run and submission ids are right, so the user id alone makes this a miss.
  EXPECT_TRUE(CreationSubmission(repo_, "u2", "r1", "open").error().Is(kErrNotFound));
}

class CreationSignatureTest : public StoreTest {
 protected:
  void SetUp() override {
    // Has to come first, since the rows below are written through db_ and stamped from clock_.
    StoreTest::SetUp();
    model::ModelChannel ch;
    ch.id = "ch1";
    ch.user_id = "u1";
    ch.enabled = true;
    // The text of this column must never appear in a signature; a test searches for the word
    // sealed.
    ch.api_key = "enc:v1:sealed";
    ch.created_at = ch.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, ch));
    for (auto [id, key] : {std::pair{"cm1", "m1"}, std::pair{"cm2", "m2"}}) {
      model::ChannelModel cm;
      cm.id = id;
      cm.channel_id = "ch1";
      cm.model_key = key;
      cm.provider_model_key = std::string("vendor/") + key;
      cm.capability = "image";
      cm.protocol = "openai";
      cm.enabled = true;
      // The angle brackets are there to make the HTML-safe escaping visible in the signature.
      cm.capability_config_json = R"({"sizes":["<1k>"]})";
      cm.capability_version = 3;
      // Half a microsecond past the clock, so a signature that cut its times to a coarser unit
      // would show: 500 ns has to appear as .0000005.
      cm.created_at = cm.updated_at = clock_.Now() + std::chrono::nanoseconds(500);
      ASSERT_TRUE(sqldb::Insert(*db_, cm));
    }
    model::LogicalModel lm;
    lm.id = "lm1";
    lm.code = "img";
    lm.enabled = true;
    lm.active_revision_id = "rev1";
    // The lookup by id does not filter on archived_at, so the signature is still built with this
    // set.
    lm.archived_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, lm));
    model::LogicalModelRoute route;
    route.id = "route1";
    route.logical_model_revision_id = "rev1";
    route.channel_model_id = "cm1";
    route.enabled = true;
    route.priority = 2;
    route.weight = 5;
    ASSERT_TRUE(sqldb::Insert(*db_, route));
  }
  // The defaults select cm2, so a test can tell a lookup by channel and key from one by the id
  // cm1.
  Result<std::string> Sign(const model::Task& t, std::string channel = "ch1",
                           std::string key = "m2") {
    return CreationConfigSignature(repo_, t, channel, key);
  }
};

TEST_F(CreationSignatureTest, ChannelModelIdWinsOverChannelAndKey) {
  model::Task task;
  task.channel_model_id = "cm1";
  // Neither value matches a row, so a result at all proves that they were ignored.
  auto sig = Sign(task, "nowhere", "nothing");
  ASSERT_TRUE(sig) << sig.error().Text();
  auto parsed = ParseJsonObject(*sig);
  ASSERT_TRUE(parsed);
  // Only channel and channelModel: the task names no logical model.
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at("channelModel").as_object().at("id").as_string(), "cm1");
  // The config comes back as a string with its original text, not as a nested object.
  EXPECT_EQ(parsed->at("channelModel").as_object().at("capabilityConfig").as_string(),
            R"({"sizes":["<1k>"]})");
  // Looks at the raw text, since parsing undoes the escaping.
  EXPECT_NE(sig->find("\\u003c1k\\u003e"), std::string::npos) << *sig;
  // No stored value holds a space, so one found here would come from the formatting.
  EXPECT_EQ(sig->find(' '), std::string::npos);
  EXPECT_EQ(sig->find("sealed"), std::string::npos);
  EXPECT_TRUE(sig->starts_with(R"({"channel":{"ID":"ch1","Enabled":true,"UpdatedAt":")")) << *sig;
  EXPECT_NE(sig->find(".0000005Z"), std::string::npos) << *sig;

  // All ids are empty, which sends the lookup to ch1 and m2.
  model::Task by_key;
  auto other = Sign(by_key);
  ASSERT_TRUE(other);
  EXPECT_NE(other->find(R"("id":"cm2")"), std::string::npos);
}

// Stored snapshots are compared as text, so the channel part (written by
// hand, in the channel record's own key spelling) keeps its bytes, with the
// same HTML-safe escaping as the sorted parts after it.
TEST_F(CreationSignatureTest, SnapshotKeepsItsBytes) {
  model::ModelChannel ch;
  // Holds each HTML-sensitive character and a quote. The id appears in the channel part and as
  // channelId, so both writers have to escape it alike.
  ch.id = "c<&>\"";
  ch.user_id = "u1";
  // Differs from the time of the channel model, so swapping the two timestamps would break the
  // expected text.
  ch.created_at = ch.updated_at = clock_.Now() + std::chrono::milliseconds(250);
  ASSERT_TRUE(sqldb::Insert(*db_, ch));
  model::ChannelModel cm;
  cm.id = "cm3";
  cm.channel_id = ch.id;
  cm.model_key = "m3";
  cm.created_at = cm.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, cm));
  model::Task task;
  task.channel_model_id = "cm3";
  auto sig = Sign(task);
  ASSERT_TRUE(sig) << sig.error().Text();
  const std::string at = FormatRfc3339(clock_.Now());
  // The complete text is spelled out, unset columns included: these appear as empty strings, 0 or
  // false and are not left out.
  EXPECT_EQ(*sig,
            R"({"channel":{"ID":"c\u003c\u0026\u003e\"","Enabled":false,"UpdatedAt":")" +
                FormatRfc3339(ch.updated_at) +
                R"("},"channelModel":{"capability":"","capabilityConfig":"",)"
                R"("capabilityVersion":0,"channelId":"c\u003c\u0026\u003e\"","enabled":false,)"
                R"("id":"cm3","modelKey":"m3","protocol":"","providerModelKey":"",)"
                R"("updatedAt":")" +
                at + R"("}})");

  // Back to the seeded rows, now with a logical model and a route, to check the longer form.
  task.channel_model_id = "cm1";
  task.logical_model_id = "lm1";
  task.route_id = "route1";
  auto full = Sign(task);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_TRUE(full->starts_with(R"({"channel":{"ID":"ch1","Enabled":true,"UpdatedAt":")" + at +
                                R"("},"channelModel":{"capability":"image",)"))
      << *full;
  const size_t logical = full->find(R"(},"logical":{"activeRevisionId":"rev1",)");
  ASSERT_NE(logical, std::string::npos) << *full;
  // The search starts at the logical part, so a route written before it would not be found.
  EXPECT_NE(full->find(R"(},"route":{"channelModelId":"cm1",)", logical), std::string::npos);
  // The weight is the last route key in sorted order, so the text has to end with it.
  EXPECT_TRUE(full->ends_with(R"(,"weight":5}})")) << *full;
}

TEST_F(CreationSignatureTest, StableUntilAListedColumnChanges) {
  model::Task task;
  task.channel_model_id = "cm1";
  task.logical_model_id = "lm1";
  task.route_id = "route1";
  auto first = Sign(task);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Sign(task).value_or(""), *first);
  auto parsed = ParseJsonObject(*first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("route").as_object().at("weight").as_int64(), 5);
  EXPECT_EQ(parsed->at("logical").as_object().at("activeRevisionId").as_string(), "rev1");

  // Each statement changes one column and leaves updated_at alone, so the difference must come
  // from the column itself.
  for (std::string_view sql : {
           "UPDATE model_channels SET enabled = 0",
           "UPDATE channel_models SET provider_model_key = 'x' WHERE id = 'cm1'",
           "UPDATE logical_models SET active_revision_id = 'rev2'",
           "UPDATE logical_model_routes SET priority = 9",
       }) {
    Exec(sql);
    auto next = Sign(task);
    ASSERT_TRUE(next) << sql << ": " << next.error().Text();
    EXPECT_NE(*next, *first) << sql;
    // Moves the baseline on, as the changes pile up: each statement has to alter the text compared
    // with the one before it.
    first = next;
  }
  // Rows that do not feed the snapshot leave it alone.
  Exec("UPDATE channel_models SET display_name = 'shown' WHERE id = 'cm1'");
  EXPECT_EQ(Sign(task).value_or(""), *first);
}

// The signature loads its rows one after another and gives up at the first one that is absent, so
// a caller gets either a complete snapshot or an error.
TEST_F(CreationSignatureTest, MissingRowsAreNotFound) {
  struct Case {
    std::string name;
    std::string channel_model, logical, route, setup;
  } cases[] = {
      {"unknown channel model", "cm9", "", "", ""},
      {"deleted channel model", "cm1", "", "",
       "UPDATE channel_models SET deleted_at = '2020-01-01'"},
      {"deleted channel", "cm2", "", "", "UPDATE model_channels SET deleted_at = '2020-01-01'"},
      {"unknown logical model", "cm2", "lm9", "route1", ""},
      {"empty route", "cm2", "lm1", "", ""},
      {"unknown route", "cm2", "lm1", "route9", ""},
  };
  for (const Case& tc : cases) {
    if (!tc.setup.empty()) Exec(tc.setup);
    model::Task task;
    task.channel_model_id = tc.channel_model;
    task.logical_model_id = tc.logical;
    task.route_id = tc.route;
    auto sig = Sign(task);
    ASSERT_FALSE(sig) << tc.name;
    // Asks for the specific error, so that a failing statement or an unreadable time does not pass
    // as a missing row.
    EXPECT_TRUE(sig.error().Is(kErrNotFound)) << tc.name << ": " << sig.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::repository
