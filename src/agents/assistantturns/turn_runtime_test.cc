/*
 * Runs the ledger's runtime methods against a real test store. The fixture creates canvas "z1" of
 * user "u1"; the helpers then add turns and render receipts, and the tests check results and
 * refusal reasons. Canvas "z2" is named but has no row, which the ledger's reads of render
 * receipts do not need.
 */
#include <gtest/gtest.h>

#include "agents/assistantturns/error.h"
#include "agents/assistantturns/ledger.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::assistantturns {
namespace {

// Parentheses make this 64 letters 'a'. The pins share it, so the conflict tested below comes from
// the version alone.
const std::string kPinHash(64, 'a');

// An error that is no turn error yields its text in marks, so a failed comparison shows what came
// back.
std::string RefusalReason(const zolvex::Error& e) {
  const Error* t = FindTurnError(e);
  return t ? t->reason : "<plain: " + e.Text() + ">";
}

class TurnRuntimeTest : public repository::StoreTest {
 protected:
  // The base must be set up first, as the store and ledger are built on its repository.
  void SetUp() override {
    repository::StoreTest::SetUp();
    store_ = std::shared_ptr<Store>(NewRepositoryStore(repo_));
    ledger_ = std::make_unique<Service>(ServiceOptions{store_, &clock_, {}});
    model::ZadavuProject canvas;
    canvas.id = "z1";
    canvas.user_id = "u1";
    canvas.title = "t";
    // TurnRuntimeState reads the 12 from this document, so the payload matters as well as the
    // column below.
    canvas.payload_json = R"({"nodes":[],"revision":12})";
    canvas.revision = 12;
    ASSERT_TRUE(repository::Create(repo_, canvas));
  }

  // Fills in "u1" and "z1" unless the record names others, and expects the insert to report a new
  // row.
  void Put(Record r) {
    if (r.user_id.empty()) r.user_id = "u1";
    if (r.zadavu_id.empty()) r.zadavu_id = "z1";
    auto row = RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*store_->Insert(nullptr, *row));
  }
  // An empty mode is read as "zadavu". The asset and the pin give Extend something to merge with
  // and to conflict with.
  Record Open(std::string id, std::string mode = "") {
    Record r;
    r.turn_id = std::move(id);
    r.state = "open";
    r.permission_mode = std::move(mode);
    r.referenced_asset_ids = {"a1"};
    r.skill_pins = {skills::Pin{"s1", "v1", kPinHash, "Skill", "1.0"}};
    return r;
  }
  // Writes the receipt row directly, for turn "ab" of "u1", so a test can choose malformed results
  // and exact times.
  void Render(std::string op_id, std::string result, TimePoint at) {
    model::AgentOpRecord r;
    r.user_id = "u1";
    r.op_id = std::move(op_id);
    r.op = "zadavu.timeline.render";
    r.status = "succeeded";
    r.result_json = std::move(result);
    r.turn_id = "ab";
    r.created_at = r.updated_at = at;
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  }

  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> ledger_;
};

// Covers one turn in sequence: the widening at the start is what the later refusals must leave
// intact.
TEST_F(TurnRuntimeTest, ExtendWidensButFreezesModeAndVersions) {
  Put(Open("ab"));
  Input same;
  // "a1" is already stored and " a2" has a leading space; the merged list is "a1", "a2".
  same.asset_ids = {"a1", " a2"};
  same.zadavu_ids = {"z5"};
  // "s1" comes with the stored version and hash, so its other name is accepted and ignored. "s0"
  // is new and sorts ahead of it.
  same.skill_pins = {skills::Pin{"s1", "v1", kPinHash, "Other name", "9"},
                     skills::Pin{"s0", "v3", kPinHash, "", ""}};
  ASSERT_TRUE(ledger_->Extend("u1", "z1", "ab", same));
  auto turn = ledger_->LoadTurn(nullptr, "ab");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->referenced_asset_ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(turn->referenced_zadavu_ids, std::vector<std::string>{"z5"});
  ASSERT_EQ(turn->skill_pins.size(), 2u);
  EXPECT_EQ(turn->skill_pins[0].skill_id, "s0");
  EXPECT_EQ(turn->skill_pins[1].skill_name, "Skill");

  Input mode;
  mode.permission_mode = "full-access";
  auto frozen = ledger_->Extend("u1", "z1", "ab", mode);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(RefusalReason(frozen.error()), "permission_mode_frozen");
  EXPECT_EQ(frozen.error().Text(), "执行中不能修改助手权限");
  // Naming the mode the turn already has, there stored as empty, is no change.
  Input zadavu;
  zadavu.permission_mode = "zadavu";
  EXPECT_TRUE(ledger_->Extend("u1", "z1", "ab", zadavu));

  Input version;
  version.skill_pins = {skills::Pin{"s1", "v2", kPinHash, "", ""}};
  // The asset is merged in memory before the pin conflict is found, so the check below proves that
  // "a9" was not saved.
  version.asset_ids = {"a9"};
  auto conflict = ledger_->Extend("u1", "z1", "ab", version);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(RefusalReason(conflict.error()), "skill_version_conflict");
  EXPECT_EQ(ledger_->LoadTurn(nullptr, "ab")->referenced_asset_ids,
            (std::vector<std::string>{"a1", "a2"}));

  // Three ways to the same refusal: a settled turn, a canvas the turn's mode does not reach, and
  // an id with no turn.
  Record settled = Open("cd");
  settled.state = "settled";
  Put(settled);
  auto closed = ledger_->Extend("u1", "z1", "cd", same);
  ASSERT_FALSE(closed);
  EXPECT_EQ(RefusalReason(closed.error()), "turn_not_open");
  EXPECT_EQ(RefusalReason(ledger_->Extend("u1", "z2", "ab", same).error()), "turn_not_open");
  EXPECT_EQ(RefusalReason(ledger_->Extend("u1", "z1", "ef", same).error()), "turn_not_open");
}

TEST_F(TurnRuntimeTest, RenderOutputsFollowTheTurnsMode) {
  const TimePoint t = clock_.Now();
  // The first two receipts share a time and are inserted in reverse, so the expected order "op-a",
  // "op-b" comes from the operation id. The -1 ends up as no revision.
  Render("op-b", R"({"taskId":"t2","zadavuId":"z1","sourceRevision":-1})", t);
  Render("op-a", R"({"taskId":"t1","zadavuId":"z1","sourceRevision":7})", t);
  // Names another canvas, so it shows up once the turn has full access. The two after it, with an
  // empty task and with broken JSON, are skipped in both modes.
  Render("op-c", R"({"taskId":"t3","zadavuId":"z2"})", t + std::chrono::seconds(1));
  Render("op-d", R"({"taskId":"","zadavuId":"z1"})", t + std::chrono::seconds(2));
  Render("op-e", "not json", t + std::chrono::seconds(3));

  Put(Open("ab"));
  auto zadavu = ledger_->RenderOutputRefs("u1", "z1", "ab");
  ASSERT_TRUE(zadavu) << zadavu.error().Text();
  ASSERT_EQ(zadavu->size(), 2u);
  EXPECT_EQ((*zadavu)[0], (RenderOutputRef{"t1", "z1", "op-a", 7}));
  EXPECT_EQ((*zadavu)[1], (RenderOutputRef{"t2", "z1", "op-b", std::nullopt}));

  // Set in the row itself, because Extend refuses to change a turn's mode.
  Exec("UPDATE assistant_turns SET permission_mode = 'full-access'");
  auto full = ledger_->RenderOutputRefs("u1", "z1", "ab");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 3u);
  EXPECT_EQ((*full)[2].zadavu_id, "z2");
  // A foreign user and an unknown turn read as empty lists, not as errors.
  EXPECT_TRUE(ledger_->RenderOutputRefs("u2", "z1", "ab")->empty());
  EXPECT_TRUE(ledger_->RenderOutputRefs("u1", "z1", "ff")->empty());
}

// Separates the reasons for a turn not being open: "ab" is settled, "cd" is stored as open but its
// continuation is cancelled, and "ef" has neither and stays open.
TEST_F(TurnRuntimeTest, RuntimeStateTellsOpenAndRevoked) {
  Record settled = Open("ab");
  settled.state = "settled";
  Put(settled);
  auto s = ledger_->TurnRuntimeState("u1", "ab");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->open);
  EXPECT_FALSE(s->continuation_revoked);
  EXPECT_EQ(s->revision, 12);
  // Compares the whole text, which also fixes the member order and the absence of
  // "continuationRevoked".
  EXPECT_EQ(
      EncodeRuntimeState(*s),
      R"({"permissionMode":"zadavu","turnId":"ab","zadavuId":"z1","open":false,"revision":12})");

  Put(Open("cd"));
  model::AssistantContinuation c;
  c.id = "k1";
  c.user_id = "u1";
  c.zadavu_id = "z1";
  c.session_id = "durable:0f8e2d3c-1111-4222-8333-944455556666";
  c.source_turn_id = "ab";
  c.turn_id = "cd";
  c.state = "cancelled";
  c.created_at = c.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, c));
  // The call succeeds although the continuation is refused; the refusal appears as the flag and as
  // a closed turn.
  auto revoked = ledger_->TurnRuntimeState("u1", "cd");
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_FALSE(revoked->open);
  EXPECT_TRUE(revoked->continuation_revoked);

  Put(Open("ef"));
  auto open = ledger_->TurnRuntimeState("u1", "ef");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->open);
  auto other = ledger_->TurnRuntimeState("u2", "ef");
  ASSERT_FALSE(other);
  EXPECT_EQ(RefusalReason(other.error()), "turn_not_found");
}

}  // namespace
}  // namespace zolvex::assistantturns
