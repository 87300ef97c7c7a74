// The schema a fresh database gets from the record declarations, kept as a
// golden file so that every change to the data model shows up in review.
// Regenerate after an intended change with
//   ZX_UPDATE_SCHEMA_GOLDEN=1 build/dev/src/store/model/model_test --gtest_filter='SchemaGolden*'
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "store/model/all_records.h"
#include "store/sqldb/db.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

const fs::path kGolden = fs::path(ZOLVEX_MODEL_TESTDATA) / "schema.golden";

TEST(SchemaGoldenTest, FreshSchemaMatchesTheGoldenDump) {
  testing::TempDir dir;
  auto db = sqldb::Db::Open((dir / "fresh.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  // No need to flush each statement of a throwaway file.
  ASSERT_TRUE((*db)->Exec("PRAGMA synchronous = OFF"));
  for (const sqldb::TableDef* t : AllTables()) ASSERT_TRUE(sqldb::CreateTable(**db, *t));
  auto dump = sqldb::DumpSchema(**db);
  ASSERT_TRUE(dump) << dump.error().Text();
  if (const char* update = std::getenv("ZX_UPDATE_SCHEMA_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(WriteFileAtomic(kGolden, *dump));
  }
  auto golden = ReadFile(kGolden);
  ASSERT_TRUE(golden) << "missing " << kGolden << "; regenerate it (see the file comment)";
  EXPECT_EQ(*dump, *golden) << "the data model changed; regenerate the golden dump if intended";
}

TEST(SchemaGoldenTest, TheDataModelHasEightySevenTables) { EXPECT_EQ(AllTables().size(), 87u); }

}  // namespace
}  // namespace zolvex::model
