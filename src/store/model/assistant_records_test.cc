/*
 * Checks how the assistant, tool call and creation records are stored, read back and shown as
 * JSON. The fixture gives each of its tests a fresh database holding the assistant tables, so row
 * ids and duplicates in one test cannot affect another. Tests mostly insert a record, read it back
 * through the typed layer, and look at the raw column where the decoded value would hide how it
 * was written. Others damage a column with plain SQL and expect the typed read to fail. The
 * remaining ones compare JSON keys, index definitions and table names with exact lists, so a
 * schema change usually needs a matching edit here.
 */
#include "store/model/assistant_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/model/all_records.h"
#include "store/model/unique_case_test_support.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

TEST(TurnIDListTest, EncodesDistinctSortedIdsAndEmptyAsEmptyText) {
  struct Case {
    std::vector<std::string> ids;
    const char* want;
  };
  // Ids are ordered as text, not by number, so n10 comes before n2. The second n2 is dropped.
  const Case cases[] = {
      {{}, ""},
      {{"n2", "n1", "n2", "n10"}, R"(["n1","n10","n2"])"},
      {{"only"}, R"(["only"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeTurnIDList(c.ids), c.want) << c.want;
}

TEST(TurnIDListTest, DecodesBlankAsEmptyAndRefusesAnythingButAStringArray) {
  // A column that holds nothing but whitespace counts as an empty list, not as corrupt text.
  for (const char* blank : {"", "  \n"}) {
    auto ids = DecodeTurnIDList(blank);
    ASSERT_TRUE(ids);
    EXPECT_THAT(*ids, IsEmpty());
  }
  // Decoding keeps the stored order: b stays ahead of a, so sorting is the work of the encoder
  // alone.
  auto ids = DecodeTurnIDList(R"(["b","a"])");
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre("b", "a"));
  // Covers broken JSON, valid JSON that is not an array, and arrays with a member that is not a
  // string. One wrong member refuses the whole list; "a" is not salvaged from ["a",1].
  for (const char* corrupt : {"[", "null", "{}", R"("a")", R"(["a",1])", R"([["a"]])"}) {
    auto bad = DecodeTurnIDList(corrupt);
    ASSERT_FALSE(bad) << corrupt;
    EXPECT_TRUE(bad.error().Is(kErrTurnListCorrupt)) << corrupt;
  }
}

// Opens a database in a temporary directory and creates in it the tables that
// AppendAssistantTables lists. GoogleTest builds a new fixture for each test, so every one starts
// with empty tables.
class AssistantRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "a.db").string());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    std::vector<const sqldb::TableDef*> tables;
    AppendAssistantTables(tables);
    for (const sqldb::TableDef* t : tables) ASSERT_TRUE(sqldb::CreateTable(*db_, *t)) << t->name();
  }

  // Reads one raw value, past the record decoding. The outer check is for a failed query and the
  // inner one for a missing row; a stored NULL still counts as a value. It uses EXPECT because
  // ASSERT cannot return from a function with a result, so a failure is recorded and a default
  // value handed back.
  sqldb::Value Stored(std::string_view sql, std::initializer_list<sqldb::Value> args) {
    auto v = db_->QueryValue(sql, args);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : sqldb::Value();
  }

  // Collects the top-level member names as a set, so comparisons ignore member order but still
  // fail on an extra or missing key.
  static std::set<std::string> Keys(const json::value& v) {
    std::set<std::string> keys;
    for (const auto& member : v.as_object()) keys.insert(std::string(member.key()));
    return keys;
  }

  // Must stay declared before db_: members are destroyed in reverse order, so the database is
  // closed before its directory object goes.
  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

TEST_F(AssistantRecordsTest, TurnIsStoredWithDefaultWordsAndNormalisedLists) {
  struct Case {
    const char* mode;
    const char* state;
    const char* want_mode;
    const char* want_state;
  };
  // Blank words are replaced by the defaults, and a state of just a space and a tab counts as
  // blank. Words that are given pass through unchanged.
  const Case cases[] = {
      {"", "", "zadavu", "settled"},
      {"", " \t", "zadavu", "settled"},
      {"read-only", "open", "read-only", "open"},
      {"full-access", "settled", "full-access", "settled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    AssistantTurn turn;
    // Gives the turns the ids a0 to a3, so each Get below finds the row of its own case.
    turn.turn_id = "a" + std::to_string(n++);
    turn.user_id = "u1";
    turn.zadavu_id = "z1";
    turn.permission_mode = c.mode;
    turn.state = c.state;
    turn.associated_task_ids = {"t2", "t1", "t2"};
    ASSERT_TRUE(sqldb::Insert(*db_, turn));
    auto back = sqldb::Get<AssistantTurn>(*db_, {turn.turn_id});
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->permission_mode, c.want_mode);
    EXPECT_EQ(back->state, c.want_state);
    EXPECT_THAT(back->associated_task_ids, ElementsAre("t1", "t2"));
    EXPECT_THAT(back->selected_node_ids, IsEmpty());
    // The decoded list is empty for any blank text, so the column itself is read to pin down what
    // was written.
    EXPECT_EQ(
        Stored("SELECT selected_node_ids FROM assistant_turns WHERE turn_id = ?", {turn.turn_id})
            .AsText(),
        "");
    // The given t2, t1, t2 is already sorted and without its duplicate in the column, so the order
    // seen above does not come from the read.
    EXPECT_EQ(
        Stored("SELECT associated_task_ids FROM assistant_turns WHERE turn_id = ?", {turn.turn_id})
            .AsText(),
        R"(["t1","t2"])");
  }
}

TEST_F(AssistantRecordsTest, CorruptStoredListFailsTheRead) {
  AssistantTurn turn;
  turn.turn_id = "ab";
  turn.user_id = "u1";
  turn.zadavu_id = "z1";
  ASSERT_TRUE(sqldb::Insert(*db_, turn));
  // An older turn written before the lists were normalised reads as empty.
  ASSERT_TRUE(db_->Exec("UPDATE assistant_turns SET referenced_asset_ids = NULL"));
  // This read has to succeed first; it shows that the failure below comes from the list's content
  // and not from the rest of the row.
  ASSERT_TRUE(sqldb::Get<AssistantTurn>(*db_, {"ab"}));
  // Valid JSON, but an object where an array is needed. The update has no WHERE because the table
  // holds a single turn.
  ASSERT_TRUE(db_->Exec("UPDATE assistant_turns SET referenced_asset_ids = '{\"a\":1}'"));
  auto back = sqldb::Get<AssistantTurn>(*db_, {"ab"});
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is(kErrTurnListCorrupt)) << back.error().Text();
}

// The hidden fields are filled in on purpose: left empty, they could be missing from the JSON
// merely because empty members are dropped. A new public field has to be added to this set.
TEST_F(AssistantRecordsTest, TurnJsonShowsOnlyItsPublicFields) {
  AssistantTurn turn;
  turn.turn_id = "ab";
  turn.user_id = "u1";
  turn.zadavu_id = "z1";
  turn.document = "{\"nodes\":[]}";
  turn.generation_authorization_json = "{\"paid\":true}";
  turn.durable_session_id = "durable:0f";
  turn.selected_node_ids = {"n1"};
  turn.continuation_invalidated = true;
  EXPECT_EQ(Keys(sqldb::ToJson(turn)),
            (std::set<std::string>{"turnId", "userId", "zadavuId", "permissionMode",
                                   "revisionBefore", "createdAt", "updatedAt", "state", "undone"}));
}

TEST_F(AssistantRecordsTest, ToolCallGetsARowIdAndStoresItsTasksAsIdRunPairs) {
  MCPCall call;
  call.user_id = "u1";
  call.created_at = *ParseTime("2026-03-01 10:00:00+00:00");
  call.client = std::string(kMCPClientCodex);
  call.tool = "zadavu.task.create";
  call.billing = std::string(kMCPBillingTasks);
  call.model_name = "seedance、kling";
  call.quota_per_yuan = 500000;
  call.tasks = {{"t1", 2}, {"t2", 1}};
  ASSERT_TRUE(sqldb::Insert(*db_, call));
  // A call without tasks, to show that the column then holds NULL and still reads back as an empty
  // list.
  MCPCall plain;
  plain.user_id = "u1";
  plain.client = std::string(kMCPClientLocal);
  plain.tool = "business.list";
  plain.billing = std::string(kMCPBillingNone);
  ASSERT_TRUE(sqldb::Insert(*db_, plain));

  // Ids grow with each insert, so ordering by id puts the call with tasks first and the plain one
  // second.
  auto rows = sqldb::Query<MCPCall>().OrderBy("id").All(*db_);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const MCPCall& first = (*rows)[0];
  EXPECT_GT(first.id, 0);
  EXPECT_GT((*rows)[1].id, first.id);
  EXPECT_EQ(first.tasks, (std::vector<MCPTaskRun>{{"t1", 2}, {"t2", 1}}));
  EXPECT_THAT((*rows)[1].tasks, IsEmpty());
  EXPECT_EQ(Stored("SELECT tasks FROM mcp_calls WHERE id = ?", {first.id}).AsText(),
            R"([{"ID":"t1","Run":2},{"ID":"t2","Run":1}])");
  EXPECT_TRUE(Stored("SELECT tasks FROM mcp_calls WHERE id = ?", {(*rows)[1].id}).is_null());

  // A copy, because first is a const reference into the rows and amount and failure are set on it
  // below.
  MCPCall shown = first;
  // The id is 1 because the database is new. The creation time appears under "at" with its zero
  // offset written as Z. The user, the quota and the tasks are set on the record but stay out, and
  // amountCny and failed are absent until they are set.
  EXPECT_EQ(WriteJson(sqldb::ToJson(shown)),
            R"({"id":1,"at":"2026-03-01T10:00:00Z","client":"codex","tool":"zadavu.task.create",)"
            R"("billing":"tasks","model":"seedance、kling"})");
  shown.amount_cny = 1.5;
  shown.failed = true;
  json::value j = sqldb::ToJson(shown);
  EXPECT_EQ(j.at("amountCny").as_double(), 1.5);
  EXPECT_TRUE(j.at("failed").as_bool());
  // The amount survives the way to JSON and back. Comparing it exactly is sound because 1.5 has an
  // exact binary form.
  auto back = sqldb::FromJson<MCPCall>(j);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->amount_cny, 1.5);
}

TEST_F(AssistantRecordsTest, ToolCallTasksThatAreNotAListFailTheRead) {
  MCPCall call;
  call.user_id = "u1";
  call.tasks = {{"t1", 1}};
  ASSERT_TRUE(sqldb::Insert(*db_, call));
  // Broken JSON, an object instead of an array, and an entry whose ID is a number. The row is not
  // skipped or returned with empty tasks; the whole query fails.
  for (const char* bad : {"{", R"({"ID":"t1"})", R"([{"ID":7}])"}) {
    ASSERT_TRUE(db_->Exec("UPDATE mcp_calls SET tasks = ?", {bad}));
    EXPECT_FALSE(sqldb::Query<MCPCall>().All(*db_)) << bad;
  }
}

CreationConversation Conversation(std::string user, std::string id, std::string import_op) {
  CreationConversation c;
  c.user_id = std::move(user);
  c.conversation_id = std::move(id);
  c.document = "{}";
  c.import_operation_id = std::move(import_op);
  return c;
}

// The user is fixed to u1, so cases differ by run, item and task. A task of nullopt stands for a
// submission that has no task yet.
CreationSubmission Submission(std::string id, std::string run, std::string item,
                              std::optional<std::string> task) {
  CreationSubmission s;
  s.id = std::move(id);
  s.user_id = "u1";
  s.run_id = std::move(run);
  s.item_key = std::move(item);
  s.task_id = std::move(task);
  return s;
}

CreationRun NewRun(std::string id, std::string user, std::string client_key) {
  CreationRun r;
  r.id = std::move(id);
  r.user_id = std::move(user);
  r.client_key = std::move(client_key);
  return r;
}

AssistantContinuation Continuation(std::string id, std::string turn) {
  AssistantContinuation c;
  c.id = std::move(id);
  c.turn_id = std::move(turn);
  return c;
}

// Each case inserts a first row, then a similar one that must be accepted, then one that must
// break the index. The cases share one database, and refused rows carry a new id of their own, so
// the violation comes from the index under test and not from the primary key.
TEST_F(AssistantRecordsTest, UniqueIndexesRefuseDuplicates) {
  const UniqueCase cases[] = {
      {"conversation import id",
       [](sqldb::Conn& c) -> Status {
         // Two conversations of u1 without an import id must not collide; only then does c3 take
         // import-1, which u2 may also use but u1 may not use again.
         ZX_RETURN_IF_ERROR(sqldb::Insert(c, Conversation("u1", "c1", "")));
         ZX_RETURN_IF_ERROR(sqldb::Insert(c, Conversation("u1", "c2", "")));
         return sqldb::Insert(c, Conversation("u1", "c3", "import-1"));
       },
       Put(Conversation("u2", "c4", "import-1")), Put(Conversation("u1", "c5", "import-1"))},
      {"submission item key", Put(Submission("s1", "r1", "shot-1", std::nullopt)),
       Put(Submission("s2", "r2", "shot-1", std::nullopt)),
       Put(Submission("s3", "r1", "shot-1", std::nullopt))},
      {"submission task", Put(Submission("s4", "r3", "a", "task-1")),
       Put(Submission("s5", "r3", "b", std::nullopt)), Put(Submission("s6", "r3", "c", "task-1"))},
      {"run client key", Put(NewRun("r1", "u1", "key-1")), Put(NewRun("r2", "u2", "key-1")),
       Put(NewRun("r3", "u1", "key-1"))},
      {"continuation turn", Put(Continuation("k1", "turn-1")), Put(Continuation("k2", "turn-2")),
       Put(Continuation("k3", "turn-1"))},
  };
  for (const UniqueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status first = c.first(*db_);
    ASSERT_TRUE(first) << first.error().Text();
    Status allowed = c.allowed(*db_);
    EXPECT_TRUE(allowed) << allowed.error().Text();
    Status refused = c.refused(*db_);
    // Stops here on an accepted duplicate, since there would be no error to inspect on the next
    // line.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error())) << refused.error().Text();
  }
}

TEST_F(AssistantRecordsTest, NamedIndexesCarryTheirColumnsAndCondition) {
  auto indexes = sqldb::TableIndexes(*db_, "creation_conversations");
  ASSERT_TRUE(indexes);
  bool found = false;
  for (const sqldb::IndexInfo& i : *indexes) {
    if (i.name != "idx_creation_conversations_user_import") continue;
    found = true;
    EXPECT_TRUE(i.unique);
    EXPECT_TRUE(i.partial);
    EXPECT_THAT(i.columns, ElementsAre("user_id", "import_operation_id"));
  }
  EXPECT_TRUE(found);
  auto turn_indexes = sqldb::TableIndexes(*db_, "assistant_turns");
  ASSERT_TRUE(turn_indexes);
  std::vector<std::string> names;
  for (const sqldb::IndexInfo& i : *turn_indexes) {
    // SQLite marks indexes made by CREATE INDEX with origin "c". Skipping the rest leaves out
    // those it creates itself for primary keys and unique constraints.
    if (i.origin != "c") continue;
    names.push_back(i.name);
    if (i.name == "idx_assistant_turns_user_session") {
      EXPECT_THAT(i.columns, ElementsAre("user_id", "durable_session_id"));
    }
  }
  // The set has to match exactly, so adding or dropping an index on this table needs a change
  // here.
  EXPECT_THAT(names,
              UnorderedElementsAreArray(
                  {"idx_assistant_turns_user_zadavu", "idx_assistant_turns_user_session",
                   "idx_assistant_turns_session_pins", "idx_assistant_turns_prunable_documents",
                   "idx_assistant_turns_unmarked_continuations"}));
  // The session's earlier pins are found through it, not by reading every
  // turn of the user.
  auto plan = db_->QueryRows(
      "EXPLAIN QUERY PLAN SELECT turn_id FROM assistant_turns WHERE user_id = 'u1' AND "
      "durable_session_id = 'durable:1' AND turn_id <> 't1' AND skill_pins_json <> '[]'");
  ASSERT_TRUE(plan) << plan.error().Text();
  std::string details;
  // The fourth column of EXPLAIN QUERY PLAN holds the readable detail. Its wording differs between
  // SQLite releases, so just the index name is searched for.
  for (const auto& row : plan->rows) details += row[3].AsText() + "\n";
  EXPECT_THAT(details, HasSubstr("idx_assistant_turns_user_session"));
}

TEST_F(AssistantRecordsTest, OperationJournalJsonLeavesOutEmptyClientFields) {
  AgentOpRecord op;
  op.user_id = "u1";
  op.op_id = "op-1";
  op.op = "zadavu.task.bind";
  op.status = std::string(kAgentOpSucceeded);
  ASSERT_TRUE(sqldb::Insert(*db_, op));
  AgentOpRecord again = op;
  // The same user and operation id a second time is refused, even though all other fields are
  // equal too.
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, again).error()));
  // turnId and callerKind are missing while empty, but payloadHash and resultJson are shown even
  // when nothing was set.
  EXPECT_EQ(Keys(sqldb::ToJson(op)),
            (std::set<std::string>{"userId", "opId", "op", "payloadHash", "status", "resultJson",
                                   "createdAt", "updatedAt"}));
  op.turn_id = "ab";
  op.caller_kind = std::string(kCallerAssistant);
  json::value j = sqldb::ToJson(op);
  EXPECT_EQ(j.at("turnId").as_string(), "ab");
  EXPECT_EQ(j.at("callerKind").as_string(), "assistant");
}

TEST_F(AssistantRecordsTest, CreationJsonHidesRequestDocumentsAndEmptyOptionals) {
  CreationRun run = NewRun("r1", "u1", "secret-client-key");
  run.create_hash = "h";
  run.state_json = "{\"step\":1}";
  // The client key, the create hash and the state are all set above, so their absence shows that
  // they are hidden rather than just empty.
  EXPECT_EQ(Keys(sqldb::ToJson(run)),
            (std::set<std::string>{"id", "userId", "revision", "executionEpoch", "executionOwner",
                                   "status", "createdAt", "updatedAt"}));
  CreationSubmission s = Submission("s1", "r1", "shot-1", std::nullopt);
  s.request_json = "{}";
  EXPECT_EQ(Keys(sqldb::ToJson(s)),
            (std::set<std::string>{"id", "runId", "itemKey", "requestHash"}));
  // Once set, the two optional members appear, while requestHash was already shown without a value
  // and request_json stays hidden.
  s.task_id = "t1";
  s.approved_at = *ParseTime("2026-03-01 10:00:00+00:00");
  EXPECT_EQ(WriteJson(sqldb::ToJson(s)),
            R"({"id":"s1","runId":"r1","itemKey":"shot-1","requestHash":"",)"
            R"("approvedAt":"2026-03-01T10:00:00Z","taskId":"t1"})");
}

// Goes through AllTables, not the list the fixture uses, so it catches tables that are defined but
// not registered. Other tables may be present as well.
TEST(AssistantTablesTest, RegisteredUnderTheirNames) {
  std::set<std::string> names;
  for (const sqldb::TableDef* t : AllTables()) names.insert(t->name());
  for (const char* want : {"assistant_turns", "assistant_continuations", "assistant_skill_contexts",
                           "assistant_skill_context_mutations", "agent_op_records", "creation_runs",
                           "creation_submissions", "creation_conversations", "mcp_calls",
                           "cloud_agent_executions", "cloud_agent_zadavu_mutations"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
}

}  // namespace
}  // namespace zolvex::model
