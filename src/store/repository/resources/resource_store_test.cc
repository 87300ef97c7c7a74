/*
 * Runs the resource store against the test repository and checks both returned values and stored
 * rows. Tests on ResourceStoreTest cover loads, list limits, cleanup rotation, the claims, the
 * metadata back-fill, the guards on delete and admission, and the usage figures. StorageTotalsTest
 * builds on it and compares the running totals with sums it computes from the rows by itself. Rows
 * are created through the model or by raw SQL, the latter where a test needs NULLs or tables it
 * has no helper for. Many tests are one sequence in which a step relies on the state left by the
 * step before.
 */
#include "store/repository/resources/resource_store.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_cleanup.h"

namespace zolvex::repository {
namespace {

// Shared helpers for rows of the `resources` table.
class ResourceStoreTest : public StoreTest {
 protected:
  // Creates a local video whose object key follows from its id, such as "obj/m" for "m". The local
  // provider matters to PlaybackCopiesForUser, which skips others. A failure is reported with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  model::Resource Add(std::string id, std::string status, std::string user = "u1",
                      std::string playback = "") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = std::move(user);
    r.kind = "video";
    r.status = std::move(status);
    r.provider = "local";
    // Reads `r.id`, as the parameter `id` has been moved from by now.
    r.object_key = "obj/" + r.id;
    r.playback_status = std::move(playback);
    EXPECT_TRUE(Create(repo_, r));
    return r;
  }
  std::string Playback(std::string_view id) {
    auto r = Resource(repo_, id);
    // The marker keeps a failed load apart from an empty playback status, which is a real state.
    return r ? r->playback_status : "<missing>";
  }
};

TEST_F(ResourceStoreTest, OwnerScopedLoads) {
  model::Resource r = Add("r1", "ready");
  // Add sets no upload key, so it is stored by a save before the lookup below.
  r.upload_key = "k1";
  ASSERT_TRUE(SaveResource(repo_, &r));
  EXPECT_TRUE(ResourceForUser(repo_, "u1", "r1"));
  auto foreign = ResourceForUser(repo_, "u2", "r1");
  // The error itself is checked, so that a failed query does not pass as a resource hidden from
  // another user.
  EXPECT_TRUE(!foreign && foreign.error().Is(kErrNotFound));
  EXPECT_TRUE(ResourceByUploadKey(repo_, "u1", "k1"));
  EXPECT_FALSE(ResourceByUploadKey(repo_, "u2", "k1"));
}

TEST_F(ResourceStoreTest, ListLimits) {
  // One transaction holds the 501 inserts, so they are committed once.
  ASSERT_TRUE(repo_.Transaction([&](const Repository& tx) -> Status {
    // One row more than the largest limit, so a list of 500 shows the limit at work and not the
    // end of the table.
    for (int i = 0; i < 501; ++i) {
      model::Resource r;
      r.id = "r" + std::to_string(i);
      r.user_id = "u1";
      r.status = "ready";
      // Distinct creation times make the order certain: r500 is the newest.
      r.created_at = clock_.Now() + std::chrono::seconds(i);
      ZX_RETURN_IF_ERROR(Create(tx, r));
    }
    return Ok();
  }));
  struct Case {
    int limit;
    size_t want;
  };
  // Both edges are covered: 0 and 501 fall back to 200, while 500 is still taken as given.
  for (Case c : {Case{0, 200}, Case{-1, 200}, Case{501, 200}, Case{500, 500}, Case{3, 3}}) {
    auto list = Resources(repo_, "u1", c.limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << c.limit;
  }
  auto newest = Resources(repo_, "u1", 1);
  ASSERT_TRUE(newest && newest->size() == 1);
  EXPECT_EQ((*newest)[0].id, "r500");
  // The last row is created 500 seconds in, well inside the hour, so all 501 ready rows are
  // candidates and the 100 returned come from the fallback for limit 0.
  auto cleanup =
      ResourceCleanupCandidates(repo_, clock_.Now(), clock_.Now() + std::chrono::hours(1), 0);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->size(), 100u);
}

TEST_F(ResourceStoreTest, CleanupCandidatesByStatusAndTime) {
  const TimePoint t0 = clock_.Now();
  struct Row {
    std::string id, status;
    // Minutes after `t0`. Pending and failed rows are judged by the update time, ready rows by the
    // creation time.
    int created_min, updated_min;
  };
  // Both cut-offs lie at minute 10. old-failed was updated exactly then and still counts, so the
  // bound is inclusive. old-ready was updated at minute 30 but created at 2, which shows that
  // updates do not protect a ready row. fresh-pending and new-ready lie at 20 and stay out.
  const Row rows[] = {
      {"old-pending", "pending", 0, 5}, {"fresh-pending", "pending", 0, 20},
      {"old-failed", "failed", 1, 10},  {"old-ready", "ready", 2, 30},
      {"new-ready", "ready", 20, 20},
  };
  for (const Row& row : rows) {
    model::Resource r;
    r.id = row.id;
    r.user_id = "u1";
    r.status = row.status;
    r.created_at = t0 + std::chrono::minutes(row.created_min);
    r.updated_at = t0 + std::chrono::minutes(row.updated_min);
    ASSERT_TRUE(Create(repo_, r));
  }
  auto list = ResourceCleanupCandidates(repo_, t0 + std::chrono::minutes(10),
                                        t0 + std::chrono::minutes(10), 10);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const model::Resource& r : *list) ids.push_back(r.id);
  // Oldest creation first: minutes 0, 1 and 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pending", "old-failed", "old-ready"}));
}

// A rotation handed its own resume key comes round to every candidate,
// wraps from the newest to the oldest within one batch, and is not thrown
// off when the rows it stopped at are deleted meanwhile.
TEST_F(ResourceStoreTest, CleanupCandidatesRotateAndWrap) {
  const TimePoint t0 = clock_.Now();
  const TimePoint at[] = {t0 + std::chrono::minutes(1), t0 + std::chrono::minutes(2),
                          t0 + std::chrono::minutes(3), t0 + std::chrono::minutes(3),
                          t0 + std::chrono::minutes(4), t0 + std::chrono::minutes(5)};
  // c3 and c4 were made in the same instant: the id orders them.
  for (int i = 0; i < 6; ++i) {
    model::Resource r;
    r.id = "c" + std::to_string(i + 1);
    r.user_id = "u1";
    r.status = "ready";
    r.created_at = at[i];
    r.updated_at = at[i];
    ASSERT_TRUE(Create(repo_, r));
  }
  // A stale pending row with no creation time sorts first; a young ready
  // row is no candidate at all.
  Exec("INSERT INTO resources (id, user_id, status, updated_at) VALUES ('p0', 'u1', 'pending', ?)",
       {t0});
  {
    // Created at minute 20, past the cut at minute 10.
    model::Resource young;
    young.id = "young";
    young.user_id = "u1";
    young.status = "ready";
    young.created_at = t0 + std::chrono::minutes(20);
    young.updated_at = young.created_at;
    ASSERT_TRUE(Create(repo_, young));
  }
  // Serves as both the stale limit and the ready limit.
  const TimePoint cut = t0 + std::chrono::minutes(10);

  struct Step {
    // Rows removed before this step's batch is read.
    std::vector<std::string> delete_first;
    int limit;
    std::vector<std::string> want;
    std::string resume_id;  // empty: the next batch starts at the oldest
  };
  // The candidates in order are p0 and c1 to c6. With a limit of 3, the third batch takes c6, the
  // last one, and fills up with p0 and c1 from the start. Once c1 and c3 are gone, five are left,
  // so a limit of 10 returns five rows and no resume key, and the batch after that starts at p0
  // again.
  const Step steps[] = {
      {{}, 3, {"p0", "c1", "c2"}, "c2"},
      {{}, 3, {"c3", "c4", "c5"}, "c5"},
      {{}, 3, {"c6", "p0", "c1"}, "c1"},
      // The row the rotation stopped at and the next one are gone.
      {{"c1", "c3"}, 3, {"c2", "c4", "c5"}, "c5"},
      {{}, 3, {"c6", "p0", "c2"}, "c2"},
      // Room for all: the batch holds each candidate once.
      {{}, 10, {"c4", "c5", "c6", "p0", "c2"}, ""},
      {{}, 10, {"p0", "c2", "c4", "c5", "c6"}, ""},
  };
  // Empty at first, which starts at the oldest candidate; afterwards it carries the key from one
  // step to the next.
  std::optional<ResourceCleanupKey> after;
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    for (const std::string& id : step.delete_first) {
      Exec("DELETE FROM resources WHERE id = ?", {id});
    }
    auto batch = ResourceCleanupCandidatesAfter(repo_, cut, cut, step.limit, after);
    ASSERT_TRUE(batch) << batch.error().Text();
    std::vector<std::string> ids;
    for (const model::Resource& r : batch->rows) ids.push_back(r.id);
    EXPECT_EQ(ids, step.want) << "step " << n;
    // Compares the id part of the key only; a missing key reads as "", matching `resume_id`.
    EXPECT_EQ(batch->resume_after ? batch->resume_after->id : "", step.resume_id) << "step " << n;
    // The steps depend on each other through this key, so they cannot be reordered or run alone.
    after = batch->resume_after;
  }
}

TEST_F(ResourceStoreTest, PlaybackClaims) {
  Add("ready", "ready");
  Add("pending", "pending");
  // Already marked 'none', to show further down that this state can still be claimed.
  Add("none", "ready", "u1", "none");

  auto pending = ClaimPlaybackTranscode(repo_, "pending");
  ASSERT_TRUE(pending);
  // The upload itself is not ready, so there is nothing to transcode yet.
  EXPECT_FALSE(*pending);
  auto claimed = ClaimPlaybackTranscode(repo_, "ready");
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(*claimed);
  auto twice = ClaimPlaybackTranscode(repo_, "ready");
  ASSERT_TRUE(twice);
  // The first claim has moved the row to 'processing', which is not a state a claim accepts.
  EXPECT_FALSE(*twice);
  EXPECT_EQ(Playback("ready"), "processing");

  // Plays a restart between claim and finish: the late finish must neither succeed nor store its
  // object key.
  ASSERT_TRUE(ResetStuckPlaybackTranscodes(repo_));
  auto finished = FinishPlaybackTranscode(repo_, "ready", "ready", "play/key", "");
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);  // the claim was reset

  // The reset row is claimable again, and this time the finish finds its claim.
  ASSERT_TRUE(*ClaimPlaybackTranscode(repo_, "ready"));
  ASSERT_TRUE(*FinishPlaybackTranscode(repo_, "ready", "ready", "play/key", ""));
  auto copies = PlaybackCopiesForUser(repo_, "u1");
  ASSERT_TRUE(copies && copies->size() == 1);
  EXPECT_EQ((*copies)[0].playback_object_key, "play/key");

  // A reset that matches no row still returns Ok, so the status has to be read back to see that
  // nothing happened.
  ASSERT_TRUE(ResetPlaybackCopy(repo_, "u2", "ready", "play/key"));  // not the owner
  EXPECT_EQ(Playback("ready"), "ready");
  ASSERT_TRUE(ResetPlaybackCopy(repo_, "u1", "ready", "play/key"));
  EXPECT_EQ(Playback("ready"), "none");

  auto none = MarkPlaybackNone(repo_, "none");
  ASSERT_TRUE(none);
  // True although the row was 'none' before, because matched rows are counted and not altered
  // values.
  EXPECT_TRUE(*none);
  ASSERT_TRUE(*ClaimPlaybackTranscode(repo_, "none"));
  ASSERT_TRUE(ReleasePlaybackTranscodeClaim(repo_, "none"));
  // A release leaves '' and does not restore the former 'none'; a claim accepts both.
  EXPECT_EQ(Playback("none"), "");
}

TEST_F(ResourceStoreTest, FailedUploadReclaim) {
  Add("f", "failed");
  // Gives the claim an error text to clear; an empty one would prove nothing.
  Exec("UPDATE resources SET error = 'boom' WHERE id = 'f'");
  auto foreign = ClaimFailedResourceUpload(repo_, "u2", "f");
  ASSERT_TRUE(foreign);
  // A claim by the wrong user succeeds as a call and reports false, and the row stays 'failed' for
  // its owner below.
  EXPECT_FALSE(*foreign);
  auto mine = ClaimFailedResourceUpload(repo_, "u1", "f");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(*mine);
  auto r = Resource(repo_, "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->error, "");
}

TEST_F(ResourceStoreTest, MediaMetadataFillsOnlyUnknownValues) {
  Add("m", "ready");
  // One column is known, one NULL and one 0, so both forms of unknown are tested beside a value
  // that must survive.
  Exec("UPDATE resources SET width = 1920, height = NULL, duration_ms = 0 WHERE id = 'm'");
  auto probe = Resource(repo_, "m");
  ASSERT_TRUE(probe);
  probe->width = 1280;
  probe->height = 720;
  probe->duration_ms = 4000;
  // Differs from the store's clock, so the check below shows that the caller's time is stored.
  probe->updated_at = clock_.Now() + std::chrono::minutes(3);
  ASSERT_TRUE(UpdateResourceMediaMetadata(repo_, *probe));
  auto stored = Resource(repo_, "m");
  ASSERT_TRUE(stored);
  // The probe's 1280 is ignored because 1920 was already stored.
  EXPECT_EQ(stored->width, 1920);
  EXPECT_EQ(stored->height, 720);
  EXPECT_EQ(stored->duration_ms, 4000);
  EXPECT_EQ(stored->updated_at, probe->updated_at);

  // Id and owner still match; the different object key alone makes the update find no row.
  probe->object_key = "other";
  Status st = UpdateResourceMediaMetadata(repo_, *probe);
  EXPECT_TRUE(!st && st.error().Is(kErrNotFound));
}

TEST_F(ResourceStoreTest, DeleteResourceGuards) {
  EXPECT_TRUE(DeleteResource(repo_, "u1", "missing"));
  Add("w", "ready");
  // The link alone blocks the delete; no workflow row is needed.
  Exec("INSERT INTO zadavu_workflow_resources (user_id, resource_id) VALUES ('u1', 'w')");
  Status st = DeleteResource(repo_, "u1", "w");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrResourceUsedByWorkflow));
  // The refusal has left the row in place.
  EXPECT_TRUE(Resource(repo_, "w"));
  // The link belongs to u1, so the workflow check passes for u2 and it is the owner-scoped load
  // that finds nothing. The call returns Ok, and the next line shows that u1's row is still there.
  EXPECT_TRUE(DeleteResource(repo_, "u2", "w"));  // another owner's id: nothing to delete
  EXPECT_TRUE(Resource(repo_, "w"));
}

TEST_F(ResourceStoreTest, ReadyOwnedResources) {
  Add("a", "ready");
  Add("p", "pending");
  Add("x", "ready", "u2");
  struct Case {
    std::vector<std::string> ids;
    bool ok;
  };
  // The first case names one resource three times and needs a single changed row. An empty list
  // passes, a blank id fails even beside a good one, and pending, foreign and missing ids fail
  // alike.
  const Case cases[] = {
      {{"a", " a", "a "}, true}, {{}, true},          {{"a", "  "}, false},
      {{"a", "p"}, false},       {{"a", "x"}, false}, {{"missing"}, false},
  };
  for (const Case& c : cases) {
    Status st = repo_.ImmediateTransaction(
        [&](const Repository& tx) { return RequireReadyOwnedResourcesTx(tx, "u1", c.ids); });
    EXPECT_EQ(st.has_value(), c.ok) << ::testing::PrintToString(c.ids);
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().SameAs(kErrResourceNotReadyForAdmission));
    }
  }
  // A default Repository has no database; the check for that comes before the ids are looked at.
  Status none = RequireReadyOwnedResourcesTx(Repository{}, "u1", {"a"});
  EXPECT_TRUE(!none && none.error().SameAs(kErrInvalidDB));
  EXPECT_TRUE(RequireReadyOwnedResources(repo_, "u1", {"a"}));
  auto unique = UniqueResourceIDs({" b", "a", "b "});
  ASSERT_TRUE(unique);
  EXPECT_EQ(*unique, (std::vector<std::string>{"b", "a"}));
}

TEST_F(ResourceStoreTest, StorageUsage) {
  // A user without rows gets zeros, not an error. The exact JSON text also pins the key names and
  // their order.
  auto empty = StorageUsage(repo_, "u1");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(WriteJson(boost::json::value_from(*empty)),
            R"({"assetCount":0,"assetBytes":0,"zadavuCount":0,"zadavuBytes":0,"taskCount":0,)"
            R"("taskBytes":0,"apiCallCount":0})");

  Exec("INSERT INTO assets (id, user_id, payload_json) VALUES ('a1', 'u1', '{\"t\":\"日\"}')");
  // Adds to the count but not to the bytes.
  Exec("INSERT INTO assets (id, user_id, payload_json) VALUES ('a2', 'u1', NULL)");
  // Belongs to u2 and must not appear in u1's figures.
  Exec("INSERT INTO assets (id, user_id, payload_json) VALUES ('a3', 'u2', '12345')");
  Exec("INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES ('z', 'u1', '1234')");
  // Only d1 counts towards the bytes. d2 is marked deleted, so its 3 bytes stay out.
  for (auto [id, scene, deleted] : {std::tuple{"d1", "12", false}, std::tuple{"d2", "123", true}}) {
    model::ZadavuDrawing d;
    d.user_id = "u1";
    d.zadavu_id = "z";
    d.drawing_id = id;
    d.engine = "tldraw";
    d.snapshot_json = scene;
    if (deleted) d.tombstoned_at = clock_.Now();
    ASSERT_TRUE(Create(repo_, d));
  }
  // Only the columns that storage usage counts are filled.
  Exec(
      "INSERT INTO tasks (id, user_id, prompt, input_json, workflow_source_cipher, result_json, "
      "text_draft, error) VALUES ('t', 'u1', 'ab', 'cd', NULL, 'e', '', 'f')");
  Exec("INSERT INTO task_logs (user_id, message, payload) VALUES ('u1', 'gh', 'i')");
  Exec("INSERT INTO results (user_id, url, payload) VALUES ('u1', 'j', NULL)");
  Exec("INSERT INTO task_text_deltas (user_id, byte_count) VALUES ('u1', 10)");
  // Both users get the same request log, so a query that forgot the owner would count 2.
  for (const char* user : {"u1", "u2"}) {
    Exec(std::string("INSERT INTO api_call_logs (user_id, path, model, provider_request_id, "
                     "error_code, error, upstream_url, request_body, response_body) VALUES ('") +
         user + "', 'p', 'm', '', '', '', '', 'rq', 'rs')");
  }

  auto u = StorageUsage(repo_, "u1");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->asset_count, 2);
  EXPECT_EQ(u->asset_bytes, 11);  // {"t":"日"}: 9 characters, 11 bytes
  EXPECT_EQ(u->zadavu_count, 1);
  EXPECT_EQ(u->zadavu_bytes, 4 + 2);
  EXPECT_EQ(u->task_count, 1);
  // By table: task 6, log 3, result 1, delta 10 and request log 6, which makes 26. The delta adds
  // its `byte_count` column, as no content is stored here.
  EXPECT_EQ(u->task_bytes, (2 + 2 + 1 + 1) + (2 + 1) + 1 + 10 + (1 + 1 + 2 + 2));
  EXPECT_EQ(u->api_call_count, 1);
}

// The task history's figures as the stored rows give them, summed here
// without the running totals.
struct History {
  int64_t tasks = 0, bytes = 0, calls = 0;
  // Lets EXPECT_EQ compare the three figures at once.
  bool operator==(const History&) const = default;
};
// Used by GoogleTest to print both sides when a comparison fails.
std::ostream& operator<<(std::ostream& os, const History& h) {
  return os << "{tasks " << h.tasks << ", bytes " << h.bytes << ", calls " << h.calls << "}";
}

// Gives the same three figures by two routes: Summed from the rows, Kept from the store.
class StorageTotalsTest : public ResourceStoreTest {
 protected:
  // Repeats the list of counted columns on purpose instead of asking the model for it, so a
  // mistake in the model's list shows up as a difference. A column newly counted there has to be
  // added here too.
  History Summed(const std::string& user) {
    auto len = [](const char* c) {
      return "COALESCE(LENGTH(CAST(" + std::string(c) + " AS BLOB)), 0)";
    };
    auto sum = [&](const char* table, std::initializer_list<const char*> cols) {
      std::string e;
      for (const char* c : cols) e += (e.empty() ? "" : " + ") + len(c);
      return Count("SELECT COALESCE(SUM(" + e + "), 0) FROM " + table + " WHERE user_id = ?",
                   {user});
    };
    History h;
    h.tasks = Count("SELECT COUNT(*) FROM tasks WHERE user_id = ?", {user});
    h.calls = Count("SELECT COUNT(*) FROM api_call_logs WHERE user_id = ?", {user});
    h.bytes = sum("tasks", {"prompt", "input_json", "workflow_source_cipher", "result_json",
                            "text_draft", "error"}) +
              sum("task_logs", {"message", "payload"}) + sum("results", {"url", "payload"}) +
              Count("SELECT COALESCE(SUM(byte_count), 0) FROM task_text_deltas WHERE user_id = ?",
                    {user}) +
              sum("api_call_logs", {"path", "model", "provider_request_id", "error_code", "error",
                                    "upstream_url", "request_body", "response_body"});
    return h;
  }
  // Asks both TaskHistoryUsage and StorageUsage and checks that they agree, so a comparison with
  // Kept covers the two.
  History Kept(const std::string& user) {
    auto u = TaskHistoryUsage(repo_, user);
    EXPECT_TRUE(u) << u.error().Text();
    auto full = StorageUsage(repo_, user);
    EXPECT_TRUE(full) << full.error().Text();
    if (!u || !full) return {};
    EXPECT_EQ(full->task_count, u->task_count);
    EXPECT_EQ(full->task_bytes, u->task_bytes);
    EXPECT_EQ(full->api_call_count, u->api_call_count);
    return {u->task_count, u->task_bytes, u->api_call_count};
  }
};

// Every kind of write to the summed tables, by any writer, keeps the
// running totals equal to the sums of the rows; a rolled-back write leaves
// them as they were.
TEST_F(StorageTotalsTest, TotalsEqualTheSumsAfterEveryWrite) {
  // A named batch of SQL. The name is printed with a failure through SCOPED_TRACE.
  struct Step {
    const char* name;
    std::vector<std::string> sql;
  };
  // Later steps work on rows left by earlier ones, so their order matters. They cover inserts,
  // updates, an upsert and deletes, rows without a user that gain one, a move between users, NULL
  // in counted columns, and a change to a column that is not counted.
  const Step steps[] = {
      {"tasks of two users and one without a user",
       {"INSERT INTO tasks (id, user_id, prompt, input_json, workflow_source_cipher, result_json, "
        "text_draft, error) VALUES ('t1', 'u1', '日本', '{}', NULL, '', 'd', NULL), "
        "('t2', 'u1', 'x', NULL, 'cipher', 'r', NULL, 'e'), ('t3', 'u2', 'yy', 'zz', '', '', "
        "'', ''), ('t4', NULL, 'lost', 'lost', '', '', '', '')"}},
      {"logs, results, deltas and request logs",
       {"INSERT INTO task_logs (id, user_id, task_id, message, payload) VALUES "
        "('l1', 'u1', 't1', 'started', '{\"n\":1}'), ('l2', 'u2', 't3', 'm', NULL)",
        "INSERT INTO results (id, user_id, task_id, url, payload) VALUES "
        "('r1', 'u1', 't1', 'https://x/1.png', 'p'), ('r2', 'u1', 't2', NULL, NULL)",
        "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count) "
        "VALUES ('d1', 'u1', 't1', 1, 'abc', 3), ('d2', 'u1', 't1', 2, 'de', 2), "
        "('d3', 'u2', 't3', 1, 'q', NULL)",
        "INSERT INTO api_call_logs (id, user_id, path, model, provider_request_id, error_code, "
        "error, upstream_url, request_body, response_body, created_at) VALUES "
        "('c1', 'u1', '/v1', 'm', 'pr', '', '', 'https://up', 'rq', 'rs', '2026-01-01'), "
        "('c2', 'u1', '/v2', NULL, NULL, NULL, NULL, NULL, 'big request', NULL, '2026-06-01'), "
        "('c3', 'u2', '/v1', 'm', '', '', '', '', '', '', '2026-01-01')"}},
      {"a result and a draft grow",
       {"UPDATE tasks SET result_json = '{\"url\":\"https://x\"}', "
        "text_draft = text_draft || '…' WHERE id = 't1'"}},
      {"a counted column becomes NULL", {"UPDATE tasks SET prompt = NULL WHERE id = 't2'"}},
      {"a column that is not counted",
       {"UPDATE tasks SET status = 'running' WHERE user_id = 'u1'"}},
      {"a task moves to another user", {"UPDATE tasks SET user_id = 'u3' WHERE id = 't2'"}},
      {"a task of no user gets one", {"UPDATE tasks SET user_id = 'u2' WHERE id = 't4'"}},
      {"a delta's count changes", {"UPDATE task_text_deltas SET byte_count = 40 WHERE id = 'd3'"}},
      {"an upsert replaces a task's texts",
       {"INSERT INTO tasks (id, user_id, prompt) VALUES ('t3', 'u2', 'new prompt') "
        "ON CONFLICT (id) DO UPDATE SET prompt = excluded.prompt, input_json = NULL"}},
      {"logs deleted", {"DELETE FROM task_logs WHERE id = 'l1'"}},
      {"a user's deltas cleaned up", {"DELETE FROM task_text_deltas WHERE user_id = 'u1'"}},
      {"old request logs cleaned up",
       {"DELETE FROM api_call_logs WHERE created_at < '2026-03-01'"}},
      {"results of a task deleted", {"DELETE FROM results WHERE task_id = 't1'"}},
      {"every task deleted", {"DELETE FROM tasks"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const std::string& sql : step.sql) Exec(sql);
    // u3 owns nothing until t2 moves to it, and "nobody" never does, so users without rows are
    // compared as well.
    for (const char* user : {"u1", "u2", "u3", "nobody"}) {
      EXPECT_EQ(Kept(user), Summed(user)) << user;
    }
  }
  // Fixed numbers guard against both routes being wrong in the same way. c2 holds '/v2' with 3
  // bytes and 'big request' with 11. The result r2 has only NULLs and adds 0 bytes.
  EXPECT_EQ(Kept("u1"), (History{0, 3 + 11, 1}));  // request log c2 is left

  const History before = Kept("u2");
  Status failed = repo_.Transaction([&](const Repository& tx) -> Status {
    auto r = tx.conn().Exec(
        "INSERT INTO tasks (id, user_id, prompt) VALUES ('t9', 'u2', 'rolled back')");
    if (!r) return Fail(r.error());
    // The insert has succeeded by now; returning a failure is what makes the transaction roll
    // back.
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  // The totals must go back together with the row, or they would count a task that was never
  // stored.
  EXPECT_EQ(Kept("u2"), before);
  EXPECT_EQ(Kept("u2"), Summed("u2"));
}

// A file without the running totals still answers, from the rows.
TEST_F(StorageTotalsTest, AFileWithoutTheTotalsSumsTheRows) {
  Exec(
      "INSERT INTO tasks (id, user_id, prompt, input_json) VALUES ('t1', 'u1', 'abc', '{}'), "
      "('t2', 'u1', 'de', NULL), ('t3', 'u2', 'x', 'y')");
  // The direct read now fails and the table is found to be missing, which sends TaskHistoryUsage
  // to the row sums.
  Exec("DROP TABLE user_storage_totals");
  for (const char* user : {"u1", "u2", "nobody"}) {
    auto u = TaskHistoryUsage(repo_, user);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ((History{u->task_count, u->task_bytes, u->api_call_count}), Summed(user)) << user;
  }
  // A literal count, since two routes that both found nothing would also agree.
  EXPECT_EQ(TaskHistoryUsage(repo_, "u1")->task_count, 2);
}

}  // namespace
}  // namespace zolvex::repository
