/*
 * Runs the text replay store against the fixture's database and clock, mostly in three moves: set
 * up task rows with plain SQL, call the store, then read the tables back with SQL of its own.
 * Deltas come either from the store's append, which keeps the running totals, or from direct
 * inserts, which leave the totals without a row. Time moves only through the fixture's clock or
 * explicit time arguments, so expiry is exact. The totals are checked against fresh sums over the
 * stored deltas, independent of the store's bookkeeping.
 */
#include "store/repository/tasks/text_replay_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using std::chrono::hours;

// About a million bytes per task and per user (1 << 20 = 1,048,576) and 1000 events, far above
// what the tests using it store, so that no quota decides their outcome.
constexpr TextReplayLimits kWide{
    .max_task_bytes = 1 << 20, .max_user_bytes = 1 << 20, .max_task_events = 1000};

class TextReplayStoreTest : public StoreTest {
 protected:
  // The defaults give an open task of u1 with an empty draft, the state in which appends are
  // accepted and a later cleanup may fill the draft.
  void AddTask(const std::string& id, const std::string& status = "text_replay",
               const std::string& user = "u1", const std::string& draft = "") {
    Exec("INSERT INTO tasks (id, user_id, status, text_draft) VALUES (?, ?, ?, ?)",
         {id, user, status, draft});
  }
  void Append(const std::string& task, const std::string& content,
              const TextReplayLimits& limits = kWide, const std::string& user = "u1") {
    // Each delta expires one hour after the fixture's present time. Cleanup tests rely on this: a
    // cutoff two hours ahead takes these deltas, a cutoff of now leaves them.
    auto d = AppendTaskTextDelta(repo_, user, task, content, clock_.Now() + hours(1), limits);
    // A failed ASSERT returns from this helper only; the calling test goes on and is marked
    // failed.
    ASSERT_TRUE(d) << d.error().Text();
  }
  // Every stored totals row that disagrees with a sum over the deltas, as
  // "scope/id events bytes, expected events bytes".
  std::vector<std::string> WrongTotals() {
    // The two subqueries recount events and bytes for the row's own scope, by task_id or by
    // user_id. The query starts from the totals rows, so a task or user that has deltas but no
    // totals row is not reported.
    auto rows = db_->QueryRows(
        "SELECT t.scope, t.scope_id, t.event_count, t.byte_count, "
        "(SELECT COUNT(*) FROM task_text_deltas d WHERE (t.scope = 'task' AND d.task_id = "
        "t.scope_id) OR (t.scope = 'user' AND d.user_id = t.scope_id)), "
        "(SELECT COALESCE(SUM(byte_count), 0) FROM task_text_deltas d WHERE (t.scope = 'task' "
        "AND d.task_id = t.scope_id) OR (t.scope = 'user' AND d.user_id = t.scope_id)) "
        "FROM task_text_delta_totals t ORDER BY t.scope, t.scope_id");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> wrong;
    if (!rows) return wrong;
    for (const auto& r : rows->rows) {
      // Columns 2 and 3 are the stored events and bytes, 4 and 5 the recounted ones; a row is
      // right only when both pairs agree.
      if (r[2].AsInt() == r[4].AsInt() && r[3].AsInt() == r[5].AsInt()) continue;
      wrong.push_back(r[0].AsText() + "/" + r[1].AsText() + " " + r[2].AsText() + " " +
                      r[3].AsText() + ", expected " + r[4].AsText() + " " + r[5].AsText());
    }
    return wrong;
  }
  std::string Draft(const std::string& task) {
    auto v = db_->QueryValue("SELECT text_draft FROM tasks WHERE id = ?", {task});
    return v && *v ? (*v)->AsText() : "<none>";
  }
};

TEST_F(TextReplayStoreTest, AppendsNumberFromOneAndCountBytes) {
  AddTask("t1");
  const TimePoint expiry = clock_.Now() + hours(24 * 7);
  auto first = AppendTaskTextDelta(repo_, "u1", "t1", "  你好  ", expiry, kWide);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->sequence, 1);
  EXPECT_EQ(first->content, "  你好  ");
  // Four spaces of one byte and two characters of three bytes in UTF-8: 4 + 6 = 10. The count is
  // of bytes, and the surrounding blanks are kept.
  EXPECT_EQ(first->byte_count, 10);
  EXPECT_EQ(first->id.size(), 32u);
  // Empty content is still a delta: it takes sequence 2 and is read back below.
  auto second = AppendTaskTextDelta(repo_, "u1", "t1", "", expiry, kWide);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2);

  // Numbering starts at 1, so reading after sequence 0 returns the task's text from its beginning.
  auto rows = TaskTextDeltas(repo_, "u1", "t1", 0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].content, "  你好  ");
  EXPECT_EQ((*rows)[0].expires_at, expiry);
  EXPECT_EQ((*rows)[0].created_at, clock_.Now());
  EXPECT_EQ((*rows)[1].content, "");
}

TEST_F(TextReplayStoreTest, QuotasAllowReachingALimitExactly) {
  struct Case {
    const char* name;
    TextReplayLimits limits;
    std::string stored;  // appended first, in one delta per byte group below
    int64_t stored_events;
    std::string next;
    bool accepted;
  };
  // Two bytes short of the 2,097,152 limit: "ab" reaches it exactly and passes, "abc" makes
  // 2,097,153 and is refused.
  const std::string big(2'097'150, 'a');
  // In the Chinese cases "a" and "你好" make 1 + 6 = 7 bytes, which fits a limit of 7 but not of 6.
  // In the event cases the new delta is the third or the fourth against a limit of 3. The user
  // limit of 1 << 30 stays out of reach although all cases share u1.
  const std::vector<Case> cases = {
      {"task bytes reached", {2'097'152, 1LL << 30, 4096}, big, 1, "ab", true},
      {"task bytes broken", {2'097'152, 1LL << 30, 4096}, big, 1, "abc", false},
      {"chinese counts bytes", {7, 1LL << 30, 4096}, "a", 1, "你好", true},
      {"chinese over", {6, 1LL << 30, 4096}, "a", 1, "你好", false},
      {"events reached", {1 << 20, 1LL << 30, 3}, "x", 2, "y", true},
      {"events broken", {1 << 20, 1LL << 30, 3}, "x", 3, "y", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh task per case, so neither the task's bytes nor its sequence numbers carry over from
    // the case before.
    std::string task = "t" + std::to_string(i);
    AddTask(task);
    // The stored deltas go in under the case's own limits, so they have to fit by themselves; only
    // the next one is in question.
    for (int64_t k = 0; k < c.stored_events; ++k) Append(task, c.stored, c.limits);
    auto d = AppendTaskTextDelta(repo_, "u1", task, c.next, clock_.Now(), c.limits);
    if (c.accepted) {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(d->sequence, c.stored_events + 1);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Is(kErrTextReplayQuotaExceeded));
      // A refused append must leave no delta behind, only those stored before it.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas WHERE task_id = ?", {task}),
                c.stored_events);
    }
  }
}

TEST_F(TextReplayStoreTest, UserQuotaCountsEveryTaskIncludingExpiredDeltas) {
  AddTask("t1", "failed");
  AddTask("t2");
  // Inserted directly because an append to a failed task would be refused. The delta has expired
  // already, yet its 8 bytes still count until a cleanup removes it.
  Exec(
      "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
      "created_at, expires_at) VALUES ('old', 'u1', 't1', 1, 'xxxxxxxx', 8, ?, ?)",
      {clock_.Now(), clock_.Now() - hours(1)});
  const TextReplayLimits limits{.max_task_bytes = 100, .max_user_bytes = 10, .max_task_events = 9};
  // 8 + 2 = 10 bytes reaches the user limit exactly; the single byte after it would make 11. The
  // task itself holds only 2 of its 100 bytes, so it is the user's total that refuses.
  Append("t2", "12", limits);
  auto d = AppendTaskTextDelta(repo_, "u1", "t2", "3", clock_.Now(), limits);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kErrTextReplayQuotaExceeded));
}

TEST_F(TextReplayStoreTest, AppendRefusesForeignMissingAndEndedTasks) {
  AddTask("mine");
  AddTask("theirs", "text_replay", "u2");
  struct Case {
    std::string task;
    std::string status;  // set before appending, "" to keep
    const Error* want;
  };
  // Another user's task gives the same error as one that does not exist, so the answer does not
  // tell the two apart. The ended states are set one after another on the same task.
  const std::vector<Case> cases = {
      {"theirs", "", &kErrNotFound},
      {"nothing", "", &kErrNotFound},
      {"mine", "succeeded", &kErrTextReplayTaskClosed},
      {"mine", "failed", &kErrTextReplayTaskClosed},
      {"mine", "cancelled", &kErrTextReplayTaskClosed},
  };
  for (const Case& c : cases) {
    if (!c.status.empty()) Exec("UPDATE tasks SET status = ? WHERE id = ?", {c.status, c.task});
    auto d = AppendTaskTextDelta(repo_, "u1", c.task, "x", clock_.Now(), kWide);
    ASSERT_FALSE(d) << c.task << " " << c.status;
    EXPECT_TRUE(d.error().Is(*c.want)) << d.error().Text();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas"), 0);
}

TEST_F(TextReplayStoreTest, ReadsPageAfterASequenceWithAtMostAThousand) {
  AddTask("t1");
  // Five more than the largest page, inserted directly, so that a cap of 1000 shows in the result
  // size.
  for (int i = 1; i <= 1005; ++i) {
    Exec(
        "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
        "created_at, expires_at) VALUES (?, 'u1', 't1', ?, 'c', 1, ?, ?)",
        {"d" + std::to_string(i), i, clock_.Now(), clock_.Now()});
  }
  // Zero, a negative number and a number above the range all fall back to 1000.
  for (int limit : {0, 5000, -1}) {
    auto rows = TaskTextDeltas(repo_, "u1", "t1", 0, limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1000u) << limit;
  }
  // The bound is exclusive: after 10 with a limit of 3 come the sequences 11, 12 and 13.
  auto after = TaskTextDeltas(repo_, "u1", "t1", 10, 3);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(after->front().sequence, 11);
  // Reading another user's task is an empty list, not an error.
  auto foreign = TaskTextDeltas(repo_, "u2", "t1", 0, 10);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->empty());
}

TEST_F(TextReplayStoreTest, CompletionIsGuardedByStatusAndOwner) {
  AddTask("t1", "text_replay", "u1", "partial");
  // A lease and a draft are put on the task so that the check further down can see the completion
  // clear both.
  Exec("UPDATE tasks SET lease_owner = 'w', lease_expires_at = ? WHERE id = 't1'", {clock_.Now()});
  // A wrong owner is not an error: the call succeeds with false and changes nothing, so the
  // rightful completion below still works.
  auto foreign = CompleteTextReplayTask(repo_, "u2", "t1", "{}", clock_.Now());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  const TimePoint done = clock_.Now() + hours(1);
  auto first = CompleteTextReplayTask(repo_, "u1", "t1", R"({"text":"hi"})", done);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // The first completion moved the task out of "text_replay", so this one matches no row. Its "{}"
  // must not replace the stored result, which is checked below.
  auto second = CompleteTextReplayTask(repo_, "u1", "t1", "{}", done);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto row = db_->QueryRows(
      "SELECT status, stage, progress, result_json, text_draft, lease_owner, lease_expires_at, "
      "completed_at FROM tasks WHERE id = 't1'");
  ASSERT_TRUE(row);
  const auto& r = row->rows.at(0);
  EXPECT_EQ(r[0].AsText(), "succeeded");
  EXPECT_EQ(r[1].AsText(), "已完成");
  EXPECT_EQ(r[2].AsInt(), 100);
  EXPECT_EQ(r[3].AsText(), R"({"text":"hi"})");
  EXPECT_EQ(r[4].AsText(), "");
  EXPECT_EQ(r[5].AsText(), "");
  EXPECT_TRUE(r[6].is_null());
  EXPECT_EQ(r[7].AsText(), FormatDbTime(done));
}

TEST_F(TextReplayStoreTest, CompactionKeepsAnExistingDraftAndMovesEveryExpiry) {
  AddTask("empty");
  AddTask("kept", "text_replay", "u1", "abc");
  for (std::string t : {"empty", "kept"}) {
    Append(t, "he");
    Append(t, "llo");
  }
  const TimePoint expiry = clock_.Now() + hours(24);
  ASSERT_TRUE(CompactTaskTextDeltas(repo_, "empty", expiry, true));
  ASSERT_TRUE(CompactTaskTextDeltas(repo_, "kept", expiry, true));
  EXPECT_EQ(Draft("empty"), "hello");
  EXPECT_EQ(Draft("kept"), "abc");
  // Two tasks with two deltas each: all 4 move to the new expiry, also those of the task whose own
  // draft was kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas WHERE expires_at = ?", {expiry}), 4);
  auto missing = CompactTaskTextDeltas(repo_, "none", expiry, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
}

TEST_F(TextReplayStoreTest, CleanupKeepsEndedTextAsDraftAndDropsOrphans) {
  AddTask("cancelled");
  AddTask("succeeded");
  AddTask("open");
  AddTask("gone");
  for (std::string t : {"cancelled", "succeeded", "open", "gone"}) {
    Append(t, "he");
    Append(t, "llo");
  }
  // The states change only after the appends, since an ended task accepts none.
  Exec("UPDATE tasks SET status = 'cancelled' WHERE id = 'cancelled'");
  Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'succeeded'");
  Exec("DELETE FROM tasks WHERE id = 'gone'");
  // The open task's deltas, and those of the deleted task, stay valid longer.
  Exec("UPDATE task_text_deltas SET expires_at = ? WHERE task_id IN ('open', 'gone')",
       {clock_.Now() + hours(48)});
  auto deleted = CleanupTaskTextDeltas(repo_, clock_.Now() + hours(2));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  // Two deltas each from the cancelled, the succeeded and the deleted task make 6. The deleted
  // task's go although they expire 48 hours ahead, because their task no longer exists; the open
  // task's two stay.
  EXPECT_EQ(*deleted, 6);
  EXPECT_EQ(Draft("cancelled"), "hello");
  // Only the cancelled task gets its text back as a draft; a succeeded one keeps its draft empty.
  EXPECT_EQ(Draft("succeeded"), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas WHERE task_id = 'open'"), 2);

  // Once all of an open task's deltas are gone its numbering starts over.
  ASSERT_TRUE(CleanupTaskTextDeltas(repo_, clock_.Now() + hours(49)));
  auto d = AppendTaskTextDelta(repo_, "u1", "open", "again", clock_.Now(), kWide);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sequence, 1);
}

TEST_F(TextReplayStoreTest, CleanupKeepsTheTextOfAnAbandonedPageKeptTaskAsDraft) {
  AddTask("abandoned");  // "text_replay": the page never completed it
  AddTask("drafted", "text_replay", "u1", "the page's own draft");
  for (std::string t : {"abandoned", "drafted"}) {
    Append(t, "half ");
    Append(t, "written");
  }
  auto deleted = CleanupTaskTextDeltas(repo_, clock_.Now() + hours(2));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  // Both tasks lose both deltas; the draft decides only whether their text is kept, not whether
  // they are deleted.
  EXPECT_EQ(*deleted, 4);
  EXPECT_EQ(Draft("abandoned"), "half written");
  EXPECT_EQ(Draft("drafted"), "the page's own draft");
  EXPECT_TRUE(WrongTotals().empty());
}

TEST_F(TextReplayStoreTest, StatsAndUserDeletion) {
  auto empty = TextReplayStats(repo_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->event_count, 0);
  EXPECT_EQ(empty->byte_count, 0);
  // With no deltas there is no oldest time, and the JSON leaves the key out instead of writing
  // null.
  EXPECT_FALSE(empty->oldest_at);
  EXPECT_EQ(WriteJson(json::value(TextReplayStatsJson(*empty))),
            R"({"eventCount":0,"taskCount":0,"byteCount":0})");

  AddTask("a");
  AddTask("b", "text_replay", "u2");
  // Taken before the clock advances, so it is the creation time of the very first delta and must
  // be the oldest one reported.
  const TimePoint first = clock_.Now();
  Append("a", "abc");
  clock_.Advance(hours(1));
  Append("a", "de");
  Append("b", "f", kWide, "u2");
  auto stats = TextReplayStats(repo_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->event_count, 3);
  EXPECT_EQ(stats->task_count, 2);
  // "abc", "de" and "f" over two users: 3 + 2 + 1 = 6 bytes in 3 deltas of 2 tasks.
  EXPECT_EQ(stats->byte_count, 6);
  EXPECT_EQ(stats->oldest_at, first);

  ASSERT_TRUE(DeleteUserTaskTextDeltas(repo_, "u1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas"), 1);
}

TEST_F(TextReplayStoreTest, TotalsFollowEveryWriteOfTheDeltas) {
  AddTask("a");
  AddTask("b");
  AddTask("c", "text_replay", "u2");
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The steps run in order on the same store, each starting from the totals the one before left,
  // so a total that goes wrong is reported under the step that first broke it.
  const std::vector<Step> steps = {
      {"appends",
       [&] {
         Append("a", "one");
         Append("a", "二");
         Append("b", "three");
         Append("c", "four", kWide, "u2");
       }},
      {"expired deltas cleaned up",
       [&] {
         // Only this delta is moved into the past; the others still have an hour, so a cleanup as
         // of now takes just this one.
         Exec("UPDATE task_text_deltas SET expires_at = ? WHERE content = 'one'",
              {clock_.Now() - hours(1)});
         ASSERT_TRUE(CleanupTaskTextDeltas(repo_, clock_.Now()));
       }},
      {"deltas of a deleted task cleaned up",
       [&] {
         Exec("DELETE FROM tasks WHERE id = 'b'");
         ASSERT_TRUE(CleanupTaskTextDeltas(repo_, clock_.Now()));
       }},
      {"appends after the cleanup", [&] { Append("a", "five"); }},
      {"one user's deltas deleted", [&] { ASSERT_TRUE(DeleteUserTaskTextDeltas(repo_, "u2")); }},
      {"appends after the deletion",
       [&] {
         Append("a", "six");
         Append("c", "seven", kWide, "u2");
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.run();
    // Compared with an empty list instead of asking whether it is empty, so that a failure prints
    // the rows that disagree.
    EXPECT_EQ(WrongTotals(), std::vector<std::string>{});
  }
  // What is left of u1 is "二" (3 bytes), "five" (4) and "six" (3); "one" and "three" were deleted
  // and taken off the total.
  EXPECT_EQ(Count("SELECT byte_count FROM task_text_delta_totals WHERE scope = 'user' AND "
                  "scope_id = 'u1'"),
            3 + 4 + 3);
}

TEST_F(TextReplayStoreTest, DeltasStoredWithoutTotalsAreSummedOnce) {
  // Deltas of a file written before totals were kept.
  AddTask("t1");
  AddTask("t2");
  for (int i = 1; i <= 3; ++i) {
    Exec(
        "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
        "created_at, expires_at) VALUES (?, 'u1', 't1', ?, 'abc', 3, ?, ?)",
        {"old" + std::to_string(i), i, clock_.Now(), clock_.Now() + hours(1)});
  }
  // The old deltas hold 3 x 3 = 9 bytes in 3 events, leaving room for 3 more bytes of the user and
  // one more event of the task.
  const TextReplayLimits limits{.max_task_bytes = 100, .max_user_bytes = 12, .max_task_events = 4};
  // Task t2 is empty, so only the user's sum over t1 can refuse this: 9 + 4 = 13 is above 12.
  auto refused = AppendTaskTextDelta(repo_, "u1", "t2", "four", clock_.Now(), limits);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTextReplayQuotaExceeded));
  // 9 + 3 = 12 bytes and the fourth event reach both limits exactly. It passes only if the refused
  // append added nothing to the user's total.
  auto next = AppendTaskTextDelta(repo_, "u1", "t1", "xyz", clock_.Now(), limits);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->sequence, 4);
  // Adds no bytes, but would be the fifth event of a task allowed four.
  auto full = AppendTaskTextDelta(repo_, "u1", "t1", "", clock_.Now(), limits);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kErrTextReplayQuotaExceeded));
  EXPECT_EQ(WrongTotals(), std::vector<std::string>{});
  EXPECT_EQ(Count("SELECT event_count FROM task_text_delta_totals WHERE scope = 'task' AND "
                  "scope_id = 't1'"),
            4);
}

}  // namespace
}  // namespace zolvex::repository
