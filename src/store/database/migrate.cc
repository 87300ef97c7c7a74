#include "store/database/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "store/database/legacy.h"
#include "store/database/schema_tools.h"
#include "store/model/all_records.h"
#include "store/model/assistant_records.h"
#include "store/model/canvas_reference_records.h"
#include "store/model/catalogue_records.h"
#include "store/model/failure_writeback_records.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/schema.h"
#include "store/sqldb/vacuum_into.h"

namespace zolvex::database {
namespace {

using sqldb::Conn;
using sqldb::TableDef;

Status BringToTables(Conn& conn, std::initializer_list<const TableDef*> tables,
                     const char* message = nullptr) {
  for (const TableDef* table : tables) {
    auto r = sqldb::TopUp(conn, *table);
    if (!r) return Fail(message ? Error::Wrap(message, r.error()) : r.error());
  }
  return Ok();
}

Status MigrateLocalCoreSchema(Conn& conn, const Clock& clock) {
  for (const TableDef* table : LocalModels()) {
    auto r = sqldb::TopUp(conn, *table);
    if (!r) return Fail(Error::Wrap("迁移本地工作区结构", r.error()));
  }
  ZX_RETURN_IF_ERROR(EnsureLocalWorkspace(conn, clock));
  return BackfillProjectUnitWordCounts(conn, clock);
}

Status EnsureTaskClientOperation(Conn& conn) {
  ZX_RETURN_IF_ERROR(EnsureColumn(conn, "tasks", "client_operation_id", "TEXT"));
  return EnsureTaskUserClientOpIndex(conn);
}

Status MigrateProductAgentSchema(Conn& conn) {
  ZX_RETURN_IF_ERROR(EnsureColumn(conn, "tasks", "failure_diagnostics", "TEXT"));
  ZX_RETURN_IF_ERROR(EnsureImageSubmissionsTable(conn));
  ZX_RETURN_IF_ERROR(EnsureAgentOpRecordsTable(conn));
  ZX_RETURN_IF_ERROR(EnsureTaskClientOperation(conn));
  ZX_RETURN_IF_ERROR(EnsureColumn(conn, "tasks", "client_operation_hash", "TEXT"));
  return EnsureTaskUserClientOpIndex(conn);
}

Status MigrateAssistantContinuations(Conn& conn) {
  ZX_RETURN_IF_ERROR(BringToTables(conn, {&model::AssistantContinuation::Table()}));
  return RequireAssistantContinuations(conn);
}

Status MigrateContinuationIntentFence(Conn& conn) {
  ZX_RETURN_IF_ERROR(EnsureColumn(conn, "assistant_turns", "continuation_invalidated",
                                  "INTEGER NOT NULL DEFAULT 0"));
  return RequireAssistantContinuationIntentFence(conn);
}

// Creates the triggers of the running totals that are missing and, when
// one was, sums the history again: writes made without it are not in the
// totals.
Status EnsureStorageTotals(Conn& conn) {
  bool missing = false;
  for (const model::StorageTotalSource& source : model::StorageTotalSources()) {
    for (const char* event : {"insert", "update", "delete"}) {
      ZX_ASSIGN_OR_RETURN(bool has,
                          HasTrigger(conn, model::StorageTotalTriggerName(source, event)));
      if (!has) missing = true;
    }
  }
  if (!missing) return Ok();
  for (const std::string& sql : model::StorageTotalTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建存储用量触发器", r.error()));
  }
  for (const std::string& sql : model::ReseedStorageTotalStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("统计存储用量", r.error()));
  }
  return Ok();
}

// A table of work still owed, kept by triggers on the tables whose rows
// owe it, and refilled from those tables.
struct OwedRows {
  std::string_view table;
  const TableDef& (*def)();
  const std::vector<std::pair<std::string_view, std::string_view>>& (*triggers)();
  std::string (*trigger_name)(std::string_view table, std::string_view event);
  std::vector<std::string> (*trigger_statements)();
  std::vector<std::string> (*refill_statements)();
  // What a failed step says it was doing.
  const char* making_triggers;
  const char* refilling;
};

// Creates an owed table and its triggers where missing and, when one of
// them was missing or `refill` is set, fills it again from the rows that
// owe: writes made without a trigger are not in it.
Status EnsureOwedRows(Conn& conn, const OwedRows& owed, bool refill) {
  ZX_ASSIGN_OR_RETURN(bool has_table, HasTable(conn, owed.table));
  if (!has_table) refill = true;
  ZX_RETURN_IF_ERROR(BringToTables(conn, {&owed.def()}));
  for (const auto& [table, event] : owed.triggers()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, owed.trigger_name(table, event)));
    if (!has) refill = true;
  }
  if (!refill) return Ok();
  for (const std::string& sql : owed.trigger_statements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap(owed.making_triggers, r.error()));
  }
  for (const std::string& sql : owed.refill_statements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap(owed.refilling, r.error()));
  }
  return Ok();
}

// What finished tasks owe.
Status EnsureTaskEffectsOwed(Conn& conn, bool refill) {
  return EnsureOwedRows(
      conn,
      {model::kTaskEffectOwedTable, &model::TaskEffectOwed::Table, &model::TaskEffectOwedTriggers,
       &model::TaskEffectOwedTriggerName, &model::TaskEffectOwedTriggerStatements,
       &model::RefillTaskEffectOwedStatements, "创建任务待办触发器", "统计任务待办"},
      refill);
}

// The failed media tasks that still owe a recovery.
Status EnsureTaskRecoveryOwed(Conn& conn, bool refill) {
  return EnsureOwedRows(
      conn,
      {model::kTaskRecoveryOwedTable, &model::TaskRecoveryOwed::Table,
       &model::TaskRecoveryOwedTriggers, &model::TaskRecoveryOwedTriggerName,
       &model::TaskRecoveryOwedTriggerStatements, &model::RefillTaskRecoveryOwedStatements,
       "创建失败任务取回触发器", "统计失败任务取回待办"},
      refill);
}

// The canvas failures still to be written back.
Status EnsureZadavuFailureOwed(Conn& conn, bool refill) {
  return EnsureOwedRows(
      conn,
      {model::kZadavuFailureOwedTable, &model::ZadavuFailureOwed::Table,
       &model::ZadavuFailureOwedTriggers, &model::ZadavuFailureOwedTriggerName,
       &model::ZadavuFailureOwedTriggerStatements, &model::RefillZadavuFailureOwedStatements,
       "创建画布失败回写触发器", "统计画布失败回写待办"},
      refill);
}

// Adds the turns' mark of whether an operation record names them and the
// triggers that keep it; when a trigger was missing or `refill` is set,
// every mark is set again from the stored records: writes made without a
// trigger may have left one behind.
Status EnsureAssistantTurnReceiptMarks(Conn& conn, bool refill) {
  ZX_ASSIGN_OR_RETURN(bool has_column, HasColumn(conn, "assistant_turns", "has_op_records"));
  if (!has_column) {
    ZX_RETURN_IF_ERROR(
        EnsureColumn(conn, "assistant_turns", "has_op_records", "INTEGER NOT NULL DEFAULT 0"));
    refill = true;
  }
  for (std::string_view name : model::AssistantTurnReceiptMarkTriggerNames()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, name));
    if (!has) refill = true;
  }
  if (!refill) return Ok();
  for (const std::string& sql : model::AssistantTurnReceiptMarkTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建助手回合操作记录标记触发器", r.error()));
  }
  auto r = conn.Exec(model::RefillAssistantTurnReceiptMarksStatement());
  if (!r) return Fail(Error::Wrap("标记助手回合操作记录", r.error()));
  return Ok();
}

// The rows of what each canvas references and the triggers that drop them
// when a canvas changes. A trigger that was missing may have let a canvas
// change under its rows: every canvas is then read again.
Status EnsureZadavuReferences(Conn& conn) {
  ZX_RETURN_IF_ERROR(BringToTables(
      conn, {&model::ZadavuReferenceScan::Table(), &model::ZadavuReferenceResource::Table()}));
  bool missing = false;
  for (std::string_view event : model::ZadavuReferenceTriggerEvents()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, model::ZadavuReferenceTriggerName(event)));
    if (!has) missing = true;
  }
  if (!missing) return Ok();
  for (const std::string& sql : model::ZadavuReferenceTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建画布引用触发器", r.error()));
  }
  for (const std::string& sql : model::ClearZadavuReferenceStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("清空画布引用记录", r.error()));
  }
  return Ok();
}

// Adds the library's key columns of the assets, their triggers and their
// indexes where missing. The keys are computed again for every asset when
// `fill` is set or when a column or a trigger was missing: writes made
// without a trigger left their keys stale.
Status EnsureAssetLibraryKeys(Conn& conn, bool fill) {
  for (const model::AssetLibraryKeyColumn& c : model::AssetLibraryKeyColumns()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, "assets", c.name));
    if (has) continue;
    ZX_RETURN_IF_ERROR(EnsureColumn(conn, "assets", c.name, c.definition));
    fill = true;
  }
  for (const char* event : {"insert", "update"}) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, model::AssetLibraryKeyTriggerName(event)));
    if (!has) fill = true;
  }
  for (const std::string& sql : model::AssetLibraryKeyTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建素材库检索字段触发器", r.error()));
  }
  if (fill) {
    auto r = conn.Exec(model::FillAssetLibraryKeysSql());
    if (!r) return Fail(Error::Wrap("填写素材库检索字段", r.error()));
  }
  for (const std::string& sql : model::AssetLibraryKeyIndexStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建素材库检索索引", r.error()));
  }
  return Ok();
}

// Creates the triggers of the library's running totals where missing and,
// when one was missing or `reseed` is set, counts the totals again from
// the stored assets: writes made without a trigger left them wrong.
Status EnsureAssetLibraryCounts(Conn& conn, bool reseed) {
  for (const char* event : {"insert", "update", "delete"}) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, model::AssetLibraryCountTriggerName(event)));
    if (!has) reseed = true;
  }
  if (!reseed) return Ok();
  for (const std::string& sql : model::AssetLibraryCountTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建素材库计数触发器", r.error()));
  }
  for (const std::string& sql : model::ReseedAssetLibraryCountStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("统计素材库计数", r.error()));
  }
  return Ok();
}

// Creates the triggers of the library's facet totals where missing and,
// when one was missing or `reseed` is set, counts the totals again from
// the stored assets: writes made without a trigger left them wrong.
Status EnsureAssetLibraryFacets(Conn& conn, bool reseed) {
  for (const char* event : {"insert", "update", "delete"}) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, model::AssetLibraryFacetTriggerName(event)));
    if (!has) reseed = true;
  }
  if (!reseed) return Ok();
  for (const std::string& sql : model::AssetLibraryFacetTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建素材库计数触发器", r.error()));
  }
  for (const std::string& sql : model::ReseedAssetLibraryFacetStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("统计素材库计数", r.error()));
  }
  return Ok();
}

// Creates the search's substring index and its triggers where missing and,
// when one of them was missing or `rebuild` is set, builds the index again
// from the stored assets: writes made without a trigger are not in it, and
// a rebuilt assets table numbers its rows anew.
Status EnsureAssetLibrarySearch(Conn& conn, bool rebuild) {
  ZX_ASSIGN_OR_RETURN(bool has_table, HasTable(conn, model::kAssetLibrarySearchTable));
  if (!has_table) rebuild = true;
  for (const char* event : {"insert", "update", "delete"}) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, model::AssetLibrarySearchTriggerName(event)));
    if (!has) rebuild = true;
  }
  if (!rebuild) {
    // The terms store nothing, so made again they read the index as it is.
    auto r = conn.Exec(model::AssetLibrarySearchTermsStatement());
    if (!r) return Fail(Error::Wrap("建立素材库搜索索引", r.error()));
    return Ok();
  }
  for (const std::string& sql : model::RebuildAssetLibrarySearchStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("建立素材库搜索索引", r.error()));
  }
  for (const std::string& sql : model::AssetLibrarySearchTriggerStatements()) {
    auto r = conn.Exec(sql);
    if (!r) return Fail(Error::Wrap("创建素材库搜索索引触发器", r.error()));
  }
  return Ok();
}

// Adapts a step that needs no clock.
template <Status (*F)(Conn&)>
Status NoClock(Conn& conn, const Clock&) {
  return F(conn);
}

std::vector<LocalMigration> BuildMigrations() {
  std::vector<LocalMigration> m;
  auto add = [&](int64_t version, const char* name, bool destructive,
                 std::function<Status(Conn&, const Clock&)> apply) {
    m.push_back({version, name, destructive, std::move(apply)});
  };
  add(1, "local-core-schema", false, MigrateLocalCoreSchema);
  add(2, "retire-hosted-schema", true, NoClock<MigrateRetiredHostedSchema>);
  add(3, "task-failure-diagnostics", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "tasks", "failure_diagnostics", "TEXT");
  });
  add(4, "task-client-operation", false, NoClock<EnsureTaskClientOperation>);
  add(5, "task-client-operation-hash", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "tasks", "client_operation_hash", "TEXT");
  });
  add(6, "agent-operation-turn-attribution", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureAgentOpRecordsTable(c));
    return EnsureAgentOpTurnIndex(c);
  });
  add(8, "reconcile-product-agent-schema", false, NoClock<MigrateProductAgentSchema>);
  add(9, "repair-product-agent-contracts", false, NoClock<RepairProductAgentContracts>);
  add(10, "assistant-business-turns", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureAssistantTurnsTable(c));
    return RequireAssistantTurnsSchema(c);
  });
  add(11, "creation-conversations", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureCreationConversationsTable(c));
    return RequireCreationConversationsSchema(c);
  });
  add(12, "zadavu-library-drawings", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(
        BringToTables(c, {&model::ZadavuLibraryFolder::Table(), &model::ZadavuDrawing::Table()},
                      "迁移画布文件夹与画板"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "zadavu_projects", "library_folder_id", "TEXT"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "zadavu_library_folders", "deleted_at", "DATETIME"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "zadavu_drawings", "deleted_at", "DATETIME"));
    ZX_RETURN_IF_ERROR(EnsureIndex(
        c, "zadavu_library_folders", "idx_zadavu_library_folders_user",
        "CREATE INDEX idx_zadavu_library_folders_user ON zadavu_library_folders(user_id)"));
    ZX_RETURN_IF_ERROR(
        EnsureIndex(c, "zadavu_drawings", "idx_zadavu_drawings_zadavu",
                    "CREATE INDEX idx_zadavu_drawings_zadavu ON zadavu_drawings(zadavu_id)"));
    ZX_RETURN_IF_ERROR(EnsureIndex(c, "zadavu_projects", "idx_zadavu_projects_library_folder",
                                   "CREATE INDEX idx_zadavu_projects_library_folder ON "
                                   "zadavu_projects(user_id, library_folder_id)"));
    return RequireZadavuLibrarySchema(c);
  });
  add(13, "upload-reservation-witness", false, [](Conn& c, const Clock& clock) -> Status {
    ZX_RETURN_IF_ERROR(
        BringToTables(c, {&model::UserUploadReservation::Table()}, "迁移上传预留恢复索引"));
    return BackfillUnattributedLegacyUploads(c, clock);
  });
  add(14, "assistant-skill-version-pins", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "assistant_turns", "skill_pins_json", "TEXT"));
    return RequireAssistantSkillPins(c);
  });
  add(15, "assistant-permission-and-canvas-snapshots", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "assistant_turns", "permission_mode", "TEXT"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "assistant_turns", "zadavu_snapshots_json", "TEXT"));
    return RequireAssistantPermissions(c);
  });
  add(16, "assistant-durable-session-binding", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "assistant_turns", "durable_session_id", "TEXT"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "assistant_turns", "durable_native_sources", "TEXT"));
    return RequireAssistantSessions(c);
  });
  add(17, "assistant-active-skill-context", false, [](Conn& c, const Clock&) -> Status {
    return BringToTables(c, {&model::AssistantSkillContext::Table(),
                             &model::AssistantSkillContextMutation::Table()});
  });
  add(18, "assistant-generation-continuations", false, NoClock<MigrateAssistantContinuations>);
  add(19, "assistant-continuation-intent-fence", false, NoClock<MigrateContinuationIntentFence>);
  add(20, "assistant-production-authorization", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "assistant_turns", "generation_authorization_json", "TEXT");
  });
  add(21, "skill-market-release-metadata", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(sqldb::CreateTable(c, model::SkillVersion::Table()));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "skill_versions", "market_release_json", "TEXT"));
    return RequireSkillMarketReleaseMetadata(c);
  });
  add(22, "zadavu-reusable-workflows", false, [](Conn& c, const Clock&) -> Status {
    return BringToTables(c, {&model::ZadavuWorkflow::Table(), &model::ZadavuWorkflowRun::Table(),
                             &model::ZadavuWorkflowResource::Table()});
  });
  add(23, "zadavu-workflow-source-snapshots", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "tasks", "workflow_source_cipher", "TEXT");
  });
  add(24, "zadavu-workflow-immutable-revisions", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(
        BringToTables(c, {&model::ZadavuWorkflow::Table(), &model::ZadavuWorkflowRun::Table(),
                          &model::ZadavuWorkflowRevision::Table()}));
    return SeedFirstWorkflowRevisions(c);
  });
  add(25, "reconcile-preview-assistant-schema", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::AssistantSkillContext::Table(),
                                         &model::AssistantSkillContextMutation::Table()}));
    ZX_RETURN_IF_ERROR(MigrateAssistantContinuations(c));
    return MigrateContinuationIntentFence(c);
  });
  add(26, "task-recovery-outcome", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "tasks", "recovery_outcome", "TEXT");
  });
  add(27, "task-zolvex-settlement", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "tasks", "nolt_usage_state", "TEXT"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "tasks", "nolt_billing_state", "TEXT"));
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "tasks", "nolt_reconcile_deadline", "TEXT"));
    return EnsureColumn(c, "tasks", "image_job_id", "TEXT NOT NULL DEFAULT ''");
  });
  add(28, "managed-media-query-identity", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "image_submissions", "query_cipher", "TEXT");
  });
  add(29, "task-failure-category", false, [](Conn& c, const Clock&) -> Status {
    return EnsureColumn(c, "tasks", "error_code", "TEXT");
  });
  add(30, "mcp-call-history", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::MCPCall::Table()}));
    return EnsureColumn(c, "image_submissions", "settled_quota", "INTEGER");
  });
  add(31, "task-effects-outbox", false, [](Conn& c, const Clock& clock) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::TaskEffect::Table()}));
    return InsertTaskEffectBaselines(c, clock);
  });
  // The totals start empty: the store sums a task's or a user's stored
  // deltas once, the first time it needs them.
  add(32, "text-replay-totals", false, [](Conn& c, const Clock&) -> Status {
    return BringToTables(c, {&model::TaskTextDeltaTotal::Table()});
  });
  // The sealed requests of image submissions move to a table of their own:
  // each send claim rewrote the whole row, request included. Rows keep
  // their ids, so a request frozen before the move is resent unchanged.
  add(33, "image-submission-requests", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::ImageSubmissionRequest::Table()}));
    for (const char* sql :
         {"INSERT OR IGNORE INTO image_submission_requests (attempt_id, request_cipher) SELECT "
          "attempt_id, request_cipher FROM image_submissions WHERE request_cipher IS NOT NULL AND "
          "request_cipher <> ''",
          "UPDATE image_submissions SET request_cipher = '' WHERE request_cipher IS NOT NULL AND "
          "request_cipher <> ''"}) {
      auto r = c.Exec(sql);
      if (!r) return Fail(std::move(r.error()));
    }
    return Ok();
  });
  // Whether a market install was checked against a signing key is kept on
  // the version and on the skill; rows from before stay NULL (not known).
  add(34, "skill-market-signature-mark", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureColumn(c, "skills", "market_signed", "NUMERIC"));
    return EnsureColumn(c, "skill_versions", "market_signed", "NUMERIC");
  });
  // The quota reads a user's task history from running totals kept by
  // triggers; they start from the sums of what is stored.
  add(35, "user-storage-totals", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::UserStorageTotal::Table()}));
    return EnsureStorageTotals(c);
  });
  // The catalogue's default page walks an index in its order instead of
  // sorting every live public skill for each page.
  add(36, "skill-popular-index", false, [](Conn& c, const Clock&) -> Status {
    return BringToTables(c, {&model::Skill::Table()}, "迁移技能热门排序索引");
  });
  // The older managed endpoints' creates are kept before they leave; an
  // attempt sent before has none and stays as it was.
  add(37, "managed-legacy-creates", false, [](Conn& c, const Clock&) -> Status {
    return BringToTables(c, {&model::ManagedLegacyCreate::Table()});
  });
  // The library's list, counts and search read the values of the assets'
  // documents from columns kept by triggers and from indexes over them,
  // instead of parsing every document on each read.
  add(38, "asset-library-keys", false,
      [](Conn& c, const Clock&) -> Status { return EnsureAssetLibraryKeys(c, /*fill=*/true); });
  // The library's side counts are read from running totals kept by
  // triggers, which start from the counts of the stored assets; the search
  // index gains the two keys of the personal rule, so the count of recent
  // assets reads the index alone.
  add(39, "asset-library-counts", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::AssetLibraryCount::Table()}));
    auto dropped = c.Exec("DROP INDEX IF EXISTS " + std::string(model::kAssetLibrarySearchIndex));
    if (!dropped) return Fail(Error::Wrap("重建素材库检索索引", dropped.error()));
    ZX_RETURN_IF_ERROR(EnsureAssetLibraryKeys(c, /*fill=*/false));
    return EnsureAssetLibraryCounts(c, /*reseed=*/true);
  });
  // A search of three characters or more finds its matches through a
  // substring index of the searched text kept by triggers, instead of
  // testing the text of every asset; it is built from the stored assets.
  add(40, "asset-library-search-index", false, [](Conn& c, const Clock&) -> Status {
    return EnsureAssetLibrarySearch(c, /*rebuild=*/true);
  });
  // The recovery passes find the deliveries and binds finished tasks still
  // owe from rows kept by triggers, instead of testing every succeeded task
  // of the history on each pass; the rows start from what is stored.
  add(41, "task-effects-owed", false,
      [](Conn& c, const Clock&) -> Status { return EnsureTaskEffectsOwed(c, /*refill=*/true); });
  // The failed image and video passes find the tasks whose recovery still
  // has work from rows kept by triggers, instead of testing every failed
  // image and video of the history on each pass; the rows start from what
  // is stored.
  add(42, "task-recovery-owed", false,
      [](Conn& c, const Clock&) -> Status { return EnsureTaskRecoveryOwed(c, /*refill=*/true); });
  // The side counts are read from one total for each count the screen
  // shows, instead of one for each set of the values they group by, which
  // grows with the product of folders, categories and kinds; the older
  // totals and their triggers go. The search text no longer repeats a
  // document title equal to the title column: the keys' triggers are made
  // anew, the keys computed again and the search index built from them
  // (its triggers dropped first, so the refill does not rewrite each
  // entry on the way).
  add(43, "asset-library-facets", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::AssetLibraryFacet::Table()}));
    std::vector<std::string> drops = model::DropAssetLibraryCountStatements();
    for (const char* event : {"insert", "update"}) {
      drops.push_back("DROP TRIGGER IF EXISTS " + model::AssetLibraryKeyTriggerName(event));
    }
    for (const char* event : {"insert", "update", "delete"}) {
      drops.push_back("DROP TRIGGER IF EXISTS " + model::AssetLibrarySearchTriggerName(event));
    }
    for (const std::string& sql : drops) {
      auto r = c.Exec(sql);
      if (!r) return Fail(Error::Wrap("移除旧素材库计数", r.error()));
    }
    ZX_RETURN_IF_ERROR(EnsureAssetLibraryKeys(c, /*fill=*/true));
    ZX_RETURN_IF_ERROR(EnsureAssetLibrarySearch(c, /*rebuild=*/true));
    return EnsureAssetLibraryFacets(c, /*reseed=*/true);
  });
  // The canvas failure write-back finds the failed and cancelled canvas
  // tasks it still owes from rows kept by triggers, instead of writing every
  // failure of the history once more after each start; the rows start from
  // the failures no node shows yet.
  add(44, "zadavu-failure-owed", false,
      [](Conn& c, const Clock&) -> Status { return EnsureZadavuFailureOwed(c, /*refill=*/true); });
  // A search of two characters is found through the substring index too:
  // each entry gains a mark after its text, so that the text's last pair
  // of characters begins a trigram as every other pair does, and the
  // index's terms are read by a table of their own. The side counts read
  // only the totals a page shows: the kinds, categories and folders gain
  // totals over every status, read through an index holding each total
  // whole, and the recent count an index without the search text. The
  // triggers of the search index and of the totals are made anew, the
  // index built again from the stored texts and the totals counted again.
  add(45, "asset-library-pairs-and-shown-totals", false, [](Conn& c, const Clock&) -> Status {
    std::vector<std::string> drops;
    for (const char* event : {"insert", "update", "delete"}) {
      drops.push_back("DROP TRIGGER IF EXISTS " + model::AssetLibrarySearchTriggerName(event));
      drops.push_back("DROP TRIGGER IF EXISTS " + model::AssetLibraryFacetTriggerName(event));
    }
    for (const std::string& sql : drops) {
      auto r = c.Exec(sql);
      if (!r) return Fail(Error::Wrap("重建素材库搜索索引", r.error()));
    }
    ZX_RETURN_IF_ERROR(BringToTables(c, {&model::AssetLibraryFacet::Table()}));
    ZX_RETURN_IF_ERROR(EnsureAssetLibraryKeys(c, /*fill=*/false));
    ZX_RETURN_IF_ERROR(EnsureAssetLibrarySearch(c, /*rebuild=*/true));
    return EnsureAssetLibraryFacets(c, /*reseed=*/true);
  });
  // The resource clean-up reads what each canvas references from rows kept
  // beside the canvases instead of reading every canvas document on each
  // pass; a canvas is read for its rows by the next pass after it changed,
  // so the stored ones are read by the first pass after this step.
  add(46, "zadavu-reference-rows", false,
      [](Conn& c, const Clock&) -> Status { return EnsureZadavuReferences(c); });
  // Each turn's opening lists the turns whose documents may be pruned
  // through an index of the turns no operation record names, kept by a
  // mark on the turn, instead of walking every turn that keeps its
  // document and asking the records of each; the index of all the kept
  // documents it replaces goes.
  add(47, "assistant-turn-receipt-marks", false, [](Conn& c, const Clock&) -> Status {
    ZX_RETURN_IF_ERROR(EnsureAssistantTurnReceiptMarks(c, /*refill=*/true));
    auto dropped = c.Exec("DROP INDEX IF EXISTS idx_assistant_turns_kept_documents");
    if (!dropped) return Fail(Error::Wrap("移除旧助手回合文档索引", dropped.error()));
    return Ok();
  });
  return m;
}

// Indexes that only serve reads: a workspace of any version gains the ones
// it lacks when it opens, without a step of the ledger.
Status EnsureReadIndexes(Conn& conn) {
  const std::pair<const TableDef*, const char*> indexes[] = {
      {&model::Task::Table(), "idx_tasks_user_updated"},
      {&model::TaskLog::Table(), "idx_task_logs_user_created"},
      {&model::Shot::Table(), "idx_shots_id_project"},
      {&model::ShotAssetReference::Table(), "idx_shot_asset_references_version_shot_role"},
      {&model::ShotAssetReference::Table(), "idx_shot_asset_references_version_role_shot"},
      {&model::ZadavuProject::Table(), "idx_zadavu_projects_user_list"},
      {&model::AssistantTurn::Table(), "idx_assistant_turns_user_session"},
      {&model::AssistantTurn::Table(), "idx_assistant_turns_session_pins"},
      {&model::AssistantTurn::Table(), "idx_assistant_turns_prunable_documents"},
      {&model::AssistantTurn::Table(), "idx_assistant_turns_unmarked_continuations"},
  };
  for (const auto& [table, name] : indexes) {
    ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table->name()));
    if (!exists) continue;
    ZX_ASSIGN_OR_RETURN(bool indexed, HasNamedIndex(conn, table->name(), name));
    if (indexed) continue;
    const sqldb::IndexDef* index = table->FindIndex(name);
    if (index == nullptr) return Fail(std::string(name) + ": index is not declared");
    auto created = conn.Exec(sqldb::CreateIndexSql(*table, *index));
    if (!created) return Fail(Error::Wrap(std::string("创建索引 ") + name, created.error()));
  }
  return Ok();
}

std::string VersionText(int64_t v) { return std::to_string(v); }

// "20261215T033122.000000005Z": the file stamp with nine digits of
// nanoseconds, so two backups in one second never share a name.
std::string BackupStamp(TimePoint t) {
  std::string stamp = FormatFileStamp(t);
  if (!stamp.empty() && stamp.back() == 'Z') stamp.pop_back();
  int64_t nanos = UnixNanos(t) % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  return stamp + frac + "Z";
}

constexpr char kBackupsDir[] = "backups";

// The temporary (or a journal of it) that a VacuumInto of a backup
// "before-schema-v2-<stamp>.db" leaves when it is killed part way.
bool IsBackupTemporary(std::string_view name) {
  constexpr std::string_view kPrefix = "before-schema-v2-";
  constexpr std::string_view kSuffix = ".db";
  std::optional<std::string_view> target = sqldb::VacuumTemporaryTarget(name);
  return target && target->size() > kPrefix.size() + kSuffix.size() &&
         target->starts_with(kPrefix) && target->ends_with(kSuffix);
}

Result<bool> HasDataToDestroy(Conn& conn) {
  for (std::string_view table : RetiredHostedTables()) {
    ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table));
    if (exists) return true;
  }
  return HasColumn(conn, "creation_submissions", "quote_json");
}

}  // namespace

const std::vector<LocalMigration>& CanonicalLocalMigrations() {
  static const std::vector<LocalMigration> migrations = BuildMigrations();
  return migrations;
}

const std::vector<const TableDef*>& LocalModels() {
  using namespace model;
  static const std::vector<const TableDef*> tables = {
      &Workspace::Table(),
      &IDSequence::Table(),
      &SystemSetting::Table(),
      &UserDailyActivity::Table(),
      &ModelChannel::Table(),
      &ChannelModel::Table(),
      &ChannelModelVariant::Table(),
      &ApiCallLog::Table(),
      &LogicalModel::Table(),
      &LogicalModelRevision::Table(),
      &LogicalModelRoute::Table(),
      &RouteAttempt::Table(),
      &ImageSubmission::Table(),
      &ImageSubmissionRequest::Table(),
      &ManagedLegacyCreate::Table(),
      &CloudAgentExecution::Table(),
      &CloudAgentZadavuMutation::Table(),
      &AgentProfile::Table(),
      &AgentLesson::Table(),
      &AgentMemorySetting::Table(),
      &PluginPlatformState::Table(),
      &UserPluginState::Table(),
      &Skill::Table(),
      &SkillVersion::Table(),
      &SkillFile::Table(),
      &UserSkillState::Table(),
      &Resource::Table(),
      &ResourceDeletionJob::Table(),
      &UserDailyUploadUsage::Table(),
      &UserUploadReservation::Table(),
      &ArkPrivateAssetBinding::Table(),
      &Asset::Table(),
      &AssetFolder::Table(),
      &AssetLibraryFacet::Table(),
      &AssetVersion::Table(),
      &AssetRepresentation::Table(),
      &ProjectAssetLink::Table(),
      &ProjectAssetFolder::Table(),
      &ProjectAssetCandidate::Table(),
      &VoiceProfile::Table(),
      &CharacterVoiceBinding::Table(),
      &Project::Table(),
      &ProjectFolder::Table(),
      &StyleProfile::Table(),
      &ProjectUnit::Table(),
      &ZadavuUnitLink::Table(),
      &Shot::Table(),
      &ShotRevision::Table(),
      &ShotArtifact::Table(),
      &ShotAssetReference::Table(),
      &WorkflowTemplateVersion::Table(),
      &WorkflowInstance::Table(),
      &WorkflowStepInstance::Table(),
      &WorkflowStepTask::Table(),
      &ProductionTaskLink::Table(),
      &ZadavuProject::Table(),
      &ZadavuSnapshot::Table(),
      &ZadavuSnapshotResource::Table(),
      &ZadavuReferenceScan::Table(),
      &ZadavuReferenceResource::Table(),
      &AgentOpRecord::Table(),
      &AssistantTurn::Table(),
      &MCPCall::Table(),
      &TaskEffect::Table(),
      &TaskEffectOwed::Table(),
      &TaskRecoveryOwed::Table(),
      &ZadavuFailureOwed::Table(),
      &AssistantContinuation::Table(),
      &AssistantSkillContext::Table(),
      &AssistantSkillContextMutation::Table(),
      &CreationConversation::Table(),
      &ZadavuLibraryFolder::Table(),
      &ZadavuDrawing::Table(),
      &ZadavuWorkflow::Table(),
      &ZadavuWorkflowRun::Table(),
      &ZadavuWorkflowResource::Table(),
      &ZadavuWorkflowRevision::Table(),
      &PromptTemplate::Table(),
      &UserPromptCustomization::Table(),
      &Task::Table(),
      &CreationRun::Table(),
      &CreationSubmission::Table(),
      &TaskTextDelta::Table(),
      &TaskTextDeltaTotal::Table(),
      &UserStorageTotal::Table(),
      &TaskLog::Table(),
      &model::Result::Table(),
  };
  return tables;
}

Result<std::vector<LocalSchemaMigration>> ListSchemaMigrations(Conn& conn) {
  std::vector<LocalSchemaMigration> out;
  if (!HasSchemaLedger(conn)) return out;
  const TableDef& table = LocalSchemaMigration::Table();
  Status s =
      conn.Query("SELECT " + table.select_list() + " FROM local_schema_migrations ORDER BY version",
                 {}, [&](const sqldb::Stmt& stmt) -> Status {
                   LocalSchemaMigration row;
                   ZX_RETURN_IF_ERROR(sqldb::Read(stmt, row));
                   out.push_back(std::move(row));
                   return Ok();
                 });
  if (!s) return Fail(Error::Wrap("读取本地结构迁移记录", s.error()));
  return out;
}

Status AssertLedgerImmutable(Conn& conn, const std::vector<LocalSchemaMigration>& snapshot) {
  const TableDef& table = LocalSchemaMigration::Table();
  const std::string sql =
      "SELECT " + table.select_list() + " FROM local_schema_migrations WHERE version = ? LIMIT 1";
  for (const LocalSchemaMigration& want : snapshot) {
    std::optional<LocalSchemaMigration> got;
    Status s = conn.Query(sql, {want.version}, [&](const sqldb::Stmt& stmt) -> Status {
      got.emplace();
      return sqldb::Read(stmt, *got);
    });
    if (s && !got) s = Fail(sqldb::kErrNoRows);
    if (!s) {
      return Fail(Error::Wrap("历史迁移身份丢失: v" + VersionText(want.version) + " " + want.name,
                              s.error()));
    }
    if (got->name != want.name || got->applied_at != want.applied_at) {
      return Fail("历史迁移身份被改写: v" + VersionText(want.version) + " 原 " + want.name + " " +
                  FormatRfc3339(want.applied_at) + " 现 " + got->name + " " +
                  FormatRfc3339(got->applied_at));
    }
  }
  return Ok();
}

Status BackupBeforeDestructiveMigration(sqldb::Db& db, int64_t version, const Clock& clock) {
  ZX_ASSIGN_OR_RETURN(bool needed, HasDataToDestroy(db));
  if (!needed) return Ok();

  std::string path;
  Status s = db.Query("PRAGMA database_list", {}, [&](const sqldb::Stmt& stmt) -> Status {
    if (stmt.Text(1) == "main") path = std::string(TrimSpace(stmt.Text(2)));
    return Ok();
  });
  if (!s) return Fail(Error::Wrap("读取 SQLite 数据库路径", s.error()));
  if (path.empty() || path == ":memory:") return Ok();

  std::filesystem::path dir = std::filesystem::path(path).parent_path() / kBackupsDir;
  if (Status made = MakePrivateDir(dir); !made) {
    return Fail(Error::Wrap("创建数据库备份目录", made.error()));
  }
  std::filesystem::path file =
      dir / ("before-schema-v" + VersionText(version) + "-" + BackupStamp(clock.Now()) + ".db");
  // Written under a temporary name and published whole, owner-only from the
  // start; an earlier backup of the same name is never overwritten.
  if (Status copied = sqldb::VacuumInto(db, file); !copied) {
    return Fail(Error::Wrap("创建破坏性迁移前备份", copied.error()));
  }
  return Ok();
}

void SweepBackupTemporaries(const std::filesystem::path& data_dir) {
  // The folder and every entry are looked at without following links: a
  // link is never something the backup made, and what it points to is
  // not this folder's to remove.
  const std::filesystem::path dir = data_dir / kBackupsDir;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(listing)) {
    if (IsBackupTemporary(entry->d_name)) doomed.emplace_back(entry->d_name);
  }
  for (const std::string& name : doomed) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(listing);  // closes fd too
}

Status RepairProductAgentContracts(Conn& conn) {
  const std::pair<const char*, std::vector<std::string>> keys[] = {
      {"tasks", {"id"}},
      {"image_submissions", {"attempt_id"}},
      {"agent_op_records", {"user_id", "op_id"}},
  };
  for (const auto& [table, columns] : keys) {
    ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table));
    if (exists) ZX_RETURN_IF_ERROR(RequirePrimaryKey(conn, table, columns));
  }
  ZX_RETURN_IF_ERROR(MigrateProductAgentSchema(conn));
  for (const IndexContract& contract : ProductAgentIndexContracts()) {
    ZX_ASSIGN_OR_RETURN(bool matches, MatchesIndex(conn, contract));
    if (matches) continue;
    ZX_ASSIGN_OR_RETURN(bool exists, HasNamedIndex(conn, contract.table, contract.name));
    if (exists) {
      auto dropped = conn.Exec("DROP INDEX " + sqldb::QuoteIdent(contract.name));
      if (!dropped) return Fail(dropped.error());
    }
    const TableDef& table =
        contract.table == "tasks" ? model::Task::Table() : model::AgentOpRecord::Table();
    const sqldb::IndexDef* index = table.FindIndex(contract.name);
    if (!index) return Fail("修复索引 " + contract.name + ": index is not declared");
    auto created = conn.Exec(sqldb::CreateIndexSql(table, *index));
    if (!created) return Fail(Error::Wrap("修复索引 " + contract.name, created.error()));
  }
  return RequireReconciledSchema(conn);
}

Status MigrateLocalSchema(sqldb::Db& db, const MigrateOptions& options) {
  const Clock& clock = options.clock ? *options.clock : RealClock();
  auto report = [&](int64_t version, MigrationPoint point) {
    if (options.on_progress) options.on_progress(version, point);
  };

  ScopedLegacyLog legacy_log(&options.log);
  ZX_ASSIGN_OR_RETURN(int64_t current, CurrentSchemaVersion(db));
  if (current > kCurrentSchemaVersion) {
    return Fail("数据库版本 " + VersionText(current) + " 高于当前程序支持的 " +
                VersionText(kCurrentSchemaVersion) + "，拒绝降级迁移");
  }
  if (auto r = sqldb::TopUp(db, LocalSchemaMigration::Table()); !r) {
    return Fail(Error::Wrap("初始化本地结构版本表", r.error()));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<LocalSchemaMigration> snapshot, ListSchemaMigrations(db));
  std::set<int64_t> recorded;
  for (const auto& row : snapshot) recorded.insert(row.version);
  ZX_ASSIGN_OR_RETURN(int64_t high_water, CurrentSchemaVersion(db));

  for (const LocalMigration& m : CanonicalLocalMigrations()) {
    if (recorded.contains(m.version) || m.version <= high_water) continue;
    if (m.destructive) {
      // VACUUM cannot run inside a transaction, so the copy is taken just
      // before the migration's own transaction opens; nothing else writes
      // in between (the run owns the only connection at start-up).
      ZX_RETURN_IF_ERROR(BackupBeforeDestructiveMigration(db, m.version, clock));
    }
    Status applied = sqldb::Transact(db, sqldb::TxKind::kDeferred, [&](Conn& tx) -> Status {
      ZX_RETURN_IF_ERROR(m.apply(tx, clock));
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx, LocalSchemaMigration{m.version, m.name, clock.Now()}));
      ZX_RETURN_IF_ERROR(AssertLedgerImmutable(tx, snapshot));
      report(m.version, MigrationPoint::kBeforeCommit);
      return Ok();
    });
    if (!applied) {
      return Fail(Error::Wrap("执行本地数据库迁移 v" + VersionText(m.version) + " " + m.name,
                              applied.error()));
    }
    report(m.version, MigrationPoint::kCommitted);
    ZX_ASSIGN_OR_RETURN(snapshot, ListSchemaMigrations(db));
    high_water = m.version;
  }

  ZX_RETURN_IF_ERROR(AssertLedgerImmutable(db, snapshot));
  if (high_water >= 6) {
    auto has = HasColumn(db, "agent_op_records", "payload_hash");
    if (has && *has) {
      if (Status s = EnsureAgentOpRecordsTable(db); !s) {
        return Fail(Error::Wrap("补齐 Agent 操作记录字段", s.error()));
      }
    }
  }
  if (high_water >= 11) {
    if (Status s = EnsureCreationConversationsIndexes(db); !s) {
      return Fail(Error::Wrap("补齐创作对话索引", s.error()));
    }
  }
  if (high_water >= 35) {
    // A table rebuilt since drops its triggers; put them back and recount.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate,
                               [](Conn& tx) -> Status { return EnsureStorageTotals(tx); });
    if (!s) return Fail(Error::Wrap("补齐存储用量统计", s.error()));
  }
  if (high_water >= 38) {
    // Likewise for the library's keys of the assets.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureAssetLibraryKeys(tx, /*fill=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐素材库检索字段", s.error()));
  }
  if (high_water >= 39 && high_water < 43) {
    // And for the library's running totals, counted again when a trigger
    // was missing.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureAssetLibraryCounts(tx, /*reseed=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐素材库计数", s.error()));
  }
  if (high_water >= 43) {
    // Their facet totals, which replaced them.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureAssetLibraryFacets(tx, /*reseed=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐素材库计数", s.error()));
  }
  if (high_water >= 40) {
    // And for the search's substring index, built again when a trigger was
    // missing.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureAssetLibrarySearch(tx, /*rebuild=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐素材库搜索索引", s.error()));
  }
  if (high_water >= 41) {
    // And for what finished tasks owe, found again when a trigger was
    // missing.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureTaskEffectsOwed(tx, /*refill=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐任务待办", s.error()));
  }
  if (high_water >= 42) {
    // And for the failed media tasks that still owe a recovery.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureTaskRecoveryOwed(tx, /*refill=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐失败任务取回待办", s.error()));
  }
  if (high_water >= 44) {
    // And for the canvas failures still to be written back.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureZadavuFailureOwed(tx, /*refill=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐画布失败回写待办", s.error()));
  }
  if (high_water >= 46) {
    // And for what each canvas references.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate,
                               [](Conn& tx) -> Status { return EnsureZadavuReferences(tx); });
    if (!s) return Fail(Error::Wrap("补齐画布引用记录", s.error()));
  }
  if (high_water >= 47) {
    // And for the turns' marks of their operation records.
    Status s = sqldb::Transact(db, sqldb::TxKind::kImmediate, [](Conn& tx) -> Status {
      return EnsureAssistantTurnReceiptMarks(tx, /*refill=*/false);
    });
    if (!s) return Fail(Error::Wrap("补齐助手回合操作记录标记", s.error()));
  }
  if (Status s = EnsureReadIndexes(db); !s) return Fail(Error::Wrap("补齐查询索引", s.error()));
  return RequireReconciledSchema(db);
}

}  // namespace zolvex::database
