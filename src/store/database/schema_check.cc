/*
 * Decides whether an open database has the tables, columns, keys, indexes and triggers the program
 * works with, and reads its version from the migration ledger. The small helpers turn a yes-or-no
 * lookup into a status with a message, and the larger checks chain them so that the first failure
 * ends the run and is the one reported. RequireLocalSchema is the full check: base tables,
 * structures due at the file's version, the version itself, then RequireReconciledSchema. The
 * latter reads the version again and applies its own gates, so it can also judge a file that is
 * not yet at the current version. ReadSchemaStatus reduces the full check to a flag.
 */
#include "store/database/schema_check.h"

#include <initializer_list>
#include <vector>

#include "store/database/schema_tools.h"
#include "store/model/assistant_records.h"
#include "store/model/canvas_reference_records.h"
#include "store/model/failure_writeback_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"

namespace zolvex::database {
namespace {

// Shared by many table checks and names no table, so the message alone does not tell which one was
// absent.
constexpr char kSchemaMissing[] = "本地工作区数据库结构缺失，请启用自动迁移";

// Fails with `message` when the table is missing.
Status RequireTable(sqldb::Conn& conn, std::string_view table, const std::string& message) {
  // The two ways to fail stay apart: a lookup that could not run returns its own error, and
  // `message` is used only for a table that was looked up and not found.
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table));
  if (!exists) return Fail(message);
  return Ok();
}

// Fails with prefix + column (+ suffix) for the first missing column.
Status RequireColumns(sqldb::Conn& conn, std::string_view table,
                      std::initializer_list<const char*> columns, const std::string& prefix,
                      const std::string& suffix = "") {
  // List order decides which column is named when several are absent. With the prefix "本地任务结构缺失列 "
  // and recovery_outcome missing, the result is "本地任务结构缺失列 recovery_outcome", whatever else is
  // missing too.
  for (const char* column : columns) {
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, table, column));
    if (!has) return Fail(prefix + column + suffix);
  }
  return Ok();
}

// For a column whose absence has a message of its own; the text is used as given, so a caller that
// wants the column named has to write it in.
Status RequireColumn(sqldb::Conn& conn, std::string_view table, const char* column,
                     const std::string& message) {
  ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, table, column));
  if (!has) return Fail(message);
  return Ok();
}

// Judges the index by its contract and not by its name alone. One message therefore covers both an
// absent index and one whose definition differs from the contract.
Status RequireIndex(sqldb::Conn& conn, const IndexContract& contract, const std::string& message) {
  ZX_ASSIGN_OR_RETURN(bool ok, MatchesIndex(conn, contract));
  if (!ok) return Fail(message);
  return Ok();
}

// For callers without wording of their own; the index name goes into the text, which tells apart
// the many indexes checked this way.
Status RequireIndex(sqldb::Conn& conn, const IndexContract& contract) {
  return RequireIndex(conn, contract, "本地数据库索引 " + contract.name + " 定义不完整");
}

// The library's key columns of the assets, the triggers that keep them and
// the indexes over them, and the library's facet totals with their triggers.
Status RequireAssetLibraryKeys(sqldb::Conn& conn, int64_t version) {
  // RequireAssetLibrarySearch uses the same text, so the message does not show whether the key
  // columns, the facet totals or the substring index failed.
  const std::string missing = "本地素材库检索结构缺失，请启用自动迁移";
  for (const model::AssetLibraryKeyColumn& c : model::AssetLibraryKeyColumns()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, "assets", c.name));
    if (!has) return Fail(missing);
  }
  // No delete trigger is asked for: the keys are columns of the asset's own row and go away with
  // it.
  for (const char* event : {"insert", "update"}) {
    ZX_ASSIGN_OR_RETURN(bool has,
                        HasTrigger(conn, model::AssetLibraryKeyTriggerName(event), "assets"));
    if (!has) return Fail(missing);
  }
  // These indexes are looked up by name and table only; their columns are not compared with a
  // contract.
  for (std::string_view index : model::AssetLibraryKeyIndexNames()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasNamedIndex(conn, "assets", index));
    if (!has) return Fail(missing);
  }
  // The older totals of versions 39-42 are not looked for: a file of those
  // versions is refused for its version anyway.
  if (version < 43) return Ok();
  ZX_RETURN_IF_ERROR(RequireTable(conn, "asset_library_facets", missing));
  // Unlike the key columns, the totals live in a table of their own, so a deleted asset has to be
  // taken off them and the delete trigger is required as well.
  for (const char* event : {"insert", "update", "delete"}) {
    ZX_ASSIGN_OR_RETURN(bool has,
                        HasTrigger(conn, model::AssetLibraryFacetTriggerName(event), "assets"));
    if (!has) return Fail(missing);
  }
  return Ok();
}

// A table of work still owed and the triggers, on the tables whose rows
// owe it, that keep it.
Status RequireOwedRows(sqldb::Conn& conn, std::string_view owed_table,
                       const std::vector<std::pair<std::string_view, std::string_view>>& triggers,
                       std::string (*trigger_name)(std::string_view table, std::string_view event),
                       const std::string& missing) {
  // `triggers` holds pairs of table and event, and `trigger_name` builds the trigger's name from
  // the two, in that order. The trigger is then looked up on the table of the same pair. The
  // wrappers below differ in the owed table, the pairs, the name function and the message.
  ZX_RETURN_IF_ERROR(RequireTable(conn, owed_table, missing));
  for (const auto& [table, event] : triggers) {
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, trigger_name(table, event), table));
    if (!has) return Fail(missing);
  }
  return Ok();
}

// What finished tasks owe.
Status RequireTaskEffectsOwed(sqldb::Conn& conn) {
  return RequireOwedRows(conn, model::kTaskEffectOwedTable, model::TaskEffectOwedTriggers(),
                         &model::TaskEffectOwedTriggerName, "本地任务待办结构缺失，请启用自动迁移");
}

// The failed media tasks that still owe a recovery.
Status RequireTaskRecoveryOwed(sqldb::Conn& conn) {
  return RequireOwedRows(conn, model::kTaskRecoveryOwedTable, model::TaskRecoveryOwedTriggers(),
                         &model::TaskRecoveryOwedTriggerName,
                         "本地失败任务取回结构缺失，请启用自动迁移");
}

// The canvas failures still to be written back.
Status RequireZadavuFailureOwed(sqldb::Conn& conn) {
  return RequireOwedRows(conn, model::kZadavuFailureOwedTable, model::ZadavuFailureOwedTriggers(),
                         &model::ZadavuFailureOwedTriggerName,
                         "本地画布失败回写结构缺失，请启用自动迁移");
}

// The turns' mark of their operation records and the triggers that keep
// it true to the records.
Status RequireAssistantTurnReceiptMarks(sqldb::Conn& conn) {
  const std::string missing = "助手回合操作记录标记缺失，请启用自动迁移";
  // The column comes first, then the triggers that maintain it; both failures share one message.
  ZX_RETURN_IF_ERROR(RequireColumn(conn, "assistant_turns", "has_op_records", missing));
  for (std::string_view name : model::AssistantTurnReceiptMarkTriggerNames()) {
    // The names come from the model without their tables, so this lookup gives no table, unlike
    // the other trigger checks here.
    ZX_ASSIGN_OR_RETURN(bool has, HasTrigger(conn, name));
    if (!has) return Fail(missing);
  }
  return Ok();
}

// The rows of what each canvas references and the triggers that keep them
// true to the canvases.
Status RequireZadavuReferences(sqldb::Conn& conn) {
  const std::string missing = "本地画布引用结构缺失，请启用自动迁移";
  ZX_RETURN_IF_ERROR(RequireTable(conn, model::kZadavuReferenceScanTable, missing));
  ZX_RETURN_IF_ERROR(RequireTable(conn, model::kZadavuReferenceResourceTable, missing));
  // The events come from the model and not from a list written here, so a change to that list
  // changes what this check demands.
  for (std::string_view event : model::ZadavuReferenceTriggerEvents()) {
    ZX_ASSIGN_OR_RETURN(
        bool has, HasTrigger(conn, model::ZadavuReferenceTriggerName(event), "zadavu_projects"));
    if (!has) return Fail(missing);
  }
  return Ok();
}

// The search's substring index of the assets and its triggers.
Status RequireAssetLibrarySearch(sqldb::Conn& conn) {
  const std::string missing = "本地素材库检索结构缺失，请启用自动迁移";
  // The index consists of two tables, and both must exist before its triggers are looked at.
  ZX_RETURN_IF_ERROR(RequireTable(conn, model::kAssetLibrarySearchTable, missing));
  ZX_RETURN_IF_ERROR(RequireTable(conn, model::kAssetLibrarySearchTermsTable, missing));
  for (const char* event : {"insert", "update", "delete"}) {
    ZX_ASSIGN_OR_RETURN(bool has,
                        HasTrigger(conn, model::AssetLibrarySearchTriggerName(event), "assets"));
    if (!has) return Fail(missing);
  }
  return Ok();
}

// The key is stored as positions in the column list. Following the key's order, and not the
// columns', matters for a composite key: positions {2, 0} give the third column's name and then
// the first's.
std::vector<std::string> KeyColumns(const sqldb::TableDef& table) {
  std::vector<std::string> key;
  for (int i : table.key()) key.push_back(table.columns()[i].name);
  return key;
}

// Every declared column present (bar `skip`), then the declared key.
Status RequireRecordColumns(sqldb::Conn& conn, const sqldb::TableDef& table,
                            std::string_view skip = {}) {
  for (const sqldb::Column& c : table.columns()) {
    // `skip` lets a file from before a column was introduced pass without it. An empty `skip`
    // leaves out nothing.
    if (!skip.empty() && c.name == skip) continue;
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, table.name(), c.name));
    if (!has) return Fail("本地数据库表 " + table.name() + " 缺失列 " + c.name);
  }
  // Comes after the columns, so an absent key column is reported by name and not as a wrong key.
  return RequirePrimaryKey(conn, table.name(), KeyColumns(table));
}

}  // namespace

// The definition is built once, on the first call, and the static keeps the returned reference
// valid for the rest of the process. With `version` as the key, the ledger holds at most one row
// for a version.
const sqldb::TableDef& LocalSchemaMigration::Table() {
  using R = LocalSchemaMigration;
  static const sqldb::TableDef table = sqldb::Define<R>(
      kSchemaLedgerTable, {sqldb::Col<&R::version>("version").PrimaryKey(),
                           sqldb::Col<&R::name>("name"), sqldb::Col<&R::applied_at>("applied_at")});
  return table;
}

// `ready` is copied and not derived from the two numbers, because a file can carry the expected
// version and still lack a structure.
json::object SchemaStatusJson(const SchemaStatus& status) {
  json::object out;
  out["current"] = status.current;
  out["expected"] = status.expected;
  out["ready"] = status.ready;
  return out;
}

// Asks sqlite_master and not the ledger itself, since selecting from an absent table would be an
// error. A query that fails also answers false, so callers cannot tell an unreadable file from one
// without a ledger.
bool HasSchemaLedger(sqldb::Conn& conn) {
  auto n = conn.QueryValue("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                           {kSchemaLedgerTable});
  return n && *n && (*n)->AsInt() > 0;
}

// The highest version recorded, or 0 when there is no ledger or it is empty. Rows 1, 2 and 5 give
// 5: gaps are not noticed. Open calls this before it changes the journal mode, so it must stay a
// pure read.
Result<int64_t> CurrentSchemaVersion(sqldb::Conn& conn) {
  if (!HasSchemaLedger(conn)) return 0;
  auto v = conn.QueryValue("SELECT max(version) FROM local_schema_migrations");
  if (!v) return Fail(Error::Wrap("读取本地结构版本", v.error()));
  // max() over an empty table still returns one row, holding NULL, so the null test is what
  // catches an empty ledger.
  if (!*v || (*v)->is_null()) return 0;
  return (*v)->AsInt();
}

// Demands the current version exactly, with everything that belongs to it. The order of the steps
// decides which message the user gets when several things are wrong.
Status RequireLocalSchema(sqldb::Conn& conn) {
  // These tables are needed whatever the version says. Looking for them before the version is read
  // makes an empty database fail as "structure missing" and not as a file of version 0.
  for (const char* table :
       {"assistant_continuations", "workspaces", "resources", "projects", "zadavu_projects",
        "tasks", "agent_op_records", "image_submissions", "assistant_turns",
        "creation_conversations", "zadavu_library_folders", "zadavu_drawings",
        "assistant_skill_contexts", "assistant_skill_context_mutations"}) {
    ZX_RETURN_IF_ERROR(RequireTable(conn, table, kSchemaMissing));
  }
  ZX_ASSIGN_OR_RETURN(int64_t version, CurrentSchemaVersion(conn));
  // Each gate asks for a structure once the file claims the version that requires it. A file of
  // another version is refused further down in any case, so the gates settle the message: at
  // version 37 without managed_legacy_creates the structure is reported missing, and with it the
  // version is.
  if (version >= 13)
    ZX_RETURN_IF_ERROR(RequireTable(conn, "user_upload_reservations", kSchemaMissing));
  if (version >= 31) ZX_RETURN_IF_ERROR(RequireTable(conn, "task_effects", kSchemaMissing));
  if (version >= 32) {
    ZX_RETURN_IF_ERROR(RequireTable(conn, "task_text_delta_totals", kSchemaMissing));
  }
  if (version >= 33) {
    ZX_RETURN_IF_ERROR(RequireTable(conn, "image_submission_requests", kSchemaMissing));
  }
  if (version >= 36) {
    IndexContract popular =
        MakeIndexContract("skills", "idx_skills_public_popular",
                          {"status", "is_private", "initial_added_count", "updated_at"});
    // The contract starts without descending columns, so the two sort columns are marked here;
    // status and is_private stay ascending.
    popular.descending = {"initial_added_count", "updated_at"};
    ZX_RETURN_IF_ERROR(RequireIndex(conn, popular));
  }
  if (version >= 37) {
    ZX_RETURN_IF_ERROR(RequireTable(conn, "managed_legacy_creates", kSchemaMissing));
  }
  // The version is passed on because the facet totals inside this check are required only from 43,
  // while the key columns are from 38.
  if (version >= 38) ZX_RETURN_IF_ERROR(RequireAssetLibraryKeys(conn, version));
  if (version >= 40) ZX_RETURN_IF_ERROR(RequireAssetLibrarySearch(conn));
  if (version >= 41) ZX_RETURN_IF_ERROR(RequireTaskEffectsOwed(conn));
  if (version >= 42) ZX_RETURN_IF_ERROR(RequireTaskRecoveryOwed(conn));
  if (version >= 44) ZX_RETURN_IF_ERROR(RequireZadavuFailureOwed(conn));
  if (version >= 46) ZX_RETURN_IF_ERROR(RequireZadavuReferences(conn));
  // Refuses older and newer files alike, and the message gives both numbers. A newer file has
  // passed all the gates above by then, so it gets this message only if those structures are
  // intact.
  if (version != kCurrentSchemaVersion) {
    return Fail("本地工作区数据库版本为 " + std::to_string(version) + "，期望 " +
                std::to_string(kCurrentSchemaVersion) + "，请启用自动迁移");
  }
  // From here on the version is known to be the current one, so these checks need no gate.
  ZX_RETURN_IF_ERROR(RequireColumns(conn, "tasks",
                                    {"recovery_outcome", "nolt_usage_state", "nolt_billing_state",
                                     "nolt_reconcile_deadline", "image_job_id"},
                                    "本地任务结构缺失列 "));
  ZX_RETURN_IF_ERROR(RequireAssistantContinuations(conn));
  ZX_RETURN_IF_ERROR(RequireAssistantContinuationIntentFence(conn));
  return RequireReconciledSchema(conn);
}

// Does not insist on the current version: it reads the ledger itself and asks for what that
// version should have. A new check needs a gate with the version that introduced its structure, or
// files of earlier versions would fail here.
Status RequireReconciledSchema(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(RequirePrimaryKey(conn, "tasks", {"id"}));
  // The tables are checked before their columns, so that a lost table is answered with the advice
  // to restore a backup or run the repair migration.
  for (const char* table : {"image_submissions", "agent_op_records"}) {
    ZX_RETURN_IF_ERROR(
        RequireTable(conn, table, "本地图片恢复或 Agent 操作表缺失，请从备份恢复或使用修复迁移"));
  }
  ZX_RETURN_IF_ERROR(RequireColumns(
      conn, "tasks", {"failure_diagnostics", "client_operation_id", "client_operation_hash"},
      "本地任务结构缺失列 "));
  ZX_RETURN_IF_ERROR(
      RequireColumn(conn, "agent_op_records", "turn_id", "本地 Agent 幂等或回合归属结构缺失"));
  // Read once for all the gates below; the checks above it apply to every version.
  ZX_ASSIGN_OR_RETURN(int64_t v, CurrentSchemaVersion(conn));

  // The quota column of image submissions came with version 30.
  ZX_RETURN_IF_ERROR(
      RequireRecordColumns(conn, model::ImageSubmission::Table(), v < 30 ? "settled_quota" : ""));
  // No gate: this record's declared columns are demanded at every version, so a column added to
  // its definition is demanded of older files too.
  ZX_RETURN_IF_ERROR(RequireRecordColumns(conn, model::AgentOpRecord::Table()));
  if (v >= 30) ZX_RETURN_IF_ERROR(RequireRecordColumns(conn, model::MCPCall::Table()));
  if (v >= 31) ZX_RETURN_IF_ERROR(RequireRecordColumns(conn, model::TaskEffect::Table()));
  if (v >= 32) {
    ZX_RETURN_IF_ERROR(RequireRecordColumns(conn, model::TaskTextDeltaTotal::Table()));
  }
  if (v >= 35) ZX_RETURN_IF_ERROR(RequireRecordColumns(conn, model::UserStorageTotal::Table()));

  // These contracts also apply at every version, and the message names the index that failed.
  for (const IndexContract& contract : ProductAgentIndexContracts()) {
    ZX_RETURN_IF_ERROR(RequireIndex(conn, contract));
  }

  // The gates are independent and add up. At version 15 the checks for 10, 11, 12, 14 and 15 run:
  // turns, conversations, library, skill pins and permissions. Several later ones look at columns
  // of assistant_turns, whose table the first gate has already confirmed.
  if (v >= 10) ZX_RETURN_IF_ERROR(RequireAssistantTurnsSchema(conn));
  if (v >= 11) ZX_RETURN_IF_ERROR(RequireCreationConversationsSchema(conn));
  if (v >= 12) ZX_RETURN_IF_ERROR(RequireZadavuLibrarySchema(conn));
  if (v >= 14) ZX_RETURN_IF_ERROR(RequireAssistantSkillPins(conn));
  if (v >= 15) ZX_RETURN_IF_ERROR(RequireAssistantPermissions(conn));
  if (v >= 16) ZX_RETURN_IF_ERROR(RequireAssistantSessions(conn));
  if (v >= 20) ZX_RETURN_IF_ERROR(RequireAssistantProductionAuthorization(conn));
  if (v >= 21) ZX_RETURN_IF_ERROR(RequireSkillMarketReleaseMetadata(conn));
  if (v >= 22) {
    for (const char* table :
         {"zadavu_workflows", "zadavu_workflow_runs", "zadavu_workflow_resources"}) {
      ZX_RETURN_IF_ERROR(RequireTable(conn, table, "本地可复用工作流表缺失，请启用自动迁移"));
    }
  }
  if (v >= 23) {
    ZX_RETURN_IF_ERROR(RequireColumn(conn, "tasks", "workflow_source_cipher",
                                     "本地任务工作流来源快照列缺失，请启用自动迁移"));
  }
  if (v >= 24) {
    // One message for the revision table and for the revision columns of the workflows and their
    // runs: the three came together, and lacking any of them means the same step is incomplete.
    const std::string message = "本地工作流版本结构缺失，请启用自动迁移";
    ZX_RETURN_IF_ERROR(RequireTable(conn, "zadavu_workflow_revisions", message));
    ZX_RETURN_IF_ERROR(RequireColumn(conn, "zadavu_workflows", "revision", message));
    ZX_RETURN_IF_ERROR(RequireColumn(conn, "zadavu_workflow_runs", "template_revision", message));
  }
  if (v >= 47) ZX_RETURN_IF_ERROR(RequireAssistantTurnReceiptMarks(conn));
  if (v >= 31) {
    ZX_RETURN_IF_ERROR(RequireTable(conn, "task_effects", "本地任务副作用表缺失，请启用自动迁移"));
    // The index has to be unique over all six columns together, so one task may have many effects
    // as long as they differ in at least one of them. It gets a message of its own, which says
    // that the index is a unique one.
    ZX_RETURN_IF_ERROR(RequireIndex(
        conn,
        MakeIndexContract(
            "task_effects", "idx_task_effects_identity",
            {"task_id", "kind", "node_id", "output_index", "conversation_id", "message_id"}, true),
        "本地任务副作用唯一索引 idx_task_effects_identity 缺失或定义不完整"));
  }
  return Ok();
}

// Fails only when the version cannot be read. A schema that does not pass is an ordinary answer:
// the status still carries the version found, and the reason for the refusal is dropped.
Result<SchemaStatus> ReadSchemaStatus(sqldb::Conn& conn) {
  SchemaStatus status;
  auto version = CurrentSchemaVersion(conn);
  if (!version) return Fail(version.error());
  status.current = *version;
  if (!RequireLocalSchema(conn)) return status;
  status.ready = status.current == kCurrentSchemaVersion;
  return status;
}

// Lists the columns as of version 10. Columns that came later, such as skill_pins_json (14) or
// permission_mode (15), have checks behind their own gates; adding them here would refuse files
// between those versions.
Status RequireAssistantTurnsSchema(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(
      RequireTable(conn, "assistant_turns", "本地助手业务回合表缺失，请启用自动迁移"));
  ZX_RETURN_IF_ERROR(RequireColumns(
      conn, "assistant_turns",
      {"turn_id", "user_id", "zadavu_id", "revision_before", "created_at", "updated_at", "state",
       "selected_node_ids", "referenced_asset_ids", "referenced_zadavu_ids", "associated_asset_ids",
       "associated_task_ids", "undone", "change_json", "document"},
      "本地助手业务回合表缺失列 "));
  ZX_RETURN_IF_ERROR(RequirePrimaryKey(conn, "assistant_turns", {"turn_id"}));
  return RequireIndex(conn, MakeIndexContract("assistant_turns", "idx_assistant_turns_user_zadavu",
                                              {"user_id", "zadavu_id"}));
}

// The key joins user and conversation, so the same conversation id may exist for two users.
Status RequireCreationConversationsSchema(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(
      RequireTable(conn, "creation_conversations", "本地创作对话表缺失，请启用自动迁移"));
  ZX_RETURN_IF_ERROR(
      RequireColumns(conn, "creation_conversations",
                     {"user_id", "conversation_id", "revision", "document", "deleted",
                      "import_operation_id", "import_hash", "created_at", "updated_at"},
                     "本地创作对话表缺失列 "));
  ZX_RETURN_IF_ERROR(
      RequirePrimaryKey(conn, "creation_conversations", {"user_id", "conversation_id"}));
  ZX_RETURN_IF_ERROR(RequireIndex(
      conn, MakeIndexContract("creation_conversations", "idx_creation_conversations_user_updated",
                              {"user_id", "updated_at"})));
  // Unique and partial: the index covers only rows that came from an import. A user can have many
  // conversations with a NULL import_operation_id, but a second row with the same user and import
  // operation is rejected by SQLite.
  return RequireIndex(
      conn, MakeIndexContract("creation_conversations", "idx_creation_conversations_user_import",
                              {"user_id", "import_operation_id"}, true, true,
                              "import_operation_id IS NOT NULL"));
}

// Covers three tables: folders, drawings, and the column by which a canvas in zadavu_projects
// points to its folder. Both new tables are confirmed before their columns, keys and indexes are
// looked at.
Status RequireZadavuLibrarySchema(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(
      RequireTable(conn, "zadavu_library_folders", "本地画布文件夹表缺失，请启用自动迁移"));
  ZX_RETURN_IF_ERROR(RequireTable(conn, "zadavu_drawings", "本地画板表缺失，请启用自动迁移"));
  ZX_RETURN_IF_ERROR(RequireColumns(
      conn, "zadavu_library_folders",
      {"id", "user_id", "name", "cover_resource_id", "deleted_at", "created_at", "updated_at"},
      "本地画布文件夹表缺失列 "));
  ZX_RETURN_IF_ERROR(RequireColumns(
      conn, "zadavu_drawings",
      {"user_id", "zadavu_id", "drawing_id", "engine", "revision", "snapshot_json", "shape_count",
       "page_count", "preview_resource_id", "render_resource_id", "render_page_id", "render_width",
       "render_height", "render_mime_type", "render_background", "render_storage_key", "deleted_at",
       "created_at", "updated_at"},
      "本地画板表缺失列 "));
  ZX_RETURN_IF_ERROR(RequireColumn(conn, "zadavu_projects", "library_folder_id",
                                   "本地画布表缺失列 library_folder_id"));
  ZX_RETURN_IF_ERROR(RequirePrimaryKey(conn, "zadavu_library_folders", {"id"}));
  // A drawing is identified inside its user's canvas, so the same drawing_id may appear in
  // different canvases.
  ZX_RETURN_IF_ERROR(
      RequirePrimaryKey(conn, "zadavu_drawings", {"user_id", "zadavu_id", "drawing_id"}));
  ZX_RETURN_IF_ERROR(RequireIndex(
      conn,
      MakeIndexContract("zadavu_library_folders", "idx_zadavu_library_folders_user", {"user_id"})));
  ZX_RETURN_IF_ERROR(RequireIndex(
      conn, MakeIndexContract("zadavu_drawings", "idx_zadavu_drawings_zadavu", {"zadavu_id"})));
  // Begins with user_id, so it serves lookups of one user's canvases by folder; an index on the
  // folder alone would not meet the contract.
  return RequireIndex(conn,
                      MakeIndexContract("zadavu_projects", "idx_zadavu_projects_library_folder",
                                        {"user_id", "library_folder_id"}));
}

Status RequireAssistantSkillPins(sqldb::Conn& conn) {
  return RequireColumn(conn, "assistant_turns", "skill_pins_json",
                       "本地助手技能版本范围缺失，请启用自动迁移");
}

// The one caller that uses the suffix, so the column stands in the middle of the sentence:
// "助手权限和撤销记录缺少 permission_mode，请启用自动迁移".
Status RequireAssistantPermissions(sqldb::Conn& conn) {
  return RequireColumns(conn, "assistant_turns", {"permission_mode", "zadavu_snapshots_json"},
                        "助手权限和撤销记录缺少 ", "，请启用自动迁移");
}

// The two columns are checked one by one because each has its own message, the first for the
// session binding and the second for the use of earlier material.
Status RequireAssistantSessions(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(RequireColumn(conn, "assistant_turns", "durable_session_id",
                                   "助手会话绑定缺失，请启用自动迁移"));
  return RequireColumn(conn, "assistant_turns", "durable_native_sources",
                       "助手历史素材授权缺失，请启用自动迁移");
}

// Walks the declared columns itself, as RequireRecordColumns does, in order to give its own
// message. It has no gate and is called after the version was found to be current.
Status RequireAssistantContinuations(sqldb::Conn& conn) {
  const sqldb::TableDef& table = model::AssistantContinuation::Table();
  for (const sqldb::Column& c : table.columns()) {
    ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, table.name(), c.name));
    if (!has) return Fail("助手接续回执缺失列 " + c.name);
  }
  ZX_RETURN_IF_ERROR(RequirePrimaryKey(conn, table.name(), {"id"}));
  // Uniqueness on turn_id is what limits a turn to one continuation; a plain index of the same
  // name would not meet the contract.
  return RequireIndex(
      conn, MakeIndexContract(table.name(), "idx_assistant_continuation_turn", {"turn_id"}, true),
      "助手接续回合唯一索引缺失");
}

// Also called without a gate, after the version comparison in RequireLocalSchema;
// RequireReconciledSchema does not ask for this column, so a file checked by that function alone
// can pass without it.
Status RequireAssistantContinuationIntentFence(sqldb::Conn& conn) {
  return RequireColumn(conn, "assistant_turns", "continuation_invalidated",
                       "助手接续意图状态缺失，请启用自动迁移");
}

Status RequireAssistantProductionAuthorization(sqldb::Conn& conn) {
  return RequireColumn(conn, "assistant_turns", "generation_authorization_json",
                       "助手制作授权结构缺失，请启用自动迁移");
}

// The column belongs to skill_versions, a table that has no existence check of its own in this
// chain.
Status RequireSkillMarketReleaseMetadata(sqldb::Conn& conn) {
  return RequireColumn(conn, "skill_versions", "market_release_json",
                       "本地技能市场版本资料缺失，请启用自动迁移");
}

}  // namespace zolvex::database
