/*
 * Checks the registry twice over: first each declaration by itself and its names against those of
 * the others, without a database, then all of them together by creating and topping up the tables
 * in a fresh database file. Both tests walk AllTables(), so a record that joins the registry is
 * covered without an edit here.
 */
#include "store/model/all_records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>

#include "base/testing/temp_dir.h"
#include "store/sqldb/db.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

TEST(AllRecordsTest, EveryDeclarationIsSound) {
  const std::regex snake("[a-z][a-z0-9_]*");
  const std::regex camel("[a-z][A-Za-z0-9]*");
  // Records whose JSON keys are their field names use PascalCase throughout.
  const std::regex pascal("[A-Z][A-Za-z0-9]*");
  // Kept outside the loop so that a name is compared with those of the records before it; insert
  // gives false for a repeat.
  std::set<std::string> tables, indexes;
  for (const sqldb::TableDef* t : AllTables()) {
    SCOPED_TRACE(t->name());
    EXPECT_TRUE(t->Validate()) << t->Validate().error().Text();
    EXPECT_TRUE(tables.insert(t->name()).second) << "table declared twice";
    EXPECT_TRUE(std::regex_match(t->name(), snake));
    // The first key decides the style of the whole record.
    bool field_name_keys = false;
    for (const sqldb::Column& c : t->columns()) {
      // A column without a key cannot decide the style. A record with no keys at all stays on
      // camel, which the loop below then applies to nothing.
      if (c.json_key.empty()) continue;
      field_name_keys = std::isupper(static_cast<unsigned char>(c.json_key[0])) != 0;
      break;
    }
    for (const sqldb::Column& c : t->columns()) {
      EXPECT_TRUE(std::regex_match(c.name, snake)) << c.name;
      if (!c.json_key.empty()) {
        EXPECT_TRUE(std::regex_match(c.json_key, field_name_keys ? pascal : camel)) << c.json_key;
      }
    }
    // Index names are global to a SQLite database, not per table.
    for (const sqldb::IndexDef& i : t->indexes()) {
      EXPECT_TRUE(indexes.insert(i.name).second) << "index " << i.name << " declared twice";
    }
  }
}

TEST(AllRecordsTest, FreshDatabaseGetsEveryTableAndTopUpThenChangesNothing) {
  testing::TempDir dir;
  auto db = sqldb::Db::Open((dir / "fresh.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  sqldb::Db& conn = **db;
  for (const sqldb::TableDef* t : AllTables()) {
    ASSERT_TRUE(sqldb::CreateTable(conn, *t)) << t->name();
  }
  auto before = sqldb::DumpSchema(conn);
  ASSERT_TRUE(before);
  for (const sqldb::TableDef* t : AllTables()) {
    auto report = sqldb::TopUp(conn, *t);
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_FALSE(report->created);
    EXPECT_TRUE(report->added_columns.empty()) << t->name();
    EXPECT_TRUE(report->added_indexes.empty()) << t->name();
    auto exists = sqldb::TableExists(conn, t->name());
    EXPECT_TRUE(exists && *exists) << t->name();
  }
  // Compares the whole dumped schema, so a change that the reports above do not mention fails here
  // too.
  EXPECT_EQ(*sqldb::DumpSchema(conn), *before);
}

}  // namespace
}  // namespace zolvex::model
