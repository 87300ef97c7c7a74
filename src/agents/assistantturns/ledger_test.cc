#include "agents/assistantturns/ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/assistantturns/error.h"
#include "base/kernel/time_text.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::assistantturns {
namespace {

namespace fs = std::filesystem;

constexpr char kSessionA[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";
constexpr char kSessionB[] = "durable:0f8e2d3c-1111-4222-8333-944455557777";

std::string Reason(const zolvex::Error& e) {
  const Error* t = FindTurnError(e);
  return t ? t->reason : "<plain: " + e.Text() + ">";
}

class LedgerTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    repository::StoreTest::SetUp();
    json_dir_ = dir_.path() / "assistant-turns";
    fs::create_directories(json_dir_);
    ledger_ = std::make_unique<Service>(
        ServiceOptions{std::shared_ptr<Store>(NewRepositoryStore(repo_)), &clock_, json_dir_});
  }

  void Put(std::string id, std::string state = "open", std::string session = "",
           bool undone = false, std::string user = "u1") {
    Record r;
    r.turn_id = std::move(id);
    r.user_id = std::move(user);
    r.zadavu_id = "z1";
    r.state = std::move(state);
    r.durable_session_id = std::move(session);
    r.undone = undone;
    r.referenced_asset_ids = {"a2"};
    r.associated_asset_ids = {"a1", "a2"};
    r.referenced_zadavu_ids = {"z9"};
    r.permission_mode = "full-access";
    auto row = RecordToModel(clock_.Now(), r);
    ASSERT_TRUE(row);
    ASSERT_TRUE(*NewRepositoryStore(repo_)->Insert(nullptr, *row));
  }
  std::string Column(const std::string& column, const std::string& id) {
    auto v = db_->QueryValue("SELECT " + column + " FROM assistant_turns WHERE turn_id = ?", {id});
    return v && *v ? (*v)->AsText() : "<none>";
  }
  void Legacy(const std::string& name, const std::string& body) {
    std::ofstream(json_dir_ / (name + ".json")) << body;
  }

  fs::path json_dir_;
  std::unique_ptr<Service> ledger_;
};

TEST_F(LedgerTest, ATurnBindsToOneSession) {
  Put("a1");
  ASSERT_TRUE(ledger_->BindDurableSession("u1", "a1", kSessionA, false));
  EXPECT_EQ(Column("durable_session_id", "a1"), kSessionA);
  EXPECT_TRUE(ledger_->BindDurableSession("u1", " a1 ", kSessionA, false));
  auto other = ledger_->BindDurableSession("u1", "a1", kSessionB, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(Reason(other.error()), "session_binding_conflict");
  EXPECT_EQ(other.error().Text(), "对话不能转移到其他会话");
  EXPECT_EQ(Column("durable_session_id", "a1"), kSessionA);
}

TEST_F(LedgerTest, BindingRefusals) {
  Put("b1", "settled");
  Put("b2", "open", "", true);
  Put("b3", "open", "", false, "u2");
  struct Case {
    std::string name, turn, session;
    bool allow_settled;
  };
  const std::vector<Case> cases = {
      {"settled without the flag", "b1", kSessionA, false},
      {"undone", "b2", kSessionA, true},
      {"another user's", "b3", kSessionA, true},
      {"upper-case turn id", "B1", kSessionA, true},
      {"upper-case session", "b1", "durable:0F8E2D3C-1111-4222-8333-944455556666", true},
      {"no prefix", "b1", "0f8e2d3c-1111-4222-8333-944455556666", true},
      {"no such turn", "ff", kSessionA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = ledger_->BindDurableSession("u1", c.turn, c.session, c.allow_settled);
    ASSERT_FALSE(bound);
    EXPECT_EQ(Reason(bound.error()), "turn_not_found");
    EXPECT_EQ(bound.error().Text(), "轮次不存在");
  }
  EXPECT_TRUE(ledger_->BindDurableSession("u1", "b1", kSessionA, true));
}

TEST_F(LedgerTest, NativeSourcesAreRegisteredOnceAndBounded) {
  Put("c1", "open", kSessionA);
  ASSERT_TRUE(ledger_->RegisterNativeSource("u1", "c1", kSessionA, R"({"assetId":"a1"})"));
  ASSERT_TRUE(ledger_->RegisterNativeSource("u1", "c1", kSessionA, R"({"assetId":"a1"})"));
  EXPECT_EQ(Column("durable_native_sources", "c1"), R"(["{\"assetId\":\"a1\"}"])");
  EXPECT_TRUE(ledger_->HasNativeSource("u1", "c1", kSessionA, R"({"assetId":"a1"})"));
  EXPECT_FALSE(ledger_->HasNativeSource("u1", "c1", kSessionB, R"({"assetId":"a1"})"));
  EXPECT_FALSE(ledger_->HasNativeSource("u2", "c1", kSessionA, R"({"assetId":"a1"})"));
  for (size_t i = 1; i < kNativeSourceLimit; ++i) {
    ASSERT_TRUE(ledger_->RegisterNativeSource("u1", "c1", kSessionA, "s" + std::to_string(i)));
  }
  auto full = ledger_->RegisterNativeSource("u1", "c1", kSessionA, "one more");
  ASSERT_FALSE(full);
  EXPECT_EQ(Reason(full.error()), "turn_not_found");
  EXPECT_FALSE(ledger_->RegisterNativeSource("u1", "c1", kSessionB, "other session"));

  Put("c2", "open", kSessionA, true);
  Exec(R"(UPDATE assistant_turns SET durable_native_sources = '["x"]' WHERE turn_id = 'c2')");
  EXPECT_FALSE(ledger_->HasNativeSource("u1", "c2", kSessionA, "x"));
  Put("c3", "open", kSessionA);
  Exec("UPDATE assistant_turns SET durable_native_sources = '{' WHERE turn_id = 'c3'");
  auto corrupt = ledger_->RegisterNativeSource("u1", "c3", kSessionA, "x");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(Reason(corrupt.error()), "turn_file_corrupt");
}

TEST_F(LedgerTest, NativeHistoryScopeOfTheGoverningTurn) {
  Put("d1", "open", kSessionA);
  Put("d2", "settled", kSessionA);
  Put("d3", "open", kSessionA);
  auto own = ledger_->NativeHistoryScope("u1", "d1", "d1", kSessionA);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, (Scope{"full-access", "z1", {"a1", "a2"}, {"z9"}}));
  EXPECT_TRUE(ledger_->NativeHistoryScope("u1", "d1", "d2", kSessionA));
  auto open_governor = ledger_->NativeHistoryScope("u1", "d1", "d3", kSessionA);
  ASSERT_FALSE(open_governor);
  EXPECT_EQ(Reason(open_governor.error()), "turn_not_found");
  EXPECT_FALSE(ledger_->NativeHistoryScope("u1", "d2", "d2", kSessionA));
  EXPECT_FALSE(ledger_->NativeHistoryScope("u1", "d1", "d2", kSessionB));
}

TEST_F(LedgerTest, LegacyFileIsImportedOnFirstLoad) {
  Legacy("e1", R"({"turnId":"e1","userId":"u1","zadavuId":"z1","revisionBefore":4,
                  "createdAt":"2025-01-02T03:04:05.5Z","state":"settled",
                  "selectedNodeIds":[" n2","n1","n1"],"undone":false,
                  "change":{"revisionBefore":4,"revisionAfter":5,"createdNodeIds":["n3"]},
                  "document":{"nodes":[],"revision":4}})");
  auto loaded = ledger_->LoadTurn(nullptr, "e1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->selected_node_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(loaded->created_at, *ParseRfc3339("2025-01-02T03:04:05.5Z"));
  ASSERT_TRUE(loaded->change);
  EXPECT_EQ(loaded->change->created_node_ids, std::vector<std::string>{"n3"});
  EXPECT_EQ(Column("revision_before", "e1"), "4");
  EXPECT_EQ(Column("document", "e1"), R"({"nodes":[],"revision":4})");
  // Once stored, the row answers.
  fs::remove(json_dir_ / "e1.json");
  EXPECT_TRUE(ledger_->LoadTurn(nullptr, "e1"));
}

TEST_F(LedgerTest, LegacyFileRefusals) {
  struct Case {
    std::string name, file, body, reason, message;
  };
  const std::vector<Case> cases = {
      {"another turn id", "f1", R"({"turnId":"f2","userId":"u1","zadavuId":"z1"})",
       "turn_file_ownership", "轮次文件标识与记录不一致"},
      {"no user", "f1", R"({"turnId":"f1","zadavuId":"z1"})", "turn_file_ownership",
       "轮次文件缺少用户或画布身份"},
      {"not JSON", "f1", "{", "turn_file_corrupt", "轮次记录损坏，已保留现场"},
      {"list of numbers", "f1",
       R"({"turnId":"f1","userId":"u1","zadavuId":"z1","selectedNodeIds":[1]})",
       "turn_file_corrupt", "轮次记录损坏，已保留现场"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Legacy(c.file, c.body);
    auto loaded = ledger_->LoadTurn(nullptr, c.file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(Reason(loaded.error()), c.reason);
    EXPECT_EQ(loaded.error().Text(), c.message);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns"), 0);
  }
}

TEST_F(LedgerTest, LegacyFileOfAStoredTurnMustShareItsOwner) {
  Put("a7", "settled", "", false, "u2");
  Legacy("a7", R"({"turnId":"a7","userId":"u1","zadavuId":"z1"})");
  auto imported = ledger_->ImportLegacyIfMissing(nullptr, "a7");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Text(), "轮次文件与已有记录归属不一致");
  EXPECT_EQ(Column("user_id", "a7"), "u2");
}

TEST_F(LedgerTest, LegacyFilesAreReadOnlyAsPlainFilesBeneathTheFolder) {
  Legacy("b7", R"({"turnId":"b7","userId":"u1","zadavuId":"z1","createdAt":"yesterday"})");
  auto read = ledger_->ReadLegacyFile("b7");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->created_at, clock_.Now());
  EXPECT_EQ(read->state, "");

  fs::rename(json_dir_ / "b7.json", dir_.path() / "b7.json");
  fs::create_symlink(dir_.path() / "b7.json", json_dir_ / "b7.json");
  EXPECT_FALSE(ledger_->ReadLegacyFile("b7"));
  auto missing = ledger_->ResolveIdentity(nullptr, "c9");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->first);
  auto invalid = ledger_->ResolveIdentity(nullptr, "C9");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "轮次标识无效");
  EXPECT_TRUE(ledger_->LegacyPath("../x").empty());
}

TEST_F(LedgerTest, ReplacedDocumentIsReadOnTheTransaction) {
  model::ZadavuProject canvas;
  canvas.id = "z1";
  canvas.user_id = "u1";
  canvas.title = "t";
  canvas.payload_json = R"({"nodes":[{"id":"n1"},{"id":"n2"}],"revision":5})";
  canvas.revision = 5;
  ASSERT_TRUE(repository::Create(repo_, canvas));
  Record turn;
  turn.turn_id = "ab";
  turn.user_id = "u1";
  turn.zadavu_id = "z1";
  turn.revision_before = 4;
  turn.document = R"({"nodes":[{"id":"n1"}],"revision":4})";
  std::optional<Change> change = Change{};
  change->document_updated = true;
  change->revision_before = 4;
  change->revision_after = 5;
  ASSERT_TRUE(repo_.Transaction([&](const repository::Repository& tx) {
    return ledger_->DeclareDocumentChanges(tx, change, turn);
  }));
  EXPECT_EQ(change->created_node_ids, std::vector<std::string>{"n2"});
  EXPECT_FALSE(change->document_hash.empty());
  turn.user_id = "u2";
  EXPECT_FALSE(repo_.Transaction([&](const repository::Repository& tx) {
    return ledger_->DeclareDocumentChanges(tx, change, turn);
  }));
}

TEST(Actor, BothIdentitiesAreRequired) {
  EXPECT_TRUE(RequireActor("u1", "z1"));
  auto missing = RequireActor("u1", "  ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Reason(missing.error()), "turn_identity_required");
  EXPECT_EQ(missing.error().Text(), "助手回合需要用户和画布身份");
}

}  // namespace
}  // namespace zolvex::assistantturns
