// Schema work over record declarations and the live catalogue: the DDL of a
// declared table, its creation, the top-up of an existing table, catalogue
// reads and a stable text dump of a database's schema.
//
// The top-up only ever adds: a missing column is added with ALTER TABLE ADD
// COLUMN (a NOT NULL column with its declared default, or the zero value of
// its kind, since SQLite refuses NOT NULL without one) and a missing index is
// created; nothing is dropped or changed, so data in an older file stays as
// it is. Primary keys and foreign keys cannot be added to an existing SQLite
// table and are left to the migrations.
//
// Functions run on the Conn given (inside a migration's transaction, say)
// and share its threading contract.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "store/sqldb/db.h"
#include "store/sqldb/record.h"

namespace zolvex::sqldb {

// CREATE TABLE IF NOT EXISTS with columns, primary key and foreign keys.
std::string CreateTableSql(const TableDef& table);
// CREATE [UNIQUE] INDEX IF NOT EXISTS for one index of the table.
std::string CreateIndexSql(const TableDef& table, const IndexDef& index);
// The column text after the name for ALTER TABLE ADD COLUMN.
std::string AddColumnDefinition(const Column& column);

// Creates the table and its indexes when missing.
Status CreateTable(Conn& conn, const TableDef& table);

struct TopUpReport {
  bool created = false;  // the table did not exist
  std::vector<std::string> added_columns;
  std::vector<std::string> added_indexes;
};
// Creates a missing table, else adds its missing columns and indexes.
Result<TopUpReport> TopUp(Conn& conn, const TableDef& table);

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;
  int primary_key = 0;  // position in the key, 0 when not part
};
struct IndexInfo {
  std::string name;
  bool unique = false;
  bool partial = false;
  std::string origin;  // "c" created, "u" UNIQUE constraint, "pk" primary key
  std::vector<std::string> columns;
  std::vector<std::string> descending;  // the columns kept in descending order
};
struct ForeignKeyInfo {
  std::string column;
  std::string table;
  std::string to;
  std::string on_delete;
};

// Catalogue reads; the table name is bound, never spliced.
Result<bool> TableExists(Conn& conn, std::string_view table);
Result<std::vector<ColumnInfo>> TableColumns(Conn& conn, std::string_view table);
Result<std::vector<IndexInfo>> TableIndexes(Conn& conn, std::string_view table);
Result<std::vector<ForeignKeyInfo>> TableForeignKeys(Conn& conn, std::string_view table);
// The stored CREATE statement of a table or index, "" when none.
Result<std::string> StoredSql(Conn& conn, std::string_view type, std::string_view name);

// Every user table with its columns, indexes (with their WHERE condition)
// and foreign keys, sorted by name, one item per line. Two databases with
// the same schema give the same text.
Result<std::string> DumpSchema(Conn& conn);

}  // namespace zolvex::sqldb
