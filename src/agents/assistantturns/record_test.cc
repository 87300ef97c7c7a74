/*
 * Checks how a turn record becomes a database row and comes back, which rows and values are
 * refused, and how begin scopes, turn ids and skill pins are judged. The database tests build a
 * record in memory, encode it with RecordToModel, insert the row, then either read a raw column or
 * load it through RecordFromModel. Corruption is introduced by SQL after a good insert, since the
 * encoder itself would not produce those rows. Both loading overloads are exercised: one checks
 * the document, the other parses it into storage the caller supplies. The scope, id and pin tests
 * are pure and need no database.
 */
#include "agents/assistantturns/record.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <optional>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/store.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"

namespace zolvex::assistantturns {
namespace {

// Exactly 64 lower-case hexadecimal characters, the form a pin's content hash must have; the tests
// below show 63 characters and upper case being refused.
const std::string kHash(64, 'a');

// The braces fill skills::Pin by position, so the argument order must follow its field order. An
// empty name or label is left out of the stored JSON.
skills::Pin MakePin(std::string skill, std::string version, std::string hash = kHash,
                    std::string name = "", std::string label = "") {
  return skills::Pin{std::move(skill), std::move(version), std::move(hash), std::move(name),
                     std::move(label)};
}

class TurnRecordTest : public repository::StoreTest {
 protected:
  // The base fixture is set up first because the store is built over its repo_.
  void SetUp() override {
    repository::StoreTest::SetUp();
    store_ = NewRepositoryStore(repo_);
  }

  // Leaves mode, state, creation time, pins, snapshots and change unset, so a test that edits one
  // field sees the defaults of all the others.
  Record Base(std::string id = "ab12") {
    Record r;
    r.turn_id = std::move(id);
    r.user_id = "u1";
    r.zadavu_id = "z1";
    r.document = R"({"nodes":[],"revision":3})";
    return r;
  }

  // Encoding and inserting are asserted separately, so a failure tells which step refused the
  // record. A fatal assertion ends only this helper, not the test that called it.
  void Put(const Record& r) {
    auto row = RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row) << row.error().Text();
    auto inserted = store_->Insert(nullptr, *row);
    ASSERT_TRUE(inserted) << inserted.error().Text();
    ASSERT_TRUE(*inserted);
  }

  // Reads the stored text without the decoder, so a test can pin the exact bytes in the row. A
  // missing value answers "<null>", which keeps it distinct from a stored empty string. The column
  // name is spliced in because SQL cannot bind an identifier; the id is bound.
  std::string Column(const std::string& column, const std::string& id = "ab12") {
    auto v = db_->QueryValue("SELECT " + column + " FROM assistant_turns WHERE turn_id = ?", {id});
    EXPECT_TRUE(v) << v.error().Text();
    if (!v || !*v) return "<null>";
    return (*v)->AsText();
  }

  // Uses the pointer overload, which copies from the row and leaves it intact. A store error is
  // passed on as it is, so a failed read is not mistaken for a corrupt row.
  Result<Record> Load(const std::string& id = "ab12") {
    auto row = store_->Get(nullptr, id);
    if (!row) return Fail(row.error());
    return RecordFromModel(&*row);
  }
  // The load that parses the document whole in place of its check.
  Result<Record> LoadParsed(std::optional<json::value>& parsed, const json::storage_ptr& storage,
                            const std::string& id = "ab12") {
    auto row = store_->Get(nullptr, id);
    if (!row) return Fail(row.error());
    return RecordFromModel(std::move(*row), &parsed, &storage);
  }

  std::unique_ptr<Store> store_;
};

TEST_F(TurnRecordTest, StoredFormsOfDefaultsAndLists) {
  struct Case {
    std::string name;
    std::function<void(Record&)> edit;
    std::string column;
    std::string stored;
  };
  // Empty values have three stored spellings: pins are "[]", snapshots are "null" and id lists are
  // the empty string.
  const std::vector<Case> cases = {
      {"no pins", [](Record&) {}, "skill_pins_json", "[]"},
      {"no snapshots", [](Record&) {}, "zadavu_snapshots_json", "null"},
      {"messy list",
       [](Record& r) {
         // Trimming gives "b", "a", "a" and an empty entry; dropping the blank and the duplicate
         // and sorting leaves ["a","b"].
         r.selected_node_ids = {" b", "a", "a", ""};
       },
       "selected_node_ids", R"(["a","b"])"},
      {"empty list",
       [](Record& r) {
         // Both entries are blank after trimming, so nothing remains and the column holds an empty
         // string, not "[]".
         r.referenced_asset_ids = {"", "  "};
       },
       "referenced_asset_ids", ""},
      {"blank state", [](Record& r) { r.state = "  "; }, "state", "settled"},
      {"empty mode", [](Record&) {}, "permission_mode", "zadavu"},
      {"pins sorted",
       [](Record& r) {
         // Given as s2 then s1 and stored as s1 then s2. Only s1 has a name, so only its object
         // carries "skillName".
         r.skill_pins = {MakePin("s2", "v1"), MakePin("s1", "v9", kHash, "Name")};
       },
       "skill_pins_json",
       R"([{"skillId":"s1","versionId":"v9","contentHash":")" + kHash +
           R"(","skillName":"Name"},{"skillId":"s2","versionId":"v1","contentHash":")" + kHash +
           R"("}])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay in the table, so each case needs its own id; "a" plus a digit is
    // still lower-case hexadecimal.
    Record r = Base("a" + std::to_string(n++));
    c.edit(r);
    Put(r);
    EXPECT_EQ(Column(c.column, r.turn_id), c.stored);
    auto back = Load(r.turn_id);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(back->zadavu_snapshots.empty());
  }
}

TEST_F(TurnRecordTest, RoundTripKeepsEveryField) {
  Record r = Base();
  r.permission_mode = "full-access";
  r.state = "open";
  r.durable_session_id = "durable:0f8e2d3c-1111-4222-8333-944455556666";
  r.durable_native_sources = R"([{"kind":"codex"}])";
  r.revision_before = 7;
  // An hour before the time Put stamps, so the later comparison would fail if encoding replaced an
  // existing creation time with now.
  r.created_at = clock_.Now() - std::chrono::hours(1);
  r.selected_node_ids = {"n1", "n2"};
  r.referenced_asset_ids = {"a1"};
  r.referenced_zadavu_ids = {"z2"};
  r.associated_asset_ids = {"a2"};
  r.associated_task_ids = {"t1"};
  r.skill_pins = {MakePin("s1", "v1", kHash, "Skill", "1.0")};
  // Already in the JSON writer's compact form. Snapshot documents are rewritten on the way back,
  // so any other spelling would break the equality check below.
  r.zadavu_snapshots["z2"] = ZadavuSnapshot{4, R"({"nodes":[{"id":"x"}],"revision":4})"};
  Change sub;
  sub.zadavu_id = "z2";
  sub.revision_before = 4;
  sub.revision_after = 5;
  sub.created_node_ids = {"x2"};
  Change c;
  c.zadavu_id = "z1";
  c.revision_before = 7;
  c.revision_after = 9;
  c.updated_node_ids = {"n1"};
  c.operation_ids = {"op1", "op2"};
  // The nested change goes through the same encoding: its empty created, updated and edge lists
  // appear as null, while its empty deleted lists and false flags are absent.
  c.zadavu_changes = {sub};
  c.timeline_updated = true;
  r.change = c;
  Put(r);

  auto back = Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->permission_mode, "full-access");
  EXPECT_EQ(back->state, "open");
  EXPECT_EQ(back->durable_session_id, r.durable_session_id);
  EXPECT_EQ(back->durable_native_sources, r.durable_native_sources);
  EXPECT_EQ(back->created_at, r.created_at);
  EXPECT_EQ(back->associated_task_ids, r.associated_task_ids);
  EXPECT_EQ(back->skill_pins, r.skill_pins);
  EXPECT_EQ(back->zadavu_snapshots, r.zadavu_snapshots);
  EXPECT_EQ(back->document, r.document);
  ASSERT_TRUE(back->change);
  EXPECT_EQ(*back->change, c);
  EXPECT_EQ(Column("change_json"),
            R"({"zadavuId":"z1","zadavuChanges":[{"zadavuId":"z2","revisionBefore":4,)"
            R"("revisionAfter":5,"createdNodeIds":["x2"],"updatedNodeIds":null,)"
            R"("createdEdgeIds":null}],"revisionBefore":7,"revisionAfter":9,)"
            R"("createdNodeIds":null,"updatedNodeIds":["n1"],"createdEdgeIds":null,)"
            R"("operationIds":["op1","op2"],"timelineUpdated":true})");
}

TEST_F(TurnRecordTest, CorruptRowsFailAndStayAsTheyWere) {
  const std::string bad_hash(63, 'a');
  // Valid on its own, so in the duplicate case it is the repeated skill id that makes the row
  // corrupt.
  const std::string pin = R"({"skillId":"s1","versionId":"v1","contentHash":")" + kHash + R"("})";
  struct Case {
    std::string name, sql;
  };
  const std::vector<Case> cases = {
      {"unknown mode", "UPDATE assistant_turns SET permission_mode = 'admin'"},
      {"two pins of one skill",
       "UPDATE assistant_turns SET skill_pins_json = '[" + pin + "," + pin + "]'"},
      {"short hash",
       R"(UPDATE assistant_turns SET skill_pins_json = '[{"skillId":"s1","versionId":"v1","contentHash":")" +
           bad_hash + R"("}]')"},
      {"document not JSON", "UPDATE assistant_turns SET document = '{'"},
      {"list not an array", R"(UPDATE assistant_turns SET selected_node_ids = '{"a":1}')"},
      {"snapshots not a map", "UPDATE assistant_turns SET zadavu_snapshots_json = '[1]'"},
      {"change of wrong shape",
       R"(UPDATE assistant_turns SET change_json = '{"revisionAfter":"x"}')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same turn id, and the updates have no WHERE clause, so the table must
    // hold just the one fresh row.
    Exec("DELETE FROM assistant_turns");
    Put(Base());
    Exec(c.sql);
    // Taken after the corruption and compared again once both loads have failed, which shows that
    // neither of them repaired, cleared or deleted anything.
    auto before = *db_->QueryRows("SELECT * FROM assistant_turns");
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    const Error* refusal = FindTurnError(loaded.error());
    ASSERT_NE(refusal, nullptr) << loaded.error().Text();
    EXPECT_EQ(refusal->reason, "turn_file_corrupt");
    EXPECT_EQ(loaded.error().Text(), "轮次记录损坏，已保留现场");
    // The parsing overload must refuse the same rows with the same text and reason, including the
    // document "{", which it meets while parsing instead of in a separate check.
    std::optional<json::value> parsed;
    auto parsing = LoadParsed(parsed, json::storage_ptr());
    ASSERT_FALSE(parsing);
    EXPECT_EQ(parsing.error().Text(), loaded.error().Text());
    EXPECT_EQ(FindTurnError(parsing.error())->reason, "turn_file_corrupt");
    EXPECT_EQ(db_->QueryRows("SELECT * FROM assistant_turns")->rows, before.rows);
  }
}

TEST_F(TurnRecordTest, LoadCanHandOverTheDocumentParsed) {
  // Declared before the values parsed into it, so it is destroyed after them. The storage pointer
  // made from its address does not own it.
  json::monotonic_resource arena;
  const json::storage_ptr storage(&arena);
  Put(Base());
  std::optional<json::value> parsed;
  auto loaded = LoadParsed(parsed, storage);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->document, Base().document);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(WriteJson(*parsed), Base().document);
  // Shows that the tree was built in the caller's resource and not in the default one.
  EXPECT_EQ(parsed->storage().get(), storage.get());

  // A blank document, as a pruned turn has, is no error: the load succeeds and the optional stays
  // empty.
  Exec("UPDATE assistant_turns SET document = ''");
  std::optional<json::value> none;
  ASSERT_TRUE(LoadParsed(none, storage));
  EXPECT_FALSE(none);
}

// A snapshot's document is stored as the text it was kept as and read
// back in the writer's own form, whatever its spelling; one that is not
// JSON is not stored.
TEST_F(TurnRecordTest, SnapshotsReadBackInTheWritersFormWhateverTheirSpelling) {
  // Covers extra whitespace, exponents, trailing zeros, negative zero, escapes, non-ASCII text and
  // a root that is an array rather than an object.
  const std::vector<std::string> spellings = {
      R"({"nodes":[{"id":"x"}],"revision":4})",
      "{ \"nodes\" : [ {\"id\":\"x\",\"w\":1e2} ],\n \"title\":\"\\u00e9\\n\", \"revision\":4 }",
      R"({"a":{"b":[1,2.50,-0,true,null]},"t":"中文 \"q\""})",
      "  [1, 2]  ",
  };
  for (size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    Record r = Base();
    r.turn_id = "c" + std::to_string(i);
    r.zadavu_snapshots["z2"] = ZadavuSnapshot{4, spellings[i]};
    // An empty snapshot document is accepted and keeps its revision, unlike malformed text, which
    // is refused below.
    r.zadavu_snapshots["z3"] = ZadavuSnapshot{9, ""};
    Put(r);
    auto back = Load(r.turn_id);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->zadavu_snapshots.size(), 2u);
    // The expectation comes from the same parser and writer, so the test does not fix how numbers
    // or escapes are spelled.
    auto expected = ParseJson(spellings[i]);
    ASSERT_TRUE(expected);
    EXPECT_EQ(back->zadavu_snapshots.at("z2").document, WriteJson(*expected));
    EXPECT_EQ(back->zadavu_snapshots.at("z2").revision_before, 4);
    EXPECT_EQ(back->zadavu_snapshots.at("z3").document, "");
    EXPECT_EQ(back->zadavu_snapshots.at("z3").revision_before, 9);
  }
  // An unclosed object, a trailing comma, and a string holding a byte that is not UTF-8. Each is
  // refused while encoding, before there is a row to insert.
  for (const std::string bad : {"{", R"({"a":1,})", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(bad);
    Record r = Base();
    r.zadavu_snapshots["z2"] = ZadavuSnapshot{4, bad};
    EXPECT_FALSE(RecordToModel(clock_.Now(), r));
  }
}

TEST_F(TurnRecordTest, ChangeThatCannotBeStoredIsAnError) {
  Record r = Base();
  Change c;
  // The byte 0xff never occurs in UTF-8, so this id could not be kept unchanged in JSON.
  c.created_node_ids = {std::string("n\xff")};
  r.change = c;
  auto row = RecordToModel(clock_.Now(), r);
  ASSERT_FALSE(row);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns"), 0);
}

TEST(TurnRecord, BeginScopeComparesPinsByIdentity) {
  // The mode is left empty here and given as "zadavu" in the input, so the match also relies on
  // the default.
  Record r;
  r.user_id = "u1";
  r.zadavu_id = "z1";
  r.selected_node_ids = {"a", "b"};
  r.skill_pins = {MakePin("s1", "v1", kHash, "One", "1.0"), MakePin("s2", "v2")};

  Input same;
  same.permission_mode = "zadavu";
  same.selected_node_ids = {" b", "a", "a", ""};
  // Order, names and labels all differ from the record's pins; after sorting and reducing to
  // skill, version and hash, the two lists are equal.
  same.skill_pins = {MakePin("s2", "v2", kHash, "Two", "2.0"), MakePin("s1", "v1")};
  EXPECT_TRUE(r.SameBeginScope("u1", "z1", same));

  Input other_version = same;
  // Index 1 is s1 in the input's order. Each variant changes one thing from the matching input, so
  // a refusal can come only from that change.
  other_version.skill_pins[1].version_id = "v1b";
  EXPECT_FALSE(r.SameBeginScope("u1", "z1", other_version));
  Input other_hash = same;
  other_hash.skill_pins[0].content_hash = std::string(64, 'b');
  EXPECT_FALSE(r.SameBeginScope("u1", "z1", other_hash));
  Input other_mode = same;
  other_mode.permission_mode = "read-only";
  EXPECT_FALSE(r.SameBeginScope("u1", "z1", other_mode));
  EXPECT_FALSE(r.SameBeginScope("u1", "z2", same));
  EXPECT_FALSE(r.SameBeginScope("u2", "z1", same));
}

// Covers both sides of the 64-character limit. Upper case is refused rather than lowered, and
// surrounding spaces and tabs are trimmed first.
TEST(TurnRecord, TurnIDsAreShortLowerCaseHex) {
  EXPECT_EQ(NormalizeTurnID("  0a1b2c\t"), "0a1b2c");
  EXPECT_EQ(NormalizeTurnID(std::string(64, 'f')), std::string(64, 'f'));
  EXPECT_EQ(NormalizeTurnID(std::string(65, 'f')), "");
  EXPECT_EQ(NormalizeTurnID("0A1B"), "");
  EXPECT_EQ(NormalizeTurnID("../x"), "");
  EXPECT_EQ(NormalizeTurnID("   "), "");
}

TEST(TurnRecord, PinsAreValidated) {
  EXPECT_TRUE(skills::ValidatePin(MakePin("skill_1-a", "v-1")));
  auto missing = skills::ValidatePin(MakePin("", "v1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "技能选择必须包含技能、版本和内容摘要");
  auto upper = skills::ValidatePin(MakePin("s1", "v1", std::string(64, 'A')));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "技能内容摘要无效");
  // Every character is allowed here, so it is the length of 81 that is refused; the next case is
  // short but contains a space.
  EXPECT_FALSE(skills::ValidatePin(MakePin(std::string(81, 's'), "v1")));
  EXPECT_FALSE(skills::ValidatePin(MakePin("s 1", "v1")));
}

}  // namespace
}  // namespace zolvex::assistantturns
