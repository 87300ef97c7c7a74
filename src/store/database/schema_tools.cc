/*
 * Reads a database's structure from the SQLite catalogue and adds the tables, columns and indexes
 * that are missing. The table functions share one course: look the table up, create it whole or
 * top up its columns, then ensure its indexes, which may need columns just added. Existing objects
 * are found by name and left alone, so a repeated run changes nothing; whether an index or key has
 * the right definition is decided separately by MatchesIndex and RequirePrimaryKey. Nothing here
 * opens a transaction, so a caller that wants all or nothing has to run these functions inside
 * one.
 */
#include "store/database/schema_tools.h"

#include <algorithm>

#include "base/kernel/text.h"
#include "store/sqldb/record.h"
#include "store/sqldb/schema.h"

namespace zolvex::database {
namespace {

// The definition is whatever follows the column name in ADD COLUMN: the type plus any constraint
// and default.
struct ColumnText {
  const char* name;
  const char* definition;
};

// Adds the columns one at a time in list order and stops at the first failure, leaving those
// already added. SQLite appends each new column at the end, so a topped-up table can have another
// column order than a freshly created one; statements should name their columns.
Status TopUpColumns(sqldb::Conn& conn, std::string_view table,
                    std::initializer_list<ColumnText> columns) {
  for (const ColumnText& c : columns)
    ZX_RETURN_IF_ERROR(EnsureColumn(conn, table, c.name, c.definition));
  return Ok();
}

// The statements passed in have no IF NOT EXISTS, so the caller must have found the table absent
// first. The message becomes the outer text around the database's error.
Status CreateWith(sqldb::Conn& conn, std::string_view statement, const char* message) {
  auto r = conn.Exec(statement);
  if (!r) return Fail(Error::Wrap(message, r.error()));
  return Ok();
}

// Changes ASCII letters only and ignores the locale; bytes of other characters pass through
// untouched. That suits SQL keywords and the identifiers used here.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// Carries no data; it only gives WithDetail a type of its own for errors made by WrapWithText.
struct WrappedText {};

// Joins the prefix and the cause's text directly, so the caller must put any separator, such as ":
// ", at the end of the prefix. The cause itself is handed over as well.
Error WrapWithText(std::string prefix, const Error& cause) {
  return Error::WithDetail(WrappedText{}, prefix + cause.Text(), Error::TextMode::kMessage, &cause);
}

// The descending setting is not a parameter and keeps the default of IndexContract. For an index
// with descending columns it has to be set on the returned contract, because MatchesIndex compares
// it.
IndexContract MakeIndexContract(std::string table, std::string name,
                                std::vector<std::string> columns, bool unique, bool partial,
                                std::string where_contains) {
  IndexContract c;
  c.table = std::move(table);
  c.name = std::move(name);
  c.columns = std::move(columns);
  c.unique = unique;
  c.partial = partial;
  c.where_contains = std::move(where_contains);
  return c;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Callers may pick entries by position, as the tests do with entry 0 for the tasks index;
// add new contracts at the end.
const std::vector<IndexContract>& ProductAgentIndexContracts() {
  static const std::vector<IndexContract> contracts = {
      MakeIndexContract("tasks", "idx_tasks_user_client_op", {"user_id", "client_operation_id"},
                        true),
      MakeIndexContract("agent_op_records", "idx_agent_op_records_turn_id", {"turn_id"}),
  };
  return contracts;
}

Result<bool> HasTable(sqldb::Conn& conn, std::string_view table) {
  return sqldb::TableExists(conn, table);
}

// Compares names exactly, although SQLite itself ignores case: with a column n, asking for N gives
// false.
Result<bool> HasColumn(sqldb::Conn& conn, std::string_view table, std::string_view column) {
  auto columns = sqldb::TableColumns(conn, table);
  if (!columns) {
    return Fail(Error::Wrap("读取本地表 " + std::string(table) + " 列", columns.error()));
  }
  return std::ranges::any_of(*columns,
                             [&](const sqldb::ColumnInfo& c) { return c.name == column; });
}

// Searches only the indexes of the given table. It tells nothing about columns or uniqueness; that
// takes MatchesIndex.
Result<bool> HasNamedIndex(sqldb::Conn& conn, std::string_view table, std::string_view index) {
  auto indexes = sqldb::TableIndexes(conn, table);
  if (!indexes) {
    return Fail(Error::Wrap("读取本地表 " + std::string(table) + " 索引", indexes.error()));
  }
  return std::ranges::any_of(*indexes, [&](const sqldb::IndexInfo& i) { return i.name == index; });
}

// With an empty table name the trigger is looked up by name alone; otherwise it must also belong
// to that table. The names are bound as parameters and compared exactly as stored.
Result<bool> HasTrigger(sqldb::Conn& conn, std::string_view name, std::string_view table) {
  auto n = table.empty() ? conn.QueryValue(
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                               "name = ?",
                               {std::string(name)})
                         : conn.QueryValue(
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                               "tbl_name = ? AND name = ?",
                               {std::string(table), std::string(name)});
  if (!n) return Fail(n.error());
  // COUNT(*) yields a row even when nothing matches, so absence shows up as 0; a result without a
  // value would count as absent too.
  return *n && (*n)->AsInt() > 0;
}

// The definition goes into the statement unquoted, so it must be SQL text from the program itself.
// SQLite does not add a NOT NULL column without a default other than NULL, nor a PRIMARY KEY or
// UNIQUE one, so definitions passed here have to keep within that.
Status EnsureColumn(sqldb::Conn& conn, std::string_view table, std::string_view column,
                    std::string_view definition) {
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, table));
  if (!exists) {
    return Fail("本地数据库表 " + std::string(table) + " 不存在，无法添加列 " +
                std::string(column));
  }
  ZX_ASSIGN_OR_RETURN(bool has, HasColumn(conn, table, column));
  // An existing column is accepted by name alone; its type, default and constraints are not
  // compared with the definition.
  if (has) return Ok();
  // The names are this package's constants; quoting keeps even those from
  // ever being read as SQL.
  std::string sql = "ALTER TABLE " + sqldb::QuoteIdent(table) + " ADD COLUMN " +
                    sqldb::QuoteIdent(column) + " " + std::string(definition);
  auto r = conn.Exec(sql);
  if (!r) {
    return Fail(Error::Wrap("添加本地数据库列 " + std::string(table) + "." + std::string(column),
                            r.error()));
  }
  return Ok();
}

// The index argument and the name inside the statement must agree. If they differed, the lookup
// would miss the index created earlier and the next run would try to create it again.
Status EnsureIndex(sqldb::Conn& conn, std::string_view table, std::string_view index,
                   std::string_view statement) {
  ZX_ASSIGN_OR_RETURN(bool has, HasNamedIndex(conn, table, index));
  if (has) return Ok();
  auto r = conn.Exec(statement);
  if (!r) return Fail(Error::Wrap("创建本地数据库索引 " + std::string(index), r.error()));
  return Ok();
}

// Goes from cheap to costly: name, flags, column lists, and only then the stored SQL. A missing
// index is a plain false, while a failed catalogue read is an error.
Result<bool> MatchesIndex(sqldb::Conn& conn, const IndexContract& contract) {
  auto indexes = sqldb::TableIndexes(conn, contract.table);
  if (!indexes) return Fail(Error::Wrap("读取本地索引", indexes.error()));
  auto it = std::ranges::find_if(
      *indexes, [&](const sqldb::IndexInfo& i) { return i.name == contract.name; });
  if (it == indexes->end()) return false;
  if (it->unique != contract.unique || it->partial != contract.partial) return false;
  // The lists are compared as a whole, so order and length count: an index on (b, a) or (a, b, c)
  // does not satisfy a contract for (a, b).
  if (it->columns != contract.columns || it->descending != contract.descending) return false;
  // Without a condition text the comparison ends here; for a partial index, this means that any
  // WHERE clause is accepted.
  if (contract.where_contains.empty()) return true;
  ZX_ASSIGN_OR_RETURN(std::string sql, sqldb::StoredSql(conn, "index", contract.name));
  // Looks for the condition anywhere in the stored statement and ignores only case. Spacing has to
  // agree, and additional conditions around the wanted text are accepted.
  return ToUpper(sql).find(ToUpper(contract.where_contains)) != std::string::npos;
}

// Demands the key columns in exactly this order with none left over. It only refuses and never
// repairs: SQLite cannot change the primary key of an existing table, which would have to be
// rebuilt.
Status RequirePrimaryKey(sqldb::Conn& conn, std::string_view table,
                         const std::vector<std::string>& columns) {
  auto refuse = [&] {
    return Fail("本地数据库表 " + std::string(table) + " 主键定义不完整，拒绝自动修复");
  };
  ZX_ASSIGN_OR_RETURN(std::vector<sqldb::ColumnInfo> info, sqldb::TableColumns(conn, table));
  // One slot per required column, filled by key position. For {user_id, op_id}, a key declared as
  // (op_id, user_id) fills the slots as {op_id, user_id} and fails the comparison below.
  std::vector<std::string> placed(columns.size());
  for (const sqldb::ColumnInfo& c : info) {
    if (c.primary_key == 0) continue;
    // A position beyond the required count means the key has more columns than wanted. Returning
    // here also keeps the index into placed within its bounds.
    if (c.primary_key > static_cast<int>(columns.size())) return refuse();
    placed[c.primary_key - 1] = c.name;
  }
  // A slot that no column filled still holds an empty name, so a shorter key, a table without a
  // key and a missing table are refused here too.
  if (placed != columns) return refuse();
  return Ok();
}

// SQLite treats NULLs as distinct in a unique index, so a user can have many tasks whose
// client_operation_id is NULL. An empty string is an ordinary value and can occur once per user.
// Existing duplicates make the creation fail.
Status EnsureTaskUserClientOpIndex(sqldb::Conn& conn) {
  return EnsureIndex(
      conn, "tasks", "idx_tasks_user_client_op",
      "CREATE UNIQUE INDEX idx_tasks_user_client_op ON tasks(user_id, client_operation_id)");
}

Status EnsureAgentOpTurnIndex(sqldb::Conn& conn) {
  return EnsureIndex(conn, "agent_op_records", "idx_agent_op_records_turn_id",
                     "CREATE INDEX idx_agent_op_records_turn_id ON agent_op_records(turn_id)");
}

Status EnsureAssistantTurnsUserZadavuIndex(sqldb::Conn& conn) {
  return EnsureIndex(
      conn, "assistant_turns", "idx_assistant_turns_user_zadavu",
      "CREATE INDEX idx_assistant_turns_user_zadavu ON assistant_turns(user_id, zadavu_id)");
}

Status EnsureCreationConversationsUserUpdatedIndex(sqldb::Conn& conn) {
  return EnsureIndex(conn, "creation_conversations", "idx_creation_conversations_user_updated",
                     "CREATE INDEX idx_creation_conversations_user_updated ON "
                     "creation_conversations(user_id, updated_at)");
}

// The condition leaves rows without an import out of the uniqueness rule, whether the id is NULL
// or empty. Two conversations of one user collide only when they share a real import id.
Status EnsureCreationConversationsUserImportIndex(sqldb::Conn& conn) {
  return EnsureIndex(conn, "creation_conversations", "idx_creation_conversations_user_import",
                     "CREATE UNIQUE INDEX idx_creation_conversations_user_import ON "
                     "creation_conversations(user_id, import_operation_id) WHERE "
                     "import_operation_id IS NOT NULL AND import_operation_id != ''");
}

Status EnsureAgentOpRecordsTable(sqldb::Conn& conn) {
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, "agent_op_records"));
  // user_id and op_id are not in the top-up list: they form the primary key, which ALTER TABLE
  // cannot add. A table lacking them is not mended here.
  if (exists) {
    ZX_RETURN_IF_ERROR(TopUpColumns(conn, "agent_op_records",
                                    {{"op", "TEXT"},
                                     {"payload_hash", "TEXT"},
                                     {"status", "TEXT"},
                                     {"result_json", "TEXT"},
                                     {"turn_id", "TEXT"},
                                     {"caller_kind", "TEXT"},
                                     {"client_id", "TEXT"},
                                     {"client_label", "TEXT"},
                                     {"created_at", "DATETIME"},
                                     {"updated_at", "DATETIME"}}));
  } else {
    ZX_RETURN_IF_ERROR(CreateWith(conn,
                                  "CREATE TABLE agent_op_records (user_id TEXT, op_id TEXT, op "
                                  "TEXT, payload_hash TEXT, status TEXT, result_json TEXT, turn_id "
                                  "TEXT, caller_kind TEXT, client_id TEXT, client_label TEXT, "
                                  "created_at DATETIME, updated_at DATETIME, PRIMARY KEY (user_id, "
                                  "op_id))",
                                  "创建 Agent 操作表"));
  }
  // Has to come after the top-up, since an older table may have gained turn_id only just now and
  // the index needs it.
  return EnsureAgentOpTurnIndex(conn);
}

Status EnsureImageSubmissionsTable(sqldb::Conn& conn) {
  constexpr char kTaskIndex[] =
      "CREATE INDEX idx_image_submissions_task_id ON image_submissions(task_id)";
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, "image_submissions"));
  if (exists) {
    // The added columns allow NULL, so rows that existed before hold NULL in them, for instance in
    // send_count, until something writes a value. attempt_id is left out as the primary key.
    ZX_RETURN_IF_ERROR(TopUpColumns(conn, "image_submissions",
                                    {{"task_id", "TEXT"},
                                     {"user_id", "TEXT"},
                                     {"request_cipher", "TEXT"},
                                     {"query_cipher", "TEXT"},
                                     {"send_count", "INTEGER"},
                                     {"response_accepted", "NUMERIC"},
                                     {"created_at", "DATETIME"}}));
  } else {
    ZX_RETURN_IF_ERROR(
        CreateWith(conn,
                   "CREATE TABLE image_submissions (attempt_id TEXT PRIMARY KEY, task_id TEXT, "
                   "user_id TEXT, request_cipher TEXT, query_cipher TEXT, send_count INTEGER, "
                   "response_accepted NUMERIC, created_at DATETIME)",
                   "创建图片恢复表"));
  }
  // Both indexes use columns from the top-up list, so they are created only once task_id and
  // user_id are certain to exist.
  ZX_RETURN_IF_ERROR(
      EnsureIndex(conn, "image_submissions", "idx_image_submissions_task_id", kTaskIndex));
  return EnsureIndex(conn, "image_submissions", "idx_image_submissions_user_id",
                     "CREATE INDEX idx_image_submissions_user_id ON image_submissions(user_id)");
}

Status EnsureAssistantTurnsTable(sqldb::Conn& conn) {
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, "assistant_turns"));
  if (exists) {
    // These definitions are looser than those in the CREATE below: user_id, zadavu_id,
    // revision_before, state and undone are NOT NULL only in a new table. SQLite could not add
    // user_id, zadavu_id or state as NOT NULL without a default. Code reading an old table has to
    // expect NULL there.
    ZX_RETURN_IF_ERROR(TopUpColumns(conn, "assistant_turns",
                                    {{"user_id", "TEXT"},
                                     {"zadavu_id", "TEXT"},
                                     {"revision_before", "INTEGER"},
                                     {"created_at", "DATETIME"},
                                     {"updated_at", "DATETIME"},
                                     {"state", "TEXT"},
                                     {"selected_node_ids", "TEXT"},
                                     {"referenced_asset_ids", "TEXT"},
                                     {"referenced_zadavu_ids", "TEXT"},
                                     {"associated_asset_ids", "TEXT"},
                                     {"associated_task_ids", "TEXT"},
                                     {"undone", "NUMERIC"},
                                     {"change_json", "TEXT"},
                                     {"document", "TEXT"}}));
  } else {
    ZX_RETURN_IF_ERROR(CreateWith(
        conn,
        "CREATE TABLE assistant_turns (turn_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
        "zadavu_id TEXT NOT NULL, revision_before INTEGER NOT NULL DEFAULT 0, created_at "
        "DATETIME, updated_at DATETIME, state TEXT NOT NULL, selected_node_ids TEXT, "
        "referenced_asset_ids TEXT, referenced_zadavu_ids TEXT, associated_asset_ids TEXT, "
        "associated_task_ids TEXT, undone NUMERIC NOT NULL DEFAULT 0, change_json TEXT, document "
        "TEXT)",
        "创建助手业务回合表"));
  }
  return EnsureAssistantTurnsUserZadavuIndex(conn);
}

// Works on the indexes alone and needs the table with user_id, updated_at and import_operation_id
// already in place.
Status EnsureCreationConversationsIndexes(sqldb::Conn& conn) {
  ZX_RETURN_IF_ERROR(EnsureCreationConversationsUserUpdatedIndex(conn));
  return EnsureCreationConversationsUserImportIndex(conn);
}

Status EnsureCreationConversationsTable(sqldb::Conn& conn) {
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(conn, "creation_conversations"));
  if (exists) {
    // The three NOT NULL columns carry defaults because SQLite demands one when adding such a
    // column. Existing rows thus read as revision 0, document '{}' and not deleted. A new table
    // gives document no default, so there an insert must supply it.
    ZX_RETURN_IF_ERROR(TopUpColumns(conn, "creation_conversations",
                                    {{"revision", "INTEGER NOT NULL DEFAULT 0"},
                                     {"document", "TEXT NOT NULL DEFAULT '{}'"},
                                     {"deleted", "NUMERIC NOT NULL DEFAULT 0"},
                                     {"import_operation_id", "TEXT"},
                                     {"import_hash", "TEXT"},
                                     {"created_at", "DATETIME"},
                                     {"updated_at", "DATETIME"}}));
  } else {
    ZX_RETURN_IF_ERROR(CreateWith(
        conn,
        "CREATE TABLE creation_conversations (user_id TEXT NOT NULL, conversation_id TEXT NOT "
        "NULL, revision INTEGER NOT NULL DEFAULT 0, document TEXT NOT NULL, deleted NUMERIC NOT "
        "NULL DEFAULT 0, import_operation_id TEXT, import_hash TEXT, created_at DATETIME, "
        "updated_at DATETIME, PRIMARY KEY (user_id, conversation_id))",
        "创建创作对话表"));
  }
  return EnsureCreationConversationsIndexes(conn);
}

}  // namespace zolvex::database
