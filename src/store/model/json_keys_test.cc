// The JSON key of every column of every registered record, and of every
// field of the JSON shapes declared the same way, kept as golden files: a
// record's JSON is what the front end and stored documents read, so a key
// must never change by accident (a derived key included).
// Regenerate after an intended change with
//   ZX_UPDATE_JSON_KEYS_GOLDEN=1 build/dev/src/store/model/model_test
//   --gtest_filter='JsonKeysGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/files.h"
#include "store/model/all_records.h"
#include "store/model/task_records.h"

namespace zolvex::model {
namespace {

const fs::path kJsonKeysGolden = fs::path(ZOLVEX_MODEL_TESTDATA) / "json_keys.golden";
const fs::path kJsonShapeKeysGolden = fs::path(ZOLVEX_MODEL_TESTDATA) / "json_shape_keys.golden";

void AppendColumnKeys(std::string_view heading, std::span<const sqldb::Column> columns,
                      std::string& out) {
  out += std::string(heading) + "\n";
  for (const sqldb::Column& c : columns) {
    out += "  " + c.name + " " + (c.json_key.empty() ? std::string("-") : c.json_key) + "\n";
  }
}

// One line per table, then one indented line per column: the column name and
// its JSON key, "-" for a column never written to JSON.
std::string DumpJsonKeys() {
  std::string out;
  for (const sqldb::TableDef* t : AllTables()) {
    AppendColumnKeys(t->name(), t->columns(), out);
  }
  return out;
}

// The same for the JSON shapes that have no table, in declaration order.
std::string DumpJsonShapeKeys() {
  std::string out;
  AppendColumnKeys("TaskOutcome", TaskOutcome::JsonFields(), out);
  AppendColumnKeys("TaskOutputTarget", TaskOutputTarget::JsonFields(), out);
  AppendColumnKeys("TaskOutput", TaskOutput::JsonFields(), out);
  AppendColumnKeys("TaskDeliveryOutputProgress", TaskDeliveryOutputProgress::JsonFields(), out);
  AppendColumnKeys("TaskDeliveryProgress", TaskDeliveryProgress::JsonFields(), out);
  AppendColumnKeys("TaskReferenceProgress", TaskReferenceProgress::JsonFields(), out);
  AppendColumnKeys("TaskRequestEvidence", TaskRequestEvidence::JsonFields(), out);
  AppendColumnKeys("TaskDiagnosticMedia", TaskDiagnosticMedia::JsonFields(), out);
  AppendColumnKeys("TaskDiagnosticInput", TaskDiagnosticInput::JsonFields(), out);
  AppendColumnKeys("TaskFailureDiagnostics", TaskFailureDiagnostics::JsonFields(), out);
  return out;
}

void ExpectGolden(const fs::path& path, const std::string& dump) {
  if (const char* update = std::getenv("ZX_UPDATE_JSON_KEYS_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(WriteFileAtomic(path, dump));
  }
  auto golden = ReadFile(path);
  ASSERT_TRUE(golden) << "missing " << path << "; regenerate it (see the file comment)";
  EXPECT_EQ(dump, *golden) << "a JSON key changed; regenerate the golden dump if intended";
}

TEST(JsonKeysGoldenTest, EveryColumnKeepsItsJsonKey) {
  ExpectGolden(kJsonKeysGolden, DumpJsonKeys());
}

TEST(JsonKeysGoldenTest, EveryJsonShapeFieldKeepsItsKey) {
  ExpectGolden(kJsonShapeKeysGolden, DumpJsonShapeKeys());
}

}  // namespace
}  // namespace zolvex::model
