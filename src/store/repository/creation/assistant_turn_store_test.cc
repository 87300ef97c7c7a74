/*
 * Runs the turn store against a real SQLite database and checks both what its functions return and
 * what the rows hold afterwards. Tests put turns in through InsertAssistantTurn and receipts
 * straight into their table, then list, compact, save or read them back. The prunable list is
 * ordered by created_at, so tests that expect a certain order advance the fixture's clock between
 * inserts. Three tests also bound the work of a query, in pages fetched or virtual machine steps,
 * so a change of index or SQL can fail them while the results stay right.
 */
#include "store/repository/creation/assistant_turn_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

// Turn only builds a record; AddTurn and AddReceipt write. The defaults make a prunable turn,
// settled with a document and no receipt, so a test spells out just what takes a turn out of that
// set.
class AssistantTurnStoreTest : public StoreTest {
 protected:
  model::AssistantTurn Turn(std::string id, std::string state = "settled",
                            std::string document = R"({"nodes":[]})") {
    model::AssistantTurn t;
    t.turn_id = std::move(id);
    t.user_id = "u1";
    t.zadavu_id = "z1";
    t.state = std::move(state);
    t.document = std::move(document);
    t.change_json = "{}";
    return t;
  }
  // Takes the turn by value because the insert fills unset times in its argument; the caller's
  // record keeps its own.
  void AddTurn(model::AssistantTurn t) {
    auto r = InsertAssistantTurn(repo_, t);
    ASSERT_TRUE(r) << r.error().Text();
    // A duplicate id is reported as false without an error, so the value is asserted as well as
    // the result.
    ASSERT_TRUE(*r);
  }
  // Writes the record directly and does not ask whether the turn exists, which lets a test store a
  // receipt ahead of its turn.
  void AddReceipt(std::string op_id, std::string turn, std::string status = "succeeded",
                  std::string user = "u1") {
    model::AgentOpRecord r;
    r.user_id = std::move(user);
    r.op_id = std::move(op_id);
    r.op = "add_node";
    r.status = std::move(status);
    r.turn_id = std::move(turn);
    auto st = sqldb::Insert(*db_, r);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The pages `read` had to fetch through a page cache of 8 pages.
  int PagesFetched(const std::function<void()>& read) {
    // The first count discards the misses of the setup by resetting the counter, and the second
    // overwrites `misses` with those since. An ASSERT that fails in the lambda leaves only the
    // lambda, so a 0 may come back, but the test is already marked as failed.
    int misses = 0, highest = 0;
    const auto count = [&](bool reset) {
      // The counter belongs to one connection, so the figure covers `read` only if it runs on the
      // connection acquired here. The session ends with the lambda and is not held while `read`
      // runs.
      auto session = db_->Acquire();
      ASSERT_TRUE(session) << session.error().Text();
      sqlite3* native = session->native();
      // Must come before the measured read: with a larger cache, pages left over from the inserts
      // would be served from memory and not counted.
      ASSERT_EQ(sqlite3_exec(native, "PRAGMA cache_size = 8", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_db_status(native, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, reset);
    };
    count(true);
    read();
    count(false);
    return misses;
  }
};

TEST_F(AssistantTurnStoreTest, PrunableListSkipsNewestKeep) {
  // Ids t100 to t169, one second apart, so the order of ids is also the order of created_at.
  for (int i = 0; i < 70; ++i) {
    AddTurn(Turn("t" + std::to_string(100 + i)));
    clock_.Advance(std::chrono::seconds(1));
  }
  // Of 70 turns the newest 64, t169 down to t106, are skipped, which leaves six.
  auto six = ListPrunableAssistantTurns(repo_, 64);
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, (std::vector<std::string>{"t105", "t104", "t103", "t102", "t101", "t100"}));
  EXPECT_TRUE(ListPrunableAssistantTurns(repo_, 70)->empty());
  EXPECT_TRUE(ListPrunableAssistantTurns(repo_, 90)->empty());
  // A negative keep is raised to 0, so nothing is skipped.
  EXPECT_EQ(ListPrunableAssistantTurns(repo_, -5)->size(), 70u);
}

// Every turn's opening lists what may be pruned; the documents of turns
// with receipts, which stay, are not read for it (counted as the pages a
// small page cache had to fetch).
TEST_F(AssistantTurnStoreTest, ThePrunableListReadsNoDocumentThatStays) {
  // At 4096 bytes a page, each document takes a little over eight pages, more than the whole
  // measuring cache holds.
  const std::string document = R"({"nodes":[")" + std::string(32 * 1024, 'n') + R"("]})";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "t" + std::to_string(100 + i);
    AddTurn(Turn(id, "settled", document));
    AddReceipt("op" + std::to_string(i), id);
    clock_.Advance(std::chrono::seconds(1));
  }
  const int misses = PagesFetched([&] {
    // With keep at 0 nothing is skipped for being new, so an empty list can only come from the
    // receipts.
    auto none = ListPrunableAssistantTurns(repo_, 0);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
  });
  // The documents alone fill more than 800 pages.
  EXPECT_LT(misses, 200);
}

// A long session on a large canvas: each turn's row holds the canvas's
// snapshot before its state, times and pins, so any read of those from the
// row walks the snapshot's pages. The session's pins and the prunable list,
// read at every operation and every opening, read none of them.
TEST_F(AssistantTurnStoreTest, ASessionsPinsAndThePrunableListReadNoTurnsSnapshot) {
  const std::string snapshot = R"({"z1":")" + std::string(32 * 1024, 's') + R"("})";
  for (int i = 0; i < 100; ++i) {
    model::AssistantTurn t = Turn("t" + std::to_string(100 + i));
    t.durable_session_id = "durable:1";
    t.zadavu_snapshots_json = snapshot;
    // Every tenth turn pinned a skill; the others keep no pins or "[]".
    t.skill_pins_json = i % 10 == 0  ? R"([{"skillId":"s)" + std::to_string(i) + R"("}])"
                        : i % 2 == 0 ? "[]"
                                     : "";
    AddTurn(t);
    AddReceipt("op" + std::to_string(i), t.turn_id);
    clock_.Advance(std::chrono::seconds(1));
  }
  // Another session's pinned turn is not gathered.
  model::AssistantTurn other = Turn("other");
  // This turn gets no receipt, which also makes it the one prunable turn of the test.
  other.durable_session_id = "durable:2";
  other.skill_pins_json = R"([{"skillId":"elsewhere"}])";
  AddTurn(other);

  const int misses = PagesFetched([&] {
    // The pinned turns are t100, t110 and so on to t190, with skills s0 to s90. Leaving out t190
    // drops s90, so nine texts remain.
    auto pins = SessionSkillPinTexts(repo_, "u1", "durable:1", "t190");
    ASSERT_TRUE(pins) << pins.error().Text();
    // The query sets no order, so the texts are sorted before they are compared.
    std::sort(pins->begin(), pins->end());
    EXPECT_EQ(*pins,
              (std::vector<std::string>{
                  R"([{"skillId":"s0"}])", R"([{"skillId":"s10"}])", R"([{"skillId":"s20"}])",
                  R"([{"skillId":"s30"}])", R"([{"skillId":"s40"}])", R"([{"skillId":"s50"}])",
                  R"([{"skillId":"s60"}])", R"([{"skillId":"s70"}])", R"([{"skillId":"s80"}])"}));
    auto prunable = ListPrunableAssistantTurns(repo_, 0);
    ASSERT_TRUE(prunable) << prunable.error().Text();
    EXPECT_EQ(*prunable, std::vector<std::string>{"other"});
  });
  // The snapshots alone fill more than 800 pages; a read of them from each
  // row would fetch about that many.
  EXPECT_LT(misses, 100);
}

// A long history is mostly turns that ran operations: their records keep
// their documents for good. The list made at every turn's opening does no
// more work for two thousand of them than for twenty.
TEST_F(AssistantTurnStoreTest, ThePrunableListDoesNotGrowWithTurnsThatKeepTheirDocuments) {
  // These are older than the turns added below. If turns with records counted towards the 64 to
  // keep, the later ones would fill that number and all 70 would be listed.
  for (int i = 0; i < 70; ++i) {
    AddTurn(Turn("t" + std::to_string(100 + i)));
    clock_.Advance(std::chrono::seconds(1));
  }
  // Turns with records, written as a workspace holds them, each named by
  // one or two records.
  const auto add_kept = [&](int from, int to) {
    // The range is half open: 0 and 20 give k0 to k19, then 20 and 2000 give k20 to k1999. The
    // statement leaves has_op_records out, yet the count below expects the mark on all 2000.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "INSERT INTO assistant_turns (turn_id, user_id, zadavu_id, state, document, "
        "created_at, updated_at) SELECT 'k' || i, 'u1', 'z1', 'settled', '{\"nodes\":[]}', ?, ? "
        "FROM n",
        {from, to, clock_.Now(), clock_.Now()});
    // Every turn gets record 1, and those whose number divides by 3 get record 2 as well: k3 has
    // two, k4 one. The lower bound keeps the second call from inserting the first call's records
    // again.
    Exec(
        "INSERT INTO agent_op_records (user_id, op_id, op, status, turn_id) SELECT 'u1', "
        "'op-' || turn_id || '-' || x.n, 'add_node', 'succeeded', turn_id FROM assistant_turns, "
        "(SELECT 1 AS n UNION ALL SELECT 2) x WHERE turn_id LIKE 'k%' AND (x.n = 1 OR "
        "CAST(substr(turn_id, 2) AS INTEGER) % 3 = 0) AND CAST(substr(turn_id, 2) AS INTEGER) "
        ">= ?",
        {from});
  };
  const std::vector<std::string> oldest = {"t105", "t104", "t103", "t102", "t101", "t100"};
  add_kept(0, 20);
  std::vector<std::string> few;
  const int64_t steps_few = VmSteps([&] { few = *ListPrunableAssistantTurns(repo_, 64); });
  add_kept(20, 2000);
  std::vector<std::string> many;
  const int64_t steps_many = VmSteps([&] { many = *ListPrunableAssistantTurns(repo_, 64); });

  EXPECT_EQ(few, oldest);
  EXPECT_EQ(many, oldest);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE has_op_records = 1"), 2000);
  // Walking the kept turns takes hundreds of thousands of steps here.
  EXPECT_LT(steps_many, steps_few + steps_few / 2) << steps_few;
}

// The mark that lets the list pass over a turn follows its records
// whichever is written first, so the list is what the records alone say.
TEST_F(AssistantTurnStoreTest, TheMarkOfATurnFollowsItsRecords) {
  // Created a second apart, so the list runs newest first as c, b, a; the open turn stays out of
  // it until a step settles it.
  for (const char* id : {"a", "b", "c", "open"}) {
    AddTurn(Turn(id, std::string(id) == "open" ? "open" : "settled"));
    clock_.Advance(std::chrono::seconds(1));
  }
  // One write and the whole list expected after it. The steps build on each other, so their order
  // matters and a new one must fit the state left before it.
  struct Step {
    const char* what;
    std::function<void()> write;
    std::vector<std::string> prunable;
  };
  // Hands the save a mark chosen by the test. The save counts the records itself, so the stored
  // mark must not depend on it.
  const auto save = [&](const char* id, bool mark) {
    model::AssistantTurn t = *AssistantTurnByID(repo_, id);
    t.has_op_records = mark;
    t.state = "settled";
    ASSERT_TRUE(SaveAssistantTurn(repo_, t));
  };
  // A failed record holds a turn just as a succeeded one does, so when op2 moves to b, a is still
  // held by op1 and only c is left.
  const Step steps[] = {
      {"a record names a", [&] { AddReceipt("op1", "a"); }, {"c", "b"}},
      {"a second record names a", [&] { AddReceipt("op2", "a", "failed"); }, {"c", "b"}},
      {"one of a's records moves to b",
       [&] { Exec("UPDATE agent_op_records SET turn_id = 'b' WHERE op_id = 'op2'"); },
       {"c"}},
      {"a's other record goes",
       [&] { Exec("DELETE FROM agent_op_records WHERE op_id = 'op1'"); },
       {"c", "a"}},
      {"b's record moves to a",
       [&] { Exec("UPDATE agent_op_records SET turn_id = 'a' WHERE op_id = 'op2'"); },
       {"c", "b"}},
      {"a record written before its turn",
       [&] {
         AddReceipt("op3", "late");
         AddTurn(Turn("late"));
       },
       {"c", "b"}},
      {"a mark written by hand without a record",
       [&] { Exec("UPDATE assistant_turns SET has_op_records = 1 WHERE turn_id = 'c'"); },
       {"c", "b"}},
      {"a save that carries a stale mark", [&] { save("b", true); }, {"c", "b"}},
      {"the open turn, named while open, settles",
       [&] {
         // The save is given false although op4 names the turn; it must count that record and
         // store the mark as true.
         AddReceipt("op4", "open");
         save("open", false);
       },
       {"c", "b"}},
      {"the late turn's record goes",
       [&] { Exec("DELETE FROM agent_op_records WHERE op_id = 'op3'"); },
       {"late", "c", "b"}},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(*ListPrunableAssistantTurns(repo_, 0), step.prunable) << step.what;
    // Counts the turns whose mark disagrees with their records. The list alone would not show a
    // missing mark, since its condition asks for the records too.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns t WHERE has_op_records IS NOT EXISTS "
                    "(SELECT 1 FROM agent_op_records r WHERE r.turn_id = t.turn_id)"),
              0)
        << step.what;
  }
}

TEST_F(AssistantTurnStoreTest, TurnsThatMayStillBeUndoneAreNeverCompacted) {
  AddTurn(Turn("open", "open"));
  AddTurn(Turn("blank", "settled", " \t\n"));
  AddTurn(Turn("receipt"));
  // A failed receipt protects the document as well, because the condition looks only for a record
  // of the turn, not at its status.
  AddReceipt("op1", "receipt", "failed");
  AddTurn(Turn("old"));
  Exec("UPDATE assistant_turns SET document = NULL WHERE turn_id = 'blank'");
  AddTurn(Turn("nulldoc"));
  Exec("UPDATE assistant_turns SET document = NULL WHERE turn_id = 'nulldoc'");

  EXPECT_EQ(ListPrunableAssistantTurns(repo_, 0), std::vector<std::string>{"old"});
  // Selects every column, so a column added to the table later is compared too.
  auto row = [&] { return *db_->QueryRows("SELECT * FROM assistant_turns WHERE turn_id = 'old'"); };
  sqldb::Rows before = row();
  // Moves the time on so that rows touched by the compaction can be told from the rest by
  // updated_at.
  clock_.Advance(std::chrono::minutes(1));
  // Names all five turns although one is prunable, so the update's own condition has to spare the
  // others.
  ASSERT_TRUE(CompactAssistantTurnDocuments(repo_, {"open", "blank", "receipt", "old", "nulldoc"}));

  EXPECT_EQ(AssistantTurnByID(repo_, "open")->document, R"({"nodes":[]})");
  EXPECT_EQ(AssistantTurnByID(repo_, "receipt")->document, R"({"nodes":[]})");
  model::AssistantTurn after = *AssistantTurnByID(repo_, "old");
  EXPECT_EQ(after.document, "");
  EXPECT_EQ(after.updated_at, clock_.Now());
  sqldb::Rows now = row();
  ASSERT_EQ(now.rows.size(), 1u);
  for (size_t i = 0; i < now.columns.size(); ++i) {
    if (now.columns[i] == "document" || now.columns[i] == "updated_at") continue;
    EXPECT_EQ(now.rows[0][i], before.rows[0][i]) << now.columns[i];
  }
  // Exactly one row carries the new time, so the turns that were passed over were not even
  // touched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE updated_at = ?", {clock_.Now()}), 1);
}

TEST_F(AssistantTurnStoreTest, InsertAndSaveKeepGuardedColumns) {
  model::AssistantTurn t = Turn("t1");
  AddTurn(t);
  // The insert of an id already stored changes nothing, although state and document differ.
  model::AssistantTurn dup = Turn("t1", "open", "other");
  EXPECT_EQ(InsertAssistantTurn(repo_, dup), false);
  EXPECT_EQ(AssistantTurnByID(repo_, "t1")->document, R"({"nodes":[]})");

  // Written by SQL because a save leaves this column out.
  Exec("UPDATE assistant_turns SET generation_authorization_json = 'auth' WHERE turn_id = 't1'");
  model::AssistantTurn changed = *AssistantTurnByID(repo_, "t1");
  // Two guarded fields and two ordinary ones change together, so one save shows which are written
  // and which are left.
  changed.continuation_invalidated = true;
  changed.generation_authorization_json = "forged";
  changed.state = "open";
  changed.associated_task_ids = {"task1"};
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(SaveAssistantTurn(repo_, changed));

  model::AssistantTurn stored = *AssistantTurnByID(repo_, "t1");
  EXPECT_FALSE(stored.continuation_invalidated);
  EXPECT_EQ(stored.generation_authorization_json, "auth");
  EXPECT_EQ(stored.state, "open");
  EXPECT_EQ(stored.associated_task_ids, std::vector<std::string>{"task1"});
  EXPECT_EQ(stored.updated_at, clock_.Now());

  // No row t2 exists, so the save's update matches nothing and it goes on to insert, with the
  // guarded columns at their defaults.
  model::AssistantTurn fresh = Turn("t2");
  fresh.continuation_invalidated = true;
  ASSERT_TRUE(SaveAssistantTurn(repo_, fresh));
  EXPECT_FALSE(AssistantTurnByID(repo_, "t2")->continuation_invalidated);
}

TEST_F(AssistantTurnStoreTest, ReceiptReads) {
  AddTurn(Turn("t1"));
  AddReceipt("op1", "t1");
  AddReceipt("op2", "t1", "failed");
  AddReceipt("op3", "t1", "succeeded", "u2");

  EXPECT_EQ(AssistantTurnByID(repo_, " t1 ")->turn_id, "t1");
  // The count trims the id and filters by neither user nor status, so it includes the failed
  // record and the one of u2.
  EXPECT_EQ(CountAgentOpReceiptsByTurn(repo_, " t1 "), 3);
  auto ok = SucceededAgentOpsByTurn(repo_, "u1", "t1");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().op_id, "op1");
  // This read matches the id as given, so the padded form finds nothing.
  EXPECT_TRUE(SucceededAgentOpsByTurn(repo_, "u1", " t1 ")->empty());

  // Status does not matter here, so the failed op2 is returned; op3 belongs to u2 and op9 does not
  // exist, and both are left out without an error.
  auto byid = AgentOpsByIDs(repo_, "u1", {"op2", "op3", "op9"});
  ASSERT_TRUE(byid);
  ASSERT_EQ(byid->size(), 1u);
  EXPECT_EQ(byid->front().op_id, "op2");
  EXPECT_TRUE(AgentOpsByIDs(repo_, "u1", {})->empty());
  EXPECT_TRUE(AssistantTurnByID(repo_, "missing").error().Is(kErrNotFound));
}

TEST_F(AssistantTurnStoreTest, NoHandleIsUnavailable) {
  Repository none;
  model::AssistantTurn t = Turn("t1");
  EXPECT_TRUE(AssistantTurnByID(none, "t1").error().Is(kErrAssistantTurnStoreUnavailable));
  EXPECT_TRUE(InsertAssistantTurn(none, t).error().Is(kErrAssistantTurnStoreUnavailable));
  EXPECT_TRUE(SaveAssistantTurn(none, t).error().Is(kErrAssistantTurnStoreUnavailable));
  EXPECT_TRUE(ListPrunableAssistantTurns(none, 0).error().Is(kErrAssistantTurnStoreUnavailable));
  EXPECT_TRUE(
      CompactAssistantTurnDocuments(none, {"t1"}).error().Is(kErrAssistantTurnStoreUnavailable));
  // An empty list returns before the handle is checked, so it succeeds even here; AgentOpsByIDs
  // checks the handle first and fails.
  EXPECT_TRUE(CompactAssistantTurnDocuments(none, {}));
  EXPECT_TRUE(CountAgentOpReceiptsByTurn(none, "t1").error().Is(kErrAgentOpReceiptsUnavailable));
  EXPECT_TRUE(SucceededAgentOpsByTurn(none, "u1", "t1").error().Is(kErrAgentOpReceiptsUnavailable));
  EXPECT_TRUE(AgentOpsByIDs(none, "u1", {}).error().Is(kErrAgentOpReceiptsUnavailable));
}

}  // namespace
}  // namespace zolvex::repository
