// The JSON key of every column of every registered record, kept as a golden
// file: a record's JSON is what the front end and stored documents read, so
// a key must never change by accident (a derived key included).
// Regenerate after an intended change with
//   ZX_UPDATE_JSON_KEYS_GOLDEN=1 build/dev/src/model/model_test --gtest_filter='JsonKeysGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernel/files.h"
#include "model/all_records.h"

namespace zolvex::model {
namespace {

const fs::path kJsonKeysGolden = fs::path(ZOLVEX_MODEL_TESTDATA) / "json_keys.golden";

// One line per table, then one indented line per column: the column name and
// its JSON key, "-" for a column never written to JSON.
std::string DumpJsonKeys() {
  std::string out;
  for (const sqldb::TableDef* t : AllTables()) {
    out += t->name() + "\n";
    for (const sqldb::Column& c : t->columns()) {
      out += "  " + c.name + " " + (c.json_key.empty() ? std::string("-") : c.json_key) + "\n";
    }
  }
  return out;
}

TEST(JsonKeysGoldenTest, EveryColumnKeepsItsJsonKey) {
  const std::string dump = DumpJsonKeys();
  if (const char* update = std::getenv("ZX_UPDATE_JSON_KEYS_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(WriteFileAtomic(kJsonKeysGolden, dump));
  }
  auto golden = ReadFile(kJsonKeysGolden);
  ASSERT_TRUE(golden) << "missing " << kJsonKeysGolden << "; regenerate it (see the file comment)";
  EXPECT_EQ(dump, *golden) << "a JSON key changed; regenerate the golden dump if intended";
}

}  // namespace
}  // namespace zolvex::model
