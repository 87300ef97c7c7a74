#include "store/sqldb/schema.h"

#include <algorithm>

#include "base/kernel/time_text.h"

namespace zolvex::sqldb {
namespace {

const char* OnDeleteText(OnDelete d) {
  switch (d) {
    case OnDelete::kNoAction:
      // NO ACTION is SQLite's default, so no clause is needed.
      return "";
    case OnDelete::kRestrict:
      return " ON DELETE RESTRICT";
    case OnDelete::kCascade:
      return " ON DELETE CASCADE";
    case OnDelete::kSetNull:
      return " ON DELETE SET NULL";
  }
  return "";
}

// Makes a SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

// The value SQLite gives existing rows of a NOT NULL column added without a
// declared default.
std::string ZeroLiteral(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kText:
      return "''";
    case ColumnKind::kInt:
    case ColumnKind::kBool:
    case ColumnKind::kReal:
      return "0";
    case ColumnKind::kTime:
      return Quoted(FormatDbTime(TimePoint{}));
    case ColumnKind::kDate:
      return Quoted(FormatDate(Date{}));
  }
  return "''";
}

std::string ColumnDefinition(const Column& c) {
  std::string out = c.sql_type;
  if (c.not_null) out += " NOT NULL";
  if (c.default_sql) out += " DEFAULT " + *c.default_sql;
  return out;
}

// The WHERE condition of a stored CREATE INDEX text, "" when none.
std::string WhereOf(const std::string& sql) {
  // The search runs on an upper-case copy so that a lower-case where is found too. Bytes map one
  // to one, so the offset also fits the original, from which the condition is cut with its case
  // kept: "CREATE INDEX i ON t (a) where b > 0" gives "b > 0".
  std::string upper = sql;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  size_t at = upper.rfind(" WHERE ");
  if (at == std::string::npos) return {};
  return sql.substr(at + 7);
}

}  // namespace

std::string CreateTableSql(const TableDef& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(t.name()) + " (";
  bool first = true;
  for (const Column& c : t.columns()) {
    if (!first) sql += ",";
    first = false;
    sql += QuoteIdent(c.name) + " " + ColumnDefinition(c);
  }
  // The leading comma relies on at least one column having been written. key() holds positions in
  // columns(), so a key of {2, 0} lists the third column and then the first.
  sql += ",PRIMARY KEY (";
  for (size_t i = 0; i < t.key().size(); ++i) {
    if (i) sql += ",";
    sql += QuoteIdent(t.columns()[t.key()[i]].name);
  }
  sql += ")";
  for (const Column& c : t.columns()) {
    if (!c.references) continue;
    // Each referencing column gets its own constraint, named after table and column: user_id in
    // orders becomes fk_orders_user_id.
    sql += ",CONSTRAINT " + QuoteIdent("fk_" + t.name() + "_" + c.name) + " FOREIGN KEY (" +
           QuoteIdent(c.name) + ") REFERENCES " + QuoteIdent(c.references->table) + "(" +
           QuoteIdent(c.references->column) + ")" + OnDeleteText(c.references->on_delete);
  }
  sql += ")";
  return sql;
}

std::string CreateIndexSql(const TableDef& t, const IndexDef& d) {
  std::string sql = d.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += QuoteIdent(d.name) + " ON " + QuoteIdent(t.name()) + " (";
  for (size_t i = 0; i < d.columns.size(); ++i) {
    if (i) sql += ",";
    sql += QuoteIdent(d.columns[i]);
    // Direction is looked up by name: columns {a, b} with descending {b} give a plain a and then b
    // DESC.
    if (std::ranges::find(d.descending, d.columns[i]) != d.descending.end()) sql += " DESC";
  }
  sql += ")";
  if (!d.where.empty()) sql += " WHERE " + d.where;
  return sql;
}

// Differs from ColumnDefinition in one case: NOT NULL without a declared default gets the zero
// literal of its kind, so an INTEGER column of kind kInt becomes INTEGER NOT NULL DEFAULT 0. A
// nullable column without a default gets no DEFAULT, and existing rows read it as NULL.
std::string AddColumnDefinition(const Column& c) {
  std::string out = c.sql_type;
  if (c.not_null) out += " NOT NULL";
  if (c.default_sql) {
    out += " DEFAULT " + *c.default_sql;
  } else if (c.not_null) {
    out += " DEFAULT " + ZeroLiteral(c.ops->kind);
  }
  return out;
}

namespace {

// Locals are destroyed in reverse order, so the statement goes before the session it was prepared
// on.
Status ExecDdl(Conn& conn, const std::string& sql) {
  ZX_ASSIGN_OR_RETURN(Session s, conn.Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.PrepareOnce(sql));
  return st.Run();
}

}  // namespace

// Opens no transaction itself: if an index fails, the table and earlier indexes stay unless the
// caller rolls back. The IF NOT EXISTS texts let a second call carry on from there.
Status CreateTable(Conn& conn, const TableDef& t) {
  ZX_RETURN_IF_ERROR(ExecDdl(conn, CreateTableSql(t)));
  for (const IndexDef& d : t.indexes()) ZX_RETURN_IF_ERROR(ExecDdl(conn, CreateIndexSql(t, d)));
  return Ok();
}

Result<TopUpReport> TopUp(Conn& conn, const TableDef& t) {
  TopUpReport report;
  ZX_ASSIGN_OR_RETURN(bool exists, TableExists(conn, t.name()));
  if (!exists) {
    ZX_RETURN_IF_ERROR(CreateTable(conn, t));
    report.created = true;
    return report;
  }
  ZX_ASSIGN_OR_RETURN(std::vector<ColumnInfo> have, TableColumns(conn, t.name()));
  // Columns come before indexes because a missing index may cover a column that is being added
  // here. Matching is by name alone, so a differing type or default goes unreported.
  for (const Column& c : t.columns()) {
    bool found = std::any_of(have.begin(), have.end(),
                             [&](const ColumnInfo& h) { return h.name == c.name; });
    if (found) continue;
    ZX_RETURN_IF_ERROR(ExecDdl(conn, "ALTER TABLE " + QuoteIdent(t.name()) + " ADD COLUMN " +
                                         QuoteIdent(c.name) + " " + AddColumnDefinition(c)));
    report.added_columns.push_back(c.name);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<IndexInfo> indexes, TableIndexes(conn, t.name()));
  for (const IndexDef& d : t.indexes()) {
    bool found = std::any_of(indexes.begin(), indexes.end(),
                             [&](const IndexInfo& h) { return h.name == d.name; });
    if (found) continue;
    ZX_RETURN_IF_ERROR(ExecDdl(conn, CreateIndexSql(t, d)));
    report.added_indexes.push_back(d.name);
  }
  return report;
}

Result<bool> TableExists(Conn& conn, std::string_view table) {
  ZX_ASSIGN_OR_RETURN(
      auto v,
      conn.QueryValue("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      {Value(table)}));
  return v && v->AsInt() > 0;
}

Result<std::vector<ColumnInfo>> TableColumns(Conn& conn, std::string_view table) {
  std::vector<ColumnInfo> out;
  ZX_RETURN_IF_ERROR(conn.Query(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
      {Value(table)}, [&](const Stmt& st) -> Status {
        ColumnInfo c;
        c.name = st.Text(0);
        c.type = st.Text(1);
        c.not_null = st.Int64(2) != 0;
        // dflt_value is NULL when no default was declared, otherwise SQL text: a default of 'x'
        // comes back with its quotes.
        if (!st.IsNull(3)) c.default_sql = std::string(st.Text(3));
        c.primary_key = static_cast<int>(st.Int64(4));
        out.push_back(std::move(c));
        return Ok();
      }));
  return out;
}

Result<std::vector<IndexInfo>> TableIndexes(Conn& conn, std::string_view table) {
  std::vector<IndexInfo> out;
  ZX_RETURN_IF_ERROR(
      conn.Query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name",
                 {Value(table)}, [&](const Stmt& st) -> Status {
                   IndexInfo i;
                   i.name = st.Text(0);
                   i.unique = st.Int64(1) != 0;
                   i.origin = st.Text(2);
                   i.partial = st.Int64(3) != 0;
                   out.push_back(std::move(i));
                   return Ok();
                 }));
  // Columns are read after the first query has ended, so no query runs inside another's row
  // callback.
  for (IndexInfo& i : out) {
    // key = 1 drops the auxiliary columns index_xinfo also lists, such as the rowid that ends an
    // ordinary index.
    ZX_RETURN_IF_ERROR(
        conn.Query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                   {Value(i.name)}, [&](const Stmt& st) -> Status {
                     i.columns.emplace_back(st.Text(0));
                     if (st.Int64(1) != 0) i.descending.emplace_back(st.Text(0));
                     return Ok();
                   }));
  }
  return out;
}

Result<std::vector<ForeignKeyInfo>> TableForeignKeys(Conn& conn, std::string_view table) {
  std::vector<ForeignKeyInfo> out;
  // A foreign key over several columns gives one entry per column; ordering by id and seq keeps
  // them together.
  ZX_RETURN_IF_ERROR(
      conn.Query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) "
                 "ORDER BY id, seq",
                 {Value(table)}, [&](const Stmt& st) -> Status {
                   out.push_back(ForeignKeyInfo{std::string(st.Text(0)), std::string(st.Text(1)),
                                                std::string(st.Text(2)), std::string(st.Text(3))});
                   return Ok();
                 }));
  return out;
}

Result<std::string> StoredSql(Conn& conn, std::string_view type, std::string_view name) {
  ZX_ASSIGN_OR_RETURN(auto v,
                      conn.QueryValue("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                                      {Value(type), Value(name)}));
  return v ? v->AsText() : std::string();
}

Result<std::string> DumpSchema(Conn& conn) {
  std::vector<std::string> tables;
  // In LIKE an underscore matches any character, so it is escaped; otherwise a user table named
  // sqliteX would be left out along with SQLite's internal ones.
  ZX_RETURN_IF_ERROR(conn.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE "
      "'\\' ORDER BY name",
      {}, [&](const Stmt& st) -> Status {
        tables.emplace_back(st.Text(0));
        return Ok();
      }));
  std::string out;
  for (const std::string& t : tables) {
    out += "table " + t + "\n";
    ZX_ASSIGN_OR_RETURN(auto columns, TableColumns(conn, t));
    for (const ColumnInfo& c : columns) {
      std::string type = c.type;  // SQLite reports some type names in capitals
      std::transform(type.begin(), type.end(), type.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      out += "  column " + c.name + " " + type;
      if (c.not_null) out += " not null";
      if (c.default_sql) out += " default " + *c.default_sql;
      if (c.primary_key) out += " key " + std::to_string(c.primary_key);
      out += "\n";
    }
    ZX_ASSIGN_OR_RETURN(auto indexes, TableIndexes(conn, t));
    for (const IndexInfo& i : indexes) {
      out += "  index " + i.name + (i.unique ? " unique" : "") + " (";
      for (size_t k = 0; k < i.columns.size(); ++k) {
        out += (k ? ", " : "") + i.columns[k];
        if (std::ranges::find(i.descending, i.columns[k]) != i.descending.end()) out += " desc";
      }
      out += ")";
      if (i.partial) {
        ZX_ASSIGN_OR_RETURN(std::string sql, StoredSql(conn, "index", i.name));
        out += " where " + WhereOf(sql);
      }
      out += "\n";
    }
    ZX_ASSIGN_OR_RETURN(auto fks, TableForeignKeys(conn, t));
    for (const ForeignKeyInfo& f : fks) {
      out += "  foreign key " + f.column + " -> " + f.table + "." + f.to + " on delete " +
             f.on_delete + "\n";
    }
  }
  return out;
}

}  // namespace zolvex::sqldb
