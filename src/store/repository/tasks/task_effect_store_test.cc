/*
 * Exercises the task effect store against a SQLite database, with the fixture's clock moved by
 * hand so that retry times can be compared exactly. One group of tests writes effects through the
 * Mark, Record, Upsert and Clear functions and reads the rows back with `Row`. The other seeds
 * tasks and canvases and checks which ids the two passes, `PendingDeliveryTasks` and
 * `PendingZadavuBindTasks`, list. The passes depend on the rows the writers leave, so the order of
 * writes and clock steps inside a test matters. The last tests cover a missing table and a
 * repository with no database.
 */
#include "store/repository/tasks/task_effect_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using model::Task;
using model::TaskEffect;
using std::chrono::seconds;

// The defaults here (user "u1", blank identity parts) match what the tests pass to the store, so a
// test spells out only the parts it is about.
class TaskEffectStoreTest : public StoreTest {
 protected:
  // The succeeded status and non-empty result make the task owed to both passes as soon as it is
  // inserted; a test then adds effects to take it off a list. The ASSERT ends only this helper,
  // not the calling test.
  void AddTask(const std::string& id, const std::string& stage = "",
               const std::string& user = "u1") {
    Task t;
    t.id = id;
    t.user_id = user;
    t.type = "zadavu_image";
    t.status = "succeeded";
    t.stage = stage;
    t.result_json = R"({"outputs":[]})";
    auto st = sqldb::Insert(*db_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void AddCanvas(const std::string& id, int64_t revision, const std::string& user = "u1") {
    Exec("INSERT INTO zadavu_projects (id, user_id, revision) VALUES (?, ?, ?)",
         {id, user, revision});
  }
  // Looks a row up by all six parts of its identity, and expects exactly one match. The values are
  // compared as given, so finding a row by its trimmed key also shows that the store trimmed it on
  // writing. When nothing matches, a default record is returned and the caller's own checks still
  // run.
  TaskEffect Row(const std::string& task, const std::string& kind, const std::string& node = "",
                 int output = 0, const std::string& conversation = "",
                 const std::string& message = "") {
    std::string sql = "SELECT " + TaskEffect::Table().select_list() +
                      " FROM task_effects WHERE task_id = ? AND kind = ? AND node_id = ? AND "
                      "output_index = ? AND conversation_id = ? AND message_id = ?";
    std::vector<sqldb::Value> args{task, kind, node, output, conversation, message};
    auto rows = QueryRecords<TaskEffect>(repo_, sql, args);
    EXPECT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? TaskEffect{} : rows->front();
  }
  // Keeps the order of the pass, so callers check sorting as well as membership. A failed pass is
  // recorded as a failure here, so it can't be mistaken for an empty list.
  std::vector<std::string> Ids(const zolvex::Result<std::vector<Task>>& tasks) {
    EXPECT_TRUE(tasks) << tasks.error().Text();
    std::vector<std::string> out;
    if (tasks) {
      for (const Task& t : *tasks) out.push_back(t.id);
    }
    return out;
  }
};

// The delay after failure n is 15 seconds times 2^(n-1), capped at 900: the sixth gives 480, and
// the seventh would give 960 but is held at 900.
TEST_F(TaskEffectStoreTest, FailuresBackOffByDoublingUpToFifteenMinutes) {
  const std::vector<seconds> delays = {seconds(15),  seconds(30),  seconds(60),
                                       seconds(120), seconds(240), seconds(480),
                                       seconds(900), seconds(900), seconds(900)};
  for (size_t i = 0; i < delays.size(); ++i) {
    // Moving the clock before each failure shows that the delay counts from the latest failure,
    // not from the first one or from the previous due time.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(
        RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "c1", "boom"));
    TaskEffect e = Row("t1", "delivery_settled");
    EXPECT_EQ(e.attempts, static_cast<int>(i + 1));
    EXPECT_EQ(e.status, "pending");
    EXPECT_EQ(e.last_error, "boom");
    EXPECT_EQ(e.next_attempt_at, clock_.Now() + delays[i]) << "failure " << i + 1;
  }
  // All nine failures updated the same row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 1);
}

// Trimming has to come before the cut. Were the padded text cut first, its three leading blanks
// would use up part of the 512 bytes and only 509 bytes of the message would remain.
TEST_F(TaskEffectStoreTest, LongErrorIsTrimmedThenCutTo512Bytes) {
  std::string text = std::string(600, 'e');
  // Index 511 is the last byte that fits, so the marker is lost if the cut falls even one byte
  // early.
  text[511] = 'L';
  ASSERT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "",
                                             "  \n" + text + "\t "));
  std::string stored = Row("t1", "delivery_settled").last_error;
  EXPECT_EQ(stored.size(), 512u);
  EXPECT_EQ(stored, text.substr(0, 512));
}

TEST_F(TaskEffectStoreTest, CutOfALongErrorKeepsWholeCharacters) {
  // 170 three-byte characters end at byte 510; the 171st would straddle 512.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xe9\x94\x99";  // U+9519
  ASSERT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "", text));
  std::string stored = Row("t1", "delivery_settled").last_error;
  // An exact match shows both that the two stray bytes of the next character are dropped and that
  // no whole character is lost with them.
  EXPECT_EQ(stored, text.substr(0, 510));
}

// Counting a failure must be atomic: if two threads could read the same count before either wrote,
// some of the 80 increments would be lost. The first failure also has to create the row, so the
// threads race on the insert as well.
TEST_F(TaskEffectStoreTest, ConcurrentFailuresOfOneEffectAllCount) {
  constexpr int kFailures = 80;
  {
    // The jthreads join when this vector leaves its scope, so every write has finished before the
    // row is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFailures; ++i) {
      threads.emplace_back([&, i] {
        auto st = RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "",
                                                 "failure " + std::to_string(i));
        EXPECT_TRUE(st) << st.error().Text();
      });
    }
  }
  TaskEffect e = Row("t1", "delivery_settled");
  EXPECT_EQ(e.attempts, kFailures);
  // The clock stands still and 80 failures are far past the cap, so the due time is the same
  // whichever thread wrote last. The stored error text does depend on that order and is not
  // checked.
  EXPECT_EQ(e.next_attempt_at, clock_.Now() + seconds(900));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 1);
}

// Settling wipes the failure history. After three failures a fourth would wait 120 seconds; after
// settling, the next one counts as the first and waits 15.
TEST_F(TaskEffectStoreTest, SettleResetsAttemptsAndALaterFailureStartsOver) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "task_bind_settled", "", "x"));
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "task_bind_settled"}, ""));
  TaskEffect e = Row("t1", "task_bind_settled");
  EXPECT_EQ(e.status, "settled");
  EXPECT_EQ(e.attempts, 0);
  EXPECT_EQ(e.last_error, "");

  ASSERT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "task_bind_settled", "", "y"));
  e = Row("t1", "task_bind_settled");
  EXPECT_EQ(e.attempts, 1);
  EXPECT_EQ(e.next_attempt_at, clock_.Now() + seconds(15));
}

// The first write pads its user and key with blanks and the second does not, yet both must reach
// the same row. A rewrite replaces the canvas and the update time but leaves id, owner and
// creation time alone.
TEST_F(TaskEffectStoreTest, RewriteOfOneIdentityKeepsIdOwnerAndCreationTime) {
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, " u1 ",
      TaskEffectKey{.task_id = " t1 ", .kind = " zadavu_bind ", .node_id = " node-a "}, "c1"));
  TaskEffect first = Row("t1", "zadavu_bind", "node-a");
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_EQ(first.user_id, "u1");
  // Without this step the creation and update times would be equal, and a rewrite that reset the
  // creation time would go unnoticed.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "node-a"},
      "c2"));
  TaskEffect second = Row("t1", "zadavu_bind", "node-a");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.zadavu_id, "c2");
  EXPECT_EQ(second.updated_at, clock_.Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 1);
}

// The owner is not part of the identity, so a second user's write with the same key meets the
// first user's row. It must fail with its own error and leave status and canvas as they were.
TEST_F(TaskEffectStoreTest, AnotherUsersWriteNeverTakesOverTheRow) {
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "node-a"},
      "c1"));
  auto st = MarkTaskEffectRefused(
      repo_, "u2", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "node-a"}, "c9",
      "node_deleted", 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTaskEffectOwnerMismatch));
  TaskEffect e = Row("t1", "zadavu_bind", "node-a");
  EXPECT_EQ(e.user_id, "u1");
  EXPECT_EQ(e.status, "settled");
  EXPECT_EQ(e.zadavu_id, "c1");
}

// The second row differs from the first only in its output index. The third is a message effect,
// stored under the kind "message_attach" with an empty node and told apart by conversation and
// message.
TEST_F(TaskEffectStoreTest, IdentitiesThatDifferInAnyPartAreSeparateRows) {
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "n"}, "c1"));
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1",
      TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "n", .output_index = 1},
      "c1"));
  ASSERT_TRUE(MarkMessageEffectRefused(repo_, "u1", "t1", "conv", "msg", 0, "message_gone"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 3);
  TaskEffect m = Row("t1", "message_attach", "", 0, "conv", "msg");
  EXPECT_EQ(m.status, "refused");
  EXPECT_EQ(m.reason, "message_gone");
}

// A key whose task or kind is empty or only white space names no effect. Writers report success
// without adding a row, and the query answers false rather than failing, so callers need no check
// of their own.
TEST_F(TaskEffectStoreTest, BlankTaskOrKindWritesNothing) {
  EXPECT_TRUE(MarkTaskEffectSettled(repo_, "u1",
                                    TaskEffectKey{.task_id = "  ", .kind = "zadavu_bind"}, ""));
  EXPECT_TRUE(
      MarkTaskEffectSettled(repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = " \t"}, ""));
  EXPECT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "", "", "x"));
  TaskEffect e;
  e.task_id = "t1";
  e.kind = "   ";
  EXPECT_TRUE(UpsertTaskEffect(repo_, e));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 0);
  auto settled = IsTaskEffectSettled(repo_, TaskEffectKey{.task_id = " ", .kind = "zadavu_bind"});
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
}

// Three nodes of one task hold one row of each status: "a" settled, "b" refused, "c" pending.
// Settled means only the first; terminal covers the first two, since a refusal is also final.
TEST_F(TaskEffectStoreTest, ClearsAndTestsByStatus) {
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "a"}, "c"));
  ASSERT_TRUE(MarkTaskEffectRefused(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "b"}, "c",
      "node_deleted", 2));
  TaskEffect pending;
  pending.user_id = "u1";
  pending.task_id = "t1";
  pending.kind = "zadavu_bind";
  pending.node_id = "c";
  pending.status = "";  // stored as the column default
  ASSERT_TRUE(UpsertTaskEffect(repo_, pending));
  EXPECT_EQ(Row("t1", "zadavu_bind", "c").status, "pending");

  struct Case {
    std::string node;
    bool settled, terminal;
  };
  for (const Case& c :
       std::vector<Case>{{"a", true, true}, {"b", false, true}, {"c", false, false}}) {
    auto s = IsTaskEffectSettled(
        repo_, TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = c.node});
    // The padded task and kind check that the queries trim their keys just as the writers do.
    auto t = IsTaskEffectTerminal(
        repo_, TaskEffectKey{.task_id = " t1", .kind = "zadavu_bind ", .node_id = c.node});
    ASSERT_TRUE(s && t);
    EXPECT_EQ(*s, c.settled) << c.node;
    EXPECT_EQ(*t, c.terminal) << c.node;
  }

  // Clearing pending rows removes only "c" and keeps both final rows; the plain clear below
  // removes the rest whatever their status.
  ASSERT_TRUE(ClearPendingTaskEffectsByKind(repo_, "t1", "zadavu_bind"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects WHERE status = 'pending'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 2);
  ASSERT_TRUE(ClearTaskEffectsByKind(repo_, "t1", "zadavu_bind"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_effects"), 0);
}

// Of six tasks only t1 is owed: t2 and t4 are held back by their stage, t3 is settled, t5 has not
// succeeded and t6 has no result. The refusal recorded for t1 does not count as a delivery, so it
// stays listed.
TEST_F(TaskEffectStoreTest, DeliveryIsOwedUntilSettledAndAfterABackoffPasses) {
  AddTask("t1");
  AddTask("t2", "delivery_paused");
  AddTask("t3");
  AddTask("t4", "delivery_timed_out");
  Exec("INSERT INTO tasks (id, user_id, status, result_json) VALUES ('t5', 'u1', 'running', 'x')");
  Exec("INSERT INTO tasks (id, user_id, status, result_json) VALUES ('t6', 'u1', 'succeeded', '')");
  ASSERT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t3", .kind = "delivery_settled"}, ""));
  ASSERT_TRUE(MarkTaskEffectRefused(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "delivery_settled"}, "", "gone", 0));
  EXPECT_EQ(Ids(PendingDeliveryTasks(repo_, "", 0)), std::vector<std::string>{"t1"});

  // Same identity as the refusal above, so this replaces that row and gives it a due time one
  // minute ahead.
  TaskEffect e;
  e.user_id = "u1";
  e.task_id = "t1";
  e.kind = "delivery_settled";
  e.next_attempt_at = clock_.Now() + std::chrono::minutes(1);
  ASSERT_TRUE(UpsertTaskEffect(repo_, e));
  EXPECT_TRUE(Ids(PendingDeliveryTasks(repo_, "", 0)).empty());
  // The clock now equals the due time exactly, so the bound is inclusive: a task is listed at its
  // due time, not just after it.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Ids(PendingDeliveryTasks(repo_, "", 0)), std::vector<std::string>{"t1"});
}

// The cursor is exclusive: a page starts after the id it is given. A limit of zero or below means
// the default of 64, so 70 tasks split into t000 to t063 and then the remaining six.
TEST_F(TaskEffectStoreTest, PagesByIdWithDefaultLimit) {
  for (int i = 0; i < 70; ++i) AddTask(fmt::format("t{:03}", i));
  auto first = Ids(PendingDeliveryTasks(repo_, "", 0));
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front(), "t000");
  EXPECT_EQ(first.back(), "t063");
  EXPECT_EQ(Ids(PendingDeliveryTasks(repo_, "t063", -1)),
            (std::vector<std::string>{"t064", "t065", "t066", "t067", "t068", "t069"}));
  EXPECT_EQ(Ids(PendingZadavuBindTasks(repo_, "t067", 1)), std::vector<std::string>{"t068"});
}

// A refused bind is listed again in one of two ways: the canvas has moved past the revision at
// which it was refused, or a failed attempt has come due. The first applies only to the reasons
// "node_deleted" and "node_task_mismatch".
TEST_F(TaskEffectStoreTest, BindRefusalHoldsTheTaskUntilTheCanvasMovesOrARetryFallsDue) {
  // `refused_revision` is stored with the refusal and `canvas_revision` is what the canvas has
  // now; 5 against 6 counts as moved, 5 against 5 does not. A refused revision of 0 gives nothing
  // to compare with, so canvas changes alone don't release that task.
  struct Case {
    std::string reason;
    int64_t refused_revision;
    int64_t canvas_revision;
    bool due_retry;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"node_deleted", 5, 5, false, false},      {"node_deleted", 5, 6, false, true},
      {"node_task_mismatch", 5, 6, false, true}, {"node_deleted", 0, 6, false, false},
      {"other_reason", 5, 6, false, false},      {"other_reason", 5, 6, true, true},
      {"node_deleted", 0, 6, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has its own task and canvas, numbered by index, so a single pass can answer for
    // all of them without one case affecting another.
    std::string task = fmt::format("t{}", i), canvas = fmt::format("c{}", i);
    AddTask(task);
    AddCanvas(canvas, c.canvas_revision);
    ASSERT_TRUE(MarkTaskEffectRefused(
        repo_, "u1", TaskEffectKey{.task_id = task, .kind = "zadavu_bind", .node_id = "n"}, canvas,
        c.reason, c.refused_revision));
    if (c.due_retry) {
      ASSERT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", task, "task_bind_settled", "", "x"));
    }
  }
  // A first failure waits 15 seconds, so this brings the `due_retry` cases exactly to their due
  // time.
  clock_.Advance(seconds(15));
  auto listed = Ids(PendingZadavuBindTasks(repo_, "", 0));
  for (size_t i = 0; i < cases.size(); ++i) {
    bool found = std::find(listed.begin(), listed.end(), fmt::format("t{}", i)) != listed.end();
    EXPECT_EQ(found, cases[i].listed) << "case " << i;
  }
}

// A task may be waiting for several canvases, with one row each. It is released as soon as any one
// of them exists for the task's own user; the others may still be missing.
TEST_F(TaskEffectStoreTest, MissingCanvasHoldsTheTaskUntilOneOfItsCanvasesExists) {
  AddTask("t1");
  for (std::string c : {"c1", "c2"}) {
    TaskEffect e;
    e.user_id = "u1";
    e.task_id = "t1";
    e.kind = "zadavu_missing";
    // The canvas id doubles as the node id, which gives the two rows different identities; with a
    // blank node the second would overwrite the first.
    e.node_id = c;
    e.zadavu_id = c;
    e.reason = "zadavu_missing";
    ASSERT_TRUE(UpsertTaskEffect(repo_, e));
  }
  EXPECT_TRUE(Ids(PendingZadavuBindTasks(repo_, "", 0)).empty());
  AddCanvas("c2", 1, "u2");  // someone else's canvas does not count
  EXPECT_TRUE(Ids(PendingZadavuBindTasks(repo_, "", 0)).empty());
  AddCanvas("c1", 1);
  EXPECT_EQ(Ids(PendingZadavuBindTasks(repo_, "", 0)), std::vector<std::string>{"t1"});
}

// What a task owes follows its end, its settled effects and their clearing
// for a retry, whoever writes them; both passes list exactly the owed.
TEST_F(TaskEffectStoreTest, WhatATaskOwesFollowsItsEndItsSettlingAndItsRetries) {
  // Renders the owed rows as sorted "kind:task" words, so each step can be compared with one
  // string. `group_concat` over no rows gives NULL, which COALESCE turns into an empty string. A
  // failed query gives "?", which matches no step.
  auto owed = [&] {
    auto v = db_->QueryValue(
        "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT kind || ':' || task_id AS o FROM "
        "task_effects_owed ORDER BY kind, task_id)");
    EXPECT_TRUE(v) << v.error().Text();
    return v && *v ? (*v)->AsText() : std::string("?");
  };
  const TaskEffectKey delivery{.task_id = "t1", .kind = "delivery_settled"};
  const TaskEffectKey bind{.task_id = "t1", .kind = "task_bind_settled"};
  // `what` names the step in a failure message, and `owed` is the whole expected list after it, so
  // a row that should have gone is caught as well as one that is missing.
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string owed;
  };
  // The steps share one database and each starts from the state the previous one left, so they
  // can't be reordered or removed singly. A debt appears only once the task has both succeeded and
  // stored a result.
  const std::vector<Step> steps = {
      {"running",
       [&] {
         Exec(
             "INSERT INTO tasks (id, user_id, type, status, result_json) VALUES ('t1', 'u1', "
             "'zadavu_image', 'running', '')");
       },
       ""},
      {"succeeded without a result",
       [&] { Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 't1'"); }, ""},
      {"its result saved",
       [&] { Exec("UPDATE tasks SET result_json = '{\"images\":[]}' WHERE id = 't1'"); },
       "delivery_settled:t1 task_bind_settled:t1"},
      {"delivered", [&] { ASSERT_TRUE(MarkTaskEffectSettled(repo_, "u1", delivery, "")); },
       "task_bind_settled:t1"},
      {"a bind refused",
       [&] {
         // Refusing one node's bind is a different kind of effect and does not settle the bind of
         // the task as a whole.
         ASSERT_TRUE(MarkTaskEffectRefused(
             repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "n"},
             "c1", "node_deleted", 1));
       },
       "task_bind_settled:t1"},
      {"a bind attempt failed",
       [&] {
         // A failure only postpones the next attempt. The owed list ignores due times; it is the
         // passes that leave out what is not yet due.
         ASSERT_TRUE(
             RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "task_bind_settled", "", "x"));
       },
       "task_bind_settled:t1"},
      {"bound", [&] { ASSERT_TRUE(MarkTaskEffectSettled(repo_, "u1", bind, "")); }, ""},
      {"delivery cleared for a retry",
       [&] { ASSERT_TRUE(ClearTaskEffectsByKind(repo_, "t1", "delivery_settled")); },
       "delivery_settled:t1"},
      {"a delivery attempt failed",
       [&] {
         // The clear before this removed the settled row, so the failure starts a new pending one
         // and the delivery stays owed.
         ASSERT_TRUE(
             RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "", "x"));
       },
       "delivery_settled:t1"},
      {"delivered again", [&] { ASSERT_TRUE(MarkTaskEffectSettled(repo_, "u1", delivery, "")); },
       ""},
      {"a settled delivery rewritten as pending",
       [&] {
         // The status is left at its default, so the write turns the settled row back into a
         // pending one and the debt returns.
         TaskEffect e;
         e.user_id = "u1";
         e.task_id = "t1";
         e.kind = "delivery_settled";
         ASSERT_TRUE(UpsertTaskEffect(repo_, e));
       },
       "delivery_settled:t1"},
      {"bind cleared for a retry",
       [&] { ASSERT_TRUE(ClearTaskEffectsByKind(repo_, "t1", "task_bind_settled")); },
       "delivery_settled:t1 task_bind_settled:t1"},
      {"queued again", [&] { Exec("UPDATE tasks SET status = 'queued' WHERE id = 't1'"); }, ""},
      {"succeeded again", [&] { Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 't1'"); },
       "delivery_settled:t1 task_bind_settled:t1"},
      {"renamed", [&] { Exec("UPDATE tasks SET id = 't2' WHERE id = 't1'"); },
       "delivery_settled:t2 task_bind_settled:t2"},
      {"inserted succeeded", [&] { AddTask("t3"); },
       "delivery_settled:t2 delivery_settled:t3 task_bind_settled:t2 task_bind_settled:t3"},
      {"deleted", [&] { Exec("DELETE FROM tasks WHERE id = 't2'"); },
       "delivery_settled:t3 task_bind_settled:t3"},
  };
  for (const Step& s : steps) {
    s.run();
    // ASSERT rather than EXPECT, since after one wrong state every later comparison would only
    // repeat the same failure.
    ASSERT_EQ(owed(), s.owed) << s.what;
  }
  // By now t3 is the only task left owing anything, so the passes must agree with the owed list
  // read above.
  EXPECT_EQ(Ids(PendingDeliveryTasks(repo_, "", 0)), std::vector<std::string>{"t3"});
  EXPECT_EQ(Ids(PendingZadavuBindTasks(repo_, "", 0)), std::vector<std::string>{"t3"});
}

// A pass reads what is owed, not the settled history: the steps SQLite
// takes to find the one owed task do not grow with the settled tasks.
TEST_F(TaskEffectStoreTest, APassReadsWhatIsOwedNotTheSettledHistory) {
  // Rebuilds the database with `settled` finished tasks and one owed task, runs the pass, and
  // returns how many virtual machine steps SQLite spent on it. Steps are used instead of elapsed
  // time because they don't vary with the load on the machine.
  auto steps_of = [&](int settled, auto pass) {
    Exec("DELETE FROM tasks");
    Exec("DELETE FROM task_effects");
    // Counts from 1 to `settled`. Both inserts below use it, so effects and tasks get the same
    // ids, and each history task has its delivery and its bind settled.
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(settled) + ") ";
    Exec(rows +
         "INSERT INTO task_effects (id, user_id, task_id, kind, status, next_attempt_at) SELECT "
         "'e' || i || k.kind, 'u1', printf('h%06d', i), k.kind, 'settled', '2026-01-01' FROM n "
         "CROSS JOIN (SELECT 'delivery_settled' AS kind UNION ALL SELECT 'task_bind_settled') k");
    Exec(rows +
         "INSERT INTO tasks (id, user_id, type, status, result_json) SELECT printf('h%06d', i), "
         "'u1', 'zadavu_image', 'succeeded', '{}' FROM n");
    AddTask("owed");
    // Stays at -1 if the trace never fires, which the checks for more than zero steps then report.
    int steps = -1;
    // SQLite calls this when a statement starts and again when it finishes. The counter belongs to
    // the prepared statement and adds up over its runs, so it is reset at the start and read at
    // the end. If several statements run, the last to finish sets the result.
    auto trace = [](unsigned event, void* out, void* p, void*) -> int {
      auto* stmt = static_cast<sqlite3_stmt*>(p);
      if (event == SQLITE_TRACE_STMT) {
        sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
      } else {
        *static_cast<int*>(out) = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
      }
      return 0;
    };
    {
      // A trace is registered on one connection, so the count arrives only if the pass runs on
      // this same one. The block ends the session before the pass needs a connection of its own.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &steps);
    }
    auto page = pass();
    {
      // The trace holds a pointer to the local `steps`, so it has to be removed before this lambda
      // returns.
      auto session = db_->Acquire();
      EXPECT_TRUE(session);
      sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
    }
    // Equal step counts mean something only if the pass really found the owed task in both sizes
    // of history.
    EXPECT_EQ(Ids(page), std::vector<std::string>{"owed"}) << settled << " settled";
    return steps;
  };
  auto delivery = [&] { return PendingDeliveryTasks(repo_, "", 0); };
  auto bind = [&] { return PendingZadavuBindTasks(repo_, "", 0); };
  const int few_delivery = steps_of(10, delivery);
  EXPECT_GT(few_delivery, 0);
  // The counts must be identical, not merely close: 2000 settled tasks may not cost a single step
  // more than 10.
  EXPECT_EQ(steps_of(2000, delivery), few_delivery);
  const int few_bind = steps_of(10, bind);
  EXPECT_GT(few_bind, 0);
  EXPECT_EQ(steps_of(2000, bind), few_bind);
}

// With the table gone, writes and clears succeed without effect, queries answer false, and both
// passes go by the tasks alone. Even t1 is listed for delivery, although its stage would hold it
// back if the table were there.
TEST_F(TaskEffectStoreTest, FileWithoutTheEffectsTableCountsAsEmpty) {
  AddTask("t1", "delivery_paused");
  AddTask("t2");
  Exec("DROP TABLE task_effects");
  EXPECT_TRUE(MarkTaskEffectSettled(
      repo_, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "n"}, ""));
  EXPECT_TRUE(RecordTaskEffectAttemptFailure(repo_, "u1", "t1", "delivery_settled", "", "x"));
  EXPECT_TRUE(ClearTaskEffectsByKind(repo_, "t1", "zadavu_bind"));
  EXPECT_TRUE(ClearPendingTaskEffectsByKind(repo_, "t1", "zadavu_bind"));
  auto settled = IsTaskEffectTerminal(
      repo_, TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind", .node_id = "n"});
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
  const std::vector<std::string> both{"t1", "t2"};
  EXPECT_EQ(Ids(PendingDeliveryTasks(repo_, "", 0)), both);
  EXPECT_EQ(Ids(PendingZadavuBindTasks(repo_, "", 0)), both);
}

// Only a missing effects table is tolerated. Any other missing table must surface as an error that
// names it, or a damaged database would look like one with nothing to do.
TEST_F(TaskEffectStoreTest, AnotherMissingTableIsAnError) {
  AddTask("t1");
  Exec("DROP TABLE zadavu_projects");
  auto tasks = PendingZadavuBindTasks(repo_, "", 0);
  ASSERT_FALSE(tasks);
  EXPECT_NE(tasks.error().Text().find("zadavu_projects"), std::string::npos);

  // The name must match as a whole: "task_effects_archive" starts with the same text but is
  // another table. A wrapped error is still recognised, and a null pointer counts as no error.
  Error other = Error::New("no such table: task_effects_archive");
  EXPECT_FALSE(IsMissingTaskEffectsTable(&other));
  Error wrapped = Error::Wrap("load", Error::New("no such table: task_effects"));
  EXPECT_TRUE(IsMissingTaskEffectsTable(&wrapped));
  EXPECT_FALSE(IsMissingTaskEffectsTable(nullptr));
}

// A default-constructed repository has no database behind it. It behaves like an empty store:
// writes report success and queries answer false.
TEST_F(TaskEffectStoreTest, AbsentRepositoryWritesNothingAndAnswersFalse) {
  Repository none;
  EXPECT_TRUE(
      MarkTaskEffectSettled(none, "u1", TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind"}, ""));
  EXPECT_TRUE(ClearTaskEffectsByKind(none, "t1", "zadavu_bind"));
  auto s = IsTaskEffectSettled(none, TaskEffectKey{.task_id = "t1", .kind = "zadavu_bind"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
}

}  // namespace
}  // namespace zolvex::repository
