/*
 * Runs the catalogue helpers, the schema checks, the repair and the one-time inserts against a
 * real database in a temporary directory. The fixture opens an empty database for each test; a
 * test that needs the full structure calls Migrate first and then damages it with plain SQL. Error
 * texts are mostly compared word for word, so rewording a message in the checks or helpers means
 * changing the expectation here too. Steps that must be repeatable are run twice, and the schema
 * dump or the row counts have to stay the same.
 */
#include "store/sqldb/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "store/database/legacy.h"
#include "store/database/migrate.h"
#include "store/database/schema_check.h"
#include "store/database/schema_tools.h"
#include "store/database/test_fixture.h"
#include "store/model/failure_writeback_records.h"

namespace zolvex::database {
namespace {

using ::testing::ElementsAre;
using namespace database::testing;

// Members are destroyed in reverse order, so db_ goes before tmp_ and the database is closed
// before its directory object is destroyed. Keep db_ declared last.
class SchemaTest : public ::testing::Test {
 protected:
  // The database starts without a ledger or any table; tests that build their own small tables
  // rely on that and skip Migrate.
  void SetUp() override {
    db_ = OpenDir(tmp_.path());
    ASSERT_TRUE(db_);
  }
  // A fully migrated database.
  void Migrate() {
    // The migration gets the fixture's fake clock, the same one that tests later pass to the
    // seeding functions.
    MigrateOptions options;
    options.clock = &clock_;
    Status s = MigrateLocalSchema(*db_, options);
    ASSERT_TRUE(s) << s.error().Text();
  }
  // ASSERT returns from this helper only. After a failed statement the calling test is marked as
  // failed but still runs its next lines.
  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Success becomes "ok", so one EXPECT_EQ covers both outcomes, and a check that passes
  // unexpectedly shows up as "ok" against the expected message.
  std::string ErrorOf(const Status& s) { return s ? "ok" : s.error().Text(); }
  // Returns the names in the table's own column order, which the order-sensitive ElementsAre
  // expectations depend on. It uses EXPECT because gtest's ASSERT macros need a function returning
  // void.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    auto columns = sqldb::TableColumns(*db_, table);
    EXPECT_TRUE(columns);
    if (columns)
      for (const auto& c : *columns) out.push_back(c.name);
    return out;
  }

  zolvex::testing::TempDir tmp_;
  zolvex::testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
};

TEST_F(SchemaTest, EnsureColumnAddsOnceAndNeverCreatesATable) {
  Exec("CREATE TABLE t (id TEXT PRIMARY KEY)");
  ASSERT_TRUE(EnsureColumn(*db_, "t", "n", "INTEGER NOT NULL DEFAULT 0"));
  // The second call must find the column and do nothing; a repeated ALTER TABLE would fail with a
  // duplicate column error.
  ASSERT_TRUE(EnsureColumn(*db_, "t", "n", "INTEGER NOT NULL DEFAULT 0"));
  EXPECT_THAT(Columns("t"), ElementsAre("id", "n"));
  // A missing table is an error that names both table and column, and the next check shows that no
  // table was created as a side effect.
  EXPECT_EQ(ErrorOf(EnsureColumn(*db_, "missing", "n", "TEXT")),
            "本地数据库表 missing 不存在，无法添加列 n");
  EXPECT_FALSE(*HasTable(*db_, "missing"));
  // Column names compare exactly.
  EXPECT_FALSE(*HasColumn(*db_, "t", "N"));
}

TEST_F(SchemaTest, AgentOpRecordsTopUpAddsTheMissingColumnsInOrder) {
  // payload_hash already exists as the third column, while the helper's own list has it after op.
  // The expected order therefore keeps payload_hash third and appends the rest in list order: op,
  // then status, and so on.
  Exec(
      "CREATE TABLE agent_op_records (user_id TEXT, op_id TEXT, payload_hash TEXT, "
      "PRIMARY KEY (user_id, op_id))");
  ASSERT_TRUE(EnsureAgentOpRecordsTable(*db_));
  EXPECT_THAT(
      Columns("agent_op_records"),
      ElementsAre("user_id", "op_id", "payload_hash", "op", "status", "result_json", "turn_id",
                  "caller_kind", "client_id", "client_label", "created_at", "updated_at"));
  EXPECT_TRUE(*HasNamedIndex(*db_, "agent_op_records", "idx_agent_op_records_turn_id"));
  // A second run over the topped-up table must leave the schema dump identical.
  auto dump = sqldb::DumpSchema(*db_);
  ASSERT_TRUE(EnsureAgentOpRecordsTable(*db_));
  EXPECT_EQ(*sqldb::DumpSchema(*db_), *dump);
}

TEST_F(SchemaTest, HandManagedTablesAreCreatedWhenMissing) {
  ASSERT_TRUE(EnsureImageSubmissionsTable(*db_));
  ASSERT_TRUE(EnsureAssistantTurnsTable(*db_));
  ASSERT_TRUE(EnsureCreationConversationsTable(*db_));
  // Taken after the first round of creation, so the second round, which goes through the top-up
  // branch of each function, must add neither a column nor an index.
  auto dump = sqldb::DumpSchema(*db_);
  ASSERT_TRUE(EnsureImageSubmissionsTable(*db_));
  ASSERT_TRUE(EnsureAssistantTurnsTable(*db_));
  ASSERT_TRUE(EnsureCreationConversationsTable(*db_));
  EXPECT_EQ(*sqldb::DumpSchema(*db_), *dump);
  // Ties creation to checking: what the Ensure functions build from nothing has to satisfy the
  // matching Require functions.
  EXPECT_TRUE(RequireAssistantTurnsSchema(*db_));
  EXPECT_TRUE(RequireCreationConversationsSchema(*db_));
  EXPECT_TRUE(*HasNamedIndex(*db_, "image_submissions", "idx_image_submissions_task_id"));
  EXPECT_TRUE(*HasNamedIndex(*db_, "image_submissions", "idx_image_submissions_user_id"));
}

TEST_F(SchemaTest, IndexContractsCompareUniquenessColumnsAndCondition) {
  Exec("CREATE TABLE t (a TEXT, b TEXT, c TEXT)");
  struct Case {
    const char* index_sql;
    IndexContract contract;
    bool matches;
  };
  // Each row that fails differs from its contract in one respect: uniqueness, column order, an
  // extra or missing column, the name, or the condition. The first partial row passes although the
  // case of the condition differs, "b is not null" against "B IS NOT NULL". The next row is
  // partial too but its text reads b <> '', so the text comparison rejects it. The last has no
  // condition at all and already fails on the partial flag.
  const Case cases[] = {
      {"CREATE UNIQUE INDEX i ON t(a, b)", MakeIndexContract("t", "i", {"a", "b"}, true), true},
      {"CREATE UNIQUE INDEX i ON t(a, b)", MakeIndexContract("t", "i", {"a", "b"}), false},
      {"CREATE INDEX i ON t(a, b)", MakeIndexContract("t", "i", {"a", "b"}, true), false},
      {"CREATE INDEX i ON t(b, a)", MakeIndexContract("t", "i", {"a", "b"}), false},
      {"CREATE INDEX i ON t(a, b, c)", MakeIndexContract("t", "i", {"a", "b"}), false},
      {"CREATE INDEX i ON t(a)", MakeIndexContract("t", "i", {"a", "b"}), false},
      {"CREATE INDEX j ON t(a, b)", MakeIndexContract("t", "i", {"a", "b"}), false},
      {"CREATE UNIQUE INDEX i ON t(a, b) WHERE b is not null",
       MakeIndexContract("t", "i", {"a", "b"}, true, true, "B IS NOT NULL"), true},
      {"CREATE UNIQUE INDEX i ON t(a, b) WHERE b <> ''",
       MakeIndexContract("t", "i", {"a", "b"}, true, true, "b IS NOT NULL"), false},
      {"CREATE UNIQUE INDEX i ON t(a, b)",
       MakeIndexContract("t", "i", {"a", "b"}, true, true, "b IS NOT NULL"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_sql);
    Exec(c.index_sql);
    auto m = MatchesIndex(*db_, c.contract);
    // A mismatch is a successful result holding false; an error here would mean that the catalogue
    // could not be read.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(*m, c.matches);
    // The rows share one table and reuse the name i, so both possible names are dropped before the
    // next row creates its index.
    Exec("DROP INDEX IF EXISTS i");
    Exec("DROP INDEX IF EXISTS j");
  }
}

TEST_F(SchemaTest, PrimaryKeyMustBeExactlyTheRequiredColumns) {
  Exec("CREATE TABLE swapped (user_id TEXT, op_id TEXT, PRIMARY KEY (op_id, user_id))");
  Exec("CREATE TABLE wide (user_id TEXT, op_id TEXT, x TEXT, PRIMARY KEY (user_id, op_id, x))");
  Exec("CREATE TABLE right (user_id TEXT, op_id TEXT, PRIMARY KEY (user_id, op_id))");
  const std::vector<std::string> key = {"user_id", "op_id"};
  // In "swapped" op_id holds key position 1 and user_id position 2, which gives {op_id, user_id}
  // instead of {user_id, op_id}. In "wide" x holds position 3, beyond the two required columns.
  // The absent table has no key columns and gets the same refusal.
  EXPECT_EQ(ErrorOf(RequirePrimaryKey(*db_, "swapped", key)),
            "本地数据库表 swapped 主键定义不完整，拒绝自动修复");
  EXPECT_EQ(ErrorOf(RequirePrimaryKey(*db_, "wide", key)),
            "本地数据库表 wide 主键定义不完整，拒绝自动修复");
  EXPECT_EQ(ErrorOf(RequirePrimaryKey(*db_, "absent", key)),
            "本地数据库表 absent 主键定义不完整，拒绝自动修复");
  EXPECT_TRUE(RequirePrimaryKey(*db_, "right", key));
}

// The ledger's JSON keys come from its column names; a renamed column must
// not move them unnoticed.
TEST(SchemaLedgerTest, JsonKeysAreTheDerivedOnes) {
  // Only applied_at changes on the way to JSON, to appliedAt; version and name are single words
  // and stay as they are.
  std::vector<std::string> keys;
  for (const sqldb::Column& c : LocalSchemaMigration::Table().columns()) keys.push_back(c.json_key);
  EXPECT_THAT(keys, ElementsAre("version", "name", "appliedAt"));
}

TEST_F(SchemaTest, LocalSchemaChecksNameTheFirstShortcoming) {
  // An empty file.
  EXPECT_EQ(ErrorOf(RequireLocalSchema(*db_)), "本地工作区数据库结构缺失，请启用自动迁移");
  // A database without a ledger is not an error for the status: it reads as version 0 and not
  // ready, while RequireLocalSchema refuses the same database.
  auto empty = ReadSchemaStatus(*db_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(WriteJson(SchemaStatusJson(*empty)), R"({"current":0,"expected":47,"ready":false})");

  Migrate();
  // The edits run in order inside one transaction, and error is the whole text RequireLocalSchema
  // must return afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> edits;
    std::string error;
  };
  // The first case removes only the ledger row, so the structure is complete and the version
  // alone, now 46, causes the refusal. The other cases keep version 47 and damage the structure,
  // which shows that a correct version number is not enough. Where an index is dropped and made
  // again under its own name, the definition has to be noticed, not just the name.
  const Case cases[] = {
      {"version 46",
       {"DELETE FROM local_schema_migrations WHERE version = 47"},
       "本地工作区数据库版本为 46，期望 47，请启用自动迁移"},
      {"turn record mark's trigger on a deleted record missing",
       {"DROP TRIGGER assistant_turns_marks_record_delete"},
       "助手回合操作记录标记缺失，请启用自动迁移"},
      {"canvas reference rows missing",
       {"DROP TABLE zadavu_reference_resources"},
       "本地画布引用结构缺失，请启用自动迁移"},
      {"canvas reference trigger on a changed canvas missing",
       {"DROP TRIGGER zadavu_reference_scans_zadavu_projects_update"},
       "本地画布引用结构缺失，请启用自动迁移"},
      {"canvas failure write-back table missing",
       {"DROP TABLE zadavu_failure_owed"},
       "本地画布失败回写结构缺失，请启用自动迁移"},
      {"canvas failure write-back's trigger on a kept create missing",
       {"DROP TRIGGER zadavu_failure_owed_managed_legacy_creates_update"},
       "本地画布失败回写结构缺失，请启用自动迁移"},
      {"failed media recovery table missing",
       {"DROP TABLE task_recovery_owed"},
       "本地失败任务取回结构缺失，请启用自动迁移"},
      {"failed media recovery's trigger on a logged call missing",
       {"DROP TRIGGER task_recovery_owed_api_call_logs_insert"},
       "本地失败任务取回结构缺失，请启用自动迁移"},
      {"owed effects table missing",
       {"DROP TABLE task_effects_owed"},
       "本地任务待办结构缺失，请启用自动迁移"},
      {"owed effects' trigger on a cleared effect missing",
       {"DROP TRIGGER task_effects_owed_task_effects_delete"},
       "本地任务待办结构缺失，请启用自动迁移"},
      {"library substring index missing",
       {"DROP TABLE asset_library_search"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library substring index's terms missing",
       {"DROP TABLE asset_library_search_terms"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library substring index's update trigger missing",
       {"DROP TRIGGER asset_library_search_update"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library facet totals' delete trigger missing",
       {"DROP TRIGGER asset_library_facets_delete"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library facet totals missing",
       {"DROP TABLE asset_library_facets"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library keys' update trigger missing",
       {"DROP TRIGGER assets_library_keys_update"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"library search index missing",
       {"DROP INDEX idx_assets_library_search"},
       "本地素材库检索结构缺失，请启用自动迁移"},
      {"popular skills index missing",
       {"DROP INDEX idx_skills_public_popular"},
       "本地数据库索引 idx_skills_public_popular 定义不完整"},
      {"popular skills index ascending",
       {"DROP INDEX idx_skills_public_popular",
        "CREATE INDEX idx_skills_public_popular ON skills(status, is_private, "
        "initial_added_count, updated_at)"},
       "本地数据库索引 idx_skills_public_popular 定义不完整"},
      {"plain client-operation index",
       {"DROP INDEX idx_tasks_user_client_op",
        "CREATE INDEX idx_tasks_user_client_op ON tasks(user_id, client_operation_id)"},
       "本地数据库索引 idx_tasks_user_client_op 定义不完整"},
      {"client-operation index in another order",
       {"DROP INDEX idx_tasks_user_client_op",
        "CREATE UNIQUE INDEX idx_tasks_user_client_op ON tasks(client_operation_id, user_id)"},
       "本地数据库索引 idx_tasks_user_client_op 定义不完整"},
      {"import index without its condition",
       {"DROP INDEX idx_creation_conversations_user_import",
        "CREATE UNIQUE INDEX idx_creation_conversations_user_import ON "
        "creation_conversations(user_id, import_operation_id)"},
       "本地数据库索引 idx_creation_conversations_user_import 定义不完整"},
      // The write-back's trigger on tasks reads the column: SQLite drops it
      // only without the trigger, which is made again after.
      {"task column missing",
       {"DROP TRIGGER " + model::ZadavuFailureOwedTriggerName("tasks", "update"),
        "ALTER TABLE tasks DROP COLUMN nolt_reconcile_deadline",
        model::ZadavuFailureOwedTriggerStatements()[1]},
       "本地任务结构缺失列 nolt_reconcile_deadline"},
      {"effects table missing",
       {"DROP TABLE task_effects"},
       "本地工作区数据库结构缺失，请启用自动迁移"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SQLite rolls back schema changes like data, so each case starts from the intact migrated
    // schema instead of migrating again.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    for (const auto& sql : c.edits) ASSERT_TRUE((*tx)->Exec(sql)) << sql;
    // The check runs on the transaction itself, the connection on which the uncommitted edits were
    // made.
    EXPECT_EQ(ErrorOf(RequireLocalSchema(**tx)), c.error);
    // The same damage must come back as a successful status with ready false, not as an error.
    auto status = ReadSchemaStatus(**tx);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ready);
    ASSERT_TRUE((*tx)->Rollback());
  }
  // Passing here shows that the rollbacks restored everything, so no case was refused because of
  // an earlier one.
  EXPECT_TRUE(RequireLocalSchema(*db_));
}

// Shows that the reconciled check depends on the ledger version. With the rows from 30 upwards
// gone, the missing settled_quota is accepted; once a row for version 30 is back, the same table
// is refused.
TEST_F(SchemaTest, SettledQuotaIsRequiredFromVersion30) {
  Migrate();
  Exec("ALTER TABLE image_submissions DROP COLUMN settled_quota");
  Exec("DELETE FROM local_schema_migrations WHERE version >= 30");
  EXPECT_TRUE(RequireReconciledSchema(*db_));
  // The values are given by position, so they follow the ledger's column order: version, name,
  // applied_at.
  Exec(
      "INSERT INTO local_schema_migrations VALUES (30, 'mcp-call-history', '2026-01-01 "
      "00:00:00+00:00')");
  EXPECT_EQ(ErrorOf(RequireReconciledSchema(*db_)),
            "本地数据库表 image_submissions 缺失列 settled_quota");
}

TEST_F(SchemaTest, RepairRebuildsAWronglyDefinedIndex) {
  Migrate();
  Exec("DROP INDEX idx_tasks_user_client_op");
  // Same name and columns but not unique: a lookup by name would accept this index, so the repair
  // has to compare the definition.
  Exec("CREATE INDEX idx_tasks_user_client_op ON tasks(user_id, client_operation_id)");
  ASSERT_TRUE(RepairProductAgentContracts(*db_));
  EXPECT_TRUE(*MatchesIndex(*db_, ProductAgentIndexContracts()[0]));

  // Two tasks sharing a client operation: the unique index cannot be built
  // and nothing of the repair stays.
  Exec("DROP INDEX idx_tasks_user_client_op");
  // The plain index has to be in place before the insert, since the unique one would reject the
  // second row with ('u', 'op').
  Exec("CREATE INDEX idx_tasks_user_client_op ON tasks(user_id, client_operation_id)");
  Exec(
      "INSERT INTO tasks (id, user_id, client_operation_id) VALUES ('a', 'u', 'op'), ('b', 'u', "
      "'op')");
  // The transaction is what undoes the repair when it fails: whatever was dropped before the
  // failing CREATE comes back with the rollback.
  Status s = sqldb::Transact(*db_, sqldb::TxKind::kDeferred, RepairProductAgentContracts);
  ASSERT_FALSE(s);
  // Only the prefix is compared, because the database's own message follows it.
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("修复索引 idx_tasks_user_client_op: "));
  // Together these two lines show that the old index survived: the name is still there, but its
  // definition is still the one that is not unique.
  EXPECT_FALSE(*MatchesIndex(*db_, ProductAgentIndexContracts()[0]));
  EXPECT_TRUE(*HasNamedIndex(*db_, "tasks", "idx_tasks_user_client_op"));
}

TEST_F(SchemaTest, RepairRefusesAWrongPrimaryKey) {
  Migrate();
  Exec("DROP TABLE image_submissions");
  // The key is on task_id instead of attempt_id, and several columns are missing as well. The
  // repair must refuse for the key, and the equal dumps show that it leaves no added column
  // behind.
  Exec("CREATE TABLE image_submissions (attempt_id TEXT, task_id TEXT, PRIMARY KEY (task_id))");
  auto before = sqldb::DumpSchema(*db_);
  Status s = sqldb::Transact(*db_, sqldb::TxKind::kDeferred, RepairProductAgentContracts);
  EXPECT_EQ(ErrorOf(s), "本地数据库表 image_submissions 主键定义不完整，拒绝自动修复");
  EXPECT_EQ(*sqldb::DumpSchema(*db_), *before);
}

TEST_F(SchemaTest, WorkspaceRowIsKeptOrTakesTheLegacyOwner) {
  Migrate();
  // Existing rows stay as they are.
  Exec(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('later', 'x', "
      "'2030-01-01 00:00:00+00:00', '2030-01-01 00:00:00+00:00')");
  // With one row this is "laterx", id and name joined, so a changed id, a changed name or an
  // additional workspace would all alter the text.
  auto before = Text(*db_, "SELECT group_concat(id || name) FROM workspaces");
  ASSERT_TRUE(EnsureLocalWorkspace(*db_, clock_));
  EXPECT_EQ(Text(*db_, "SELECT group_concat(id || name) FROM workspaces"), before);

  // Without a local account, the owner of existing projects.
  Exec("DELETE FROM workspaces");
  // p0 has an empty user_id and must be passed over; p1 supplies owner-1, which becomes the
  // workspace id.
  Exec("INSERT INTO projects (id, user_id) VALUES ('p0', ''), ('p1', 'owner-1')");
  ASSERT_TRUE(EnsureLocalWorkspace(*db_, clock_));
  EXPECT_EQ(Text(*db_, "SELECT group_concat(id || '/' || name) FROM workspaces"),
            "owner-1/本地工作区");
}

TEST_F(SchemaTest, BaselineAndRevisionStatementsInsertOnce) {
  Migrate();
  Exec("INSERT INTO zadavu_workflows (id, user_id, name) VALUES ('w', 'u', 'n')");
  Exec(
      "INSERT INTO tasks (id, user_id, status, completed_at) VALUES ('t', 'u', 'succeeded', "
      "'2020-01-01 00:00:00+00:00')");
  // The second round meets the rows of the first and must add nothing: one revision for workflow
  // w, and two effect rows for the finished task t.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(SeedFirstWorkflowRevisions(*db_));
    ASSERT_TRUE(InsertTaskEffectBaselines(*db_, clock_));
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM zadavu_workflow_revisions"), 1);
  // The inner ORDER BY fixes the order in which group_concat sees the ids; without it the joined
  // text could come out either way round.
  EXPECT_EQ(Text(*db_, "SELECT group_concat(id) FROM (SELECT id FROM task_effects ORDER BY id)"),
            "v31-bind-t,v31-del-t");
}

TEST_F(SchemaTest, UploadIdentityPrefersTheTrimmedKey) {
  // The id is trimmed too: " res " gives "res" while there is no upload key. A key of two spaces
  // is empty after trimming and so still falls back to the id, and only " key " takes over, as
  // "key".
  model::Resource r;
  r.id = " res ";
  EXPECT_EQ(LegacyUploadIdentity(r), "res");
  r.upload_key = "  ";
  EXPECT_EQ(LegacyUploadIdentity(r), "res");
  r.upload_key = " key ";
  EXPECT_EQ(LegacyUploadIdentity(r), "key");
}

}  // namespace
}  // namespace zolvex::database
