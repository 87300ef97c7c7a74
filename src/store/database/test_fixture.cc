/*
 * Builds a database in the shape older programs left, then checks what a migration made of it.
 * BuildLegacyDatabase runs a fixed SQL script and closes the file; the caller migrates the folder,
 * and ExpectLegacyCarriedOver compares the result with literal expectations. The script and the
 * expectations are two halves of one fixture, tied by row ids such as 't-old' or 'cs-bad', so a
 * row changed in one must be changed in the other. Count and Text turn one SQL value into
 * something comparable, with a fallback that differs from the expected results when no value came
 * back.
 */
#include "store/database/test_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "store/database/legacy.h"
#include "store/database/migrate.h"
#include "store/database/open.h"
#include "store/model/project_records.h"
#include "store/sqldb/schema.h"

namespace zolvex::database::testing {

using ::testing::ElementsAre;

// Builds a new fake clock on each call, so advancing a clock elsewhere in a test does not move
// this time.
TimePoint FixtureNow() { return zolvex::testing::FakeClock().Now(); }

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value. A failed
// open is recorded as a test failure and yields null, so callers must test the pointer before
// using it.
std::unique_ptr<sqldb::Db> OpenDir(const std::filesystem::path& dir) {
  auto db = Open("", "", dir, nullptr);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// The ASSERT macros leave only this function, not the calling test; a caller that must stop after
// a failed build has to check for a fatal failure itself.
void BuildLegacyDatabase(const std::filesystem::path& dir, TimePoint now) {
  auto db = OpenDir(dir);
  ASSERT_TRUE(db);
  // The result is spliced into the script between single quotes, as a time counted back from
  // `now`.
  auto ago = [&](std::chrono::minutes m) { return FormatDbTime(now - m); };
  using std::chrono::minutes;
  // Runs in order, so each table is created before its rows. Most rows stand for one case the
  // checks name. For 't-zoned', with `now` at 12:00 UTC, 125 minutes before is 09:55 UTC, written
  // as 17:55:00+08:00; the substr keeps the 19 characters of date and time so that the other zone
  // can be appended.
  const std::vector<std::string> script = {
      // Hosted-edition tables, the local account among the users.
      "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT)",
      "INSERT INTO users VALUES ('u-local', 'local'), ('u-other', 'other')",
      "CREATE TABLE auth_sessions (id TEXT PRIMARY KEY, user_id TEXT)",
      "INSERT INTO auth_sessions VALUES ('s1', 'u-local')",
      "CREATE TABLE redeem_codes (code TEXT PRIMARY KEY)",
      "INSERT INTO redeem_codes VALUES ('FREE')",
      "CREATE TABLE channel_model_price_tiers (id TEXT PRIMARY KEY, channel_model_id TEXT, "
      "selector_key TEXT, selector_json TEXT, resolution TEXT, video_seconds INTEGER, "
      "provider_model_key TEXT, enabled NUMERIC, created_at DATETIME, updated_at DATETIME, "
      "deleted_at DATETIME)",
      "INSERT INTO channel_model_price_tiers VALUES "
      "('t-blank', 'cm1', '', '   ', '*', 0, 'pk1', 1, '2025-01-01 00:00:00+00:00', "
      "'2025-01-01 00:00:00+00:00', NULL), "
      "('t-keyed', 'cm1', ' 720p ', ' {\"r\":\"720p\"} ', '720p', 5, 'pk2', 0, "
      "'2025-01-01 00:00:00+00:00', '2025-01-02 00:00:00+00:00', NULL), "
      "('t-gone', 'cm1', 'k', '{}', '*', 0, 'pk3', 1, '2025-01-01 00:00:00+00:00', "
      "'2025-01-01 00:00:00+00:00', '2025-02-01 00:00:00+00:00')",
      // Older forms of current tables.
      "CREATE TABLE projects (id TEXT PRIMARY KEY, user_id TEXT, name TEXT)",
      "INSERT INTO projects VALUES ('p1', 'u-local', 'Pilot')",
      "CREATE TABLE project_units (id TEXT PRIMARY KEY, project_id TEXT, source_text TEXT, "
      "word_count INTEGER NOT NULL DEFAULT 0, updated_at DATETIME)",
      "INSERT INTO project_units VALUES ('pu-count', 'p1', '<p>hello brave world</p>', 0, NULL), "
      "('pu-empty', 'p1', '', 0, NULL), ('pu-kept', 'p1', 'a b', 7, NULL)",
      "CREATE TABLE resources (id TEXT PRIMARY KEY, user_id TEXT, status TEXT, upload_key TEXT)",
      "INSERT INTO resources VALUES ('r1', 'u-local', 'failed', ' K '), "
      "('r2', 'u-local', 'failed', 'K'), ('r3', 'u-local', 'pending', NULL), "
      "('r4', 'u-local', 'ready', 'R4'), ('r5', '  ', 'failed', 'K5')",
      "CREATE TABLE creation_submissions (id TEXT PRIMARY KEY, run_id TEXT, quote_json TEXT, "
      "price_signature TEXT, expires_at DATETIME)",
      "INSERT INTO creation_submissions VALUES "
      "('cs-plain', 'run1', '{\"model\":\"m\",\"quoteHash\":\"h\"}', 'sig1', NULL), "
      "('cs-opts', 'run1', '{\"model\":\"m2\",\"quoteHash\":\"h2\",\"options\":{\"n\":2}}', "
      "'sig2', NULL), "
      "('cs-bad', 'run1', 'not json', 'sig3', NULL)",
      "CREATE TABLE zadavu_workflows (id TEXT PRIMARY KEY, user_id TEXT, name TEXT, "
      "description TEXT, definition_json TEXT, recipe_cipher TEXT)",
      "INSERT INTO zadavu_workflows VALUES ('w1', 'u-local', 'Flow', 'd', '{}', 'enc')",
      "CREATE TABLE tasks (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, project_id TEXT, "
      "status TEXT, stage TEXT, recovery_outcome TEXT, created_at DATETIME, updated_at "
      "DATETIME, completed_at DATETIME)",
      "INSERT INTO tasks VALUES "
      "('t-old', 'u-local', 'z1', 'succeeded', 'done', NULL, '" +
          ago(minutes(200)) + "', '" + ago(minutes(200)) + "', '" + ago(minutes(120)) +
          "'), "
          "('t-recent', 'u-local', 'z1', 'succeeded', 'done', NULL, '" +
          ago(minutes(60)) + "', '" + ago(minutes(30)) + "', '" + ago(minutes(30)) +
          "'), "
          // 125 minutes before, written in another zone: as text it sorts after
          // the cut-off, as an instant it lies before it.
          "('t-zoned', 'u-local', NULL, 'succeeded', NULL, NULL, NULL, NULL, '" +
          FormatDbTime(now - minutes(125) + std::chrono::hours(8)).substr(0, 19) +
          "+08:00'), "
          "('t-paused', 'u-local', 'z1', 'succeeded', 'delivery_paused', NULL, NULL, NULL, '" +
          ago(minutes(120)) +
          "'), "
          "('t-bound', 'u-local', 'z1', 'succeeded', 'done', 'zadavu_bind:x', NULL, NULL, '" +
          ago(minutes(120)) +
          "'), "
          "('t-failed', 'u-local', 'z1', 'failed', 'done', NULL, NULL, NULL, '" +
          ago(minutes(120)) + "')",
  };
  // Stops at the first failing statement and prints it, since later inserts depend on earlier
  // tables.
  for (const std::string& sql : script) {
    auto r = db->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Closed here so that the test can open the same folder afresh for the migration.
  ASSERT_TRUE(db->Close());
}

void ExpectLegacyCarriedOver(sqldb::Conn& db) {
  // Equality rules out missing, extra and repeated versions. The ledger is read in ascending
  // order, so the canonical list must be ascending too.
  EXPECT_EQ(LedgerVersions(db), CanonicalVersions());
  for (std::string_view table : RetiredHostedTables()) {
    auto exists = sqldb::TableExists(db, table);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists) << table;
  }
  // The workspace keeps the owner of the existing rows.
  EXPECT_EQ(Text(db, "SELECT group_concat(id || '/' || name) FROM workspaces"),
            "u-local/本地工作区");
  EXPECT_EQ(Count(db, "SELECT count(*) FROM projects WHERE user_id = 'u-local'"), 1);

  // The expected number comes from the model's own counter, so the stored count has to agree with
  // what the program would compute for the same text.
  EXPECT_EQ(Count(db, "SELECT word_count FROM project_units WHERE id = 'pu-count'"),
            model::ProjectUnitWordCount("<p>hello brave world</p>"));
  EXPECT_EQ(Count(db, "SELECT word_count FROM project_units WHERE id = 'pu-empty'"), 0);
  // A count that is already nonzero stays, even though 'a b' is not seven words long.
  EXPECT_EQ(Count(db, "SELECT word_count FROM project_units WHERE id = 'pu-kept'"), 7);

  // Blank selector text becomes '{}' and padded text is trimmed, while disabled and deleted rows
  // are still carried over. The ifnull matters: in SQL a NULL makes the whole concatenation NULL,
  // and group_concat would silently skip that row. The ordered subquery keeps the row order fixed.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(id || '|' || selector_key || '|' || selector_json || '|' || "
                 "provider_model_key || '|' || enabled || '|' || ifnull(deleted_at, '-'), ';') "
                 "FROM (SELECT * FROM channel_model_variants ORDER BY id)"),
            "t-blank|{}|{}|pk1|1|-;"
            "t-gone|k|{}|pk3|1|2025-02-01 00:00:00+00:00;"
            "t-keyed|720p|{\"r\":\"720p\"}|pk2|0|-");

  // quoteHash reappears as configHash and absent options become null. Text that is not JSON gives
  // empty fields, but its row and signature survive.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(id || '|' || execution_json || '|' || config_signature, ';') "
                 "FROM (SELECT * FROM creation_submissions ORDER BY id)"),
            "cs-bad|{\"configHash\":\"\",\"model\":\"\",\"options\":null}|sig3;"
            "cs-opts|{\"configHash\":\"h2\",\"model\":\"m2\",\"options\":{\"n\":2}}|sig2;"
            "cs-plain|{\"configHash\":\"h\",\"model\":\"m\",\"options\":null}|sig1");
  for (const char* column : {"quote_json", "price_signature", "expires_at"}) {
    EXPECT_EQ(
        Count(db, std::string("SELECT count(*) FROM pragma_table_info('creation_submissions') "
                              "WHERE name = '") +
                      column + "'"),
        0)
        << column;
  }

  EXPECT_EQ(Count(db, "SELECT count(*) FROM resources"), 5);
  // ' K ' and 'K' trim to one identity, so r1 and r2 share a reservation. r3 has no upload key and
  // falls back to its id. r4 is ready and r5 has a blank user, so neither gets one.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(id || '|' || identity || '|' || day || '|' || size, ';') "
                 "FROM (SELECT * FROM user_upload_reservations ORDER BY id)"),
            "u-local:K|K|unattributed|0;u-local:r3|r3|unattributed|0");

  EXPECT_EQ(Text(db,
                 "SELECT group_concat(template_id || '|' || revision || '|' || name || '|' || "
                 "recipe_cipher) FROM zadavu_workflow_revisions"),
            "w1|1|Flow|enc");

  // Settling adds effect rows and leaves all six tasks in place.
  EXPECT_EQ(Count(db, "SELECT count(*) FROM tasks"), 6);
  // Only 't-old' and 't-zoned' qualify, each with a bind and a delivery effect. The others each
  // miss by one trait: finished 30 minutes ago, delivery paused, already bound, or failed. The
  // NULL project of 't-zoned' must arrive as empty text, or its rows would drop out of the
  // concatenation.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(id || '|' || kind || '|' || zadavu_id || '|' || status || "
                 "'|' || reason, ';') FROM (SELECT * FROM task_effects ORDER BY id)"),
            "v31-bind-t-old|task_bind_settled|z1|settled|v31_migration_baseline;"
            "v31-bind-t-zoned|task_bind_settled||settled|v31_migration_baseline;"
            "v31-del-t-old|delivery_settled|z1|settled|v31_migration_baseline;"
            "v31-del-t-zoned|delivery_settled||settled|v31_migration_baseline");
}

// A failed query is recorded as a test failure and gives an empty list.
std::vector<int64_t> LedgerVersions(sqldb::Conn& db) {
  std::vector<int64_t> out;
  auto rows = db.QueryRows("SELECT version FROM local_schema_migrations ORDER BY version");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& r : rows->rows) out.push_back(r[0].AsInt());
  return out;
}

// Keeps the order in which the migrations are listed, without sorting.
std::vector<int64_t> CanonicalVersions() {
  std::vector<int64_t> out;
  for (const auto& m : CanonicalLocalMigrations()) out.push_back(m.version);
  return out;
}

// Gives -1 when the query fails or returns no row. A missing 'pu-empty' row therefore reads as -1
// and fails the check for 0 instead of passing as a zero count.
int64_t Count(sqldb::Conn& db, const std::string& sql) {
  auto v = db.QueryValue(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().Text();
  return v && *v ? (*v)->AsInt() : -1;
}

std::string Text(sqldb::Conn& db, const std::string& sql) {
  auto v = db.QueryValue(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().Text();
  return v && *v ? (*v)->AsText() : "<none>";
}

}  // namespace zolvex::database::testing
