// Small idempotent schema tools for the migrations and the schema checks:
// column and index tests and additions, index and primary-key comparisons
// against required definitions, and the definitions of the four tables
// (agent operation records, image submissions, assistant turns, creation
// conversations) that older programs created by hand beside their records.
//
// Names reach SQL in two ways only: catalogue reads bind them
// (pragma_table_info(?) and the like, see store/sqldb/schema.h), and DDL splices
// names that are constants of this package or come from record
// declarations, always quoted. Nothing here takes a name from outside.
//
// Every function runs on the Conn it is given (the migration's transaction)
// and shares its threading contract.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/sqldb/db.h"

namespace zolvex::database {

// An index as a check requires it.
struct IndexContract {
  std::string table;
  std::string name;
  std::vector<std::string> columns;  // in key order
  bool unique = false;
  bool partial = false;
  std::string where_contains;           // "" means the stored definition is not read
  std::vector<std::string> descending;  // the columns kept in descending order
};
IndexContract MakeIndexContract(std::string table, std::string name,
                                std::vector<std::string> columns, bool unique = false,
                                bool partial = false, std::string where_contains = "");

// The unique client-operation index of tasks and the turn index of agent
// operation records, in that order.
const std::vector<IndexContract>& ProductAgentIndexContracts();

Result<bool> HasTable(sqldb::Conn& conn, std::string_view table);
// Exact, case-sensitive column name; a missing table has no columns.
Result<bool> HasColumn(sqldb::Conn& conn, std::string_view table, std::string_view column);
Result<bool> HasNamedIndex(sqldb::Conn& conn, std::string_view table, std::string_view index);
// Whether a trigger of that name exists, on `table` when one is named.
Result<bool> HasTrigger(sqldb::Conn& conn, std::string_view name, std::string_view table = "");

// Adds the column with the definition text when the existing table lacks
// it; a missing table is an error and nothing is created.
Status EnsureColumn(sqldb::Conn& conn, std::string_view table, std::string_view column,
                    std::string_view definition);
// Runs the statement when the table has no index of that name; an index of
// that name is left as it is, whatever its definition.
Status EnsureIndex(sqldb::Conn& conn, std::string_view table, std::string_view index,
                   std::string_view statement);

// Whether the index exists with exactly the contract's uniqueness, partial
// condition and columns (and WHERE text when the contract names one).
Result<bool> MatchesIndex(sqldb::Conn& conn, const IndexContract& contract);
// Fails unless the table's primary key is exactly these columns in order.
Status RequirePrimaryKey(sqldb::Conn& conn, std::string_view table,
                         const std::vector<std::string>& columns);

// The hand-managed tables: top-up of an existing table or creation of a
// missing one, then their indexes.
Status EnsureAgentOpRecordsTable(sqldb::Conn& conn);
Status EnsureImageSubmissionsTable(sqldb::Conn& conn);
Status EnsureAssistantTurnsTable(sqldb::Conn& conn);
Status EnsureCreationConversationsTable(sqldb::Conn& conn);
Status EnsureCreationConversationsIndexes(sqldb::Conn& conn);

Status EnsureTaskUserClientOpIndex(sqldb::Conn& conn);
Status EnsureAgentOpTurnIndex(sqldb::Conn& conn);
Status EnsureAssistantTurnsUserZadavuIndex(sqldb::Conn& conn);
Status EnsureCreationConversationsUserUpdatedIndex(sqldb::Conn& conn);
Status EnsureCreationConversationsUserImportIndex(sqldb::Conn& conn);

// "prefix" followed by the cause's text, the cause kept attached; for the
// messages whose separator is not ": ".
Error WrapWithText(std::string prefix, const Error& cause);

}  // namespace zolvex::database
