// Test support shared by the store tests and the set-up benchmark: the
// workspace database with every declared table, made once per process and
// copied into each test's data folder. Thread-safe.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/kernel/error.h"
#include "base/testing/template_file.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/model/assistant_records.h"
#include "store/model/canvas_reference_records.h"
#include "store/model/failure_writeback_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/sqldb/schema.h"

namespace zolvex::repository {

// Creates `file`: a workspace database with every declared table, made in a
// folder of its own and moved once closed, so that the file alone holds it.
inline Status MakeStoreDatabase(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path() / "store-build";
  ZX_ASSIGN_OR_RETURN(auto db, database::Open("", "", folder, nullptr));
  for (const sqldb::TableDef* t : model::AllTables()) {
    ZX_RETURN_IF_ERROR(sqldb::CreateTable(*db, *t));
  }
  for (const std::string& sql : model::StorageTotalTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::TaskEffectOwedTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::TaskRecoveryOwedTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::ZadavuFailureOwedTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::ZadavuReferenceTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::AssistantTurnReceiptMarkTriggerStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  for (const std::string& sql : model::AssetLibraryKeySchemaStatements()) {
    auto r = db->Exec(sql);
    if (!r) return Fail(r.error());
  }
  db.reset();
  std::error_code ec;
  std::filesystem::rename(folder / database::kDatabaseFileName, file, ec);
  if (ec) return Fail("move store template: " + ec.message());
  return Ok();
}

// Puts a copy of that database into `data_dir` as the workspace file.
// Creating 80 tables and their indexes for every test would cost more than
// most tests themselves; a copy costs a file's worth of bytes.
inline Status CopyStoreDatabase(const std::filesystem::path& data_dir) {
  return zolvex::testing::CopyOfTemplate("store.db", MakeStoreDatabase,
                                         data_dir / database::kDatabaseFileName);
}

}  // namespace zolvex::repository
