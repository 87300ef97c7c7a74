#include "store/database/migrate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "store/database/legacy.h"
#include "store/database/open.h"
#include "store/database/schema_check.h"
#include "store/database/test_fixture.h"
#include "store/model/all_records.h"
#include "store/model/assistant_records.h"
#include "store/model/canvas_reference_records.h"
#include "store/model/failure_writeback_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/sqldb/schema.h"

extern char** environ;

namespace zolvex::database {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace database::testing;

Status Migrate(sqldb::Db& db, const Clock& clock) {
  MigrateOptions options;
  options.clock = &clock;
  return MigrateLocalSchema(db, options);
}

std::vector<fs::path> Backups(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir / "backups")) return out;
  for (const auto& e : fs::directory_iterator(dir / "backups")) out.push_back(e.path());
  return out;
}

TEST(LocalModelsTest, HoldsExactlyTheRegistryTables) {
  const auto& ordered = LocalModels();
  std::set<const sqldb::TableDef*> ours(ordered.begin(), ordered.end());
  const auto& all = model::AllTables();
  std::set<const sqldb::TableDef*> registry(all.begin(), all.end());
  EXPECT_EQ(ours.size(), ordered.size()) << "a table is listed twice";
  EXPECT_EQ(ours, registry);
  EXPECT_EQ(ordered.size(), 87u);
  EXPECT_EQ(ordered.front()->name(), "workspaces");
  EXPECT_EQ(ordered.back()->name(), "results");
  EXPECT_FALSE(ours.contains(&LocalSchemaMigration::Table()));
}

TEST(MigrateTest, EmptyFolderReachesTheCurrentVersion) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(db);
  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();

  auto ledger = ListSchemaMigrations(*db);
  ASSERT_TRUE(ledger);
  std::vector<int64_t> want;
  for (int64_t v = 1; v <= kCurrentSchemaVersion; ++v)
    if (v != 7) want.push_back(v);
  EXPECT_EQ(LedgerVersions(*db), want);
  ASSERT_EQ(ledger->size(), CanonicalLocalMigrations().size());
  for (size_t i = 0; i < ledger->size(); ++i) {
    EXPECT_EQ((*ledger)[i].name, CanonicalLocalMigrations()[i].name);
    EXPECT_EQ((*ledger)[i].applied_at, clock.Now());
  }
  EXPECT_EQ(Text(*db, "SELECT applied_at FROM local_schema_migrations WHERE version = 1"),
            FormatDbTime(clock.Now()));

  auto status = ReadSchemaStatus(*db);
  ASSERT_TRUE(status);
  EXPECT_EQ(WriteJson(SchemaStatusJson(*status)), R"({"current":47,"expected":47,"ready":true})");
  EXPECT_TRUE(RequireLocalSchema(*db));

  // Nothing to destroy, so no copy; one new workspace row.
  EXPECT_TRUE(Backups(tmp.path()).empty());
  EXPECT_EQ(Count(*db,
                  "SELECT count(*) FROM workspaces WHERE name = '本地工作区' AND "
                  "length(id) = 32"),
            1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM workspaces"), 1);
  for (const char* table :
       {"user_upload_reservations", "zadavu_workflow_revisions", "task_effects"}) {
    EXPECT_EQ(Count(*db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

TEST(MigrateTest, SecondRunWritesNothing) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  auto before = sqldb::DumpSchema(*db);
  auto changes = sqldb::TotalChanges(*db);
  clock.Advance(std::chrono::hours(1));
  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*sqldb::TotalChanges(*db), *changes);
  EXPECT_EQ(*sqldb::DumpSchema(*db), *before);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM local_schema_migrations WHERE applied_at <> '" +
                           FormatDbTime(clock.Now() - std::chrono::hours(1)) + "'"),
            0);
}

// The schema a migrated database gets, kept in the repository so that a
// change to the data model shows in review. Rewrite it after an intended
// change with: ZX_UPDATE_SCHEMA_GOLDEN=1 ctest --preset dev -L database
TEST(MigrateTest, MigratedSchemaMatchesTheGolden) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  auto dump = sqldb::DumpSchema(*db);
  ASSERT_TRUE(dump) << dump.error().Text();
  const fs::path golden = ZX_SCHEMA_GOLDEN;
  const char* update = std::getenv("ZX_UPDATE_SCHEMA_GOLDEN");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(WriteFileAtomic(golden, *dump, {.mode = 0644}));
  }
  auto want = ReadFile(golden);
  ASSERT_TRUE(want) << "missing " << golden << "; run with ZX_UPDATE_SCHEMA_GOLDEN=1";
  EXPECT_EQ(*dump, *want) << "the migrated schema changed; if intended, rerun with "
                             "ZX_UPDATE_SCHEMA_GOLDEN=1 and review the diff";
}

// A file of the current version from before the read indexes of the
// diagnostics window, the project asset usages, the canvas list and the
// assistant's turns gets them when it opens, with no step added to its
// ledger.
TEST(MigrateTest, CurrentFilesGainTheMissingReadIndexes) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  const char* indexes[] = {"idx_tasks_user_updated",
                           "idx_task_logs_user_created",
                           "idx_shots_id_project",
                           "idx_shot_asset_references_version_shot_role",
                           "idx_shot_asset_references_version_role_shot",
                           "idx_zadavu_projects_user_list",
                           "idx_assistant_turns_user_session",
                           "idx_assistant_turns_session_pins",
                           "idx_assistant_turns_prunable_documents",
                           "idx_assistant_turns_unmarked_continuations"};
  for (const char* name : indexes) {
    ASSERT_TRUE(db->Exec(std::string("DROP INDEX ") + name)) << name;
  }
  const auto ledger = LedgerVersions(*db);

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), ledger);
  for (const char* name : indexes) {
    EXPECT_EQ(Count(*db, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                     "AND name = '") +
                             name + "'"),
              1)
        << name;
  }
  EXPECT_EQ(Text(*db,
                 "SELECT group_concat(name, ',') FROM pragma_index_info("
                 "'idx_shot_asset_references_version_shot_role')"),
            "asset_version_id,shot_id,role");
  EXPECT_EQ(
      Text(*db, "SELECT sql FROM sqlite_master WHERE name = 'idx_assistant_turns_session_pins'"),
      "CREATE INDEX \"idx_assistant_turns_session_pins\" ON \"assistant_turns\" "
      "(\"user_id\",\"durable_session_id\",\"turn_id\",\"skill_pins_json\") WHERE "
      "skill_pins_json <> '' AND skill_pins_json <> '[]'");
}

// A file from before the catalogue's popular index gets it over the skills
// it holds, in the declared directions, and nothing stored changes.
TEST(MigrateTest, SkillsFromBeforeThePopularIndexGetIt) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 36"));
  ASSERT_TRUE(db->Exec("DROP INDEX idx_skills_public_popular"));
  ASSERT_TRUE(db->Exec("DROP TABLE managed_legacy_creates"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO skills (id, name, status, is_private, initial_added_count, "
               "updated_at) VALUES ('a', 'A', 1, 0, 3, ?), ('b', 'B', 0, 1, 9, ?)",
               {FormatDbTime(clock.Now()), FormatDbTime(clock.Now())}));
  const std::string rows =
      "SELECT group_concat(id || status || is_private || "
      "initial_added_count, ' ') FROM (SELECT * FROM skills ORDER BY id)";
  ASSERT_EQ(Text(*db, rows), "a103 b019");
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_EQ(Text(*db,
                 "SELECT group_concat(name || \":\" || \"desc\", ' ') FROM "
                 "pragma_index_xinfo('idx_skills_public_popular') WHERE key = 1"),
            "status:0 is_private:0 initial_added_count:1 updated_at:1");
  EXPECT_EQ(Text(*db, rows), "a103 b019");
  EXPECT_TRUE(RequireLocalSchema(*db));
}

// A file from before the running totals gets them summed from what it
// stores; from then on the triggers keep them, and a run that finds a
// trigger gone puts it back and counts again.
TEST(MigrateTest, StorageTotalsStartFromTheStoredHistory) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 35"));
  for (const model::StorageTotalSource& source : model::StorageTotalSources()) {
    for (const char* event : {"insert", "update", "delete"}) {
      ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::StorageTotalTriggerName(source, event)));
    }
  }
  ASSERT_TRUE(db->Exec("DROP TABLE user_storage_totals"));
  for (const char* sql : {
           "INSERT INTO tasks (id, user_id, prompt, input_json, result_json, error) VALUES "
           "('t1', 'u1', 'ab', '{}', 'r', NULL), ('t2', 'u1', '日', NULL, NULL, 'e'), "
           "('t3', 'u2', 'xyz', '', '', '')",
           "INSERT INTO task_logs (id, user_id, task_id, message, payload) VALUES "
           "('l1', 'u1', 't1', 'msg', NULL)",
           "INSERT INTO results (id, user_id, task_id, url, payload) VALUES "
           "('r1', 'u2', 't3', 'u', 'pp')",
           "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count) "
           "VALUES ('d1', 'u1', 't1', 1, 'hello', 5)",
           "INSERT INTO api_call_logs (id, user_id, path, request_body) VALUES "
           "('c1', 'u2', '/p', 'body'), ('c2', 'u3', '/q', NULL)",
       }) {
    ASSERT_TRUE(db->Exec(sql)) << sql;
  }

  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  auto totals = [&] {
    return Text(*db,
                "SELECT group_concat(user_id || ':' || task_count || '/' || task_bytes || '/' || "
                "api_call_count, ' ') FROM (SELECT * FROM user_storage_totals ORDER BY user_id)");
  };
  // u1: 'ab' '{}' 'r' + '日' 'e' + 'msg' + 5; u2: 'xyz' + 'u' 'pp' + '/p' 'body'.
  EXPECT_EQ(totals(), "u1:2/17/0 u2:1/12/1 u3:0/2/1");

  ASSERT_TRUE(db->Exec("UPDATE tasks SET result_json = 'rrrr' WHERE id = 't1'"));
  ASSERT_TRUE(db->Exec("DELETE FROM api_call_logs WHERE id = 'c2'"));
  EXPECT_EQ(totals(), "u1:2/20/0 u2:1/12/1 u3:0/0/0");

  // A write while a trigger is missing is not counted until the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER user_storage_totals_task_logs_insert"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO task_logs (id, user_id, task_id, message) VALUES "
               "('l2', 'u2', 't3', 'ten bytes!')"));
  EXPECT_EQ(totals(), "u1:2/20/0 u2:1/12/1 u3:0/0/0");
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_EQ(totals(), "u1:2/20/0 u2:1/22/1");
  ASSERT_TRUE(
      db->Exec("INSERT INTO task_logs (id, user_id, task_id, message) VALUES "
               "('l3', 'u2', 't3', 'x')"));
  EXPECT_EQ(totals(), "u1:2/20/0 u2:1/23/1");
}

// A file from before the library's key columns keeps every asset as it
// was and gets the keys computed from each stored document; from then on
// the triggers keep them, and a run that finds a trigger gone puts it back
// and computes them again.
TEST(MigrateTest, AssetsFromBeforeTheLibraryKeysGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 38"));
  for (const char* event : {"insert", "update", "delete"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibrarySearchTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kAssetLibrarySearchTable)));
  for (const char* event : {"insert", "update", "delete"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibraryFacetTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE asset_library_facets"));
  for (const char* event : {"insert", "update"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibraryKeyTriggerName(event)));
  }
  for (std::string_view index : model::AssetLibraryKeyIndexNames()) {
    ASSERT_TRUE(db->Exec("DROP INDEX " + std::string(index)));
  }
  for (const model::AssetLibraryKeyColumn& c : model::AssetLibraryKeyColumns()) {
    ASSERT_TRUE(db->Exec("ALTER TABLE assets DROP COLUMN " + std::string(c.name)));
  }
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, status, title, payload_json) VALUES "
      "('gen', 'u1', '', 'image', 'draft', 'Dawn', "
      "'{\"source\":\"生成任务\",\"tags\":[\"Sky\"]}'), "
      "('kept', 'u1', 'f1', 'video', 'draft', '', "
      "'{\"source\":\"生成任务\",\"metadata\":{\"projectName\":\" Moon \"}}'), "
      "('fav', 'u1', '', 'image', 'archived', '', "
      "'{\"metadata\":{\"favorite\":\"true\",\"projectIds\":[\"p1\"],\"prompt\":\"Red Fox\"}}'), "
      "('bad', 'u1', '', 'audio', 'draft', 'Broken', '{bad'), "
      "('card', 'u1', '', 'entity', 'draft', 'Card', '{}')"));
  const std::string records =
      "SELECT group_concat(id || '|' || user_id || '|' || folder_id || '|' || kind || '|' || "
      "status || '|' || title || '|' || payload_json, ' ') FROM (SELECT * FROM assets ORDER BY "
      "id)";
  const std::string before = Text(*db, records);
  const std::string keys =
      "SELECT group_concat(id || ':' || library_generated || library_kept || library_favorite || "
      "':' || library_project_group, ' ') FROM (SELECT * FROM assets ORDER BY id)";

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Text(*db, records), before);
  EXPECT_EQ(Text(*db, keys),
            "bad:000:未关联项目 card:000:未关联项目 fav:011:已关联项目 gen:100:未关联项目 "
            "kept:110:Moon");
  const std::string sep(1, model::kAssetSearchSeparator);
  EXPECT_EQ(
      Text(*db, "SELECT library_search_text FROM assets WHERE id = 'gen'"),
      "dawn" + sep + sep + "生成任务" + std::string(6, model::kAssetSearchSeparator) + sep + "sky");
  EXPECT_EQ(Text(*db, "SELECT library_search_text FROM assets WHERE id = 'bad'"), "broken");
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM assets WHERE library_search_text LIKE '%red fox%'"),
            1);

  // A write while the update trigger is missing leaves the keys stale
  // until the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibraryKeyTriggerName("update")));
  ASSERT_TRUE(db->Exec("UPDATE assets SET folder_id = '' WHERE id = 'kept'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Text(*db, "SELECT library_kept FROM assets WHERE id = 'kept'"), "0");
  ASSERT_TRUE(db->Exec("UPDATE assets SET payload_json = '{}' WHERE id = 'gen'"));
  EXPECT_EQ(Text(*db,
                 "SELECT library_generated || library_search_text FROM assets WHERE id = "
                 "'gen'"),
            "0dawn" + std::string(9, model::kAssetSearchSeparator));
}

// A file from before the library's running totals gets its facet totals
// counted from its assets at migration (through the older totals, which
// the last step drops), and the search index rebuilt with the personal
// rule's keys; from then on the triggers keep the totals, and a run that
// finds one of them gone puts it back and counts them again.
TEST(MigrateTest, AssetsFromBeforeTheRunningTotalsGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 39"));
  for (const char* event : {"insert", "update", "delete"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibraryFacetTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE asset_library_facets"));
  ASSERT_TRUE(db->Exec("DROP INDEX idx_assets_library_search"));
  ASSERT_TRUE(db->Exec(
      "CREATE INDEX idx_assets_library_search ON assets(user_id, updated_at, kind, status, "
      "library_search_text)"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, category, status, title, payload_json) "
      "VALUES "
      "('gen', 'u1', '', 'image', 'scene', 'draft', 'Dawn', '{\"source\":\"生成任务\"}'), "
      "('gen2', 'u1', NULL, 'image', 'scene', 'draft', '', '{\"source\":\"生成任务\"}'), "
      "('kept', 'u1', 'f1', 'video', 'prop', 'archived', '', "
      "'{\"metadata\":{\"favorite\":true,\"projectName\":\"Moon\"}}'), "
      "('nostatus', 'u1', '', 'audio', NULL, NULL, '', '{}'), "
      "('other', 'u2', '', 'image', 'scene', 'draft', '', '{}'), "
      "('card', 'u1', '', 'entity', 'scene', 'draft', 'Card', '{}')"));
  // user|facet|key|status|status known, personal=count, of the totals kept
  // per status.
  const std::string totals =
      "SELECT group_concat(user_id || '|' || facet || '|' || key || '|' || status || '|' || "
      "status_known || personal || '=' || asset_count, ' ') FROM (SELECT * FROM "
      "asset_library_facets WHERE facet NOT LIKE 'any_status_%' ORDER BY user_id, facet, key, "
      "status, status_known, personal)";
  // The totals over every status that are not the sum of those per status,
  // and the sums that have no such total.
  const std::string summed =
      "SELECT user_id, facet, key, personal, SUM(asset_count) FROM "
      "asset_library_facets WHERE facet IN ('kind', 'category', 'folder') "
      "GROUP BY user_id, facet, key, personal";
  const std::string over_all =
      "SELECT user_id, substr(facet, 12), key, personal, asset_count "
      "FROM asset_library_facets WHERE facet LIKE 'any_status_%' AND "
      "status = '' AND status_known = 1";
  const std::string unsummed = "SELECT (SELECT count(*) FROM (" + over_all + " EXCEPT " + summed +
                               ")) + (SELECT count(*) FROM (" + summed + " EXCEPT " + over_all +
                               "))";

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  const std::string u2 =
      " u2|category|scene|draft|11=1 u2|folder||draft|11=1 u2|kind|image|draft|11=1 "
      "u2|project|未关联项目|draft|11=1";
  EXPECT_EQ(Text(*db, totals),
            "u1|category|||01=1 u1|category|prop|archived|11=1 u1|category|scene|draft|10=2 "
            "u1|favorite||archived|11=1 u1|folder|||01=1 u1|folder||draft|10=2 "
            "u1|folder|f1|archived|11=1 u1|generated|image|draft|10=2 u1|kind|audio||01=1 "
            "u1|kind|image|draft|10=2 u1|kind|video|archived|11=1 u1|project|Moon|archived|11=1 "
            "u1|project|未关联项目||01=1 u1|project|未关联项目|draft|10=2" +
                u2);
  EXPECT_EQ(Count(*db, unsummed), 0);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM asset_library_facets WHERE facet LIKE 'any_status_%'"),
            12);
  EXPECT_EQ(
      Count(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'asset_library_counts%'"), 0);
  EXPECT_EQ(Count(*db,
                  "SELECT count(*) FROM pragma_index_info('idx_assets_library_search') "
                  "WHERE name IN ('library_generated', 'library_kept')"),
            2);

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("UPDATE assets SET status = 'draft' WHERE id = 'kept'"));
  ASSERT_TRUE(db->Exec("DELETE FROM assets WHERE id IN ('gen2', 'other')"));
  const std::string kept =
      "u1|category|||01=1 u1|category|prop|draft|11=1 u1|category|scene|draft|10=1 "
      "u1|favorite||draft|11=1 u1|folder|||01=1 u1|folder||draft|10=1 u1|folder|f1|draft|11=1 "
      "u1|generated|image|draft|10=1 u1|kind|audio||01=1 u1|kind|image|draft|10=1 "
      "u1|kind|video|draft|11=1 u1|project|Moon|draft|11=1 u1|project|未关联项目||01=1 "
      "u1|project|未关联项目|draft|10=1";
  EXPECT_EQ(Text(*db, totals), kept);
  EXPECT_EQ(Count(*db, unsummed), 0);

  // A write while a trigger is missing is counted again by the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibraryFacetTriggerName("delete")));
  ASSERT_TRUE(db->Exec("DELETE FROM assets WHERE id = 'nostatus'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Text(*db, totals),
            "u1|category|prop|draft|11=1 u1|category|scene|draft|10=1 u1|favorite||draft|11=1 "
            "u1|folder||draft|10=1 u1|folder|f1|draft|11=1 u1|generated|image|draft|10=1 "
            "u1|kind|image|draft|10=1 u1|kind|video|draft|11=1 u1|project|Moon|draft|11=1 "
            "u1|project|未关联项目|draft|10=1");
  EXPECT_EQ(Count(*db, unsummed), 0);
}

// What the stored tasks owe, as "kind:task" sorted.
std::string Owed(sqldb::Db& db) {
  return Text(db,
              "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT kind || ':' || task_id AS o "
              "FROM task_effects_owed ORDER BY kind, task_id)");
}

// A file from before the owed rows gets them from its stored tasks and
// effects at migration: a task that succeeded before the upgrade with its
// delivery or bind unsettled, or cleared for a retry, is owed; from then on
// the triggers keep the rows, and a run that finds one of them gone fills
// them again.
TEST(MigrateTest, TasksFromBeforeTheOwedRowsGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 41"));
  for (const auto& [table, event] : model::TaskEffectOwedTriggers()) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::TaskEffectOwedTriggerName(table, event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kTaskEffectOwedTable)));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO tasks (id, user_id, status, result_json) VALUES ('done', 'u1', 'succeeded', "
      "'{}'), ('half', 'u1', 'succeeded', '{}'), ('cleared', 'u1', 'succeeded', '{}'), "
      "('bare', 'u1', 'succeeded', '{}'), ('empty', 'u1', 'succeeded', ''), ('run', 'u1', "
      "'running', '{}'), ('fail', 'u1', 'failed', '{}')"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO task_effects (id, user_id, task_id, kind, status, next_attempt_at) VALUES "
      "('e1', 'u1', 'done', 'delivery_settled', 'settled', '2026-01-01'), ('e2', 'u1', 'done', "
      "'task_bind_settled', 'settled', '2026-01-01'), ('e3', 'u1', 'half', 'delivery_settled', "
      "'settled', '2026-01-01'), ('e4', 'u1', 'half', 'task_bind_settled', 'pending', "
      "'2026-01-01'), ('e5', 'u1', 'cleared', 'task_bind_settled', 'settled', '2026-01-01')"));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Owed(*db),
            "delivery_settled:bare delivery_settled:cleared task_bind_settled:bare "
            "task_bind_settled:half");

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'run'"));
  ASSERT_TRUE(db->Exec("DELETE FROM task_effects WHERE id = 'e1'"));
  ASSERT_TRUE(db->Exec("UPDATE task_effects SET status = 'settled' WHERE id = 'e4'"));
  ASSERT_TRUE(db->Exec("DELETE FROM tasks WHERE id = 'bare'"));
  const std::string kept =
      "delivery_settled:cleared delivery_settled:done delivery_settled:run "
      "task_bind_settled:run";
  EXPECT_EQ(Owed(*db), kept);

  // A write while a trigger is missing is found again by the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::TaskEffectOwedTriggerName("tasks", "update")));
  ASSERT_TRUE(db->Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 'fail'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Owed(*db),
            "delivery_settled:cleared delivery_settled:done delivery_settled:fail "
            "delivery_settled:run task_bind_settled:fail task_bind_settled:run");
}

// The failed media tasks the stored rows say still owe a recovery, as
// "kind:task" sorted.
std::string RecoveryOwed(sqldb::Db& db) {
  return Text(db,
              "SELECT COALESCE(group_concat(o, ' '), '') FROM (SELECT kind || ':' || task_id AS o "
              "FROM task_recovery_owed ORDER BY kind, task_id)");
}

// A file from before the recovery rows gets them from its stored failed
// tasks at migration: an image or video whose recovery is open and which
// shows a sign of its provider job is owed, a concluded one or one that
// never reached a provider is not; from then on the triggers keep the
// rows, and a run that finds one of them gone fills them again.
TEST(MigrateTest, FailedMediaFromBeforeTheRecoveryRowsGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 42"));
  for (const auto& [table, event] : model::TaskRecoveryOwedTriggers()) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::TaskRecoveryOwedTriggerName(table, event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kTaskRecoveryOwedTable)));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO tasks (id, user_id, type, status, image_job_id, provider_request_id, "
      "recovery_outcome, nolt_billing_state, route_run, operation) VALUES ('img', 'u1', "
      "'zadavu_image', 'failed', "
      "'job', '', NULL, NULL, 1, ''), ('img-done', 'u1', 'zadavu_image', 'failed', 'job', '', "
      "'no_result', NULL, 1, ''), ('img-billing', 'u1', 'zadavu_image', 'failed', 'job', '', "
      "'no_result', 'reserved', 1, ''), ('img-unsent', 'u1', 'zadavu_image', 'failed', '', '', "
      "NULL, "
      "NULL, 1, ''), ('vid', 'u1', 'zadavu_video', 'failed', '', 'p1', NULL, NULL, 1, ''), "
      "('vid-done', 'u1', "
      "'zadavu_video', 'failed', '', 'p2', 'unrecoverable', NULL, 1, ''), ('vid-ok', 'u1', "
      "'zadavu_video', 'succeeded', '', 'p3', NULL, NULL, 1, '')"));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(RecoveryOwed(*db), "failed_image:img failed_image:img-billing failed_video:vid");

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("UPDATE tasks SET recovery_outcome = 'no_result' WHERE id = 'img'"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO route_attempts (id, task_id, route_run, attempt_number, dispatch_state) "
      "VALUES ('ra', 'img-unsent', 1, 1, 'accepted')"));
  ASSERT_TRUE(db->Exec("UPDATE tasks SET status = 'failed' WHERE id = 'vid-ok'"));
  ASSERT_TRUE(db->Exec("DELETE FROM tasks WHERE id = 'vid'"));
  EXPECT_EQ(RecoveryOwed(*db),
            "failed_image:img-billing failed_image:img-unsent failed_video:vid-ok");

  // A write while a trigger is missing is found again by the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::TaskRecoveryOwedTriggerName("tasks", "update")));
  ASSERT_TRUE(db->Exec("UPDATE tasks SET nolt_billing_state = 'settled' WHERE id = 'img-billing'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(RecoveryOwed(*db), "failed_image:img-unsent failed_video:vid-ok");
}

// The canvas failures the stored rows say are still to be written back,
// sorted.
std::string FailuresOwed(sqldb::Db& db) {
  return Text(db,
              "SELECT COALESCE(group_concat(task_id, ' '), '') FROM (SELECT task_id FROM "
              "zadavu_failure_owed ORDER BY task_id)");
}

// A file from before the write-back's rows gets them at migration from its
// canvases: a failure that a node of its canvas waits for and does not
// show yet (its status, an outcome, the provider's cancel) is owed; one
// its node shows, or that no node waits for, is not. From then on the
// triggers keep the rows, and a run that finds one of them gone fills them
// again.
TEST(MigrateTest, CanvasFailuresFromBeforeTheWriteBackRowsGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 44"));
  for (const auto& [table, event] : model::ZadavuFailureOwedTriggers()) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::ZadavuFailureOwedTriggerName(table, event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kZadavuFailureOwedTable)));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO tasks (id, user_id, type, status, project_id, provider_cancel_status) VALUES "
      "('shown', 'u1', 'zadavu_image', 'failed', 'c1', ''), ('waiting', 'u1', 'zadavu_image', "
      "'failed', 'c1', ''), ('cancel-unshown', 'u1', 'zadavu_video', 'cancelled', 'c1', "
      "'cancelled'), ('cancel-shown', 'u1', 'zadavu_video', 'cancelled', 'c1', 'cancelled'), "
      "('no-node', 'u1', 'zadavu_image', 'failed', 'c1', ''), ('text-meta', 'u1', "
      "'zadavu_audio', 'failed', 'c2', ''), ('other-user', 'u2', 'zadavu_image', 'failed', 'c1', "
      "''), ('running', 'u1', 'zadavu_image', 'running', 'c1', ''), ('damaged', 'u1', "
      "'zadavu_image', 'failed', 'c3', ''), ('no-outcome', 'u1', 'zadavu_image', 'failed', 'c1', "
      "'')"));
  const std::string outcome = R"("taskOutcome":{"phase":"failed","regenerate":"allowed"})";
  ASSERT_TRUE(db->Exec(
      "INSERT INTO zadavu_projects (id, user_id, payload_json) VALUES ('c1', 'u1', ?), ('c2', "
      "'u1', ?), ('c3', 'u1', '{\"nodes\":[')",
      {R"({"nodes":[{"id":"n1","metadata":{"taskId":"shown","status":"error","taskStatus":"failed",)" +
           outcome +
           R"(}},{"id":"n2","metadata":{"taskId":" waiting ","status":"generating"}},)"
           R"({"id":"n3","metadata":{"taskId":"cancel-unshown","status":"error","taskStatus":"cancelled",)" +
           outcome +
           R"(}},{"id":"n4","metadata":{"taskId":"cancel-shown","status":"error",)"
           R"("taskStatus":"cancelled","taskProviderCancelStatus":"cancelled",)" +
           outcome +
           R"(}},{"id":"n5","metadata":{"taskId":"other-user","status":"generating"}},)"
           R"({"id":"n6","metadata":{"taskId":"running","status":"generating"}},{"id":"n7"},)"
           // The failure shown but not yet its outcome.
           R"({"id":"n8","metadata":{"taskId":"no-outcome","status":"error","taskStatus":"failed"}}]})",
       R"({"nodes":[{"id":"n1","metadata":"{\"taskId\":\"text-meta\",\"status\":\"generating\"}"}]})"}));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(FailuresOwed(*db), "cancel-unshown no-outcome text-meta waiting");

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("DELETE FROM zadavu_failure_owed"));
  ASSERT_TRUE(db->Exec("UPDATE tasks SET status = 'failed' WHERE id = 'running'"));
  ASSERT_TRUE(db->Exec("UPDATE tasks SET recovery_outcome = 'no_result' WHERE id = 'shown'"));
  EXPECT_EQ(FailuresOwed(*db), "running shown");

  // A write while a trigger is missing is found again by the next run.
  ASSERT_TRUE(db->Exec("DELETE FROM zadavu_failure_owed"));
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::ZadavuFailureOwedTriggerName("tasks", "insert")));
  ASSERT_TRUE(
      db->Exec("INSERT INTO tasks (id, user_id, type, status, project_id) VALUES ('late', 'u1', "
               "'zadavu_image', 'failed', 'c2')"));
  ASSERT_TRUE(
      db->Exec("UPDATE zadavu_projects SET payload_json = json_insert(payload_json, '$.nodes[#]', "
               "json('{\"id\":\"n2\",\"metadata\":{\"taskId\":\"late\"}}')) WHERE id = 'c2'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(FailuresOwed(*db), "cancel-unshown late no-outcome running text-meta waiting");
}

// A file from before the turns' marks of their records gets them from the
// stored records, the index of the turns that may be pruned in place of
// the one of every kept document, and the triggers that keep the marks.
TEST(MigrateTest, TurnsFromBeforeTheRecordMarksGetThem) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 47"));
  for (std::string_view name : model::AssistantTurnReceiptMarkTriggerNames()) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + std::string(name)));
  }
  ASSERT_TRUE(db->Exec("DROP INDEX idx_assistant_turns_prunable_documents"));
  ASSERT_TRUE(db->Exec("ALTER TABLE assistant_turns DROP COLUMN has_op_records"));
  ASSERT_TRUE(
      db->Exec("CREATE INDEX idx_assistant_turns_kept_documents ON assistant_turns (created_at, "
               "state, turn_id) WHERE document <> ''"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assistant_turns (turn_id, user_id, zadavu_id, state, document) VALUES ('ran', "
      "'u1', 'z1', 'settled', '{}'), ('ran-open', 'u1', 'z1', 'open', '{}'), ('idle', 'u1', "
      "'z1', 'settled', '{}')"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO agent_op_records (user_id, op_id, op, turn_id) VALUES ('u1', 'o1', "
               "'add', 'ran'), ('u1', 'o2', 'add', 'ran'), ('u1', 'o3', 'add', 'ran-open'), "
               "('u1', 'o4', 'add', '')"));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  const auto marked = [&] {
    return Text(*db,
                "SELECT COALESCE(group_concat(turn_id, ' '), '') FROM (SELECT turn_id FROM "
                "assistant_turns WHERE has_op_records = 1 ORDER BY turn_id)");
  };
  EXPECT_EQ(marked(), "ran ran-open");
  EXPECT_EQ(Count(*db,
                  "SELECT count(*) FROM sqlite_master WHERE name = "
                  "'idx_assistant_turns_kept_documents'"),
            0);
  EXPECT_EQ(Count(*db,
                  "SELECT count(*) FROM sqlite_master WHERE name = "
                  "'idx_assistant_turns_prunable_documents'"),
            1);

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("DELETE FROM agent_op_records WHERE op_id = 'o3'"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO agent_op_records (user_id, op_id, op, turn_id) VALUES "
               "('u1', 'o5', 'add', 'idle')"));
  EXPECT_EQ(marked(), "idle ran");

  // A write while a trigger is missing is found again by the next run.
  ASSERT_TRUE(db->Exec("DROP TRIGGER assistant_turns_marks_record_delete"));
  ASSERT_TRUE(db->Exec("DELETE FROM agent_op_records WHERE op_id = 'o5'"));
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(marked(), "ran");
}

// The canvases whose references are kept as rows, by id.
std::string KeptCanvases(sqldb::Db& db) {
  return Text(db,
              "SELECT COALESCE(group_concat(zadavu_id, ' '), '') FROM (SELECT zadavu_id FROM "
              "zadavu_reference_scans ORDER BY zadavu_id)");
}

// A file from before the canvases' reference rows gets their tables and
// triggers and no rows (the clean-up reads each canvas for them); from
// then on a changed canvas loses its rows, and a run that finds a trigger
// gone forgets every row, since a canvas may have changed under them.
TEST(MigrateTest, CanvasReferenceRowsFollowTheCanvases) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 46"));
  for (std::string_view event : model::ZadavuReferenceTriggerEvents()) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::ZadavuReferenceTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kZadavuReferenceScanTable)));
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kZadavuReferenceResourceTable)));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES ('c1', 'u1', 'a', "
      "'{}'), ('c2', 'u1', 'b', '{}'), ('c3', 'u1', 'c', '{}')"));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(KeptCanvases(*db), "");

  auto keep_all = [&] {
    ASSERT_TRUE(
        db->Exec("INSERT OR IGNORE INTO zadavu_reference_scans (zadavu_id) SELECT id "
                 "FROM zadavu_projects"));
    ASSERT_TRUE(
        db->Exec("INSERT OR IGNORE INTO zadavu_reference_resources (zadavu_id, "
                 "resource_id) SELECT id, 'r-' || id FROM zadavu_projects"));
  };
  keep_all();
  // A new document, a new owner or a deletion drops the canvas's rows; a
  // new title, or the same document written again, keeps them.
  ASSERT_TRUE(
      db->Exec("UPDATE zadavu_projects SET payload_json = '{\"nodes\":[]}' WHERE id = 'c1'"));
  ASSERT_TRUE(db->Exec("UPDATE zadavu_projects SET user_id = 'u2' WHERE id = 'c2'"));
  ASSERT_TRUE(
      db->Exec("UPDATE zadavu_projects SET title = 'd', payload_json = payload_json WHERE "
               "id = 'c3'"));
  EXPECT_EQ(KeptCanvases(*db), "c3");
  ASSERT_TRUE(db->Exec("DELETE FROM zadavu_projects WHERE id = 'c3'"));
  EXPECT_EQ(KeptCanvases(*db), "");
  EXPECT_EQ(Text(*db, "SELECT COUNT(*) FROM zadavu_reference_resources"), "0");

  // A write while a trigger is missing: every row is forgotten.
  ASSERT_TRUE(
      db->Exec("INSERT INTO zadavu_projects (id, user_id, title, payload_json) VALUES "
               "('c4', 'u1', 'e', '{}')"));
  keep_all();
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::ZadavuReferenceTriggerName("update")));
  ASSERT_TRUE(db->Exec("UPDATE zadavu_projects SET payload_json = '{\"a\":1}' WHERE id = 'c4'"));
  EXPECT_EQ(KeptCanvases(*db), "c1 c2 c4");
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(KeptCanvases(*db), "");
  EXPECT_EQ(Text(*db, "SELECT COUNT(*) FROM zadavu_reference_resources"), "0");
}

// The assets the substring index finds for a phrase, by id.
std::string Indexed(sqldb::Db& db, std::string_view phrase) {
  return Text(db,
              "SELECT group_concat(id, ' ') FROM (SELECT a.id FROM asset_library_search s JOIN "
              "assets a ON a.rowid = s.rowid WHERE asset_library_search MATCH '\"" +
                  std::string(phrase) + "\"' ORDER BY a.id)");
}

// Whether the index holds exactly each asset's search text (none for an
// empty one) and no entry of a rowid no asset holds.
int64_t IndexDisagreements(sqldb::Db& db) {
  return Count(db,
               "SELECT (SELECT count(*) FROM assets a LEFT JOIN asset_library_search s ON s.rowid "
               "= a.rowid WHERE s.search_text IS NOT nullif(a.library_search_text, '') || "
               "char(31)) + (SELECT "
               "count(*) FROM asset_library_search WHERE rowid NOT IN (SELECT rowid FROM assets))");
}

// A file from before the search's substring index gets it built from its
// stored assets at migration; from then on the triggers keep it, and a run
// that finds one of them gone (as a rebuilt assets table leaves it, its
// rows numbered anew) builds it again.
TEST(MigrateTest, AssetsFromBeforeTheSubstringIndexGetIt) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 40"));
  for (const char* event : {"insert", "update", "delete"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibrarySearchTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kAssetLibrarySearchTable)));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, status, title, payload_json) VALUES "
      "('fox', 'u1', '', 'image', 'draft', 'Red Fox', '{\"tags\":[\"雨夜街口\"]}'), "
      "('owl', 'u1', '', 'image', 'draft', 'Owl', '{\"metadata\":{\"prompt\":\"a fox "
      "watches\"}}'), "
      "('blank', 'u1', '', 'image', 'draft', '', '{bad'), "
      "('card', 'u1', '', 'entity', 'draft', 'Fox card', '{}')"));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(Indexed(*db, "fox"), "card fox owl");
  EXPECT_EQ(Indexed(*db, "雨夜街"), "fox");
  EXPECT_EQ(IndexDisagreements(*db), 0);

  // Kept by the triggers from then on.
  ASSERT_TRUE(db->Exec("UPDATE assets SET title = 'Grey Wolf' WHERE id = 'fox'"));
  ASSERT_TRUE(db->Exec("DELETE FROM assets WHERE id = 'owl'"));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, status, title, payload_json) VALUES "
      "('wolf2', 'u1', '', 'video', 'draft', 'Wolf pack', '{}')"));
  EXPECT_EQ(Indexed(*db, "fox"), "card");
  EXPECT_EQ(Indexed(*db, "wolf"), "fox wolf2");
  EXPECT_EQ(IndexDisagreements(*db), 0);

  // A rebuilt table: the triggers are gone and the rows numbered anew.
  for (const char* event : {"insert", "update", "delete"}) {
    ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibrarySearchTriggerName(event)));
  }
  ASSERT_TRUE(db->Exec("UPDATE assets SET rowid = rowid + 100"));
  ASSERT_TRUE(db->Exec("UPDATE assets SET title = 'Lynx' WHERE id = 'wolf2'"));
  EXPECT_GT(IndexDisagreements(*db), 0);
  EXPECT_FALSE(RequireLocalSchema(*db));
  ASSERT_TRUE(Migrate(*db, clock));
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(IndexDisagreements(*db), 0);
  EXPECT_EQ(Indexed(*db, "wolf"), "fox");
  EXPECT_EQ(Indexed(*db, "lynx"), "wolf2");
}

// The assets whose index entries hold a pair of characters, by id: the
// documents of the index's terms that start with it.
std::string PairIndexed(sqldb::Db& db, std::string_view pair) {
  std::string past(pair);
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  std::string ids;
  Status s = db.Query(
      "SELECT a.id FROM assets a WHERE a.rowid IN (SELECT doc FROM asset_library_search_terms "
      "WHERE term >= ? AND term < ?) ORDER BY a.id",
      {sqldb::Value(std::string(pair)), sqldb::Value(past)}, [&](const sqldb::Stmt& st) -> Status {
        if (!ids.empty()) ids += ' ';
        ids += st.Text(0);
        return Ok();
      });
  EXPECT_TRUE(s) << s.error().Text();
  return ids;
}

// A file whose index entries are the bare texts (before each gained its
// end mark) has them written again at migration, with the triggers that
// add the mark and the table of the index's terms; then a pair of
// characters that ends a text is found through the terms as any other.
// Its side totals gain those over every status, and the indexes the page
// reads them and the recent count through.
TEST(MigrateTest, IndexEntriesGainTheirEndMarkAndTotalsTheirSums) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, status, title, payload_json) VALUES "
      "('fox', 'u1', '', 'image', 'draft', 'Red Fox', '{bad'), "
      "('owl', 'u1', '', 'image', 'draft', 'Owl', '{\"tags\":[\"雨夜\"]}'), "
      "('pair', 'u1', '', 'image', 'draft', 'ox', '{bad')"));
  // As the file was: bare entries, triggers that write them, no terms.
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 44"));
  ASSERT_TRUE(db->Exec("DROP TABLE " + std::string(model::kAssetLibrarySearchTermsTable)));
  ASSERT_TRUE(db->Exec("DELETE FROM " + std::string(model::kAssetLibrarySearchTable)));
  ASSERT_TRUE(db->Exec("INSERT INTO " + std::string(model::kAssetLibrarySearchTable) +
                       " (rowid, search_text) SELECT rowid, library_search_text FROM assets"));
  ASSERT_TRUE(db->Exec("DROP TRIGGER " + model::AssetLibrarySearchTriggerName("insert")));
  ASSERT_TRUE(db->Exec(
      "CREATE TRIGGER " + model::AssetLibrarySearchTriggerName("insert") +
      " AFTER INSERT ON assets BEGIN INSERT INTO " + std::string(model::kAssetLibrarySearchTable) +
      " (rowid, search_text) SELECT rowid, library_search_text FROM assets WHERE rowid = "
      "NEW.rowid; END"));
  EXPECT_GT(IndexDisagreements(*db), 0);
  ASSERT_TRUE(db->Exec("DELETE FROM asset_library_facets WHERE facet LIKE 'any_status_%'"));
  ASSERT_TRUE(db->Exec("DROP INDEX " + std::string(model::kAssetLibraryFacetsReadIndex)));
  ASSERT_TRUE(db->Exec("DROP INDEX " + std::string(model::kAssetLibraryRecentIndex)));
  EXPECT_FALSE(RequireLocalSchema(*db));

  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));
  EXPECT_EQ(IndexDisagreements(*db), 0);
  // u1's three assets are image drafts in no folder, of no category.
  EXPECT_EQ(Text(*db,
                 "SELECT group_concat(facet || '=' || asset_count, ' ') FROM (SELECT * FROM "
                 "asset_library_facets WHERE facet LIKE 'any_status_%' ORDER BY facet)"),
            "any_status_category=3 any_status_folder=3 any_status_kind=3");
  for (std::string_view index :
       {model::kAssetLibraryFacetsReadIndex, model::kAssetLibraryRecentIndex}) {
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '" +
                             std::string(index) + "'"),
              1)
        << index;
  }
  EXPECT_EQ(PairIndexed(*db, "ox"), "fox pair");
  EXPECT_EQ(PairIndexed(*db, "雨夜"), "owl");
  EXPECT_EQ(Indexed(*db, "red fox"), "fox");

  // Written by the new triggers from then on.
  ASSERT_TRUE(db->Exec(
      "INSERT INTO assets (id, user_id, folder_id, kind, status, title, payload_json) VALUES "
      "('box', 'u1', '', 'image', 'draft', 'Box', '{bad')"));
  ASSERT_TRUE(db->Exec("UPDATE assets SET title = 'Lox' WHERE id = 'owl'"));
  EXPECT_EQ(IndexDisagreements(*db), 0);
  EXPECT_EQ(PairIndexed(*db, "ox"), "box fox owl pair");
}

// A request frozen before the sealed requests had a table of their own is
// moved there whole, so it is still resent; the short row keeps its
// counters and no longer carries it.
TEST(MigrateTest, AnInlineFrozenRequestMovesToItsOwnTable) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version >= 33"));
  ASSERT_TRUE(db->Exec("DROP TABLE image_submission_requests"));
  const std::string sealed = "enc:v1:" + std::string(3 << 20, 'Q');
  ASSERT_TRUE(
      db->Exec("INSERT INTO image_submissions (attempt_id, task_id, user_id, request_cipher, "
               "send_count, response_accepted, created_at) VALUES ('A1', 'T1', 'u1', ?, 2, 1, ?), "
               "('A2', 'T2', 'u1', '', 1, 0, ?)",
               {sealed, FormatDbTime(clock.Now()), FormatDbTime(clock.Now())}));
  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Text(*db,
                 "SELECT request_cipher FROM image_submission_requests WHERE attempt_id = "
                 "'A1'"),
            sealed);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM image_submission_requests"), 1);
  EXPECT_EQ(Text(*db,
                 "SELECT request_cipher || ':' || send_count || ':' || response_accepted "
                 "FROM image_submissions WHERE attempt_id = 'A1'"),
            ":2:1");
  EXPECT_TRUE(RequireLocalSchema(*db));
}

std::map<std::string, std::string> FileBytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* suffix : {"", "-wal"}) {
    fs::path p = dir / (std::string(kDatabaseFileName) + suffix);
    if (fs::exists(p)) out[suffix] = *ReadFile(p);
  }
  return out;
}

// Whatever journal mode the newer file is in: switching a rollback-journal
// file to WAL would already rewrite its header.
TEST(MigrateTest, RefusesANewerDatabaseAndLeavesItUntouched) {
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    zolvex::testing::TempDir tmp;
    zolvex::testing::FakeClock clock;
    {
      auto db = OpenDir(tmp.path());
      ASSERT_TRUE(Migrate(*db, clock));
      ASSERT_TRUE(db->Exec("INSERT INTO local_schema_migrations VALUES (" +
                               std::to_string(kCurrentSchemaVersion + 1) +
                               ", 'from-the-future', ?)",
                           {clock.Now()}));
      auto set = db->QueryValue(std::string("PRAGMA journal_mode = ") + mode);
      ASSERT_TRUE(set && *set);
      EXPECT_EQ((*set)->AsText(), mode);
      ASSERT_TRUE(db->Close());
    }
    const auto before = FileBytes(tmp.path());
    ASSERT_FALSE(before.empty());
    {
      auto db = OpenDir(tmp.path());
      clock.Advance(std::chrono::minutes(1));
      Status s = Migrate(*db, clock);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "数据库版本 " + std::to_string(kCurrentSchemaVersion + 1) +
                                      " 高于当前程序支持的 " +
                                      std::to_string(kCurrentSchemaVersion) + "，拒绝降级迁移");
      ASSERT_TRUE(db->Close());
    }
    EXPECT_EQ(FileBytes(tmp.path()), before);
    EXPECT_TRUE(Backups(tmp.path()).empty());
  }
}

struct ResumeCase {
  const char* name;
  std::vector<int64_t> kept;  // ledger rows left before the run
  std::vector<int64_t> after;
};

TEST(MigrateTest, ResumesAboveTheHighestRecordedVersionOnly) {
  std::vector<int64_t> upto20, upto20_then_all;
  for (int64_t v : CanonicalVersions()) {
    if (v <= 20) upto20.push_back(v);
  }
  const ResumeCase cases[] = {
      {"through 20", upto20, CanonicalVersions()},
      {"gaps below the top are not filled",
       {1, 2, kCurrentSchemaVersion},
       {1, 2, kCurrentSchemaVersion}},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    zolvex::testing::TempDir tmp;
    zolvex::testing::FakeClock clock;
    auto db = OpenDir(tmp.path());
    ASSERT_TRUE(Migrate(*db, clock));
    std::string keep;
    for (int64_t v : c.kept) keep += (keep.empty() ? "" : ",") + std::to_string(v);
    ASSERT_TRUE(
        db->Exec("DELETE FROM local_schema_migrations WHERE version NOT IN (" + keep + ")"));
    clock.Advance(std::chrono::minutes(5));
    Status s = Migrate(*db, clock);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(LedgerVersions(*db), c.after);
    // Only the migrations that ran carry the later time, one row each.
    int64_t reran = static_cast<int64_t>(c.after.size() - c.kept.size());
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM local_schema_migrations WHERE applied_at = '" +
                             FormatDbTime(clock.Now()) + "'"),
              reran);
  }
}

TEST(MigrateTest, FailingMigrationRollsBackAndNamesItself) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  // Back to version 9 with an assistant-turn table that cannot be created:
  // its name is taken by a view.
  ASSERT_TRUE(db->Exec("DELETE FROM local_schema_migrations WHERE version > 9"));
  ASSERT_TRUE(db->Exec("DROP TABLE assistant_turns"));
  ASSERT_TRUE(db->Exec("CREATE VIEW assistant_turns AS SELECT 1 AS turn_id"));
  Status s = Migrate(*db, clock);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("执行本地数据库迁移 v10 assistant-business-turns: "
                                          "创建助手业务回合表: "));
  std::vector<int64_t> want;
  for (int64_t v : CanonicalVersions())
    if (v <= 9) want.push_back(v);
  EXPECT_EQ(LedgerVersions(*db), want);
}

TEST(MigrateTest, LedgerRowsAreCheckedAgainstTheSnapshot) {
  zolvex::testing::TempDir tmp;
  zolvex::testing::FakeClock clock;
  auto db = OpenDir(tmp.path());
  ASSERT_TRUE(Migrate(*db, clock));
  auto snapshot = ListSchemaMigrations(*db);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(AssertLedgerImmutable(*db, *snapshot));

  const std::string then = FormatRfc3339(clock.Now());
  struct Case {
    const char* edit;
    std::string message;
  };
  const Case cases[] = {
      {"UPDATE local_schema_migrations SET name = 'other' WHERE version = 3",
       "历史迁移身份被改写: v3 原 task-failure-diagnostics " + then + " 现 other " + then},
      {"UPDATE local_schema_migrations SET applied_at = '2030-01-01 00:00:00.25+00:00' WHERE "
       "version = 3",
       "历史迁移身份被改写: v3 原 task-failure-diagnostics " + then +
           " 现 task-failure-diagnostics 2030-01-01T00:00:00.25Z"},
      {"DELETE FROM local_schema_migrations WHERE version = 3",
       "历史迁移身份丢失: v3 task-failure-diagnostics: record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(c.edit));
    Status s = AssertLedgerImmutable(**tx, *snapshot);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.message);
    ASSERT_TRUE((*tx)->Rollback());
  }
  // The same stored instant written with another offset is no rewrite.
  ASSERT_TRUE(db->Exec("UPDATE local_schema_migrations SET applied_at = ? WHERE version = 3",
                       {FormatDbTime(clock.Now()).substr(0, 11) + "05:04:05+02:00"}));
  EXPECT_TRUE(AssertLedgerImmutable(*db, *snapshot));
}

TEST(MigrateTest, LegacyDatabaseIsBackedUpConvertedAndKeepsItsRows) {
  zolvex::testing::TempDir tmp;
  // A quote in the folder name: the backup path is bound, never spliced.
  const fs::path dir = tmp / "o'neil data";
  zolvex::testing::FakeClock clock;
  BuildLegacyDatabase(dir, clock.Now());
  auto db = OpenDir(dir);
  ASSERT_TRUE(db);
  Status s = Migrate(*db, clock);
  ASSERT_TRUE(s) << s.error().Text();
  ExpectLegacyCarriedOver(*db);

  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  EXPECT_EQ(name, "before-schema-v2-20260102T030405.000000000Z.db");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The copy is the database as migration 1 left it: hosted tables and the
  // legacy quote columns still there.
  auto copy = sqldb::Db::Open(backups[0].string());
  ASSERT_TRUE(copy);
  EXPECT_EQ(Text(**copy, "SELECT group_concat(id) FROM (SELECT id FROM users ORDER BY id)"),
            "u-local,u-other");
  EXPECT_EQ(Count(**copy, "SELECT count(*) FROM redeem_codes"), 1);
  EXPECT_EQ(Text(**copy, "SELECT price_signature FROM creation_submissions WHERE id = 'cs-plain'"),
            "sig1");
  EXPECT_EQ(LedgerVersions(**copy), std::vector<int64_t>{1});
}

// Shapes older programs left that the conversion of migration 2 used to
// fail on (and so roll back, leaving a workspace that never opens). Each
// now converts, and the rows around it come through.
TEST(MigrateTest, LegacyShapesConvertInsteadOfRollingBack) {
  const std::vector<std::string> base = {
      "CREATE TABLE channel_model_price_tiers (id TEXT PRIMARY KEY, channel_model_id TEXT, "
      "selector_key TEXT, selector_json TEXT, resolution TEXT, video_seconds INTEGER, "
      "provider_model_key TEXT, enabled NUMERIC, created_at DATETIME, updated_at DATETIME, "
      "deleted_at DATETIME)",
      "INSERT INTO channel_model_price_tiers VALUES ('t-ok', 'cm1', 'k', '{}', '720p', 5, "
      "'pk', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', NULL)",
      "CREATE TABLE creation_submissions (id TEXT PRIMARY KEY, run_id TEXT, quote_json TEXT, "
      "price_signature TEXT, expires_at DATETIME)",
      "INSERT INTO creation_submissions VALUES ('cs1', 'run1', "
      "'{\"model\":\"m\",\"quoteHash\":\"h\"}', 'sig1', NULL)",
  };
  struct Shape {
    const char* name;
    std::vector<std::string> sql;
    std::function<void(sqldb::Conn&, const std::vector<std::string>& log)> check;
  };
  const Shape shapes[] = {
      {"tier without resolution",
       {"INSERT INTO channel_model_price_tiers VALUES ('t-null', 'cm1', 'n', '{}', NULL, NULL, "
        "'pk2', 1, NULL, NULL, NULL)"},
       [](sqldb::Conn& db, const std::vector<std::string>&) {
         EXPECT_EQ(Text(db,
                        "SELECT resolution || '/' || video_seconds || '/' || "
                        "provider_model_key FROM channel_model_variants WHERE id = 't-null'"),
                   "*/0/pk2");
       }},
      {"soft-deleted variant with a tier's id",
       {"CREATE TABLE channel_model_variants (id TEXT PRIMARY KEY, channel_model_id TEXT, "
        "selector_key TEXT NOT NULL DEFAULT '{}', selector_json TEXT NOT NULL DEFAULT '{}', "
        "resolution TEXT NOT NULL DEFAULT '*', video_seconds INTEGER NOT NULL DEFAULT 0, "
        "provider_model_key TEXT, enabled NUMERIC, created_at DATETIME, updated_at DATETIME, "
        "deleted_at DATETIME)",
        "INSERT INTO channel_model_variants (id, channel_model_id, provider_model_key, "
        "deleted_at) VALUES ('t-dup', 'cm1', 'kept', '2025-03-01 00:00:00+00:00')",
        "INSERT INTO channel_model_price_tiers VALUES ('t-dup', 'cm1', 'd', '{}', '1080p', 0, "
        "'tier', 1, NULL, NULL, NULL)"},
       [](sqldb::Conn& db, const std::vector<std::string>& log) {
         EXPECT_EQ(Text(db,
                        "SELECT provider_model_key || '/' || deleted_at FROM "
                        "channel_model_variants WHERE id = 't-dup'"),
                   "kept/2025-03-01 00:00:00+00:00");
         ASSERT_EQ(log.size(), 1u);
         EXPECT_THAT(log[0], HasSubstr("t-dup"));
       }},
      {"index on a dropped column",
       {"CREATE INDEX idx_cs_expires ON creation_submissions (expires_at)",
        "CREATE INDEX idx_cs_run_sig ON creation_submissions (run_id, price_signature)"},
       [](sqldb::Conn& db, const std::vector<std::string>&) {
         EXPECT_EQ(Count(db,
                         "SELECT count(*) FROM pragma_table_info('creation_submissions') "
                         "WHERE name IN ('quote_json', 'price_signature', 'expires_at')"),
                   0);
         EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_cs_%'"), 0);
         EXPECT_EQ(Text(db, "SELECT config_signature FROM creation_submissions WHERE id = 'cs1'"),
                   "sig1");
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    zolvex::testing::TempDir tmp;
    zolvex::testing::FakeClock clock;
    {
      auto db = OpenDir(tmp.path());
      ASSERT_TRUE(db);
      std::vector<std::string> script = base;
      script.insert(script.end(), shape.sql.begin(), shape.sql.end());
      for (const std::string& sql : script) {
        auto r = db->Exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().Text();
      }
      ASSERT_TRUE(db->Close());
    }
    auto db = OpenDir(tmp.path());
    ASSERT_TRUE(db);
    std::vector<std::string> log;
    MigrateOptions options;
    options.clock = &clock;
    options.log = [&](std::string_view line) { log.emplace_back(line); };
    Status s = MigrateLocalSchema(*db, options);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
    EXPECT_EQ(Text(*db, "SELECT provider_model_key FROM channel_model_variants WHERE id = 't-ok'"),
              "pk");
    shape.check(*db, log);
  }
}

// Two live tiers of one model whose selectors both read "{}" (a blank key
// with blank JSON, and a blank key with "{}"): a live variant holds each
// selector of its model once, so the first is carried over and the second
// is left out with a log line, and the workspace opens. The backup still
// holds both.
TEST(MigrateTest, SecondTierOnTheSameSelectorIsSkippedAndTheWorkspaceOpens) {
  zolvex::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  zolvex::testing::FakeClock clock;
  BuildLegacyDatabase(dir, clock.Now());
  {
    auto db = OpenDir(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("INSERT INTO channel_model_price_tiers VALUES "
                 "('tier-blank1', 'cm2', '', '', '720p', 5, 'pk-first', 1, "
                 "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', NULL), "
                 "('tier-blank2', 'cm2', '  ', '{}', '1080p', 10, 'pk-second', 1, "
                 "'2025-01-02 00:00:00+00:00', '2025-01-02 00:00:00+00:00', NULL), "
                 // Deleted, it takes no selector and comes through as it is.
                 "('tier-blank3', 'cm2', '', ' {} ', '*', 0, 'pk-gone', 1, "
                 "'2025-01-03 00:00:00+00:00', '2025-01-03 00:00:00+00:00', "
                 "'2025-01-04 00:00:00+00:00')"));
    ASSERT_TRUE(db->Close());
  }
  auto db = OpenDir(dir);
  ASSERT_TRUE(db);
  std::vector<std::string> log;
  MigrateOptions options;
  options.clock = &clock;
  options.log = [&](std::string_view line) { log.emplace_back(line); };
  Status s = MigrateLocalSchema(*db, options);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(LedgerVersions(*db), CanonicalVersions());
  EXPECT_TRUE(RequireLocalSchema(*db));

  EXPECT_EQ(Text(*db,
                 "SELECT group_concat(id || '|' || selector_key || '|' || selector_json || '|' || "
                 "resolution || '|' || provider_model_key || '|' || ifnull(deleted_at, '-'), ';') "
                 "FROM (SELECT * FROM channel_model_variants WHERE channel_model_id = 'cm2' "
                 "ORDER BY id)"),
            "tier-blank1|{}|{}|720p|pk-first|-;"
            "tier-blank3|{}|{}|*|pk-gone|2025-01-04 00:00:00+00:00");
  EXPECT_EQ(
      Count(*db, "SELECT count(*) FROM channel_model_variants WHERE channel_model_id = 'cm1'"), 3);
  EXPECT_THAT(log, ElementsAreArray({"迁移模型规格：跳过旧规格 tier-blank2，同一模型已有同规格键的"
                                     "模型规格 tier-blank1，保留原记录"}));

  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string(), "before-schema-v2-20260102T030405.000000000Z.db");
  auto copy = sqldb::Db::Open(backups[0].string());
  ASSERT_TRUE(copy);
  EXPECT_EQ(Text(**copy,
                 "SELECT provider_model_key FROM channel_model_price_tiers "
                 "WHERE id = 'tier-blank2'"),
            "pk-second");

  // The next start finds nothing to do.
  ASSERT_TRUE(db->Close());
  auto again = OpenDir(dir);
  ASSERT_TRUE(again);
  Status second = Migrate(*again, clock);
  EXPECT_TRUE(second) << second.error().Text();
}

// ---- A process killed while it migrates

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child SpawnMigrator(const fs::path& dir, TimePoint now, const std::vector<std::string>& stop) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = {ZX_MIGRATE_CHILD, dir.string(), std::to_string(UnixNanos(now))};
  args.insert(args.end(), stop.begin(), stop.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// The child's first line, waiting at most a minute for it.
std::string FirstLine(const Child& c) {
  std::string line;
  char ch;
  pollfd p{c.out, POLLIN, 0};
  while (::poll(&p, 1, 60'000) == 1 && ::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// A kill point: inside migration `version` or just after it committed.
struct KillPoint {
  int64_t version;
  const char* point;
};

class KilledMigrationTest : public ::testing::TestWithParam<KillPoint> {};

// Each point is a test of its own, so the shards run them side by side.
INSTANTIATE_TEST_SUITE_P(Points, KilledMigrationTest,
                         ::testing::Values(KillPoint{1, "inside"}, KillPoint{2, "inside"},
                                           KillPoint{2, "after"}, KillPoint{13, "inside"},
                                           KillPoint{24, "after"}, KillPoint{31, "inside"}));

TEST_P(KilledMigrationTest, IsFinishedByTheNextOpen) {
  const KillPoint& c = GetParam();
  {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.point);
    zolvex::testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    BuildLegacyDatabase(dir, FixtureNow());

    Child child = SpawnMigrator(dir, FixtureNow(), {std::to_string(c.version), c.point});
    EXPECT_EQ(FirstLine(child), "paused " + std::to_string(c.version));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(child.out);

    {
      auto db = OpenDir(dir);
      ASSERT_TRUE(db);
      // What the killed run committed: everything before the pause point.
      std::vector<int64_t> committed;
      for (int64_t v : CanonicalVersions()) {
        if (v < c.version || (v == c.version && std::string(c.point) == "after")) {
          committed.push_back(v);
        }
      }
      EXPECT_EQ(LedgerVersions(*db), committed);
      ASSERT_TRUE(db->Close());
    }
    // The next start, in a process of its own and a second later, finishes
    // the work.
    Child next = SpawnMigrator(dir, FixtureNow() + std::chrono::seconds(1), {});
    EXPECT_EQ(FirstLine(next), "done");
    int rc = 0;
    ASSERT_EQ(::waitpid(next.pid, &rc, 0), next.pid);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
    ::close(next.out);

    auto db = OpenDir(dir);
    ASSERT_TRUE(db);
    ExpectLegacyCarriedOver(*db);
    EXPECT_TRUE(RequireLocalSchema(*db));
    // A killed run before version 2 committed leaves its copy, and the
    // finishing run takes its own.
    EXPECT_EQ(Backups(dir).size(), c.version == 2 && std::string(c.point) == "inside" ? 2u : 1u);
  }
}

// A process killed while it writes the backup: the kill comes the moment
// the first file appears in the backups folder. Whatever is then under a
// backup's own name must be a whole copy; a partial copy may exist only
// under a temporary name.
TEST(MigrateTest, KillDuringTheBackupLeavesNoPartialBackup) {
  zolvex::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  BuildLegacyDatabase(dir, FixtureNow());
  {
    // Enough data that the copy takes a while.
    auto db = OpenDir(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE bulk (b BLOB)"));
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(db->Exec("INSERT INTO bulk VALUES (randomblob(524288))"));
    }
    ASSERT_TRUE(db->Close());
  }
  ASSERT_TRUE(MakePrivateDir(dir / "backups"));
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "backups").c_str(), IN_CREATE), 0);

  Child child = SpawnMigrator(dir, FixtureNow(), {});
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ::close(child.out);
  ::close(watch);

  for (const fs::path& file : Backups(dir)) {
    std::string name = file.filename().string();
    if (name.starts_with(".")) continue;  // a temporary copy
    SCOPED_TRACE(name);
    auto copy = sqldb::Db::Open(file.string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(Count(**copy, "SELECT count(*) FROM users"), 2);
    EXPECT_EQ(Count(**copy, "SELECT count(*) FROM bulk"), 16);
  }

  // The next start takes a whole backup and migrates.
  Child next = SpawnMigrator(dir, FixtureNow() + std::chrono::seconds(1), {});
  EXPECT_EQ(FirstLine(next), "done");
  ASSERT_EQ(::waitpid(next.pid, &status, 0), next.pid);
  ::close(next.out);
  int whole = 0;
  for (const fs::path& file : Backups(dir)) {
    // The next start's open removed what the killed copy left.
    EXPECT_FALSE(file.filename().string().starts_with(".")) << file;
    if (file.filename().string().starts_with(".")) continue;
    auto copy = sqldb::Db::Open(file.string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(Count(**copy, "SELECT count(*) FROM bulk"), 16);
    ++whole;
  }
  EXPECT_GE(whole, 1);
}

}  // namespace
}  // namespace zolvex::database
